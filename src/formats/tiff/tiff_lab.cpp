/*
 * Turns L*a*b* samples into 8-bit sRGB in two stages. The constructor folds all that depends on
 * the page's white point into one 3x3 matrix. to_rgb then scales a pixel's samples, undoes the
 * L*a*b* curve, applies that matrix and encodes the result, changing no member, so one object can
 * serve a whole page.
 */
#include "formats/tiff/tiff_lab.h"

#include <algorithm>
#include <cmath>

namespace nijiori::tiff {

namespace {

constexpr double BRADFORD[3][3]
    = { { 0.8951, 0.2664, -0.1614 }, { -0.7502, 1.7135, 0.0367 }, { 0.0389, -0.0685, 1.0296 } };
constexpr double BRADFORD_INVERSE[3][3] = { { 0.9869929, -0.1470543, 0.1599627 }, { 0.4323053, 0.5183603, 0.0492912 },
    { -0.0085287, 0.0400428, 0.9684867 } };
constexpr double XYZ_TO_SRGB[3][3] = { { 3.2404542, -1.5371385, -0.4985314 }, { -0.9692660, 1.8760108, 0.0415560 },
    { 0.0556434, -0.2040259, 1.0572252 } };

}

LabToSrgb::LabToSrgb(int bits, bool icc, float const white_point[2])
    : m_bits(bits)
    , m_icc(icc)
{
    // Chromaticity to XYZ with Y = 1. This divides by y, so y must not be zero; read_white_point
    // refuses 0.01 or less.
    double const white[3]
        = { white_point[0] / white_point[1], 1.0, (1.0 - white_point[0] - white_point[1]) / white_point[1] };
    double const d65[3] = { 0.3127 / 0.3290, 1.0, (1.0 - 0.3127 - 0.3290) / 0.3290 };
    double cone_white[3];
    double cone_d65[3];
    for (int i = 0; i < 3; ++i) {
        cone_white[i] = cone_d65[i] = 0;
        for (int k = 0; k < 3; ++k) {
            cone_white[i] += BRADFORD[i][k] * white[k];
            cone_d65[i] += BRADFORD[i][k] * d65[k];
        }
    }
    // XYZ relative to the page's white (Y of white = 1) to linear sRGB: the sRGB matrix,
    // after the adaptation, with the white's own XYZ folded in.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double adapted = 0; // row i, column j of XYZ_TO_SRGB * BRADFORD^-1 * scale * BRADFORD
            for (int k = 0; k < 3; ++k) {
                double inner = 0;
                // Each cone response is scaled by D65 over the page's white; for a D65 page the
                // ratios are 1 and the two Bradford matrices cancel out.
                for (int l = 0; l < 3; ++l)
                    inner += BRADFORD_INVERSE[k][l] * cone_d65[l] / cone_white[l] * BRADFORD[l][j];
                adapted += XYZ_TO_SRGB[i][k] * inner;
            }
            m_matrix[i][j] = adapted * white[j];
        }
}

void LabToSrgb::to_rgb(uint32_t const* raw, uint8_t* rgb) const
{
    double const full = m_bits == 16 ? 65535.0 : 255.0;
    double const lightness = raw[0] * 100.0 / full;
    double a;
    double b;
    if (m_icc) {
        // Neutral is the middle code: 128 in 8 bits, 32768 in 16 bits, both giving 0.
        a = m_bits == 16 ? raw[1] / 256.0 - 128.0 : double(raw[1]) - 128.0;
        b = m_bits == 16 ? raw[2] / 256.0 - 128.0 : double(raw[2]) - 128.0;
    } else if (m_bits == 16) {
        // The narrowing cast restores the sign: 65280 becomes -256, so -1.0.
        a = int16_t(uint16_t(raw[1])) / 256.0;
        b = int16_t(uint16_t(raw[2])) / 256.0;
    } else {
        a = int8_t(uint8_t(raw[1]));
        b = int8_t(uint8_t(raw[2]));
    }
    double const fy = (lightness + 16.0) / 116.0;
    double const f[3] = { fy + a / 500.0, fy, fy - b / 200.0 };
    double relative[3]; // X / Xw, Y / Yw, Z / Zw
    // Cube above 6/29, straight line below, meeting at about 0.008856. Black has f = 4/29, which
    // gives exactly 0 on the line.
    for (int i = 0; i < 3; ++i)
        relative[i] = f[i] > 6.0 / 29.0 ? f[i] * f[i] * f[i] : 3.0 * (6.0 / 29.0) * (6.0 / 29.0) * (f[i] - 4.0 / 29.0);
    for (int i = 0; i < 3; ++i) {
        double const linear
            = m_matrix[i][0] * relative[0] + m_matrix[i][1] * relative[1] + m_matrix[i][2] * relative[2];
        // Colours outside sRGB are cut off channel by channel, which keeps the rounded value
        // within a byte.
        double const clamped = std::clamp(linear, 0.0, 1.0);
        double const encoded = clamped <= 0.0031308 ? 12.92 * clamped : 1.055 * std::pow(clamped, 1.0 / 2.4) - 0.055;
        rgb[i] = uint8_t(std::lround(encoded * 255.0));
    }
}

}
