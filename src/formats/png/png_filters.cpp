#include "formats/png/png_filters.h"

#include <cstring>

#if defined(__x86_64__) && defined(__SSE2__)
#define NIJIORI_HAS_SSE2_FILTERS 1
#include <emmintrin.h>
#endif

namespace nijiori {

namespace {

// The plain loops: the first pixel of a row has no left neighbour (it counts as zero), so it
// is done apart and the rest run without a test per byte.

void unfilter_sub(uint8_t* row, size_t bytes, unsigned pixel_bytes)
{
    for (size_t i = pixel_bytes; i < bytes; ++i)
        row[i] = uint8_t(row[i] + row[i - pixel_bytes]);
}

void unfilter_up(uint8_t* __restrict row, uint8_t const* __restrict previous, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        row[i] = uint8_t(row[i] + previous[i]);
}

void unfilter_average(uint8_t* row, uint8_t const* previous, size_t bytes, unsigned pixel_bytes)
{
    size_t const first = pixel_bytes < bytes ? pixel_bytes : bytes;
    if (!previous) {
        for (size_t i = first; i < bytes; ++i)
            row[i] = uint8_t(row[i] + (row[i - pixel_bytes] >> 1));
        return;
    }
    for (size_t i = 0; i < first; ++i)
        row[i] = uint8_t(row[i] + (previous[i] >> 1));
    for (size_t i = first; i < bytes; ++i)
        row[i] = uint8_t(row[i] + ((row[i - pixel_bytes] + previous[i]) >> 1));
}

void unfilter_paeth(uint8_t* row, uint8_t const* previous, size_t bytes, unsigned pixel_bytes)
{
    if (!previous) { // above and upper left are zero: the predictor is the left byte
        unfilter_sub(row, bytes, pixel_bytes);
        return;
    }
    size_t const first = pixel_bytes < bytes ? pixel_bytes : bytes;
    for (size_t i = 0; i < first; ++i)
        row[i] = uint8_t(row[i] + previous[i]);
    for (size_t i = first; i < bytes; ++i)
        row[i] = uint8_t(row[i] + paeth_predictor(row[i - pixel_bytes], previous[i], previous[i - pixel_bytes]));
}

#ifdef NIJIORI_HAS_SSE2_FILTERS

// One pixel's bytes in the low bytes of a register; and back. A pixel of 3 bytes is read
// as 4 (one load) where a byte follows it in the row, the extra byte riding along in a lane
// of its own that is never stored; the row's last pixel is read as it is. Stores write
// exactly the pixel: the next pixel's bytes are not unfiltered yet. Everything goes
// through general registers, never through memory, whose narrow stores and wide loads
// would stall each other.
inline __m128i load_pixel4(uint8_t const* at)
{
    uint32_t value;
    std::memcpy(&value, at, 4);
    return _mm_cvtsi32_si128(int(value));
}

inline __m128i load_pixel3(uint8_t const* at)
{
    uint16_t low;
    std::memcpy(&low, at, 2);
    return _mm_cvtsi32_si128(int(uint32_t(low) | uint32_t(at[2]) << 16));
}

template <unsigned Bytes>
inline void store_pixel(uint8_t* at, __m128i pixel)
{
    uint32_t const value = uint32_t(_mm_cvtsi128_si32(pixel));
    if constexpr (Bytes == 4) {
        std::memcpy(at, &value, 4);
    } else {
        uint16_t const low = uint16_t(value);
        std::memcpy(at, &low, 2);
        at[2] = uint8_t(value >> 16);
    }
}

// Calls step(i, row pixel, above pixel) for each pixel of the row in turn.
template <unsigned Bytes, typename Step>
inline void for_each_pixel(uint8_t const* row, uint8_t const* previous, size_t bytes, Step step)
{
    size_t i = 0;
    if constexpr (Bytes == 3) {
        for (; i + 4 <= bytes; i += 3)
            step(i, load_pixel4(row + i), previous ? load_pixel4(previous + i) : _mm_setzero_si128());
        if (i < bytes)
            step(i, load_pixel3(row + i), previous ? load_pixel3(previous + i) : _mm_setzero_si128());
    } else {
        for (; i < bytes; i += 4)
            step(i, load_pixel4(row + i), previous ? load_pixel4(previous + i) : _mm_setzero_si128());
    }
}

// Each pixel's bytes added to the unfiltered pixel on its left, all channels in one addition
// of bytes (which wraps modulo 256 as the standard's arithmetic does).
template <unsigned Bytes>
void unfilter_sub_sse2(uint8_t* row, size_t bytes)
{
    __m128i left = _mm_setzero_si128();
    for_each_pixel<Bytes>(row, nullptr, bytes, [&](size_t i, __m128i filtered, __m128i) {
        left = _mm_add_epi8(filtered, left);
        store_pixel<Bytes>(row + i, left);
    });
}

// floor((left + above) / 2) for bytes: pavgb rounds up, so the odd sums lose their extra one.
template <unsigned Bytes>
void unfilter_average_sse2(uint8_t* row, uint8_t const* previous, size_t bytes)
{
    __m128i const ones = _mm_set1_epi8(1);
    __m128i left = _mm_setzero_si128();
    for_each_pixel<Bytes>(row, previous, bytes, [&](size_t i, __m128i filtered, __m128i above) {
        __m128i const odd = _mm_and_si128(_mm_xor_si128(left, above), ones);
        __m128i const mean = _mm_sub_epi8(_mm_avg_epu8(left, above), odd);
        left = _mm_add_epi8(filtered, mean);
        store_pixel<Bytes>(row + i, left);
    });
}

inline __m128i abs16(__m128i v)
{
    return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

// if mask then yes else no, lane by lane.
inline __m128i select(__m128i mask, __m128i yes, __m128i no)
{
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// The predictor of paeth_predictor for a whole pixel, its channels in 16-bit lanes (the
// distances reach 510). Only the steps from the left pixel onwards wait for the pixel
// before; |b - c| and b - c come from the row above.
template <unsigned Bytes>
void unfilter_paeth_sse2(uint8_t* row, uint8_t const* previous, size_t bytes)
{
    __m128i const zero = _mm_setzero_si128();
    __m128i const low_bytes = _mm_set1_epi16(0xff);
    __m128i left = zero, upper_left = zero;
    for_each_pixel<Bytes>(row, previous, bytes, [&](size_t i, __m128i filtered_bytes, __m128i above_bytes) {
        __m128i const above = _mm_unpacklo_epi8(above_bytes, zero);
        __m128i const filtered = _mm_unpacklo_epi8(filtered_bytes, zero);
        __m128i const above_less_corner = _mm_sub_epi16(above, upper_left);
        __m128i const left_less_corner = _mm_sub_epi16(left, upper_left);
        __m128i const pa = abs16(above_less_corner);
        __m128i const pb = abs16(left_less_corner);
        __m128i const pc = abs16(_mm_add_epi16(above_less_corner, left_less_corner));
        __m128i nearest = select(_mm_cmpgt_epi16(pa, pb), above, left);
        __m128i const least = _mm_min_epi16(pa, pb);
        nearest = select(_mm_cmpgt_epi16(least, pc), upper_left, nearest);
        left = _mm_and_si128(_mm_add_epi16(filtered, nearest), low_bytes);
        store_pixel<Bytes>(row + i, _mm_packus_epi16(left, left));
        upper_left = above;
    });
}

// Rows of whole pixels of 3 or 4 bytes after the first row. False for the rest.
bool unfilter_sse2(PngFilter filter, uint8_t* row, uint8_t const* previous, size_t bytes, unsigned pixel_bytes)
{
    if ((pixel_bytes != 3 && pixel_bytes != 4) || bytes % pixel_bytes != 0 || !previous)
        return false;
    bool const rgb = pixel_bytes == 3;
    switch (filter) {
    case PngFilter::Sub:
        rgb ? unfilter_sub_sse2<3>(row, bytes) : unfilter_sub_sse2<4>(row, bytes);
        return true;
    case PngFilter::Average:
        rgb ? unfilter_average_sse2<3>(row, previous, bytes) : unfilter_average_sse2<4>(row, previous, bytes);
        return true;
    case PngFilter::Paeth:
        rgb ? unfilter_paeth_sse2<3>(row, previous, bytes) : unfilter_paeth_sse2<4>(row, previous, bytes);
        return true;
    default:
        return false;
    }
}

#endif

}

void unfilter_png_row_portable(
    PngFilter filter, uint8_t* row, uint8_t const* previous, size_t bytes, unsigned pixel_bytes)
{
    switch (filter) {
    case PngFilter::None:
        return;
    case PngFilter::Sub:
        unfilter_sub(row, bytes, pixel_bytes);
        return;
    case PngFilter::Up:
        if (previous)
            unfilter_up(row, previous, bytes);
        return;
    case PngFilter::Average:
        unfilter_average(row, previous, bytes, pixel_bytes);
        return;
    case PngFilter::Paeth:
        unfilter_paeth(row, previous, bytes, pixel_bytes);
        return;
    }
}

void unfilter_png_row(PngFilter filter, uint8_t* row, uint8_t const* previous, size_t bytes, unsigned pixel_bytes)
{
#ifdef NIJIORI_HAS_SSE2_FILTERS
    if (unfilter_sse2(filter, row, previous, bytes, pixel_bytes))
        return;
#endif
    unfilter_png_row_portable(filter, row, previous, bytes, pixel_bytes);
}

}
