#pragma once

// The matrix-shaper conversion (colour/matrix_shaper.h) in AVX-512, 64 pixels at a time and
// without a gather: on the AMD EPYC it was measured on, a gather of 16 values costs as much as a
// dozen permutes, and a conversion by gathers (three for the input curves, three for the
// output's table, for 16 pixels) took 2.2 ns a pixel against 0.6 for these loops.
//
// - The pixels' bytes are parted into planes of R, G and B (byte permutes), and each plane is
//   looked up in its input curve's table by permutes of 128-byte tables: the 1.14 values' low
//   bytes and high bytes apart, joined into 16-bit words.
// - The matrix: 32-bit sums of 16-bit products, two dot products of word pairs a channel
//   (R with G, B with R again so that a first column beyond 16 bits is split in two).
// - The output curve's table has 16385 entries, too many to permute. Its 8-bit results are a
//   step function of l, so they are found in two steps: an estimate e, floor of a quadratic in
//   l chosen by l's float exponent and first mantissa bit (32 pieces, permuted), within one
//   step below the result; then the result is e, or e + 1 where l reaches the first l whose
//   result exceeds e (a 256-entry table of 16-bit values, permuted as bytes).
//
// Made only where every output the second step can give is the table's own: it is run, when
// the kernel is made, on every l the sums can reach.

#include "colour/matrix_shaper.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace nijiori {

struct Avx512MatrixShaper;
struct DeleteAvx512MatrixShaper {
    void operator()(Avx512MatrixShaper const* shaper) const;
};
using Avx512MatrixShaperPointer = std::unique_ptr<Avx512MatrixShaper const, DeleteAvx512MatrixShaper>;

// Null where the processor lacks AVX-512 F, BW, VBMI or VNNI, or the numbers do not fit these
// loops (input values or matrix entries beyond 16 bits but the first column's 17, an l of
// 65536 or more, an output table that the two steps do not give exactly).
Avx512MatrixShaperPointer make_avx512_matrix_shaper(MatrixShaperNumbers const& numbers);

// `pixels` packed 8-bit RGB pixels converted; `in` may be `out`.
void convert_avx512(Avx512MatrixShaper const& shaper, uint8_t const* in, uint8_t* out, size_t pixels);
// The same pixels converted into planes of R, G and B, each value widened to 16 bits.
void convert_avx512_to_planes(
    Avx512MatrixShaper const& shaper, uint8_t const* in, size_t pixels, int16_t* red, int16_t* green, int16_t* blue);

}
