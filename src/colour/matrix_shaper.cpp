#include "colour/matrix_shaper.h"

#include <lcms2_plugin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

// Each number is formed as Little CMS 2 forms it for its 8-bit matrix-shaper evaluator
// (cmsopt.c: OptimizeMatrixShaper, FillFirstShaper, FillSecondShaper, SetMatShaper), in the
// same arithmetic: the curves evaluated by Little CMS itself in single precision, the two
// matrices multiplied by its own _cmsMAT3per, every rounding in double precision as it rounds.

namespace nijiori {

namespace {

// Little CMS's DOUBLE_TO_1FIXED14; nullopt for a value no 32-bit number holds.
std::optional<int32_t> to_fixed14(double value)
{
    double const fixed = std::floor(value * 16384.0 + 0.5);
    if (!(fixed >= -2147483648.0 && fixed <= 2147483647.0))
        return std::nullopt;
    return int32_t(fixed);
}

// Little CMS's _cmsQuickSaturateWord, in its two forms: by default it floors through a magic
// number that first rounds to 1/65536 (_cmsQuickFloor), and with CMS_DONT_USE_FAST_FLOOR by
// floor() itself. nullopt where the two differ, since which one the library was built with
// cannot be asked.
std::optional<uint16_t> saturate_to_word(double value)
{
    double const d = value + 0.5;
    if (d <= 0)
        return 0;
    if (d >= 65535.0)
        return 0xFFFF;
    // 1.5 * 2^36: the sum's last 32 bits hold the value in 16.16 fixed point, rounded.
    uint64_t const bits = std::bit_cast<uint64_t>((d - 32767.0) + 68719476736.0 * 1.5);
    int32_t const shortcut = int32_t(uint32_t(bits)) >> 16;
    int32_t const exact = int32_t(std::floor(d - 32767.0));
    if (shortcut != exact)
        return std::nullopt;
    return uint16_t(exact + 32767);
}

// Little CMS's FROM_16_TO_8: a 16-bit value to the nearest of the 8-bit values times 257.
uint8_t to_8_bits(uint16_t word)
{
    return uint8_t(((uint32_t(word) * 65281u + 8388608u) >> 24) & 0xFFu);
}

bool read_input_curves(_cmsStageToneCurvesData const& curves, MatrixShaperNumbers& numbers)
{
    for (size_t k = 0; k < 3; ++k) {
        for (size_t v = 0; v < 256; ++v) {
            float const y = cmsEvalToneCurveFloat(curves.TheCurves[k], float(double(v) / 255.0));
            std::optional<int32_t> const fixed = y < 131072.0 ? to_fixed14(y) : 0x7FFFFFFF;
            if (!fixed)
                return false;
            numbers.input[k][v] = *fixed;
        }
    }
    return true;
}

// True when Little CMS evaluates `a` and `b` alike: the same curve, or two of one parametric
// segment of the same type and parameters, so that one channel's table serves another's. The
// output curves are those of the sRGB profile made for the transform, three such inverses of
// the same curve.
bool same_curve(cmsToneCurve const* a, cmsToneCurve const* b)
{
    if (a == b)
        return true;
    int const type = cmsGetToneCurveParametricType(a);
    if (type == 0 || type != cmsGetToneCurveParametricType(b))
        return false;
    // Little CMS keeps ten parameters a segment, whatever its type uses.
    return std::memcmp(cmsGetToneCurveParams(a), cmsGetToneCurveParams(b), 10 * sizeof(cmsFloat64Number)) == 0;
}

bool read_output_curves(_cmsStageToneCurvesData const& curves, MatrixShaperNumbers& numbers)
{
    for (size_t c = 0; c < 3; ++c) {
        if (c > 0 && same_curve(curves.TheCurves[c], curves.TheCurves[c - 1])) {
            numbers.output[c] = numbers.output[c - 1];
            continue;
        }
        for (size_t i = 0; i <= size_t(MatrixShaperNumbers::ONE); ++i) {
            float value = cmsEvalToneCurveFloat(curves.TheCurves[c], float(double(i) / 16384.0));
            if (std::isnan(value))
                return false;
            value = std::fmin(std::fmax(value, 0.0f), 1.0f);
            std::optional<uint16_t> const word = saturate_to_word(value * 65535.0);
            if (!word)
                return false;
            numbers.output[c][i] = to_8_bits(*word);
        }
    }
    return true;
}

bool read_matrix(cmsMAT3 const& matrix, double const* offset, MatrixShaperNumbers& numbers)
{
    for (size_t c = 0; c < 3; ++c) {
        for (size_t k = 0; k < 3; ++k) {
            std::optional<int32_t> const fixed = to_fixed14(matrix.v[c].n[k]);
            if (!fixed)
                return false;
            numbers.matrix[c][k] = *fixed;
        }
        std::optional<int32_t> const fixed = offset ? to_fixed14(offset[c]) : 0;
        if (!fixed)
            return false;
        numbers.offset[c] = *fixed;
    }
    return true;
}

bool is_three_8_bit_channels(cmsUInt32Number format)
{
    return T_CHANNELS(format) == 3 && T_EXTRA(format) == 0 && T_BYTES(format) == 1 && !T_FLOAT(format);
}

bool has_three_curves(cmsStage* stage)
{
    return static_cast<_cmsStageToneCurvesData const*>(cmsStageData(stage))->nCurves == 3;
}

}

SumRange sum_range(MatrixShaperNumbers const& numbers, size_t c)
{
    // The channels vary independently, so the extremes of the sum are the sums of each term's.
    SumRange range { int64_t(numbers.offset[c]) + 8192, int64_t(numbers.offset[c]) + 8192 };
    for (size_t k = 0; k < 3; ++k) {
        int64_t least = INT64_MAX;
        int64_t greatest = INT64_MIN;
        for (int32_t const s : numbers.input[k]) {
            int64_t const term = int64_t(numbers.matrix[c][k]) * s;
            least = std::min(least, term);
            greatest = std::max(greatest, term);
        }
        range.least += least;
        range.greatest += greatest;
    }
    return range;
}

std::optional<MatrixShaperNumbers> read_matrix_shaper(
    cmsPipeline const* pipeline, cmsUInt32Number input_format, cmsUInt32Number output_format)
{
    if (!is_three_8_bit_channels(input_format) || !is_three_8_bit_channels(output_format))
        return std::nullopt;
    cmsStage* first_curves = nullptr;
    cmsStage* first_matrix = nullptr;
    cmsStage* second_matrix = nullptr;
    cmsStage* last_curves = nullptr;
    cmsMAT3 matrix;
    double const* offset = nullptr;
    auto* stages = const_cast<cmsPipeline*>(pipeline);
    if (cmsPipelineCheckAndRetreiveStages(stages, 4, cmsSigCurveSetElemType, cmsSigMatrixElemType, cmsSigMatrixElemType,
            cmsSigCurveSetElemType, &first_curves, &first_matrix, &second_matrix, &last_curves)) {
        auto const* first = static_cast<_cmsStageMatrixData const*>(cmsStageData(first_matrix));
        auto const* second = static_cast<_cmsStageMatrixData const*>(cmsStageData(second_matrix));
        // Little CMS joins two matrices only when the first has no offset.
        if (first->Offset)
            return std::nullopt;
        _cmsMAT3per(
            &matrix, reinterpret_cast<cmsMAT3 const*>(second->Double), reinterpret_cast<cmsMAT3 const*>(first->Double));
        offset = second->Offset;
    } else if (cmsPipelineCheckAndRetreiveStages(stages, 3, cmsSigCurveSetElemType, cmsSigMatrixElemType,
                   cmsSigCurveSetElemType, &first_curves, &first_matrix, &last_curves)) {
        auto const* only = static_cast<_cmsStageMatrixData const*>(cmsStageData(first_matrix));
        std::memcpy(&matrix, only->Double, sizeof matrix);
        offset = only->Offset;
    } else {
        return std::nullopt;
    }
    // An identity matrix is dropped and the curves joined into others: another evaluator.
    if (_cmsMAT3isIdentity(&matrix) && !offset)
        return std::nullopt;
    if (!has_three_curves(first_curves) || !has_three_curves(last_curves))
        return std::nullopt;
    MatrixShaperNumbers numbers;
    if (!read_input_curves(*static_cast<_cmsStageToneCurvesData const*>(cmsStageData(first_curves)), numbers)
        || !read_output_curves(*static_cast<_cmsStageToneCurvesData const*>(cmsStageData(last_curves)), numbers)
        || !read_matrix(matrix, offset, numbers))
        return std::nullopt;
    return numbers;
}

}
