#pragma once

// Sample arithmetic that every decoder of packed or deep samples needs: narrowing to 8 bits,
// unpacking samples of fewer than 8 bits, palette look-up.

#include "imaging/raster.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace nijiori {

// A sample of `bits` (1 to 16) brought to 8 bits, rounded to the nearest: v * 255 / max, with
// max = 2^bits - 1. For 1, 2 and 4 bits this is the bit replication PNG prescribes (PNG 1.2
// section 12.5), for 16 the (v * 255 + 32767) / 65535 that libpng's and libspng's own
// reductions approach.
constexpr uint8_t narrow_to_8_bits(uint32_t value, unsigned bits)
{
    uint32_t const max = (uint32_t(1) << bits) - 1;
    return uint8_t((value * 255 + max / 2) / max);
}

// Sample `index` of a row of samples of `bits` (1, 2 or 4) packed leftmost first into the high
// bits of each byte, as PNG, BMP and TIFF pack them.
inline unsigned packed_sample(uint8_t const* row, size_t index, unsigned bits)
{
    size_t const bit = index * bits;
    return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

// `count` samples of `bits` (1, 2 or 4) from `row` into one byte each.
inline void unpack_samples(uint8_t const* row, unsigned bits, size_t count, uint8_t* out)
{
    for (size_t x = 0; x < count; ++x)
        out[x] = uint8_t(packed_sample(row, x, bits));
}

// Up to 256 colours, indexed by a sample of at most 8 bits; the entries a file does not give
// are black.
struct Palette {
    std::array<Rgb, 256> colours {};

    Rgb operator[](size_t index) const { return colours[index]; }
    Rgb& operator[](size_t index) { return colours[index]; }

    // The colours of `count` indices, as packed RGB.
    void look_up(uint8_t const* indices, size_t count, uint8_t* rgb) const
    {
        for (size_t x = 0; x < count; ++x, rgb += 3) {
            Rgb const colour = colours[indices[x]];
            rgb[0] = colour.r;
            rgb[1] = colour.g;
            rgb[2] = colour.b;
        }
    }
};

}
