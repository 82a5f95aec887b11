/*
 * Turns numeric colour code points into a description and, in a separate call, a Little CMS
 * profile. Both public functions look the codes up through find_primaries and find_transfer, so
 * they agree on what is supported: read_code_points reports an unknown code as a fault,
 * profile_from_code_points answers null. build_curve supplies the one tone curve that all channels
 * of a profile share. The lookup tables are constant, and the profile is made in the caller's
 * context.
 */
#include "colour/code_point_profile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace nijiori {

namespace {

// ColourPrimaries (ISO/IEC 23091-2 Table 2; ITU-T H.273 Table 2): x, y of red, green, blue and
// the white point.
struct Primaries {
    uint16_t code;
    char const* name;
    double red[2];
    double green[2];
    double blue[2];
    double white[2];
};
// The table copies these element by element, since an array member cannot be initialised from
// another array.
constexpr double D65[2] = { 0.3127, 0.3290 };
constexpr double ILLUMINANT_C[2] = { 0.310, 0.316 };
constexpr std::array PRIMARIES {
    Primaries { 1, "BT.709", { 0.640, 0.330 }, { 0.300, 0.600 }, { 0.150, 0.060 }, { D65[0], D65[1] } },
    Primaries {
        4, "BT.470 System M", { 0.67, 0.33 }, { 0.21, 0.71 }, { 0.14, 0.08 }, { ILLUMINANT_C[0], ILLUMINANT_C[1] } },
    Primaries { 5, "BT.601 625-line", { 0.64, 0.33 }, { 0.29, 0.60 }, { 0.15, 0.06 }, { D65[0], D65[1] } },
    Primaries { 6, "BT.601 525-line", { 0.630, 0.340 }, { 0.310, 0.595 }, { 0.155, 0.070 }, { D65[0], D65[1] } },
    Primaries { 7, "SMPTE 240M", { 0.630, 0.340 }, { 0.310, 0.595 }, { 0.155, 0.070 }, { D65[0], D65[1] } },
    Primaries {
        8, "generic film", { 0.681, 0.319 }, { 0.243, 0.692 }, { 0.145, 0.049 }, { ILLUMINANT_C[0], ILLUMINANT_C[1] } },
    Primaries { 9, "BT.2020", { 0.708, 0.292 }, { 0.170, 0.797 }, { 0.131, 0.046 }, { D65[0], D65[1] } },
    Primaries { 11, "DCI-P3", { 0.680, 0.320 }, { 0.265, 0.690 }, { 0.150, 0.060 }, { 0.314, 0.351 } },
    Primaries { 12, "Display P3", { 0.680, 0.320 }, { 0.265, 0.690 }, { 0.150, 0.060 }, { D65[0], D65[1] } },
    Primaries { 22, "EBU 3213-E", { 0.630, 0.340 }, { 0.295, 0.605 }, { 0.155, 0.077 }, { D65[0], D65[1] } },
};

// 0 and 3 are reserved, 2 unspecified: read as BT.709, as decoders of video do.
bool means_bt709(uint16_t primaries)
{
    return primaries == 0 || primaries == 2 || primaries == 3;
}

// An alias is replaced by 1 before the search, so 2 yields the BT.709 entry, whose code of 1 is
// what read_code_points tests for sRGB. A code with no entry, such as 10, gives null.
Primaries const* find_primaries(uint16_t code)
{
    if (means_bt709(code))
        code = 1;
    auto const found = std::ranges::find(PRIMARIES, code, &Primaries::code);
    return found == PRIMARIES.end() ? nullptr : &*found;
}

// TransferCharacteristics (Table 3) and the curve a profile gets for each.
enum class Curve {
    Srgb, // 13, and BT.709's family (1, 6, 14, 15), which viewers show with sRGB's curve; HLG
    Gamma22, // 4
    Gamma28, // 5
    Linear, // 8
    Pq, // 16
};

struct Transfer {
    Curve curve;
    char const* name; // nullptr: sRGB's curve, not named
};

std::optional<Transfer> find_transfer(uint16_t code)
{
    switch (code) {
    case 0: // reserved
    case 1:
    case 2: // unspecified
    case 3: // reserved
    case 6:
    case 13:
    case 14:
    case 15:
        return Transfer { Curve::Srgb, nullptr };
    case 4:
        return Transfer { Curve::Gamma22, "gamma 2.2" };
    case 5:
        return Transfer { Curve::Gamma28, "gamma 2.8" };
    case 8:
        return Transfer { Curve::Linear, "linear" };
    case 16:
        return Transfer { Curve::Pq, "PQ" };
    // Shares sRGB's curve but carries a name, and that name keeps BT.709 primaries with HLG from
    // counting as sRGB.
    case 18:
        return Transfer { Curve::Srgb, "HLG" };
    default:
        return std::nullopt;
    }
}

// SMPTE ST 2084's EOTF: a PQ signal (0..1) to cd/m².
double pq_to_luminance(double signal)
{
    double const m1 = 2610.0 / 16384.0;
    double const m2 = 2523.0 / 4096.0 * 128.0;
    double const c1 = 3424.0 / 4096.0;
    double const c2 = 2413.0 / 4096.0 * 32.0;
    double const c3 = 2392.0 / 4096.0 * 32.0;
    double const p = std::pow(std::clamp(signal, 0.0, 1.0), 1.0 / m2);
    // Signal 1 gives p = 1; c1 equals 1 + c3 - c2, so the quotient is 1 and the result 10000
    // cd/m². For very small signals p falls below c1, and max holds the base at 0, because a
    // negative base with a fractional exponent would give NaN.
    return 10000.0 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1.0 / m1);
}

// HDR's reference white (ITU-R BT.2408), the luminance that becomes sRGB's white.
constexpr double HDR_REFERENCE_WHITE = 203.0;
constexpr int PQ_CURVE_POINTS = 4096;

cmsToneCurve* build_curve(cmsContext context, Curve curve)
{
    switch (curve) {
    case Curve::Srgb: {
        // Little CMS's type 4 takes gamma, a, b, c, d in this order: (a * x + b) ^ gamma from d
        // upward, c * x below it.
        cmsFloat64Number const srgb[5] = { 2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045 };
        return cmsBuildParametricToneCurve(context, 4, srgb);
    }
    case Curve::Gamma22:
        return cmsBuildGamma(context, 2.2);
    case Curve::Gamma28:
        return cmsBuildGamma(context, 2.8);
    case Curve::Linear:
        return cmsBuildGamma(context, 1.0);
    case Curve::Pq: {
        std::vector<cmsFloat32Number> values(PQ_CURVE_POINTS);
        // Dividing by 4095 puts the last point at signal 1. There 10000 / 203 is about 49.3, which
        // min clips to 1; the curve already reaches 1 at 203 cd/m², a signal of about 0.58.
        for (int i = 0; i < PQ_CURVE_POINTS; ++i)
            values[size_t(i)] = cmsFloat32Number(
                std::min(1.0, pq_to_luminance(double(i) / (PQ_CURVE_POINTS - 1)) / HDR_REFERENCE_WHITE));
        return cmsBuildTabulatedToneCurveFloat(context, PQ_CURVE_POINTS, values.data());
    }
    }
    return nullptr;
}

struct FreeCurve {
    void operator()(cmsToneCurve* curve) const { cmsFreeToneCurve(curve); }
};

}

// Primaries are checked first, so when both codes are unsupported the fault names only them.
// 9/16/9 is described as "BT.2020, PQ (nclx 9/16/9)"; the matrix coefficients appear in the text
// but decide nothing here.
CodePointSpace read_code_points(CodePoints const& code_points)
{
    CodePointSpace space;
    std::string const numbers = "nclx " + std::to_string(code_points.colour_primaries) + "/"
        + std::to_string(code_points.transfer_characteristics) + "/" + std::to_string(code_points.matrix_coefficients);
    Primaries const* primaries = find_primaries(code_points.colour_primaries);
    std::optional<Transfer> const transfer = find_transfer(code_points.transfer_characteristics);
    if (!primaries) {
        space.description = numbers;
        space.fault = "colour primaries " + std::to_string(code_points.colour_primaries) + " not supported";
        return space;
    }
    if (!transfer) {
        space.description = numbers;
        space.fault
            = "transfer characteristics " + std::to_string(code_points.transfer_characteristics) + " not supported";
        return space;
    }
    // The entry found is tested, not the code given, so unspecified primaries and transfer (2/2)
    // count as sRGB too.
    space.srgb = primaries->code == 1 && transfer->curve == Curve::Srgb && !transfer->name;
    std::string name = space.srgb ? "sRGB" : primaries->name;
    if (transfer->name)
        name += std::string(", ") + transfer->name;
    space.description = name + " (" + numbers + ")";
    return space;
}

// Returns null for an unsupported code, and also when Little CMS fails to build the curve or the
// profile.
LcmsProfile profile_from_code_points(cmsContext context, CodePoints const& code_points, bool grey)
{
    Primaries const* primaries = find_primaries(code_points.colour_primaries);
    std::optional<Transfer> const transfer = find_transfer(code_points.transfer_characteristics);
    if (!primaries || !transfer)
        return nullptr;
    cmsCIExyY const white { primaries->white[0], primaries->white[1], 1.0 };
    cmsCIExyYTRIPLE const triple {
        { primaries->red[0], primaries->red[1], 1.0 },
        { primaries->green[0], primaries->green[1], 1.0 },
        { primaries->blue[0], primaries->blue[1], 1.0 },
    };
    // Freed on return: the profile keeps its own copy of the curve.
    std::unique_ptr<cmsToneCurve, FreeCurve> const curve(build_curve(context, transfer->curve));
    if (!curve)
        return nullptr;
    // A grey profile uses no primaries, yet an unsupported primaries code has already ended the
    // call above.
    if (grey)
        return LcmsProfile(cmsCreateGrayProfileTHR(context, &white, curve.get()));
    cmsToneCurve* curves[3] = { curve.get(), curve.get(), curve.get() };
    return LcmsProfile(cmsCreateRGBProfileTHR(context, &white, &triple, curves));
}

}
