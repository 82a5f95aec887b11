// What a picture's embedded colour is turned into: sRGB recognised and left alone, other
// profiles and code points into one shared conversion, profiles that cannot stand for the
// pixels ignored with the reason photo-probe shows.

#include "colour/colour_conversion.h"
#include "colour/icc_profile.h"
#include "support/profiles.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <thread>

namespace nijiori::test {
namespace {

// Embedded colour, as a profile built in memory with Little CMS or as code points, goes into a
// ConversionCache, and the tests check the transform and the note that come back. A null transform
// means that the pixels stay as they are, and the note says what was found or why it was ignored.
// Where there is a transform, most checks compare its output with Little CMS's own conversion or
// with known levels. The profile builders free the curve they are given, so a curve serves for one
// profile; CMYK has its own entry point, tested last.
constexpr cmsCIExyY D65 = { 0.3127, 0.3290, 1.0 };
constexpr cmsCIExyYTRIPLE BT709 = { { 0.640, 0.330, 1.0 }, { 0.300, 0.600, 1.0 }, { 0.150, 0.060, 1.0 } };
constexpr cmsCIExyYTRIPLE DISPLAY_P3 = { { 0.680, 0.320, 1.0 }, { 0.265, 0.690, 1.0 }, { 0.150, 0.060, 1.0 } };
// The parameters g, a, b, c, d of the curve (a x + b)^g from d upwards and c x below it. For
// example, 0.5 gives (0.555 / 1.055)^2.4, about 0.214.
constexpr cmsFloat64Number SRGB_CURVE[5] = { 2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045 };

// An RGB matrix-and-curves profile with the same curve on all three channels.
std::vector<uint8_t> rgb_profile(
    cmsCIExyYTRIPLE const& primaries, cmsToneCurve* curve, char const* description, double version = 4.3)
{
    cmsToneCurve* curves[3] = { curve, curve, curve };
    cmsHPROFILE profile = cmsCreateRGBProfile(&D65, &primaries, curves);
    // Set before the profile is saved, because Little CMS chooses how to store curves and texts by
    // the version.
    cmsSetProfileVersion(profile, version);
    // The three entries are one and the same curve, so it is freed once; the profile holds its own
    // copies. The caller's pointer is dead after this, so pass a newly built curve.
    cmsFreeToneCurve(curve);
    return saved_profile(profile, description);
}

// A grey profile of `curve` (taken), D50 white.
std::vector<uint8_t> grey_profile(cmsToneCurve* curve, char const* description)
{
    cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    cmsFreeToneCurve(curve);
    return saved_profile(profile, description);
}

// Each call builds a new curve, which the caller has to free or hand to one of the profile
// builders.
cmsToneCurve* srgb_curve()
{
    return cmsBuildParametricToneCurve(nullptr, 4, SRGB_CURVE);
}

// sRGB's curve as a v2 profile stores it: a table of 1024 entries.
cmsToneCurve* tabulated_srgb_curve()
{
    std::vector<cmsFloat32Number> values(1024);
    for (size_t i = 0; i < values.size(); ++i) {
        // Dividing by the last index, 1023, makes the table run from exactly 0 to exactly 1. Entry
        // 41 (0.0401) is the last on the straight part and entry 42 (0.0411) the first on the
        // power curve.
        double const v = double(i) / 1023;
        values[i] = cmsFloat32Number(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
    return cmsBuildTabulatedToneCurveFloat(nullptr, cmsUInt32Number(values.size()), values.data());
}

std::vector<uint8_t> display_p3()
{
    return display_p3_profile();
}

// An RGB profile of tables only (AToB0 of 9 grid points a side, no colorants or curves), made
// from the colours of `source`: converted through tables wherever it is used.
std::vector<uint8_t> table_profile(std::vector<uint8_t> const& source, char const* description)
{
    cmsHPROFILE from = cmsOpenProfileFromMem(source.data(), cmsUInt32Number(source.size()));
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM to_lab = cmsCreateTransform(from, TYPE_RGB_16, lab, TYPE_Lab_16, INTENT_PERCEPTUAL, 0);
    cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, 3, 3);
    // 9 points a side make 729 nodes of three values each. No table is passed, so the nodes have
    // no colours until the sampling below fills them.
    cmsStage* grid = cmsStageAllocCLut16bit(nullptr, 9, 3, 3, nullptr);
    cmsStageSampleCLut16bit(
        grid,
        [](cmsUInt16Number const in[], cmsUInt16Number out[], void* transform) -> cmsInt32Number {
            // Called once for each node with its RGB position in 16 bits, and writes the Lab
            // colour the source profile gives there. The transform arrives as the untyped argument
            // because a function pointer cannot capture, and its 16-bit formats match the grid's.
            // Returning TRUE lets the sampling go on.
            cmsDoTransform(transform, in, out, 1);
            return TRUE;
        },
        to_lab, 0);
    // A curves, the grid, B curves: the layout an AToB tag can hold (ICC.1:2010 section 10.10).
    cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    // Stages run in the order they are inserted. The curves on both sides are identities, as no
    // curves are passed, so the grid alone decides the colour.
    cmsPipelineInsertStage(pipeline, cmsAT_END, grid);
    cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    // From version 4 on Little CMS stores an AToB tag in the type that fits curves, grid and
    // curves. The placeholder starts without tags, so class, colour space and connection space
    // have to be filled in by hand.
    cmsSetProfileVersion(profile, 4.3);
    cmsSetDeviceClass(profile, cmsSigDisplayClass);
    cmsSetColorSpace(profile, cmsSigRgbData);
    cmsSetPCS(profile, cmsSigLabData);
    cmsWriteTag(profile, cmsSigAToB0Tag, pipeline);
    cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    // Writing the tag copied the pipeline, so it can go now; freeing it also frees the three
    // stages it took over. The transform was needed only during the sampling.
    cmsPipelineFree(pipeline);
    cmsDeleteTransform(to_lab);
    cmsCloseProfile(lab);
    cmsCloseProfile(from);
    return saved_profile(profile, description);
}

// Wraps a profile as a decoder would deliver it, with no code points and no note.
EmbeddedColour tagged(std::vector<uint8_t> icc, ColourModel model = ColourModel::Rgb)
{
    EmbeddedColour colour;
    colour.icc = std::move(icc);
    colour.model = model;
    return colour;
}

// Every 8-bit level of each channel and a grid of mixtures.
std::vector<uint8_t> test_colours()
{
    std::vector<uint8_t> colours;
    // Three pixels for each level: a grey, which takes all three channels through the level, a
    // pure red and a pure green.
    for (int v = 0; v < 256; ++v)
        colours.insert(colours.end(), { uint8_t(v), uint8_t(v), uint8_t(v), uint8_t(v), 0, 0, 0, uint8_t(v), 0 });
    // Steps of 51 give the six levels 0, 51, 102, 153, 204 and 255, so 216 mixtures; with the 768
    // pixels above that makes 984.
    for (int r = 0; r < 256; r += 51)
        for (int g = 0; g < 256; g += 51)
            for (int b = 0; b < 256; b += 51)
                colours.insert(colours.end(), { uint8_t(r), uint8_t(g), uint8_t(b) });
    return colours;
}

// Little CMS's own conversion of RGB `colours` through `icc` to its sRGB, perceptual.
std::vector<uint8_t> little_cms(std::vector<uint8_t> const& icc, std::vector<uint8_t> const& colours)
{
    // The reference the transforms are held against. The tests compare with it byte for byte, or
    // to within 1, so a change of intent or format here changes what they demand.
    cmsHPROFILE from = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM transform
        = cmsCreateTransform(from, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
    std::vector<uint8_t> out(colours.size());
    // The last argument counts pixels, not bytes: the 2952 bytes of test_colours are 984 pixels.
    cmsDoTransform(transform, colours.data(), out.data(), cmsUInt32Number(colours.size() / 3));
    cmsDeleteTransform(transform);
    cmsCloseProfile(srgb);
    cmsCloseProfile(from);
    return out;
}

// Converts in place, with the same buffer as source and target, on its own copy of the colours.
// The transform must not be null, so check it first where that is in doubt.
std::vector<uint8_t> converted(ColourConversion const& conversion, std::vector<uint8_t> colours)
{
    conversion.transform->convert(colours.data(), colours.data(), colours.size() / 3);
    return colours;
}

TEST(ColourConversion, SrgbProfilesAreRecognisedAndLeftAlone)
{
    struct Case {
        char const* what;
        std::vector<uint8_t> icc;
    };
    // The first two hold the sRGB curve as a formula and as a table. The third has no colorants or
    // curves to compare, but its description names sRGB.
    Case const cases[] = {
        { "Little CMS's sRGB, v4, parametric curves", saved_profile(cmsCreate_sRGBProfile(), "sRGB built-in") },
        { "v2, curves of 1024 entries", rgb_profile(BT709, tabulated_srgb_curve(), "sRGB IEC61966-2.1", 2.1) },
        { "tables, named sRGB", table_profile(rgb_profile(BT709, srgb_curve(), "x"), "sRGB v4 ICC preference") },
    };
    ConversionCache cache;
    for (auto const& c : cases) {
        ColourConversion const conversion = cache.for_rows(tagged(c.icc));
        EXPECT_EQ(conversion.transform, nullptr) << c.what;
        EXPECT_NE(conversion.note.find("sRGB"), std::string::npos) << c.what << ": " << conversion.note;
    }
    // With neither a profile nor code points there is nothing to convert, and the note says so.
    EXPECT_EQ(cache.for_rows({}).note, "none");
    EXPECT_EQ(cache.for_rows({}).transform, nullptr);
}

// Profiles close to sRGB but not sRGB are converted, each as Little CMS converts it, through a
// matrix and curves (by our loops for Little CMS's matrix-shaper evaluator: every colour of
// them in matrix_shaper_test.cpp) or through tables (by Little CMS).
TEST(ColourConversion, OtherProfilesAreLittleCmsConversions)
{
    struct Case {
        char const* what;
        std::vector<uint8_t> icc;
        char const* method; // its start
    };
    // The second and third cases share sRGB's primaries and differ in the curve alone, so matching
    // primaries must not be enough to pass as sRGB.
    Case const cases[] = {
        { "Display P3", display_p3(), "matrix-shaper, " },
        { "sRGB's primaries, gamma 2.2", rgb_profile(BT709, cmsBuildGamma(nullptr, 2.2), "gamma 2.2"),
            "matrix-shaper, " },
        { "sRGB's primaries, linear", rgb_profile(BT709, cmsBuildGamma(nullptr, 1.0), "linear"), "matrix-shaper, " },
        { "Display P3 in tables", table_profile(display_p3(), "P3 tables"), "Little CMS" },
    };
    std::vector<uint8_t> const colours = test_colours();
    ConversionCache cache;
    for (auto const& c : cases) {
        ColourConversion const conversion = cache.for_rows(tagged(c.icc));
        // Fatal on failure, since the next check uses the transform.
        ASSERT_NE(conversion.transform, nullptr) << c.what << ": " << conversion.note;
        EXPECT_EQ(converted(conversion, colours), little_cms(c.icc, colours)) << c.what;
        EXPECT_TRUE(std::string_view(conversion.transform->method()).starts_with(c.method))
            << c.what << ": " << conversion.transform->method();
    }
}

TEST(ColourConversion, ProfilesThatCannotDescribeThePixelsAreIgnored)
{
    std::vector<uint8_t> const p3 = display_p3();
    // Overwrites bytes of a good profile at a given offset, so that each case is wrong in one
    // place only. In an ICC header the device class is at 12, the colour space at 16 and the
    // signature 'acsp' at 36; the tag count follows the 128-byte header.
    auto changed = [&](size_t at, std::vector<uint8_t> bytes) {
        std::vector<uint8_t> icc = p3;
        std::copy(bytes.begin(), bytes.end(), icc.begin() + ptrdiff_t(at));
        return icc;
    };
    // Half of the bytes, while the size stated in the header is still that of the whole profile.
    std::vector<uint8_t> cut(p3.begin(), p3.begin() + ptrdiff_t(p3.size() / 2));
    std::vector<uint8_t> grey = grey_profile(srgb_curve(), "grey");
    // Four separate curves, so each is freed on its own once the link has its copies.
    cmsToneCurve* curves[4] = { srgb_curve(), srgb_curve(), srgb_curve(), srgb_curve() };
    cmsHPROFILE link = cmsCreateLinearizationDeviceLink(cmsSigCmykData, curves);
    for (auto* curve : curves)
        cmsFreeToneCurve(curve);

    struct Case {
        char const* what;
        EmbeddedColour colour;
        char const* note;
    };
    // Each note is only the start of what is expected, so more detail may follow it. The count
    // written at 128 is big-endian and claims 200 tags. The last case has no profile at all: a
    // note the decoder has already made must come through unchanged.
    Case const cases[] = {
        { "shorter than a header", tagged({ p3.begin(), p3.begin() + 100 }), "ignored: truncated profile" },
        { "cut short", tagged(cut), "ignored: truncated profile" },
        { "no 'acsp'", tagged(changed(36, { 'a', 'b', 'c', 'd' })), "ignored: not an ICC profile" },
        { "a device link", tagged(saved_profile(link, "link")), "ignored: a device link profile" },
        { "an abstract profile", tagged(changed(12, { 'a', 'b', 's', 't' })), "ignored: an abstract profile" },
        { "CMYK for RGB", tagged(changed(16, { 'C', 'M', 'Y', 'K' })), "ignored: a CMYK profile for RGB pixels" },
        { "RGB for grey", tagged(p3, ColourModel::Grey), "ignored: an RGB profile for grey pixels" },
        { "grey for RGB", tagged(grey), "ignored: a grey profile for RGB pixels" },
        { "tags beyond the end", tagged(changed(128, { 0, 0, 0, 200 })), "ignored: damaged profile" },
        { "noted by the decoder", EmbeddedColour { {}, {}, ColourModel::Rgb, "ignored: profile segments missing" },
            "ignored: profile segments missing" },
    };
    ConversionCache cache;
    for (auto const& c : cases) {
        ColourConversion const conversion = cache.for_rows(c.colour);
        EXPECT_EQ(conversion.transform, nullptr) << c.what;
        EXPECT_TRUE(conversion.note.starts_with(c.note)) << c.what << ": " << conversion.note;
    }
}

// A profile's description is shown as it is, unless it could be read as our own words.
TEST(ColourConversion, DescriptionsAreNeverOurOwnWords)
{
    ConversionCache cache;
    EXPECT_EQ(cache.for_rows(tagged(rgb_profile(DISPLAY_P3, srgb_curve(), "none"))).note, "\"none\"");
    EXPECT_EQ(cache.for_rows(tagged(rgb_profile(DISPLAY_P3, srgb_curve(), "ignored: no"))).note, "\"ignored: no\"");
    // The tab and the line break each become a space, which keeps the note on one line.
    EXPECT_EQ(cache.for_rows(tagged(rgb_profile(DISPLAY_P3, srgb_curve(), "P3\tline\ntwo"))).note, "P3 line two");
    EXPECT_EQ(cache.for_rows(tagged(rgb_profile(DISPLAY_P3, srgb_curve(), ""))).note, "profile without a description");
}

TEST(ColourConversion, GreyThroughAGreyProfileIsATableOfItsLevels)
{
    std::vector<uint8_t> const gamma_18 = grey_profile(cmsBuildGamma(nullptr, 1.8), "gamma 1.8");
    std::vector<uint8_t> const srgb_grey = grey_profile(srgb_curve(), "sRGB grey");
    ConversionCache cache;
    // A grey profile with sRGB's curve leaves the levels where they are, so no transform is made
    // for it.
    EXPECT_EQ(cache.for_rows(tagged(srgb_grey, ColourModel::Grey)).transform, nullptr);

    ColourConversion const conversion = cache.for_rows(tagged(gamma_18, ColourModel::Grey));
    ASSERT_NE(conversion.transform, nullptr);
    // Rows carry three channels even for a grey picture, so each level is written three times.
    std::vector<uint8_t> row;
    for (int v = 0; v < 256; ++v)
        row.insert(row.end(), { uint8_t(v), uint8_t(v), uint8_t(v) });
    std::vector<uint8_t> const out = converted(conversion, row);
    // Grey stays grey, black and white stay.
    for (int v = 0; v < 256; ++v) {
        EXPECT_EQ(out[size_t(v) * 3], out[size_t(v) * 3 + 1]) << v;
        EXPECT_EQ(out[size_t(v) * 3], out[size_t(v) * 3 + 2]) << v;
    }
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[255 * 3], 255);
    // 128 / 255 to the power 1.8 is about 0.289 in linear light, which sRGB's curve stores as
    // about 146.
    EXPECT_GT(out[128 * 3], 140) << "gamma 1.8's middle is lighter than sRGB's";
}

// Code points: BT.709's primaries with sRGB's or BT.709's curve (or unspecified) are sRGB;
// the rest become profiles of their primaries and transfer.
TEST(ColourConversion, CodePoints)
{
    struct Case {
        CodePoints code_points;
        char const* note;
        bool converts;
    };
    // The note repeats the first three numbers as primaries, transfer and matrix. Value 2 stands
    // for unspecified and counts as sRGB. An unsupported number gives a note and no transform, so
    // those pixels are left alone just as sRGB's are.
    Case const cases[] = {
        { { 1, 13, 6, true }, "sRGB (nclx 1/13/6)", false },
        { { 1, 1, 1, false }, "sRGB (nclx 1/1/1)", false },
        { { 2, 2, 2, true }, "sRGB (nclx 2/2/2)", false },
        { { 12, 13, 6, true }, "Display P3 (nclx 12/13/6)", true },
        { { 9, 1, 9, false }, "BT.2020 (nclx 9/1/9)", true },
        { { 9, 16, 9, false }, "BT.2020, PQ (nclx 9/16/9)", true },
        { { 9, 18, 9, false }, "BT.2020, HLG (nclx 9/18/9)", true },
        { { 1, 8, 1, true }, "BT.709, linear (nclx 1/8/1)", true },
        { { 10, 13, 0, true }, "ignored: colour primaries 10 not supported", false },
        { { 1, 17, 1, true }, "ignored: transfer characteristics 17 not supported", false },
    };
    ConversionCache cache;
    for (auto const& c : cases) {
        EmbeddedColour colour;
        colour.code_points = c.code_points;
        ColourConversion const conversion = cache.for_rows(colour);
        EXPECT_EQ(conversion.note, c.note);
        EXPECT_EQ(conversion.transform != nullptr, c.converts) << c.note;
    }

    // nclx 12/13 is the Display P3 profile (to within the rounding of the profile's stored
    // numbers).
    EmbeddedColour p3;
    // The same colour space reached by the other route: code points here, a stored profile in the
    // reference.
    p3.code_points = CodePoints { 12, 13, 6, true };
    std::vector<uint8_t> const colours = test_colours();
    std::vector<uint8_t> const ours = converted(cache.for_rows(p3), colours);
    std::vector<uint8_t> const expected = little_cms(display_p3(), colours);
    for (size_t i = 0; i < colours.size(); ++i)
        ASSERT_NEAR(ours[i], expected[i], 1) << "sample " << i;
}

// PQ's reference white (203 cd/m², signal 0.58) is sRGB's white and brighter clips; HLG's signal
// reads through sRGB's curve, so that its greys stay where they are.
TEST(ColourConversion, HdrTransfers)
{
    ConversionCache cache;
    EmbeddedColour pq;
    pq.code_points = CodePoints { 9, 16, 9, false };
    ColourConversion const from_pq = cache.for_rows(pq);
    ASSERT_NE(from_pq.transform, nullptr);
    // Four grey pixels, so samples 0, 3, 6 and 9 are the first channels of levels 0, 148, 160 and
    // 255. 148 / 255 is 0.580, just at PQ's reference white, and 160 / 255 is 0.627, above it, so
    // it has to clip to 255.
    std::vector<uint8_t> const greys = { 0, 0, 0, 148, 148, 148, 160, 160, 160, 255, 255, 255 };
    std::vector<uint8_t> const pq_out = converted(from_pq, greys);
    EXPECT_EQ(pq_out[0], 0);
    EXPECT_GE(pq_out[3], 250) << "signal 148 / 255 is 203 cd/m²";
    EXPECT_EQ(pq_out[6], 255);
    EXPECT_EQ(pq_out[9], 255);

    EmbeddedColour hlg;
    hlg.code_points = CodePoints { 9, 18, 9, false };
    std::vector<uint8_t> const hlg_out = converted(cache.for_rows(hlg), greys);
    for (size_t i = 0; i < greys.size(); ++i)
        EXPECT_NEAR(hlg_out[i], greys[i], 1) << i;
}

TEST(ColourConversion, AProfileWinsOverCodePointsUnlessItIsIgnored)
{
    ConversionCache cache;
    EmbeddedColour both = tagged(display_p3());
    // These code points mean sRGB, so they would give no conversion; the note shows which of the
    // two was used.
    both.code_points = CodePoints { 1, 13, 6, true };
    EXPECT_EQ(cache.for_rows(both).note, "Display P3");
    // 50 bytes are fewer than an ICC header has, so the profile is ignored. The code points are
    // changed as well, so that the note can only have come from them.
    both.icc.resize(50);
    both.code_points = CodePoints { 9, 1, 9, false };
    EXPECT_EQ(cache.for_rows(both).note, "BT.2020 (nclx 9/1/9)");
}

// One conversion per distinct profile, whichever worker asks first, shared by all.
TEST(ColourConversion, EachProfileIsBuiltOnceAndShared)
{
    ConversionCache cache;
    std::vector<uint8_t> const p3 = display_p3();
    std::vector<uint8_t> const wide = rgb_profile(DISPLAY_P3, cmsBuildGamma(nullptr, 2.2), "P3, gamma 2.2");
    // Every worker writes to its own slot, so the vector needs no lock. Holding the pointers also
    // keeps the transforms alive, so equal addresses really mean one shared object.
    std::vector<std::shared_ptr<ColourTransform const>> seen(8);
    std::vector<std::thread> workers;
    // Even workers ask for one profile and odd ones for the other, so both are requested several
    // times at once.
    for (size_t i = 0; i < seen.size(); ++i)
        workers.emplace_back([&, i] { seen[i] = cache.for_rows(tagged(i % 2 ? wide : p3)).transform; });
    // The slots may be read only after all workers have been joined.
    for (auto& worker : workers)
        worker.join();
    for (size_t i = 0; i < seen.size(); ++i) {
        ASSERT_NE(seen[i], nullptr);
        EXPECT_EQ(seen[i], seen[i % 2]) << i;
    }
    // The two profiles share their primaries but not their curve, so they must not share a
    // conversion.
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_EQ(cache.for_rows(tagged(p3)).transform, seen[0]);
}

// (A CMYK profile applied is the fixtures' part: embedded_profiles_test.cpp.)
TEST(ColourConversion, CmykThroughItsProfileIsTheDecodersToApply)
{
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.0);
    // One curve stands in all four places, so it is freed once, after the link has its copies.
    cmsToneCurve* curves[4] = { curve, curve, curve, curve };
    cmsHPROFILE link = cmsCreateLinearizationDeviceLink(cmsSigCmykData, curves);
    cmsFreeToneCurve(curve);

    EmbeddedColour none;
    // With nothing embedded there is no conversion, and the note stays empty.
    EXPECT_EQ(take_cmyk_conversion(none, nullptr, true), nullptr);
    EXPECT_EQ(none.note, "");

    // The call changes the colour it is given: a refused profile leaves its reason in the note and
    // is removed from icc.
    EmbeddedColour rgb_for_cmyk = tagged(display_p3());
    EXPECT_EQ(take_cmyk_conversion(rgb_for_cmyk, nullptr, false), nullptr);
    EXPECT_EQ(rgb_for_cmyk.note, "ignored: an RGB profile for CMYK pixels");
    EXPECT_TRUE(rgb_for_cmyk.icc.empty()) << "nothing left for the sink";

    // The link's colour space is CMYK, which would suit the pixels, so it is refused for its class
    // alone.
    EmbeddedColour linked = tagged(saved_profile(link, "link"));
    EXPECT_EQ(take_cmyk_conversion(linked, nullptr, false), nullptr);
    EXPECT_EQ(linked.note, "ignored: a device link profile");
}

}
}
