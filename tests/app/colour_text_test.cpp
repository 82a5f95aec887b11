// Tk's colour texts, as the colour dialog gives them, read into the canvas colour.

#include "app/colour_text.h"

#include "base/error.h"

#include <gtest/gtest.h>

namespace nijiori::test {
namespace {

TEST(Colours, TkColourTexts)
{
    EXPECT_EQ(parse_colour_text("#ffffff"), (Rgb { 255, 255, 255 }));
    EXPECT_EQ(parse_colour_text("#1a2B3c"), (Rgb { 0x1a, 0x2b, 0x3c }));
    EXPECT_EQ(parse_colour_text("#abc"), (Rgb { 0xa0, 0xb0, 0xc0 }));
    EXPECT_EQ(parse_colour_text("#123456789abc"), (Rgb { 0x12, 0x56, 0x9a }));
    for (auto bad : { "", "#", "ffffff", "#fffff", "#gggggg", "white" })
        EXPECT_THROW(parse_colour_text(bad), Error) << bad;
}

}
}
