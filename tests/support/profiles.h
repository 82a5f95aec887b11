#pragma once

#include <cstdint>
#include <vector>

namespace nijiori::test {

// A Display P3 profile built with Little CMS's API, as phones describe their photos: the
// primaries and D65 white of SMPTE EG 432-1, sRGB's tone curve on all three channels,
// description "Display P3" (ICC v4, 580 bytes or so).
std::vector<uint8_t> display_p3_profile();

// The bytes of a Little CMS profile (a cmsHPROFILE) given the description, which it closes.
std::vector<uint8_t> saved_profile(void* profile, char const* description);

// Little CMS's own sRGB profile, described "sRGB built-in".
std::vector<uint8_t> srgb_profile();

}
