#pragma once

#include "imaging/raster.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nijiori {

// The PNG file of an RGB raster: signature, IHDR (colour type 2, 8 bits a channel, no
// interlace), IDAT, IEND and nothing else; zlib at level 6. Row bands are filtered and
// compressed on `threads` threads (0: one per core) into one zlib stream. The raster must
// not be empty.
std::vector<uint8_t> encode_png(Raster const& image, size_t threads = 0);

size_t default_png_threads();

// The rows as the PNG stream holds them before compression: a filter type byte and the
// filtered row each, filters chosen as encode_png chooses them. For measuring zlib alone.
std::vector<uint8_t> filter_png_rows(Raster const& image);

}
