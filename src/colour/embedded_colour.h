#pragma once

#include <cstdint>
#include <optional>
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

// What a file says of the colour space of its pixels, as its decoder found it, before anything
// is made of it. Nothing said means sRGB.
struct EmbeddedColour {
    // The embedded ICC profile, whole and as stored (JPEG's APP2 segments joined in order, PNG's
    // iCCP inflated); empty: none.
    std::vector<uint8_t> icc;
    // Code points, where the file gives its colour that way instead of (or beside) a profile.
    std::optional<CodePoints> code_points;

    friend bool operator==(EmbeddedColour const&, EmbeddedColour const&) = default;
};

}
