#pragma once

// Recognising sRGB in an embedded profile, so that an sRGB photo's pixels are left as they are
// instead of being sent through a conversion that would, at best, give them back.

#include "colour/little_cms.h"

namespace nijiori {

// True when `profile` (RGB) is sRGB: a matrix-and-curves profile whose colorants are sRGB's
// primaries adapted to D50 (IEC 61966-2-1 Annex; as every sRGB profile stores them, to within
// the rounding of their 16-bit fractions and of the adaptation used) and whose three curves
// give sRGB's own values to within half a level at every 8-bit code; or a profile of tables
// whose description names it sRGB (the ICC's sRGB v4 profiles, which perceptual tables carry
// but which describe the same space).
bool profile_is_srgb(cmsHPROFILE profile);

// True when a grey profile's curve is sRGB's, to within half a level at every 8-bit code: its
// greys are sRGB's greys.
bool grey_profile_is_srgb(cmsHPROFILE profile);

// The sRGB curve, from an 8-bit code's fraction (0..1) to linear light.
double srgb_to_linear(double encoded);
double linear_to_srgb(double linear);

}
