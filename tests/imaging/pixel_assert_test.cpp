// The pixel comparison the other suites rest on: a comparison that passed everything would
// quietly empty them all.

#include "support/pixel_assert.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace nijiori::test {
namespace {

// W and R share the same red channel, so only green and blue tell them apart; a comparison that
// looked at red alone would pass the W against R case below.
Rgb const K { 0, 0, 0 }, W { 255, 255, 255 }, R { 255, 0, 0 };

TEST(SamePixels, PassesAndFails)
{
    Raster const base = raster_of(3, 2, { K, W, R, W, K, W });
    struct Case {
        char const* what;
        Raster other;
        int tolerance;
        bool same;
        char const* message; // a part of the failure message
    };
    // The transposed case also has six pixels, so it fails only if width and height are compared,
    // not just the pixel count.
    Case const cases[] = {
        { "identical", base.clone(), 0, true, "" },
        { "last channel of the last pixel off by 1", raster_of(3, 2, { K, W, R, W, K, { 255, 255, 254 } }), 0, false,
            "pixel (2, 1) is ffffff, expected fffffe; 1 of 6 pixels differ" },
        { "off by 1, tolerance 1", raster_of(3, 2, { K, W, R, W, K, { 255, 255, 254 } }), 1, true, "" },
        { "off by 3, tolerance 2", raster_of(3, 2, { { 3, 0, 0 }, W, R, W, K, W }), 2, false,
            "pixel (0, 0) is 000000, expected 030000 within 2" },
        { "rows swapped", raster_of(3, 2, { W, K, W, K, W, R }), 0, false,
            "pixel (0, 0) is 000000, expected ffffff; 6 of 6" },
        { "transposed", raster_of(2, 3, { K, W, W, K, R, W }), 0, false, "size 3 x 2, expected 2 x 3" },
        { "empty", Raster::create(0, 2), 0, false, "size 3 x 2, expected 0 x 2" },
    };
    for (Case const& c : cases) {
        // The base goes first, as the actual image: its pixel (2, 1) is the ffffff in the message,
        // and the case's own fffffe is the expected one.
        testing::AssertionResult const result = same_pixels(base, c.other, c.tolerance);
        EXPECT_EQ(bool(result), c.same) << c.what;
        // An empty message is found at position 0, so the passing cases check no text.
        EXPECT_NE(std::string(result.message()).find(c.message), std::string::npos)
            << c.what << ": " << result.message();
    }
    EXPECT_TRUE(same_pixels(Raster::create(0, 5), Raster::create(0, 5)));
}

TEST(SamePixels, SmallImagesPrintBothGridsWithTheDifferencesStarred)
{
    // The text is copied into a string because message() points into a temporary result that is
    // gone after this statement.
    std::string const message = same_pixels(raster_of(2, 1, { K, W }), raster_of(2, 1, { K, R })).message();
    EXPECT_NE(message.find("actual:\n 000000  ffffff*\nexpected:\n 000000  ff0000*\n"), std::string::npos) << message;
    // Large ones only the first difference.
    Raster big = Raster::filled(17, 1, K);
    // The only difference is the last pixel, in an image 17 wide.
    big.set_pixel(16, 0, W);
    std::string const long_message = same_pixels(big, Raster::filled(17, 1, K)).message();
    EXPECT_EQ(long_message.find("actual:"), std::string::npos) << long_message;
}

TEST(RasterOf, ListsPixelsTopRowFirstAndRefusesAWrongCount)
{
    Raster const image = raster_of(2, 2, { K, W, R, K });
    // Pixel (x, y) is list entry y * 2 + x, so (1, 0) is entry 1 and (0, 1) entry 2.
    EXPECT_EQ(image.pixel(1, 0), W);
    EXPECT_EQ(image.pixel(0, 1), R);
    EXPECT_THROW(raster_of(2, 2, { K, W, R }), std::invalid_argument);
}

}
}
