#pragma once

// What the PNG reader and the PNG writer share: the signature, the filter types and the Paeth
// predictor, the byte order of every number, and the sealing of a chunk with its CRC.

#include "base/byte_order.h" // PNG stores every number big-endian (PNG 1.2 section 2.1)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace nijiori {

// The first eight bytes of every PNG file (PNG 1.2 section 3.1).
inline constexpr uint8_t PNG_SIGNATURE[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };

// The filter types of PNG's filter method 0 (PNG 1.2 section 6.2), as each scanline's first
// byte names them.
enum class PngFilter : uint8_t {
    None = 0,
    Sub = 1,
    Up = 2,
    Average = 3,
    Paeth = 4,
};

inline constexpr uint8_t PNG_FILTER_COUNT = 5;

// PNG 1.2 section 6.6: the one of left (a), above (b) and upper left (c) nearest to
// a + b - c, ties going to a, then b. Written as two selections so that it compiles to
// conditional moves: on photos the choice is random and a branch would be mispredicted.
inline uint8_t paeth_predictor(int a, int b, int c)
{
    int const pa = std::abs(b - c);
    int const pb = std::abs(a - c);
    int const pc = std::abs(a + b - 2 * c);
    int nearest = pb < pa ? b : a;
    int const least = pb < pa ? pb : pa;
    nearest = pc < least ? c : nearest;
    return uint8_t(nearest);
}

// `value` at `to`, most significant byte first.
inline void write_be32(uint8_t* to, uint32_t value)
{
    to[0] = uint8_t(value >> 24);
    to[1] = uint8_t(value >> 16);
    to[2] = uint8_t(value >> 8);
    to[3] = uint8_t(value);
}

// The CRC-32 of PNG 1.2 section 5.5 (that of ISO 3309 and zlib) of `bytes`, by libdeflate,
// which computes it several times faster than zlib: it runs over every byte of the image data.
uint32_t png_crc(std::span<uint8_t const> bytes);

// PNG 1.2 section 5.3: a chunk is its length, its type, its data and the CRC of the type and
// the data. Fills in all but the data, which the caller has put at chunk + 8; the chunk takes
// length + 12 bytes. `type` is four letters.
void seal_png_chunk(uint8_t* chunk, std::string_view type, uint32_t length);

}
