/* Writes a Display P3 profile with Little CMS: the primaries and D65 white of SMPTE EG 432-1
 * and sRGB's tone curve on all three channels, as phones describe their photos. Used by
 * make_fixtures.sh:  cc display_p3.c -o display_p3 -llcms2 && ./display_p3 display-p3.icc */
#include <lcms2.h>
#include <stdio.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: display_p3 OUT.icc\n");
        return 2;
    }
    cmsCIExyY const d65 = { 0.3127, 0.3290, 1.0 };
    cmsCIExyYTRIPLE const primaries = { { 0.680, 0.320, 1.0 }, { 0.265, 0.690, 1.0 }, { 0.150, 0.060, 1.0 } };
    cmsFloat64Number const srgb[5] = { 2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045 };
    cmsToneCurve* curve = cmsBuildParametricToneCurve(NULL, 4, srgb);
    cmsToneCurve* curves[3] = { curve, curve, curve };
    cmsHPROFILE profile = cmsCreateRGBProfile(&d65, &primaries, curves);
    cmsMLU* description = cmsMLUalloc(NULL, 1);
    if (!curve || !profile || !description || !cmsMLUsetASCII(description, "en", "US", "Display P3")
        || !cmsWriteTag(profile, cmsSigProfileDescriptionTag, description) || !cmsSaveProfileToFile(profile, argv[1])) {
        fprintf(stderr, "display_p3: cannot write %s\n", argv[1]);
        return 1;
    }
    cmsMLUfree(description);
    cmsCloseProfile(profile);
    cmsFreeToneCurve(curve);
    return 0;
}
