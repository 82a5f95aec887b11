#pragma once

#include "imaging/raster.h"

#include <cstdint>
#include <vector>

namespace nijiori {

// The PNG file of an RGB raster: signature, IHDR (colour type 2, 8 bits a channel, no
// interlace), IDAT, IEND and nothing else; zlib at level 6. The raster must not be empty.
std::vector<uint8_t> encode_png(Raster const& image);

}
