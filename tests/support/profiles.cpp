/*
 * Builds ICC profiles through Little CMS and returns them as bytes. Both makers hand their open
 * profile to one function that describes, serialises and closes it.
 */
#include "support/profiles.h"

#include <lcms2.h>

namespace nijiori::test {

std::vector<uint8_t> saved_profile(void* profile, char const* description)
{
    cmsMLU* text = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(text, "en", "US", description);
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
    cmsMLUfree(text);
    cmsUInt32Number size = 0;
    // With no buffer this call only reports the size needed; the second one writes the bytes.
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

std::vector<uint8_t> display_p3_profile()
{
    cmsCIExyY const d65 = { 0.3127, 0.3290, 1.0 };
    cmsCIExyYTRIPLE const primaries = { { 0.680, 0.320, 1.0 }, { 0.265, 0.690, 1.0 }, { 0.150, 0.060, 1.0 } };
    // Order for parametric type 4: exponent, scale, offset, linear slope, threshold. Inputs below
    // 0.04045 are divided by 12.92.
    cmsFloat64Number const srgb[5] = { 2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045 };
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
    cmsToneCurve* curves[3] = { curve, curve, curve };
    cmsHPROFILE profile = cmsCreateRGBProfile(&d65, &primaries, curves);
    // One curve serves all three channels, so it is freed once.
    cmsFreeToneCurve(curve);
    return saved_profile(profile, "Display P3");
}

std::vector<uint8_t> srgb_profile()
{
    return saved_profile(cmsCreate_sRGBProfile(), "sRGB built-in");
}

}
