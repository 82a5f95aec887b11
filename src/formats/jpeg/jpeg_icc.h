#pragma once

#include "colour/embedded_colour.h"

#include <cstdint>
#include <span>
#include <vector>

namespace nijiori {

// The ICC profile a JPEG file carries, from the payloads of its APP2 segments in file order
// (others than "ICC_PROFILE" ones among them are passed over). ICC.1:2010 Annex B.4: a profile
// too large for one segment is split over several, each holding "ICC_PROFILE\0", its sequence
// number (1 to N), the count N and its part; the parts are joined in sequence order, whatever
// order the segments stand in. When they do not add up (a number missing, repeated or beyond
// the count, counts that differ), or the whole is larger than MAX_PROFILE_BYTES, the profile is
// noted as ignored in `colour` and the photo reads as untagged.
void read_jpeg_icc(std::vector<std::span<uint8_t const>> const& app2_segments, EmbeddedColour& colour);

}
