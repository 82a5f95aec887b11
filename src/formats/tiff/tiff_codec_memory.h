#pragma once

// What libtiff's codecs take beside the pixels they decode: each codec's working memory for a
// strip or tile, and what some codecs allocate as the coded data itself asks (a progressive
// JPEG's coefficients, a Zstandard window, an LZMA dictionary), read from that data before the
// codec sees it.

#include "formats/tiff/tiff_layout.h"

#include <cstdint>
#include <span>

namespace nijiori::tiff {

// A codec's working memory for pieces `width` wide and `rows` long, of `piece_bytes` decoded.
uint64_t codec_working_bytes(Layout const& layout, uint64_t width, uint64_t rows, uint64_t piece_bytes);

// Memory a codec takes for one piece beyond its working memory, read from the piece's coded data,
// and the copy libtiff makes of coded data whose bits it must reverse (FillOrder 2).
uint64_t piece_codec_bytes(Layout const& layout, std::span<uint8_t const> coded);

// piece_codec_bytes for a piece not seen: what the data of libtiff's own writer at its default
// levels asks.
uint64_t usual_codec_bytes(Layout const& layout);

}
