#pragma once

#include "imaging/raster.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace nijiori::test {

// The fields of a BMP file, written as given (no field is checked or corrected), so that
// tests can build both sound and lying files.
struct BmpFields {
    // 12 (BITMAPCOREHEADER: 16-bit sizes, 3-byte palette entries), 16..64 (OS/2 2.x, laid
    // out like the first bytes of BITMAPINFOHEADER), 40, 52, 56, 108, 124.
    uint32_t header_size = 40;
    int32_t width = 1;
    int32_t height = 1;
    uint16_t planes = 1;
    uint16_t bit_count = 24;
    uint32_t compression = 0;
    uint32_t colours_used = 0;
    // Inside the header for sizes from 52 on (as many as fit); after a 40-byte header when
    // not empty (3 for BI_BITFIELDS, 4 for BI_ALPHABITFIELDS).
    std::vector<uint32_t> masks;
    std::vector<Rgb> palette;
    uint32_t gap = 0; // unused bytes between the palette and the pixels
    std::optional<uint32_t> pixel_offset; // bfOffBits; by default where the pixels start
    std::vector<uint8_t> pixels; // the stored pixel bytes, padding included
};

std::vector<uint8_t> build_bmp(BmpFields const& fields);

// Pixel rows in stored order (the first is the file's first row), each padded to 4 bytes.
std::vector<uint8_t> stored_rows(std::vector<std::vector<uint8_t>> const& rows);

// Palette indices of `bits` bits each, packed most significant first into whole bytes.
std::vector<uint8_t> pack_indices(std::vector<unsigned> const& indices, unsigned bits);

// Little-endian 16 or 32-bit pixel values as bytes.
std::vector<uint8_t> pack_le16(std::vector<uint16_t> const& values);
std::vector<uint8_t> pack_le32(std::vector<uint32_t> const& values);

}
