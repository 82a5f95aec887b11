#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nijiori {

// Colour described by code points (ISO/IEC 23091-2, as HEIF's and AVIF's `nclx` colour box and
// video streams give it): 1/1/1 or 1/13/... are BT.709 and sRGB, 12 is Display P3's primaries
// (SMPTE EG 432-1), 9 BT.2020, transfer 16 PQ and 18 HLG.
struct CodePoints {
    uint16_t colour_primaries = 2; // 2: unspecified
    uint16_t transfer_characteristics = 2;
    uint16_t matrix_coefficients = 2;
    bool full_range = true;

    friend bool operator==(CodePoints const&, CodePoints const&) = default;
};

// What the stored pixels were before they became RGB rows: a profile must be of the same
// colour space to describe them. Grey pixels come as R = G = B.
enum class ColourModel {
    Rgb, // RGB samples, or palette entries
    Grey,
};

// What a file says of the colour space of its pixels, as its decoder found it, before anything
// is made of it. Nothing said means sRGB.
struct EmbeddedColour {
    // The embedded ICC profile, whole and as stored (JPEG's APP2 segments joined in order, PNG's
    // iCCP inflated); empty: none. At most MAX_PROFILE_BYTES (colour/icc_profile.h): a decoder
    // keeps none larger, and says so in `note`.
    std::vector<uint8_t> icc;
    // Code points, where the file gives its colour that way instead of (or beside) a profile.
    std::optional<CodePoints> code_points;
    ColourModel model = ColourModel::Rgb;
    // What became of a profile the decoder dealt with itself, in photo-probe's words: the
    // description of one it has already applied to its rows (CMYK through its profile), or
    // "ignored: REASON" for one it could not keep (cut short, too large, damaged compression).
    // Empty when `icc` and `code_points` tell everything.
    std::string note;

    friend bool operator==(EmbeddedColour const&, EmbeddedColour const&) = default;
};

}
