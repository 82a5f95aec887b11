#include "imaging/resample/resample_loops.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <iterator>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define NIJIORI_HAS_AVX2_LOOPS 1
#include <immintrin.h>
#endif

namespace nijiori {

namespace {

// The portable loops, written so that the compiler vectorises them for whatever the build
// targets (plain x86-64: SSE2). Each is a body, compiled as it is for the portable set and
// once more for AVX2 where the AVX2 set has no loop of its own. Not target_clones: those pick
// their AVX2 clone on every processor that has AVX2, the test machines included, so the
// version a processor without AVX2 runs would never run in a test.
#define NIJIORI_LOOP_BODY [[gnu::always_inline]] inline

NIJIORI_LOOP_BODY void widen_body(uint8_t const* __restrict rgb, size_t n, int bits, int16_t* __restrict to)
{
    for (size_t k = 0; k < n; ++k)
        to[k] = int16_t(rgb[k] << bits);
}

NIJIORI_LOOP_BODY void split_planes_body(uint8_t const* __restrict rgb, int width, int16_t* __restrict red,
    int16_t* __restrict green, int16_t* __restrict blue)
{
    for (int x = 0; x < width; ++x) {
        red[x] = rgb[3 * x];
        green[x] = rgb[3 * x + 1];
        blue[x] = rgb[3 * x + 2];
    }
}

NIJIORI_LOOP_BODY void horizontal_dots_body(int16_t const* __restrict red, int16_t const* __restrict green,
    int16_t const* __restrict blue, int count, int32_t const* __restrict first, int16_t const* __restrict weights,
    int stride, int down, int16_t* __restrict out)
{
    int32_t const half = int32_t(1) << (down - 1);
    for (int i = 0; i < count; ++i, weights += stride) {
        int16_t const* r = red + first[i];
        int16_t const* g = green + first[i];
        int16_t const* b = blue + first[i];
        int32_t sr = 0, sg = 0, sb = 0;
        for (int t = 0; t < stride; ++t) {
            sr += weights[t] * r[t];
            sg += weights[t] * g[t];
            sb += weights[t] * b[t];
        }
        out[3 * i] = int16_t((sr + half) >> down);
        out[3 * i + 1] = int16_t((sg + half) >> down);
        out[3 * i + 2] = int16_t((sb + half) >> down);
    }
}

// A block of columns at a time, its sums kept on the stack, so that they are not written out
// and read back once per source row.
NIJIORI_LOOP_BODY void vertical_dots_body(
    int16_t const* const* rows, int16_t const* weights, int taps, size_t n, int down, uint8_t* __restrict out)
{
    constexpr size_t BLOCK = 256;
    int32_t const half = int32_t(1) << (down - 1);
    int32_t sums[BLOCK];
    for (size_t start = 0; start < n; start += BLOCK) {
        size_t const count = std::min(BLOCK, n - start);
        std::fill_n(sums, count, 0);
        for (int t = 0; t < taps; ++t) {
            int32_t const weight = weights[t];
            int16_t const* __restrict row = rows[t] + start;
            for (size_t k = 0; k < count; ++k)
                sums[k] += weight * row[k];
        }
        for (size_t k = 0; k < count; ++k)
            out[start + k] = uint8_t(std::clamp<int32_t>((sums[k] + half) >> down, 0, 255));
    }
}

void widen_portable(uint8_t const* rgb, size_t n, int bits, int16_t* to)
{
    widen_body(rgb, n, bits, to);
}

void split_planes_portable(uint8_t const* rgb, int width, int16_t* red, int16_t* green, int16_t* blue)
{
    split_planes_body(rgb, width, red, green, blue);
}

void horizontal_dots_portable(int16_t const* red, int16_t const* green, int16_t const* blue, int count,
    int32_t const* first, int16_t const* weights, int stride, int down, int16_t* out)
{
    horizontal_dots_body(red, green, blue, count, first, weights, stride, down, out);
}

void vertical_dots_portable(
    int16_t const* const* rows, int16_t const* weights, int taps, size_t n, int down, uint8_t* out)
{
    vertical_dots_body(rows, weights, taps, n, down, out);
}

#ifdef NIJIORI_HAS_AVX2_LOOPS

#define NIJIORI_AVX2 __attribute__((target("avx2")))
#define NIJIORI_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// Byte shuffles that take 16 packed RGB pixels (48 bytes) apart: one register holds bytes
// 0..31, another bytes 16..47, and for each channel one in-lane shuffle of each puts the
// channel's bytes where the low bytes of 16 int16 go (lane 0: pixels 0..7, lane 1: pixels
// 8..15), zero everywhere else (index -128); an OR joins the two.
struct SplitMasks {
    alignas(32) int8_t bytes[3][2][32];
};

constexpr SplitMasks make_split_masks()
{
    SplitMasks masks {};
    for (int channel = 0; channel < 3; ++channel)
        for (int part = 0; part < 2; ++part)
            for (int lane = 0; lane < 2; ++lane)
                for (int k = 0; k < 8; ++k) {
                    int const source = 3 * (8 * lane + k) + channel;
                    // The source byte's place within this lane of this register, which
                    // holds bytes 16 * (part + lane) onwards.
                    int const at = source - 16 * (part + lane);
                    masks.bytes[channel][part][16 * lane + 2 * k] = at >= 0 && at < 16 ? int8_t(at) : int8_t(-128);
                    masks.bytes[channel][part][16 * lane + 2 * k + 1] = int8_t(-128);
                }
    return masks;
}

constexpr SplitMasks SPLIT_MASKS = make_split_masks();

NIJIORI_AVX2_INLINE __m256i load(void const* at)
{
    return _mm256_loadu_si256(static_cast<__m256i const*>(at));
}

NIJIORI_AVX2_INLINE __m128i load_half(void const* at)
{
    return _mm_loadu_si128(static_cast<__m128i const*>(at));
}

NIJIORI_AVX2_INLINE void store(void* at, __m256i value)
{
    _mm256_storeu_si256(static_cast<__m256i*>(at), value);
}

NIJIORI_AVX2_INLINE __m256i mask(int channel, int part)
{
    return load(SPLIT_MASKS.bytes[channel][part]);
}

// The portable body compiled for AVX2 (zero-extending 16 bytes a register instead of 8).
NIJIORI_AVX2
void widen_avx2(uint8_t const* rgb, size_t n, int bits, int16_t* to)
{
    widen_body(rgb, n, bits, to);
}

NIJIORI_AVX2
void split_planes_avx2(uint8_t const* __restrict rgb, int width, int16_t* __restrict red, int16_t* __restrict green,
    int16_t* __restrict blue)
{
    __m256i const red_low = mask(0, 0), red_high = mask(0, 1);
    __m256i const green_low = mask(1, 0), green_high = mask(1, 1);
    __m256i const blue_low = mask(2, 0), blue_high = mask(2, 1);
    int x = 0;
    for (; x + 16 <= width; x += 16, rgb += 48) {
        __m256i const low = load(rgb);
        __m256i const high = load(rgb + 16);
        store(red + x, _mm256_or_si256(_mm256_shuffle_epi8(low, red_low), _mm256_shuffle_epi8(high, red_high)));
        store(green + x, _mm256_or_si256(_mm256_shuffle_epi8(low, green_low), _mm256_shuffle_epi8(high, green_high)));
        store(blue + x, _mm256_or_si256(_mm256_shuffle_epi8(low, blue_low), _mm256_shuffle_epi8(high, blue_high)));
    }
    for (; x < width; ++x, rgb += 3) {
        red[x] = rgb[0];
        green[x] = rgb[1];
        blue[x] = rgb[2];
    }
}

// The AVX2 loops' block of taps: half a register of int16.
constexpr int AVX2_TAP_BLOCK = 8;
static_assert(
    HORIZONTAL_TAP_BLOCK % AVX2_TAP_BLOCK == 0, "the resampler's padding must be whole blocks of the loops below");

// One output's three dot products over `blocks` blocks of 8 taps, as eight partial sums each
// (pmaddwd adds pairs of products: 16 taps per instruction, an odd last block in half a
// register). A block count known at compile time unrolls the loop (Blocks > 0); 0 reads it
// from `blocks`.
template <int Blocks>
NIJIORI_AVX2_INLINE void dot_three(int16_t const* r, int16_t const* g, int16_t const* b, int16_t const* w, int blocks,
    __m256i& red, __m256i& green, __m256i& blue)
{
    if constexpr (Blocks > 0)
        blocks = Blocks;
    red = green = blue = _mm256_setzero_si256();
    int k = 0;
#pragma GCC unroll 8
    for (; k + 2 <= blocks; k += 2) {
        __m256i const weights = load(w + 8 * k);
        red = _mm256_add_epi32(red, _mm256_madd_epi16(weights, load(r + 8 * k)));
        green = _mm256_add_epi32(green, _mm256_madd_epi16(weights, load(g + 8 * k)));
        blue = _mm256_add_epi32(blue, _mm256_madd_epi16(weights, load(b + 8 * k)));
    }
    if (k < blocks) {
        __m128i const weights = load_half(w + 8 * k);
        red = _mm256_add_epi32(red, _mm256_zextsi128_si256(_mm_madd_epi16(weights, load_half(r + 8 * k))));
        green = _mm256_add_epi32(green, _mm256_zextsi128_si256(_mm_madd_epi16(weights, load_half(g + 8 * k))));
        blue = _mm256_add_epi32(blue, _mm256_zextsi128_si256(_mm_madd_epi16(weights, load_half(b + 8 * k))));
    }
}

// The two halves of a register added: [a0 + a4, a1 + a5, a2 + a6, a3 + a7].
NIJIORI_AVX2_INLINE __m128i fold(__m256i v)
{
    return _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

NIJIORI_AVX2_INLINE __m128i round_down(__m128i sums, __m128i half, __m128i shift)
{
    return _mm_sra_epi32(_mm_add_epi32(sums, half), shift);
}

NIJIORI_AVX2_INLINE __m256i round_down(__m256i sums, __m256i half, __m128i shift)
{
    return _mm256_sra_epi32(_mm256_add_epi32(sums, half), shift);
}

// Two outputs at a time, so that their six sums of eight share the additions that reduce
// them: [r0 g0 b0 r1] and [g1 b1 . .], rounded, shifted and packed to the six int16 that
// follow one another in `out`.
template <int Blocks>
NIJIORI_AVX2 void horizontal_dots_avx2(int16_t const* __restrict red, int16_t const* __restrict green,
    int16_t const* __restrict blue, int count, int32_t const* __restrict first, int16_t const* __restrict weights,
    int stride, int down, int16_t* __restrict out)
{
    int const blocks = stride / AVX2_TAP_BLOCK;
    __m128i const half = _mm_set1_epi32(int32_t(1) << (down - 1));
    __m128i const shift = _mm_cvtsi32_si128(down);
    int i = 0;
    for (; i + 2 <= count; i += 2) {
        __m256i r0, g0, b0, r1, g1, b1;
        dot_three<Blocks>(red + first[i], green + first[i], blue + first[i], weights + size_t(i) * size_t(stride),
            blocks, r0, g0, b0);
        dot_three<Blocks>(red + first[i + 1], green + first[i + 1], blue + first[i + 1],
            weights + size_t(i + 1) * size_t(stride), blocks, r1, g1, b1);
        __m256i const rg0 = _mm256_hadd_epi32(r0, g0);
        __m256i const br = _mm256_hadd_epi32(b0, r1);
        __m256i const gb1 = _mm256_hadd_epi32(g1, b1);
        __m128i const first_four = round_down(fold(_mm256_hadd_epi32(rg0, br)), half, shift);
        __m128i const last_two = round_down(fold(_mm256_hadd_epi32(gb1, gb1)), half, shift);
        __m128i const packed = _mm_packs_epi32(first_four, last_two);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * i), packed);
        int32_t const tail = _mm_extract_epi32(packed, 2);
        std::memcpy(out + 3 * i + 4, &tail, sizeof tail);
    }
    if (i < count) {
        __m256i r, g, b;
        dot_three<Blocks>(
            red + first[i], green + first[i], blue + first[i], weights + size_t(i) * size_t(stride), blocks, r, g, b);
        __m256i const rg = _mm256_hadd_epi32(r, g);
        __m256i const bb = _mm256_hadd_epi32(b, b);
        __m128i const sums = round_down(fold(_mm256_hadd_epi32(rg, bb)), half, shift);
        out[3 * i] = int16_t(_mm_cvtsi128_si32(sums));
        out[3 * i + 1] = int16_t(_mm_extract_epi32(sums, 1));
        out[3 * i + 2] = int16_t(_mm_extract_epi32(sums, 2));
    }
}

// The usual reductions (by 2 to 12, up to 48 taps) get a loop unrolled for their block
// count; larger ones run the general loop, whose overhead their longer sums amortise. A
// stride that is not whole blocks would lose its last taps here without a word.
void horizontal_dots_avx2_any(int16_t const* red, int16_t const* green, int16_t const* blue, int count,
    int32_t const* first, int16_t const* weights, int stride, int down, int16_t* out)
{
    assert(stride % AVX2_TAP_BLOCK == 0);
    using Dots = void (*)(
        int16_t const*, int16_t const*, int16_t const*, int, int32_t const*, int16_t const*, int, int, int16_t*);
    static constexpr Dots UNROLLED[] = {
        horizontal_dots_avx2<0>,
        horizontal_dots_avx2<1>,
        horizontal_dots_avx2<2>,
        horizontal_dots_avx2<3>,
        horizontal_dots_avx2<4>,
        horizontal_dots_avx2<5>,
        horizontal_dots_avx2<6>,
    };
    int const blocks = stride / AVX2_TAP_BLOCK;
    Dots const dots = blocks < int(std::size(UNROLLED)) ? UNROLLED[blocks] : horizontal_dots_avx2<0>;
    dots(red, green, blue, count, first, weights, stride, down, out);
}

// Vertical passes of more taps (reductions by more than 64) are rare enough to be left to
// the portable loop, compiled for AVX2.
constexpr int MAX_PAIRED_TAPS = 256;

NIJIORI_AVX2
void vertical_dots_compiled_avx2(
    int16_t const* const* rows, int16_t const* weights, int taps, size_t n, int down, uint8_t* out)
{
    vertical_dots_body(rows, weights, taps, n, down, out);
}

// Two weights as one int32 lane, for a multiply-add of pairs: the first in its low half.
inline int32_t weight_pair(int16_t first, int16_t second)
{
    return int32_t(uint32_t(uint16_t(first)) | (uint32_t(uint16_t(second)) << 16));
}

// Columns k .. k + 31, their sums in four registers for the whole of the taps: two rows'
// values interleaved (unpack) meet their two weights in one multiply-add of pairs; an odd
// last row is paired with zeros. The unpacks work within 128-bit lanes, so the registers hold
// columns 0-3 and 8-11, 4-7 and 12-15, 16-19 and 24-27, 20-23 and 28-31; the packs, also per
// lane, put them back in order.
NIJIORI_AVX2_INLINE void vertical_block(
    int16_t const* const* rows, int32_t const* pairs, int taps, size_t k, __m256i half, __m128i shift, uint8_t* out)
{
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
    int t = 0;
    for (; t + 2 <= taps; t += 2) {
        __m256i const pair = _mm256_set1_epi32(pairs[t / 2]);
        __m256i const a0 = load(rows[t] + k), a1 = load(rows[t] + k + 16);
        __m256i const b0 = load(rows[t + 1] + k), b1 = load(rows[t + 1] + k + 16);
        s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(_mm256_unpacklo_epi16(a0, b0), pair));
        s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(_mm256_unpackhi_epi16(a0, b0), pair));
        s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(_mm256_unpacklo_epi16(a1, b1), pair));
        s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(_mm256_unpackhi_epi16(a1, b1), pair));
    }
    if (t < taps) {
        __m256i const single = _mm256_set1_epi32(pairs[t / 2]);
        __m256i const zero = _mm256_setzero_si256();
        __m256i const a0 = load(rows[t] + k), a1 = load(rows[t] + k + 16);
        s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(_mm256_unpacklo_epi16(a0, zero), single));
        s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(_mm256_unpackhi_epi16(a0, zero), single));
        s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(_mm256_unpacklo_epi16(a1, zero), single));
        s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(_mm256_unpackhi_epi16(a1, zero), single));
    }
    // Saturating to int16 and then to 0..255 clamps as the definition does.
    __m256i const low
        = _mm256_packs_epi32(round_down(s0, half, shift), round_down(s1, half, shift)); // columns 0-7 | 8-15
    __m256i const high
        = _mm256_packs_epi32(round_down(s2, half, shift), round_down(s3, half, shift)); // columns 16-23 | 24-31
    __m256i const bytes = _mm256_packus_epi16(low, high); // 0-7, 16-23 | 8-15, 24-31
    store(out + k, _mm256_permute4x64_epi64(bytes, 0xd8));
}

// 32 columns at a time; a last part of fewer is made as the last 32, again (the same values).
NIJIORI_AVX2
void vertical_dots_avx2(
    int16_t const* const* rows, int16_t const* weights, int taps, size_t n, int down, uint8_t* __restrict out)
{
    if (n < 32 || taps > MAX_PAIRED_TAPS) {
        vertical_dots_compiled_avx2(rows, weights, taps, n, down, out);
        return;
    }
    int32_t pairs[MAX_PAIRED_TAPS / 2];
    for (int t = 0; t < taps; t += 2)
        pairs[t / 2] = weight_pair(weights[t], t + 1 < taps ? weights[t + 1] : int16_t(0));
    __m256i const half = _mm256_set1_epi32(int32_t(1) << (down - 1));
    __m128i const shift = _mm_cvtsi32_si128(down);
    size_t k = 0;
    for (; k + 32 <= n; k += 32)
        vertical_block(rows, pairs, taps, k, half, shift, out);
    if (k < n)
        vertical_block(rows, pairs, taps, n - 32, half, shift, out);
}

#endif

}

ResampleLoops const& portable_resample_loops()
{
    static ResampleLoops const LOOPS { widen_portable, split_planes_portable, horizontal_dots_portable,
        vertical_dots_portable };
    return LOOPS;
}

ResampleLoops const* avx2_resample_loops()
{
#ifdef NIJIORI_HAS_AVX2_LOOPS
    static ResampleLoops const LOOPS { widen_avx2, split_planes_avx2, horizontal_dots_avx2_any, vertical_dots_avx2 };
    static bool const available = __builtin_cpu_supports("avx2");
    return available ? &LOOPS : nullptr;
#else
    return nullptr;
#endif
}

ResampleLoops const& resample_loops()
{
    static ResampleLoops const& chosen = avx2_resample_loops() ? *avx2_resample_loops() : portable_resample_loops();
    return chosen;
}

}
