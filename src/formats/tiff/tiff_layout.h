#pragma once

// The first page of a TIFF file as its directory lays it out: its size, its samples, how they
// are coded and cut into strips or tiles, and so how we read it. The decoder takes it from
// libtiff's reading of the directory; a photo's header takes it from our own walk of the same
// directory, with libtiff's defaults and its one rewriting of a layout that matters here (a
// page stored as one uncompressed strip, which libtiff reads as strips of about 8 KiB). Both
// give the same layout for every file libtiff reads as it is written.

#include "formats/decoder.h"
#include "formats/tiff/tiff_structure.h"
#include "imaging/orientation.h"

#include <tiffio.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace nijiori::tiff {

// How the page's samples become RGB: by our own conversion, or by libtiff's RGBA reader.
enum class Kind {
    Grey,
    Palette,
    Rgb,
    Cmyk,
    Lab,
    Library,
};

struct Layout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bits = 1;
    uint16_t samples = 1; // per pixel, extra samples included
    uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    uint16_t compression = COMPRESSION_NONE;
    uint16_t sample_format = SAMPLEFORMAT_UINT;
    uint16_t ink_set = INKSET_CMYK;
    uint16_t fill_order = FILLORDER_MSB2LSB;
    uint16_t predictor = PREDICTOR_NONE;
    uint16_t subsampling[2] = { 2, 2 }; // YCbCr chroma, across and down
    bool has_colour_map = false;
    bool separate = false; // one plane per sample
    bool tiled = false;
    uint32_t rows_per_strip = UINT32_MAX; // as read: may exceed the height
    uint32_t tile_width = 0;
    uint32_t tile_length = 0;
};

// Our conversion where we have one for the page's samples (JPEG-compressed YCbCr counts as RGB:
// libjpeg turns it into RGB), else libtiff's RGBA reader.
Kind kind_of(Layout const& layout);

// The samples of the page we convert: 1, 3 (RGB, L*a*b*) or 4 (CMYK); 0 for libtiff's reader.
int channels_of(Kind kind);

// The page as libtiff has read its directory (after libtiff's defaults and fixes).
Layout layout_of(TIFF* tiff);

// The page as our own walk of its directory reads it. nullopt when a value the layout needs lies
// past the end of `ifd`'s bytes. Throws Error naming the file when the directory lacks the
// page's size or photometric interpretation, or states a size check_photo_size refuses.
std::optional<Layout> layout_of(Ifd const& ifd, std::string_view name);

// The first page as the decoder reads it: its layout, how its samples become RGB, and the
// orientation its caller applies.
struct Page {
    Layout layout;
    Kind kind = Kind::Library;
    int channels = 0; // channels_of(kind)
    bool min_is_white = false;
    float white[2] = {}; // chromaticity of the white point, for L*a*b*
    Orientation orientation = Orientation::Normal;
    // The page's ICC profile (tag 34675), for grey, palette and RGB pages told to the sink; a
    // CMYK page is converted through it by the decoder, which notes so here instead.
    EmbeddedColour colour;
};

// What a decode of the page tells its sink before the first row, and returns.
DecodeInfo decode_info(Page const& page);

// Sizes in bytes as libtiff computes them for the layout (0 when they do not fit in 64 bits).
// A stored row of one plane: the samples of `width` pixels (of one sample when planes are
// separate), padded to a whole byte.
uint64_t row_bytes(Layout const& layout, uint32_t width);
// `rows` rows of one plane, `width` wide (the page's width for strips, the tile's for tiles).
// YCbCr whose chroma is subsampled and which no JPEG codec turns into RGB is stored in blocks
// of rows (TIFF 6.0 section 21): so many blocks, each of its luma and two chroma samples.
uint64_t rows_bytes(Layout const& layout, uint32_t width, uint32_t rows);
// Rows in each strip (at most the height), or the tile's length.
uint32_t piece_rows(Layout const& layout);
// Strips or tiles of the whole page, every plane's.
uint64_t piece_count(Layout const& layout);

}
