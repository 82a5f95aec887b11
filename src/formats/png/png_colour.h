#pragma once

#include "colour/embedded_colour.h"

#include <cstdint>
#include <span>

namespace nijiori {

// The colour space a PNG's chunks give its pixels, read from the chunks before the image data
// (where PNG 1.2 section 4.2.2 puts iCCP and sRGB):
// - sRGB (section 4.2.2.3): the pixels are sRGB, whatever else the file says;
// - iCCP (section 4.2.2.4): a profile name, a NUL, compression method 0 and the profile as a
//   zlib stream, inflated here up to MAX_PROFILE_BYTES.
// gAMA and cHRM are not read: without those two chunks the pixels are sRGB too, and writers put
// sRGB's own values there. An iCCP with a bad CRC, damaged compression or a malformed name is
// noted as ignored, never a fault of the file. The colour type tells grey pixels (0 and 4)
// from RGB and palette ones.
EmbeddedColour read_png_colour(std::span<uint8_t const> png, uint8_t colour_type);

}
