// Narrowing, unpacking and palette look-up, as the decoders share them.

#include "formats/samples.h"

#include <gtest/gtest.h>

#include <vector>

namespace nijiori {
namespace {

// Checks the shared sample helpers against results worked out by hand: a table of values for
// narrowing, one two-byte row read at several depths for unpacking, and a palette with a single
// entry set.
struct NarrowCase {
    uint32_t value;
    unsigned bits;
    uint8_t expected;
};

TEST(NarrowTo8Bits, RoundsToTheNearestAtEveryDepth)
{
    // 2 and 3 of 10 bits, like 128 and 129 of 16, lie on either side of a half: 128 * 255 / 65535
    // = 0.498 gives 0, so cutting off or rounding up fails one of each pair.
    NarrowCase const cases[] = {
        { 0, 1, 0 },
        { 1, 1, 255 }, // bit replication
        { 2, 2, 170 },
        { 5, 4, 85 },
        { 15, 4, 255 }, // exact multiples
        { 1, 10, 0 },
        { 2, 10, 0 },
        { 3, 10, 1 }, // 10 bits: 3 * 255 / 1023 = 0.75
        { 1023, 10, 255 },
        { 512, 10, 128 },
        { 128, 16, 0 },
        { 129, 16, 1 },
        { 65535, 16, 255 }, // 129 * 255 / 65535 = 0.502
        { 32896, 16, 128 },
        { 37, 8, 37 },
    };
    for (NarrowCase const& c : cases)
        EXPECT_EQ(narrow_to_8_bits(c.value, c.bits), c.expected) << c.value << " of " << c.bits << " bits";
}

TEST(UnpackSamples, LeftmostInTheHighBitsAtEachDepth)
{
    uint8_t const row[] = { 0b10110010, 0b01111000 };
    std::vector<uint8_t> out(16);
    unpack_samples(row, 1, 16, out.data());
    EXPECT_EQ(out, (std::vector<uint8_t> { 1, 0, 1, 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 0 }));
    out.assign(8, 0);
    unpack_samples(row, 2, 8, out.data());
    EXPECT_EQ(out, (std::vector<uint8_t> { 2, 3, 0, 2, 1, 3, 2, 0 }));
    out.assign(3, 0);
    // Three 4-bit samples end inside the second byte; its low half, 8, is not asked for.
    unpack_samples(row, 4, 3, out.data());
    EXPECT_EQ(out, (std::vector<uint8_t> { 11, 2, 7 }));
    // A sample inside a byte, not at its start (an odd tile width of 1-bit samples).
    EXPECT_EQ(packed_sample(row, 9, 1), 1u);
    EXPECT_EQ(packed_sample(row, 13, 1), 0u);
}

TEST(Palette, UnsetEntriesAreBlack)
{
    Palette palette;
    palette[1] = { 10, 20, 30 };
    // Besides the one set entry, both ends of the index range are looked up, three output bytes an
    // index.
    uint8_t const indices[] = { 1, 0, 255 };
    std::vector<uint8_t> rgb(9);
    palette.look_up(indices, 3, rgb.data());
    EXPECT_EQ(rgb, (std::vector<uint8_t> { 10, 20, 30, 0, 0, 0, 0, 0, 0 }));
}

}
}
