#pragma once

#include <cstdint>

namespace nijiori::tiff {

// CIE L*a*b* samples (CIELab: a* and b* signed; ICCLab: offset by half their range; TIFF 6.0
// section 23 and Adobe's TIFF Technical Note 4) to sRGB: L*a*b* to XYZ relative to the page's
// white point, adapted to D65 by the Bradford transform where that white point is another, then
// sRGB's matrix and transfer curve, rounded. (libtiff's RGBA reader uses a plain 2.4 power and
// no adaptation: up to 40 levels off in dark saturated colours.)
class LabToSrgb {
public:
    // `white`: the chromaticity (x, y) of the page's white point.
    LabToSrgb(int bits, bool icc, float const white[2]);

    // One pixel's three samples of `bits` (8 or 16) to R, G, B.
    void to_rgb(uint32_t const* raw, uint8_t* rgb) const;

private:
    int m_bits;
    bool m_icc;
    double m_matrix[3][3] = {};
};

}
