#include "colour/srgb_profile.h"

#include <cmath>
#include <cstring>

namespace nijiori {

namespace {

// sRGB's primaries as an ICC profile's colorant tags hold them: XYZ adapted to the D50 of the
// profile connection space with the Bradford transform (ICC.1:2010 Annex F), rounded as the
// ICC's own sRGB profiles store them.
constexpr cmsCIEXYZ SRGB_COLORANTS[3] = {
    { 0.4360747, 0.2225045, 0.0139322 },
    { 0.3850649, 0.7168786, 0.0971045 },
    { 0.1430804, 0.0606169, 0.7141733 },
};
// sRGB profiles differ in the fourth decimal (another adaptation, 16-bit fractions rounded
// either way); 0.0015 in XYZ moves no colour by half a level.
constexpr double COLORANT_TOLERANCE = 0.0015;
// A curve is sRGB's when it maps every 8-bit code to within this many levels of where sRGB's does.
constexpr double CURVE_TOLERANCE_LEVELS = 0.5;

bool colorants_are_srgb(cmsHPROFILE profile)
{
    cmsTagSignature const tags[3] = { cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag };
    for (int i = 0; i < 3; ++i) {
        auto const* colorant = static_cast<cmsCIEXYZ const*>(cmsReadTag(profile, tags[i]));
        if (!colorant)
            return false;
        if (std::abs(colorant->X - SRGB_COLORANTS[i].X) > COLORANT_TOLERANCE
            || std::abs(colorant->Y - SRGB_COLORANTS[i].Y) > COLORANT_TOLERANCE
            || std::abs(colorant->Z - SRGB_COLORANTS[i].Z) > COLORANT_TOLERANCE)
            return false;
    }
    return true;
}

bool curve_is_srgb(cmsHPROFILE profile, cmsTagSignature tag)
{
    auto const* curve = static_cast<cmsToneCurve const*>(cmsReadTag(profile, tag));
    if (!curve)
        return false;
    for (int code = 0; code < 256; ++code) {
        double const linear = cmsEvalToneCurveFloat(curve, cmsFloat32Number(code / 255.0));
        if (!(std::abs(linear_to_srgb(linear) * 255.0 - code) <= CURVE_TOLERANCE_LEVELS))
            return false;
    }
    return true;
}

bool description_names_srgb(cmsHPROFILE profile)
{
    char description[256] = "";
    cmsGetProfileInfoASCII(profile, cmsInfoDescription, "en", "US", description, sizeof description);
    return std::strncmp(description, "sRGB", 4) == 0;
}

}

double srgb_to_linear(double encoded)
{
    return encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
}

double linear_to_srgb(double linear)
{
    if (!(linear > 0))
        return 0;
    if (linear >= 1)
        return 1;
    return linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

bool profile_is_srgb(cmsHPROFILE profile)
{
    if (cmsGetColorSpace(profile) != cmsSigRgbData)
        return false;
    // Little CMS converts through tables wherever a profile has them for the intent, and
    // through its matrix and curves only where it has not.
    if (cmsIsCLUT(profile, INTENT_PERCEPTUAL, LCMS_USED_AS_INPUT))
        return description_names_srgb(profile);
    return cmsIsMatrixShaper(profile) && colorants_are_srgb(profile) && curve_is_srgb(profile, cmsSigRedTRCTag)
        && curve_is_srgb(profile, cmsSigGreenTRCTag) && curve_is_srgb(profile, cmsSigBlueTRCTag);
}

bool grey_profile_is_srgb(cmsHPROFILE profile)
{
    return cmsGetColorSpace(profile) == cmsSigGrayData && !cmsIsCLUT(profile, INTENT_PERCEPTUAL, LCMS_USED_AS_INPUT)
        && curve_is_srgb(profile, cmsSigGrayTRCTag);
}

}
