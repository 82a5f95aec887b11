#include "colour/matrix_shaper_avx512.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define NIJIORI_HAS_AVX512_MATRIX_SHAPER 1
#include <immintrin.h>
// GCC 12's AVX-512 intrinsics start some results from an undefined register on purpose
// (`__m512i __Y = __Y;`), which its own -Wuninitialized then reports where they are inlined
// (GCC bug 105593).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif

namespace nijiori {

// The tables, each aligned to the 64 bytes a register loads.
struct alignas(64) Avx512MatrixShaper {
    // [input channel][8-bit value]: the low and the high byte of its 1.14 linear light.
    alignas(64) uint8_t input_low[3][256];
    alignas(64) uint8_t input_high[3][256];
    // The loops shift sums whose start is one 1.14 unit above Little CMS's, so that what comes
    // out is l + 1, written m: at least 1 for every l from 0 up, as the estimate's pieces need.
    //
    // [output channel][coefficient of m^0, m^1, m^2][piece]: the estimate's quadratics in m.
    alignas(64) float estimate[3][3][32];
    // [output channel][estimate e]: the least m whose result exceeds e (0xFFFF: none), its low
    // and high byte.
    alignas(64) uint8_t next_low[3][256];
    alignas(64) uint8_t next_high[3][256];
    // [output channel]: word pairs (R, G) and (B, R) of the matrix row, and the sum's start.
    int32_t weights_rg[3];
    int32_t weights_br[3];
    int32_t bias[3];
};

void DeleteAvx512MatrixShaper::operator()(Avx512MatrixShaper const* shaper) const
{
    delete shaper;
}

#ifdef NIJIORI_HAS_AVX512_MATRIX_SHAPER

namespace {

constexpr size_t PIECES = 32;
// The greatest m the loops take: m of 65535 would saturate the packs of m like any greater one.
constexpr int32_t MAX_M = 65534;

// The estimate's piece for m = l + 1: its float's exponent and first mantissa bit, which the
// loops take as the bits 22 to 26 of the float of max(m, 1). Distinct for every m of 1 to 65535.
size_t piece_of(int32_t m)
{
    return (std::bit_cast<uint32_t>(float(std::max(m, 1))) >> 22) % PIECES;
}

int32_t word_pair(int32_t low, int32_t high)
{
    return int32_t(uint32_t(uint16_t(low)) | (uint32_t(uint16_t(high)) << 16));
}

bool fits_in_16_bits(int64_t value)
{
    return value >= INT16_MIN && value <= INT16_MAX;
}

// The least squares quadratic through (x, y), as coefficients of x^0, x^1, x^2; fitted in
// x - mean, scaled, so that the normal equations keep their precision.
std::array<double, 3> fit_quadratic(std::vector<double> const& x, std::vector<double> const& y)
{
    size_t const n = x.size();
    double mean = 0;
    for (double v : x)
        mean += v / double(n);
    double scale = 0;
    for (double v : x)
        scale = std::max(scale, std::abs(v - mean));
    size_t const degree = std::min<size_t>(2, n - 1);
    if (scale == 0 || degree == 0) {
        double sum = 0;
        for (double v : y)
            sum += v;
        return { sum / double(n), 0, 0 };
    }
    double a[3][4] = {};
    for (size_t i = 0; i < n; ++i) {
        double const u = (x[i] - mean) / scale;
        double const powers[3] = { 1, u, u * u };
        for (size_t r = 0; r <= degree; ++r) {
            for (size_t c = 0; c <= degree; ++c)
                a[r][c] += powers[r] * powers[c];
            a[r][3] += powers[r] * y[i];
        }
    }
    for (size_t i = 0; i <= degree; ++i) {
        for (size_t r = i + 1; r <= degree; ++r) {
            double const f = a[r][i] / a[i][i];
            for (size_t c = i; c < 4; ++c)
                a[r][c] -= f * a[i][c];
        }
    }
    double b[3] = {};
    for (size_t i = degree + 1; i-- > 0;) {
        double v = a[i][3];
        for (size_t c = i + 1; c <= degree; ++c)
            v -= a[i][c] * b[c];
        b[i] = v / a[i][i];
    }
    // b0 + b1 u + b2 u^2 with u = (x - mean) / scale, in powers of x.
    double const s = 1 / scale;
    return { b[0] - b[1] * mean * s + b[2] * mean * mean * s * s, b[1] * s - 2 * b[2] * mean * s * s, b[2] * s * s };
}

// For each output channel: the next-result table and the estimate's quadratics. The estimate
// follows the line through the points where the results step, half a unit before each first l
// of a new result; the second step is exact wherever it lies within one level below the
// result, which the check in make_avx512_matrix_shaper holds it to.
bool fill_output_tables(MatrixShaperNumbers const& numbers, int32_t greatest_m, Avx512MatrixShaper& shaper)
{
    for (size_t c = 0; c < 3; ++c) {
        auto const& output = numbers.output[c];
        if (c > 0 && output == numbers.output[c - 1]) {
            std::memcpy(shaper.estimate[c], shaper.estimate[c - 1], sizeof shaper.estimate[c]);
            std::memcpy(shaper.next_low[c], shaper.next_low[c - 1], sizeof shaper.next_low[c]);
            std::memcpy(shaper.next_high[c], shaper.next_high[c - 1], sizeof shaper.next_high[c]);
            continue;
        }
        std::array<uint16_t, 256> next;
        next.fill(0xFFFF);
        for (size_t l = 0, above = 0; l < output.size(); ++l) {
            for (; above < 256 && output[l] > above; ++above)
                next[above] = uint16_t(l);
        }
        std::vector<double> steps_at { -0.5 };
        std::vector<double> steps_to { -0.5 + double(output[0]) };
        for (size_t e = 0; e < 256; ++e) {
            uint16_t const next_m = next[e] == 0xFFFF ? 0xFFFF : uint16_t(next[e] + 1);
            shaper.next_low[c][e] = uint8_t(next_m);
            shaper.next_high[c][e] = uint8_t(next_m >> 8);
            if (next[e] != 0xFFFF && next[e] > 0) {
                steps_at.push_back(double(next[e]) - 0.5);
                steps_to.push_back(double(e) + 0.5);
            }
        }
        std::vector<double> xs[PIECES];
        std::vector<double> ys[PIECES];
        // Past the last step the line goes on as before it, up to 0.4 above the last result.
        double const top = double(output.back()) + 0.4;
        size_t const points = steps_at.size();
        double const last_slope = points < 2
            ? 0
            : (steps_to[points - 1] - steps_to[points - 2]) / (steps_at[points - 1] - steps_at[points - 2]);
        for (int32_t m = 1; m <= std::max(greatest_m, MatrixShaperNumbers::ONE + 1); ++m) {
            double const l = double(std::min(m - 1, MatrixShaperNumbers::ONE));
            size_t const after = size_t(std::upper_bound(steps_at.begin(), steps_at.end(), l) - steps_at.begin());
            double target;
            if (after < points) {
                double const t = (l - steps_at[after - 1]) / (steps_at[after] - steps_at[after - 1]);
                target = steps_to[after - 1] + t * (steps_to[after] - steps_to[after - 1]);
            } else {
                target = std::min(steps_to.back() + last_slope * (l - steps_at.back()), top);
            }
            xs[piece_of(m)].push_back(double(m));
            ys[piece_of(m)].push_back(target);
        }
        for (size_t p = 0; p < PIECES; ++p) {
            std::array<double, 3> const q = xs[p].empty() ? std::array<double, 3> {} : fit_quadratic(xs[p], ys[p]);
            for (size_t j = 0; j < 3; ++j) {
                if (!std::isfinite(q[j]))
                    return false;
                shaper.estimate[c][j][p] = float(q[j]);
            }
        }
    }
    return true;
}

bool fill_input_and_matrix(MatrixShaperNumbers const& numbers, Avx512MatrixShaper& shaper)
{
    for (size_t k = 0; k < 3; ++k) {
        for (size_t v = 0; v < 256; ++v) {
            int32_t const s = numbers.input[k][v];
            if (!fits_in_16_bits(s))
                return false;
            shaper.input_low[k][v] = uint8_t(s);
            shaper.input_high[k][v] = uint8_t(uint16_t(s) >> 8);
        }
    }
    for (size_t c = 0; c < 3; ++c) {
        auto const& row = numbers.matrix[c];
        // The first column in two halves: one beside G, the other beside B.
        int32_t const red_with_green = std::clamp<int32_t>(row[0], INT16_MIN, INT16_MAX);
        int32_t const red_with_blue = row[0] - red_with_green;
        if (!fits_in_16_bits(row[1]) || !fits_in_16_bits(row[2]) || !fits_in_16_bits(red_with_blue))
            return false;
        shaper.weights_rg[c] = word_pair(red_with_green, row[1]);
        shaper.weights_br[c] = word_pair(row[2], red_with_blue);
        shaper.bias[c] = int32_t(int64_t(numbers.offset[c]) + 8192 + 16384);
    }
    return true;
}

#define NIJIORI_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vnni")))
#define NIJIORI_AVX512_INLINE __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vnni"), always_inline)) inline

// The byte permutes that move pixels between packed RGB and planes, and between the planes'
// byte, word and dword lanes. Within the 64 pixels of a block, plane lane p is pixel p.
struct Shuffles {
    // Packed to planes: plane k's lane p from byte 3p + k of the block's first 128 bytes
    // (`from_first`), or of its last 64 where `from_last` says so.
    alignas(64) uint8_t from_first[3][64];
    alignas(64) uint8_t from_third[3][64];
    uint64_t from_last[3];
    // Low and high byte planes to words: word lane w of half h (of two) holds the pixel that
    // dword lane (w % 16) of register 2h + w / 16 holds (pixel_of_lane).
    alignas(64) uint8_t to_words[2][64];
    // Words to dword pairs: register r (of four) takes its 16 word pairs from words half r / 2,
    // at (r % 2) * 16 + lane.
    alignas(64) uint16_t to_pairs[2][32];
    // Results to packed: byte q of output register o from the result bytes of plane
    // (64o + q) % 3 and pixel (64o + q) / 3 (byte_of_pixel), from the first two planes
    // (`to_packed`) or the third where `from_blue`.
    alignas(64) uint8_t to_packed[3][64];
    alignas(64) uint8_t to_packed_blue[3][64];
    uint64_t from_blue[3];
};

// The pixel of a block that lane `lane` of dword register r (of four) holds. Packing dwords
// into words goes lane by lane of 128 bits, four dwords of one register then four of the
// other: so registers 0 and 1 pack into the words of pixels 0 to 31 in order, and 2 and 3
// into those of pixels 32 to 63, as the resizer's planes take them.
constexpr size_t pixel_of_lane(size_t r, size_t lane)
{
    return 32 * (r / 2) + 8 * (lane / 4) + 4 * (r % 2) + lane % 4;
}

// Where those words, packed into bytes (8 of each half a 128-bit lane), put a pixel.
constexpr size_t byte_of_pixel(size_t pixel)
{
    size_t const in_half = pixel % 32;
    return 16 * (in_half / 8) + 8 * (pixel / 32) + in_half % 8;
}

Shuffles const& shuffles()
{
    static Shuffles const table = [] {
        Shuffles s {};
        for (size_t k = 0; k < 3; ++k) {
            for (size_t p = 0; p < 64; ++p) {
                size_t const byte = 3 * p + k;
                s.from_first[k][p] = uint8_t(byte < 128 ? byte : 0);
                s.from_third[k][p] = uint8_t(byte >= 128 ? byte - 128 : 0);
                if (byte >= 128)
                    s.from_last[k] |= uint64_t(1) << p;
            }
        }
        for (size_t h = 0; h < 2; ++h) {
            for (size_t w = 0; w < 32; ++w) {
                size_t const pixel = pixel_of_lane(2 * h + w / 16, w % 16);
                s.to_words[h][2 * w] = uint8_t(pixel);
                s.to_words[h][2 * w + 1] = uint8_t(64 + pixel);
            }
        }
        for (size_t q = 0; q < 2; ++q) {
            for (size_t lane = 0; lane < 16; ++lane) {
                s.to_pairs[q][2 * lane] = uint16_t(16 * q + lane);
                s.to_pairs[q][2 * lane + 1] = uint16_t(32 + 16 * q + lane);
            }
        }
        for (size_t o = 0; o < 3; ++o) {
            for (size_t q = 0; q < 64; ++q) {
                size_t const byte = 64 * o + q;
                size_t const pixel = byte / 3;
                size_t const plane = byte % 3;
                s.to_packed[o][q] = uint8_t(plane < 2 ? byte_of_pixel(pixel) + 64 * plane : 0);
                s.to_packed_blue[o][q] = uint8_t(byte_of_pixel(pixel));
                if (plane == 2)
                    s.from_blue[o] |= uint64_t(1) << q;
            }
        }
        return s;
    }();
    return table;
}

NIJIORI_AVX512_INLINE __m512i load(void const* p)
{
    return _mm512_load_si512(p);
}

// 64 bytes looked up in a 256-entry table (four registers' worth, permuted two at a time).
NIJIORI_AVX512_INLINE __m512i look_up(__m512i index, __mmask64 upper_half, uint8_t const* table)
{
    __m512i const lower = _mm512_permutex2var_epi8(load(table), index, load(table + 64));
    __m512i const upper = _mm512_permutex2var_epi8(load(table + 128), index, load(table + 192));
    return _mm512_mask_blend_epi8(upper_half, lower, upper);
}

// The 8-bit results of one output channel for 64 pixels, as 16-bit words of pixels 0 to 31
// and of 32 to 63, from their four registers of sums (started one unit up: see
// Avx512MatrixShaper).
struct Results {
    __m512i words[2];
};

NIJIORI_AVX512_INLINE Results encode(Avx512MatrixShaper const& shaper, size_t c, __m512i const sums[4])
{
    float const* const q = shaper.estimate[c][0];
    __m512 const a0_low = _mm512_load_ps(q), a0_high = _mm512_load_ps(q + 16);
    __m512 const a1_low = _mm512_load_ps(q + 32), a1_high = _mm512_load_ps(q + 48);
    __m512 const a2_low = _mm512_load_ps(q + 64), a2_high = _mm512_load_ps(q + 80);
    __m512i m[4];
    __m512i estimate[4];
    for (size_t r = 0; r < 4; ++r) {
        m[r] = _mm512_srai_epi32(sums[r], 14);
        __m512 const x = _mm512_cvtepi32_ps(_mm512_max_epi32(m[r], _mm512_set1_epi32(1)));
        __m512i const piece = _mm512_srli_epi32(_mm512_castps_si512(x), 22);
        __m512 const a2 = _mm512_permutex2var_ps(a2_low, piece, a2_high);
        __m512 const a1 = _mm512_permutex2var_ps(a1_low, piece, a1_high);
        __m512 const a0 = _mm512_permutex2var_ps(a0_low, piece, a0_high);
        estimate[r] = _mm512_cvttps_epi32(_mm512_fmadd_ps(_mm512_fmadd_ps(a2, x, a1), x, a0));
    }
    // Saturating packs: an estimate below 0 becomes 0 and one above 255 becomes 255, an m below 0
    // becomes 0 and one above 65535 becomes 65535: Little CMS's clamping, as the check found.
    __m512i words[2] = { _mm512_packs_epi32(estimate[0], estimate[1]), _mm512_packs_epi32(estimate[2], estimate[3]) };
    __m512i const bytes = _mm512_packus_epi16(words[0], words[1]);
    __mmask64 const upper_half = _mm512_movepi8_mask(bytes);
    __m512i const next_low = look_up(bytes, upper_half, shaper.next_low[c]);
    __m512i const next_high = look_up(bytes, upper_half, shaper.next_high[c]);
    __m512i const next[2] = { _mm512_unpacklo_epi8(next_low, next_high), _mm512_unpackhi_epi8(next_low, next_high) };
    __m512i const m_words[2] = { _mm512_packus_epi32(m[0], m[1]), _mm512_packus_epi32(m[2], m[3]) };
    Results results;
    for (size_t h = 0; h < 2; ++h) {
        __mmask32 const reached = _mm512_cmpge_epu16_mask(m_words[h], next[h]);
        // The words may leave 0 to 255 where the bytes' saturation hides it (an estimate of
        // -1 or 256): the check refuses those loops then.
        results.words[h] = _mm512_mask_sub_epi16(words[h], reached, words[h], _mm512_set1_epi16(-1));
    }
    return results;
}

NIJIORI_AVX512_INLINE __m512i as_bytes(Results const& results)
{
    return _mm512_packus_epi16(results.words[0], results.words[1]);
}

// The results of a block of 64 pixels, R, G and B.
struct Planes {
    Results channel[3];
};

NIJIORI_AVX512_INLINE Planes convert_block(Avx512MatrixShaper const& shaper, uint8_t const* in)
{
    Shuffles const& s = shuffles();
    __m512i const packed[3] = { _mm512_loadu_si512(in), _mm512_loadu_si512(in + 64), _mm512_loadu_si512(in + 128) };
    __m512i words[3][2];
    for (size_t k = 0; k < 3; ++k) {
        __m512i const plane
            = _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(packed[0], load(s.from_first[k]), packed[1]),
                s.from_last[k], load(s.from_third[k]), packed[2]);
        __mmask64 const upper_half = _mm512_movepi8_mask(plane);
        __m512i const low = look_up(plane, upper_half, shaper.input_low[k]);
        __m512i const high = look_up(plane, upper_half, shaper.input_high[k]);
        words[k][0] = _mm512_permutex2var_epi8(low, load(s.to_words[0]), high);
        words[k][1] = _mm512_permutex2var_epi8(low, load(s.to_words[1]), high);
    }
    __m512i red_green[4];
    __m512i blue_red[4];
    for (size_t r = 0; r < 4; ++r) {
        __m512i const order = load(s.to_pairs[r % 2]);
        red_green[r] = _mm512_permutex2var_epi16(words[0][r / 2], order, words[1][r / 2]);
        blue_red[r] = _mm512_permutex2var_epi16(words[2][r / 2], order, words[0][r / 2]);
    }
    Planes planes;
    for (size_t c = 0; c < 3; ++c) {
        __m512i const bias = _mm512_set1_epi32(shaper.bias[c]);
        __m512i const rg = _mm512_set1_epi32(shaper.weights_rg[c]);
        __m512i const br = _mm512_set1_epi32(shaper.weights_br[c]);
        __m512i sums[4];
        for (size_t r = 0; r < 4; ++r)
            sums[r] = _mm512_dpwssd_epi32(_mm512_dpwssd_epi32(bias, red_green[r], rg), blue_red[r], br);
        planes.channel[c] = encode(shaper, c, sums);
    }
    return planes;
}

NIJIORI_AVX512_INLINE void store_packed(Planes const& planes, uint8_t* out)
{
    Shuffles const& s = shuffles();
    __m512i const bytes[3] = { as_bytes(planes.channel[0]), as_bytes(planes.channel[1]), as_bytes(planes.channel[2]) };
    for (size_t o = 0; o < 3; ++o) {
        __m512i const two = _mm512_permutex2var_epi8(bytes[0], load(s.to_packed[o]), bytes[1]);
        _mm512_storeu_si512(
            out + 64 * o, _mm512_mask_permutexvar_epi8(two, s.from_blue[o], load(s.to_packed_blue[o]), bytes[2]));
    }
}

// The first `count` (at most 64) pixels' results into each plane.
NIJIORI_AVX512_INLINE void store_planes(Planes const& planes, size_t count, int16_t* const to[3])
{
    __mmask32 const first = count >= 32 ? ~__mmask32(0) : (__mmask32(1) << count) - 1;
    __mmask32 const second = count <= 32 ? 0 : count >= 64 ? ~__mmask32(0) : (__mmask32(1) << (count - 32)) - 1;
    for (size_t c = 0; c < 3; ++c) {
        _mm512_mask_storeu_epi16(to[c], first, planes.channel[c].words[0]);
        _mm512_mask_storeu_epi16(to[c] + 32, second, planes.channel[c].words[1]);
    }
}

NIJIORI_AVX512 void convert_blocks(Avx512MatrixShaper const& shaper, uint8_t const* in, uint8_t* out, size_t pixels)
{
    size_t done = 0;
    for (; done + 64 <= pixels; done += 64)
        store_packed(convert_block(shaper, in + 3 * done), out + 3 * done);
    if (done < pixels) {
        alignas(64) uint8_t last[192] = {};
        std::memcpy(last, in + 3 * done, 3 * (pixels - done));
        store_packed(convert_block(shaper, last), last);
        std::memcpy(out + 3 * done, last, 3 * (pixels - done));
    }
}

NIJIORI_AVX512 void convert_blocks_to_planes(
    Avx512MatrixShaper const& shaper, uint8_t const* in, size_t pixels, int16_t* red, int16_t* green, int16_t* blue)
{
    size_t done = 0;
    for (; done + 64 <= pixels; done += 64) {
        int16_t* const to[3] = { red + done, green + done, blue + done };
        store_planes(convert_block(shaper, in + 3 * done), 64, to);
    }
    if (done < pixels) {
        alignas(64) uint8_t last[192] = {};
        std::memcpy(last, in + 3 * done, 3 * (pixels - done));
        int16_t* const to[3] = { red + done, green + done, blue + done };
        store_planes(convert_block(shaper, last), pixels - done, to);
    }
}

// The results for the m of `sums` (whose 1.14 parts are those m), in pixel order: as the
// packed rows take them (bytes) and as the planes do (words).
NIJIORI_AVX512 void encode_sums(
    Avx512MatrixShaper const& shaper, size_t c, int32_t const* sums, uint8_t* bytes, int16_t* words)
{
    __m512i registers[4];
    for (size_t r = 0; r < 4; ++r) {
        alignas(64) int32_t lanes[16];
        for (size_t lane = 0; lane < 16; ++lane)
            lanes[lane] = sums[pixel_of_lane(r, lane)];
        registers[r] = _mm512_load_si512(lanes);
    }
    Results const results = encode(shaper, c, registers);
    alignas(64) uint8_t packed[64];
    _mm512_store_si512(packed, as_bytes(results));
    for (size_t pixel = 0; pixel < 64; ++pixel)
        bytes[pixel] = packed[byte_of_pixel(pixel)];
    _mm512_storeu_si512(words, results.words[0]);
    _mm512_storeu_si512(words + 32, results.words[1]);
}

// True when the loops give the output table's result, to rows and to planes alike, for every
// m from `least` to `greatest`.
bool encodes_exactly(
    MatrixShaperNumbers const& numbers, Avx512MatrixShaper const& shaper, size_t c, int32_t least, int32_t greatest)
{
    for (int64_t first = least; first <= greatest; first += 64) {
        alignas(64) int32_t sums[64];
        for (size_t i = 0; i < 64; ++i)
            sums[i] = int32_t(std::min<int64_t>(first + int64_t(i), greatest) * 16384);
        uint8_t bytes[64];
        int16_t words[64];
        encode_sums(shaper, c, sums, bytes, words);
        for (size_t i = 0; i < 64; ++i) {
            int32_t const l = std::clamp((sums[i] >> 14) - 1, 0, MatrixShaperNumbers::ONE);
            uint8_t const expected = numbers.output[c][size_t(l)];
            if (bytes[i] != expected || words[i] != expected)
                return false;
        }
    }
    return true;
}

bool processor_has_avx512_matrix_shaper()
{
    static bool const has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
        && __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vnni");
    return has;
}

}

#endif

Avx512MatrixShaperPointer make_avx512_matrix_shaper(MatrixShaperNumbers const& numbers)
{
#ifdef NIJIORI_HAS_AVX512_MATRIX_SHAPER
    if (!processor_has_avx512_matrix_shaper())
        return nullptr;
    std::unique_ptr<Avx512MatrixShaper> shaper(new Avx512MatrixShaper {});
    if (!fill_input_and_matrix(numbers, *shaper))
        return nullptr;
    // The least and greatest m of each channel: the sums' shifted, one unit up. The dot
    // products would wrap beyond 32 bits as Little CMS's sums do, but the pieces and the packs
    // are laid out for m up to MAX_M.
    int64_t least[3];
    int64_t greatest[3];
    for (size_t c = 0; c < 3; ++c) {
        SumRange const range = sum_range(numbers, c);
        least[c] = (range.least >> 14) + 1;
        greatest[c] = (range.greatest >> 14) + 1;
        if (range.least < INT32_MIN || range.greatest + 16384 > INT32_MAX || greatest[c] > MAX_M)
            return nullptr;
    }
    if (!fill_output_tables(numbers, int32_t(std::max({ greatest[0], greatest[1], greatest[2] })), *shaper))
        return nullptr;
    for (size_t c = 0; c < 3; ++c) {
        if (!encodes_exactly(numbers, *shaper, c, int32_t(least[c]), int32_t(greatest[c])))
            return nullptr;
    }
    return Avx512MatrixShaperPointer(shaper.release());
#else
    (void)numbers;
    return nullptr;
#endif
}

void convert_avx512(Avx512MatrixShaper const& shaper, uint8_t const* in, uint8_t* out, size_t pixels)
{
#ifdef NIJIORI_HAS_AVX512_MATRIX_SHAPER
    convert_blocks(shaper, in, out, pixels);
#else
    (void)shaper, (void)in, (void)out, (void)pixels;
#endif
}

void convert_avx512_to_planes(
    Avx512MatrixShaper const& shaper, uint8_t const* in, size_t pixels, int16_t* red, int16_t* green, int16_t* blue)
{
#ifdef NIJIORI_HAS_AVX512_MATRIX_SHAPER
    convert_blocks_to_planes(shaper, in, pixels, red, green, blue);
#else
    (void)shaper, (void)in, (void)pixels, (void)red, (void)green, (void)blue;
#endif
}

}
