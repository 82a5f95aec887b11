#pragma once

// A profile made from code points (ISO/IEC 23091-2, as HEIF's and AVIF's `nclx` box gives them):
// their primaries and white point, and their transfer as a curve.

#include "colour/embedded_colour.h"
#include "colour/little_cms.h"

#include <optional>
#include <string>

namespace nijiori {

// What the code points say, before any profile is made of them.
struct CodePointSpace {
    std::string description; // "Display P3 (nclx 12/13/6)"
    // sRGB as it is: BT.709's (or unspecified) primaries and the curve of sRGB or BT.709 (or
    // unspecified), which viewers show alike.
    bool srgb = false;
    std::optional<std::string> fault; // primaries or a transfer we cannot build a profile for
};
CodePointSpace read_code_points(CodePoints const& code_points);

// An RGB profile of the code points' primaries, white and transfer (for `grey` pixels a grey
// profile of their white and transfer), for code points that are not sRGB and have no fault. HDR transfers become curves relative to HDR's reference white,
// 203 cd/m² (ITU-R BT.2408), which is sRGB's white:
// - PQ (16): the absolute luminance of SMPTE ST 2084, divided by 203 cd/m²; brighter
//   highlights clip to white.
// - HLG (18): read as the SDR picture HLG is made to give on a display that knows nothing of
//   HDR (ITU-R BT.2100 Note 5c): its signal through sRGB's curve, in its own (BT.2020)
//   primaries. Nothing clips, highlights keep their gradations.
LcmsProfile profile_from_code_points(cmsContext context, CodePoints const& code_points, bool grey);

}
