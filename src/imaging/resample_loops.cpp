#include "imaging/resample_loops.h"

#include <cstddef>
#include <cstring>
#include <iterator>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define NIJIORI_HAS_AVX2_LOOPS 1
#include <immintrin.h>
#endif

namespace nijiori {

namespace {

// The portable loops, written so that the compiler vectorises them, and the yardstick the
// tests hold the others to. The build targets plain x86-64 (SSE2); they are also compiled for
// AVX2, the better version picked when the program starts.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__)
#define NIJIORI_PIXEL_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define NIJIORI_PIXEL_LOOP
#endif

NIJIORI_PIXEL_LOOP
void split_planes_portable(uint8_t const* __restrict rgb, int width, int16_t* __restrict red, int16_t* __restrict green, int16_t* __restrict blue)
{
    for (int x = 0; x < width; ++x) {
        red[x] = rgb[3 * x];
        green[x] = rgb[3 * x + 1];
        blue[x] = rgb[3 * x + 2];
    }
}

NIJIORI_PIXEL_LOOP
void horizontal_dots_portable(int16_t const* __restrict red, int16_t const* __restrict green, int16_t const* __restrict blue, int count,
    int32_t const* __restrict first, int16_t const* __restrict weights, int stride, int down, int16_t* __restrict out)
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

NIJIORI_AVX2
void split_planes_avx2(uint8_t const* __restrict rgb, int width, int16_t* __restrict red, int16_t* __restrict green, int16_t* __restrict blue)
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

// One output's three dot products over `blocks` blocks of 8 taps, as eight partial sums each
// (pmaddwd adds pairs of products: 16 taps per instruction, an odd last block in half a
// register). A block count known at compile time unrolls the loop (Blocks > 0); 0 reads it
// from `blocks`.
template<int Blocks>
NIJIORI_AVX2_INLINE void dot_three(int16_t const* r, int16_t const* g, int16_t const* b, int16_t const* w, int blocks, __m256i& red, __m256i& green, __m256i& blue)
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

// Two outputs at a time, so that their six sums of eight share the additions that reduce
// them: [r0 g0 b0 r1] and [g1 b1 . .], rounded, shifted and packed to the six int16 that
// follow one another in `out`.
template<int Blocks>
NIJIORI_AVX2 void horizontal_dots_avx2(int16_t const* __restrict red, int16_t const* __restrict green, int16_t const* __restrict blue, int count,
    int32_t const* __restrict first, int16_t const* __restrict weights, int stride, int down, int16_t* __restrict out)
{
    int const blocks = stride / HORIZONTAL_TAP_BLOCK;
    __m128i const half = _mm_set1_epi32(int32_t(1) << (down - 1));
    __m128i const shift = _mm_cvtsi32_si128(down);
    int i = 0;
    for (; i + 2 <= count; i += 2) {
        __m256i r0, g0, b0, r1, g1, b1;
        dot_three<Blocks>(red + first[i], green + first[i], blue + first[i], weights + size_t(i) * size_t(stride), blocks, r0, g0, b0);
        dot_three<Blocks>(red + first[i + 1], green + first[i + 1], blue + first[i + 1], weights + size_t(i + 1) * size_t(stride), blocks, r1, g1, b1);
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
        dot_three<Blocks>(red + first[i], green + first[i], blue + first[i], weights + size_t(i) * size_t(stride), blocks, r, g, b);
        __m256i const rg = _mm256_hadd_epi32(r, g);
        __m256i const bb = _mm256_hadd_epi32(b, b);
        __m128i const sums = round_down(fold(_mm256_hadd_epi32(rg, bb)), half, shift);
        out[3 * i] = int16_t(_mm_cvtsi128_si32(sums));
        out[3 * i + 1] = int16_t(_mm_extract_epi32(sums, 1));
        out[3 * i + 2] = int16_t(_mm_extract_epi32(sums, 2));
    }
}

// The usual reductions (by 2 to 12, up to 48 taps) get a loop unrolled for their block
// count; larger ones run the general loop, whose overhead their longer sums amortise.
void horizontal_dots_avx2_any(int16_t const* red, int16_t const* green, int16_t const* blue, int count, int32_t const* first,
    int16_t const* weights, int stride, int down, int16_t* out)
{
    static_assert(HORIZONTAL_TAP_BLOCK == 8, "the loops above work in blocks of 8 taps");
    using Dots = void (*)(int16_t const*, int16_t const*, int16_t const*, int, int32_t const*, int16_t const*, int, int, int16_t*);
    static constexpr Dots UNROLLED[] = {
        horizontal_dots_avx2<0>,
        horizontal_dots_avx2<1>,
        horizontal_dots_avx2<2>,
        horizontal_dots_avx2<3>,
        horizontal_dots_avx2<4>,
        horizontal_dots_avx2<5>,
        horizontal_dots_avx2<6>,
    };
    int const blocks = stride / HORIZONTAL_TAP_BLOCK;
    Dots const dots = blocks < int(std::size(UNROLLED)) ? UNROLLED[blocks] : horizontal_dots_avx2<0>;
    dots(red, green, blue, count, first, weights, stride, down, out);
}

#endif

}

HorizontalLoops const& portable_horizontal_loops()
{
    static HorizontalLoops const LOOPS { split_planes_portable, horizontal_dots_portable };
    return LOOPS;
}

HorizontalLoops const* avx2_horizontal_loops()
{
#ifdef NIJIORI_HAS_AVX2_LOOPS
    static HorizontalLoops const LOOPS { split_planes_avx2, horizontal_dots_avx2_any };
    static bool const available = __builtin_cpu_supports("avx2");
    return available ? &LOOPS : nullptr;
#else
    return nullptr;
#endif
}

HorizontalLoops const& horizontal_loops()
{
    static HorizontalLoops const& chosen = avx2_horizontal_loops() ? *avx2_horizontal_loops() : portable_horizontal_loops();
    return chosen;
}

}
