#pragma once

#include "imaging/raster.h"

#include <cstdint>
#include <vector>

namespace nijiori::test {

// One TIFF page as libtiff writes it, with the samples given as they are to be stored, so
// that tests can build every layout the decoder reads.
struct TiffPage {
    uint32_t width = 1;
    uint32_t height = 1;
    uint16_t photometric = 2; // PHOTOMETRIC_RGB
    uint16_t bits = 8;
    uint16_t sample_format = 1; // SAMPLEFORMAT_UINT
    uint16_t samples = 3;
    uint16_t extra_samples = 0; // of them: unassociated alpha
    uint16_t compression = 1; // COMPRESSION_NONE
    bool separate = false; // one plane per sample
    uint32_t tile_side = 0; // square tiles of this side (a multiple of 16); 0: strips
    uint32_t rows_per_strip = 0; // 0: one strip
    uint16_t orientation = 1;
    bool big_tiff = false; // BigTIFF (8-byte offsets) instead of classic TIFF
    bool big_endian = false; // "MM" instead of "II"
    std::vector<uint16_t> colour_map {}; // 3 << bits entries: all red, then green, then blue
    std::vector<float> white_point {}; // x, y; none when empty
    // The rows, top first, each padded to a whole byte; 16-bit samples in this machine's byte
    // order. With separate planes, every row of the first plane, then of the second...
    std::vector<uint8_t> data {};
};

std::vector<uint8_t> tiff_of(TiffPage const& page);

// The raster as an uncompressed 8-bit RGB TIFF in strips of one row, tagged `orientation`.
std::vector<uint8_t> tiff_of(Raster const& raster, uint16_t orientation = 1);

// A directory entry of a TIFF written by hand: SHORT (3) or LONG (4) values, or values of any
// type given as raw bytes (`bytes`, with `count` values, which may claim more than there are).
struct RawTiffEntry {
    uint16_t tag;
    uint16_t type;
    std::vector<uint32_t> values {};
    std::vector<uint8_t> bytes {}; // when given, instead of `values`
    uint32_t count = 0; // of `bytes`; `values` are counted
};

// Where raw_tiff puts its data: right after the header.
inline constexpr uint32_t RAW_TIFF_DATA_OFFSET = 8;

// A little-endian classic TIFF laid out by hand, as libtiff would never write it: the header,
// `data` at RAW_TIFF_DATA_OFFSET, then one directory of `entries` (sorted by tag) and the values
// that do not fit in their entries. Strip and tile offsets are the caller's to give.
std::vector<uint8_t> raw_tiff(std::vector<RawTiffEntry> entries, std::vector<uint8_t> const& data = {});

}
