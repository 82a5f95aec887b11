#pragma once

// Loops of our own that run Little CMS's 8-bit matrix-shaper conversion (colour/matrix_shaper.h)
// and give exactly its results, several times faster: Little CMS takes some 8 ns a pixel,
// evaluating each pixel through its general transform machinery, more than a JPEG's whole
// decode and reduction. Two sets, chosen when the kernel is made:
//
// - Portable: per input channel a table of each 8-bit value's three weighted contributions to
//   the matrix's sums (the offset and the rounding folded into the first), so that a pixel is
//   three table rows added, in one vector register of four 32-bit lanes (GCC's vector types,
//   SSE2 on any x86-64: 1.7 ns a pixel, 2.4 with the rows added lane by lane); then one table
//   from the sum's 1.14 part to the 8-bit result, wide enough for every sum the tables can
//   make, so that no clamping is left to do.
// - AVX-512 with VBMI's byte permutes and VNNI's word dot products (AMD's Zen 4 and later,
//   Intel's server processors since Ice Lake), 64 pixels at a time without a gather:
//   matrix_shaper_avx512.h.
//
// A kernel is made only for numbers both sets hold exactly: sums that never leave 32 bits (so
// that Little CMS's wrapping, which it never meets with real profiles, never matters) and an
// output table of at most MAX_OUTPUT_ENTRIES.

#include "colour/matrix_shaper.h"
#include "colour/matrix_shaper_avx512.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nijiori {

class MatrixShaperKernel {
public:
    enum class Loops {
        Fastest, // AVX-512 where the processor has it and the numbers fit it, else portable
        Portable,
    };

    // Null where the numbers are not held exactly (see above).
    static std::unique_ptr<MatrixShaperKernel const> make(MatrixShaperNumbers const& numbers, Loops loops);
    ~MatrixShaperKernel();

    // `pixels` packed 8-bit RGB pixels converted; `in` may be `out`.
    void convert(uint8_t const* in, uint8_t* out, size_t pixels) const;
    // The same pixels converted into planes of R, G and B, each value widened to 16 bits, as the
    // resizer's horizontal pass takes them (imaging/resample/resample.h).
    void convert_to_planes(uint8_t const* in, size_t pixels, int16_t* red, int16_t* green, int16_t* blue) const;

    // "AVX-512" or "portable": which loops convert.
    char const* loops_name() const;

private:
    MatrixShaperKernel() = default;
    void convert_portable(uint8_t const* in, uint8_t* out, size_t pixels) const;

    static constexpr size_t MAX_OUTPUT_ENTRIES = size_t(1) << 17;

    // [input channel * 256 + 8-bit value]: the value's contributions to the three sums (the red
    // ones moved up so that every sum is at least 0); the fourth lane is padding.
    using Lanes = uint32_t __attribute__((vector_size(16)));
    std::vector<Lanes> m_contributions;
    // [sum >> 14][output channel]: the 8-bit result.
    std::vector<std::array<uint8_t, 3>> m_output;
    Avx512MatrixShaperPointer m_avx512; // null: the portable loops
};

}
