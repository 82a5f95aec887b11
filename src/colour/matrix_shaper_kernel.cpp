/*
 * Converts 8-bit RGB pixels by table look-up in place of matrix arithmetic. make() fills the
 * tables once, or returns null when the numbers do not fit them, and the kernel is constant from
 * then on. Conversion uses the AVX-512 loops if make() obtained them. Otherwise each pixel adds
 * three contribution rows, and the sums shifted by 14 index the output table directly, relying on
 * the range make() worked out.
 */
#include "colour/matrix_shaper_kernel.h"

#include <algorithm>

namespace nijiori {

std::unique_ptr<MatrixShaperKernel const> MatrixShaperKernel::make(MatrixShaperNumbers const& numbers, Loops loops)
{
    SumRange ranges[3];
    for (size_t c = 0; c < 3; ++c) {
        ranges[c] = sum_range(numbers, c);
        if (ranges[c].least < INT32_MIN || ranges[c].greatest > INT32_MAX)
            return nullptr;
    }
    // Every sum moved up by a whole number of 1.14 units, the same for the three channels, so
    // that the least is at least 0 and the shift's floor is that of the sum before the move.
    int64_t least = std::min({ ranges[0].least, ranges[1].least, ranges[2].least }) >> 14;
    int64_t greatest = std::max({ ranges[0].greatest, ranges[1].greatest, ranges[2].greatest }) >> 14;
    size_t const entries = size_t(greatest - least + 1);
    // Sums that fit 32 bits can still span 2^18 entries, twice the limit, so this check is needed
    // as well.
    if (entries > MAX_OUTPUT_ENTRIES)
        return nullptr;
    std::unique_ptr<MatrixShaperKernel> kernel(new MatrixShaperKernel);
    kernel->m_contributions.resize(3 * 256);
    for (size_t k = 0; k < 3; ++k) {
        for (size_t v = 0; v < 256; ++v) {
            Lanes& row = kernel->m_contributions[k * 256 + v];
            for (size_t c = 0; c < 3; ++c) {
                int64_t term = int64_t(numbers.matrix[c][k]) * numbers.input[k][v];
                // Only the red rows carry the offset, the rounding and the move, so each counts
                // once per pixel; a least of -3 adds 49152.
                if (k == 0)
                    term += int64_t(numbers.offset[c]) + 8192 - least * 16384;
                // A negative term wraps modulo 2^32, and adding the three rows wraps it back,
                // since the whole sum is not negative.
                row[c] = uint32_t(term);
            }
            row[3] = 0;
        }
    }
    kernel->m_output.resize(entries);
    for (size_t i = 0; i < entries; ++i) {
        // Entry i stands for the unmoved sum least + i: with a least of -3, entries 0 to 3 all
        // read output[c][0].
        int64_t const l = std::clamp<int64_t>(least + int64_t(i), 0, MatrixShaperNumbers::ONE);
        for (size_t c = 0; c < 3; ++c)
            kernel->m_output[i][c] = numbers.output[c][size_t(l)];
    }
    if (loops == Loops::Fastest)
        kernel->m_avx512 = make_avx512_matrix_shaper(numbers);
    return kernel;
}

MatrixShaperKernel::~MatrixShaperKernel() = default;

void MatrixShaperKernel::convert(uint8_t const* in, uint8_t* out, size_t pixels) const
{
    if (m_avx512)
        convert_avx512(*m_avx512, in, out, pixels);
    else
        convert_portable(in, out, pixels);
}

void MatrixShaperKernel::convert_to_planes(
    uint8_t const* in, size_t pixels, int16_t* red, int16_t* green, int16_t* blue) const
{
    if (m_avx512) {
        convert_avx512_to_planes(*m_avx512, in, pixels, red, green, blue);
        return;
    }
    auto const* contributions = m_contributions.data();
    auto const* output = m_output.data();
    for (size_t i = 0; i < pixels; ++i, in += 3) {
        Lanes const l = (contributions[in[0]] + contributions[256 + in[1]] + contributions[512 + in[2]]) >> 14;
        red[i] = output[l[0]][0];
        green[i] = output[l[1]][1];
        blue[i] = output[l[2]][2];
    }
}

char const* MatrixShaperKernel::loops_name() const
{
    return m_avx512 ? "AVX-512" : "portable";
}

void MatrixShaperKernel::convert_portable(uint8_t const* in, uint8_t* out, size_t pixels) const
{
    auto const* red = m_contributions.data();
    auto const* green = red + 256;
    auto const* blue = green + 256;
    auto const* output = m_output.data();
    for (size_t i = 0; i < pixels; ++i, in += 3, out += 3) {
        // Each sum is at least 0 and below 2^32 (make() saw to it).
        Lanes const l = (red[in[0]] + green[in[1]] + blue[in[2]]) >> 14;
        // All three input bytes are read before this first write, which lets `in` be `out`.
        out[0] = output[l[0]][0];
        out[1] = output[l[1]][1];
        out[2] = output[l[2]][2];
    }
}

}
