#include "imaging/resample.h"

#include "imaging/error.h"
#include "imaging/resample_loops.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace nijiori {

namespace {

// Keys' cubic convolution kernel with a = -0.5 (the choice that makes it third-order
// accurate): (a+2)|x|^3 - (a+3)|x|^2 + 1 on |x| <= 1, a|x|^3 - 5a|x|^2 + 8a|x| - 4a on
// 1 < |x| < 2, 0 beyond.
constexpr double KEYS_A = -0.5;

double keys_kernel(double x)
{
    x = std::abs(x);
    if (x <= 1.0)
        return ((KEYS_A + 2.0) * x - (KEYS_A + 3.0)) * x * x + 1.0;
    if (x < 2.0)
        return (((x - 5.0) * x + 8.0) * x - 4.0) * KEYS_A;
    return 0.0;
}

// Fractional bits of the horizontal pass's int16 results. The horizontal weights sum to 1
// but have negative lobes, so a result can leave 0..255 a little (about -32..287 at worst
// for this kernel); with 6 fractional bits anything within +-511 fits int16. Fewer bits are
// used for very large vertical reductions, where they buy precision for the vertical
// weights (see BicubicResizer::State::reset).
constexpr int MAX_MID_BITS = 6;

// Each output's weights are padded with zeros to a multiple of this many taps, so that the
// dot products of the horizontal pass run in whole vector registers.
constexpr int TAP_BLOCK = 16;

constexpr int64_t INT32_LIMIT = std::numeric_limits<int32_t>::max();
constexpr int64_t INT16_LIMIT = std::numeric_limits<int16_t>::max();

// The resampling of one axis, worked out once: for output i, the source window
// [first[k], first[k] + taps) and its weights (weights[k * stride + t], zero past taps and
// wherever the kernel is), in units of 2^-shift, where k = i - kept_from. Only the outputs
// [kept_from, kept_from + first.size()) are kept, but the shift and the maxima below are
// those of the whole axis, so that the kept outputs come out exactly as they would in the
// whole result.
struct AxisPlan {
    int in = 0;
    int out = 0;
    bool copy = false; // the size does not change: nothing to filter
    int taps = 0;
    int stride = 0;
    int shift = 0;
    int64_t max_abs_sum = 0; // the largest sum of |weight| of one output, in weight units
    double gain = 1.0;       // the largest sum of |exact weight| of one output
    // The largest sum, over one output, of the amounts by which rounded weights exceed the
    // exact ones. As both sets sum to 1, an input spanning s moves a result by at most
    // weight_error * s.
    double weight_error = 0.0;
    int kept_from = 0;
    std::vector<int32_t> first;
    std::vector<int16_t> weights;

    // `input_max`: the largest magnitude of the values this axis filters; the shift is
    // chosen so that sum |weight| * input_max, plus the rounding, cannot overflow int32.
    // At most 2^(shift + rounding_bits) is added to a sum for rounding. Keeps the outputs
    // [keep_from, keep_to): a window of a large enlargement needs the memory of the
    // window, though the whole axis is still gone through (its time grows with the side,
    // not the area).
    void build(int in_size, int out_size, int64_t input_max, int rounding_bits, int keep_from, int keep_to, std::vector<double>& scratch);
};

struct Span {
    double center;
    int64_t lo;
    int64_t hi;
};

// Output pixel i is centred on source coordinate (i + 0.5) * factor, source pixel j on
// j + 0.5. Every source pixel whose centre lies within `support` of that counts.
Span span_of(int i, double factor, double support, int in)
{
    double const center = (i + 0.5) * factor;
    int64_t lo = int64_t(std::floor(center - support + 0.5));
    int64_t hi = int64_t(std::ceil(center + support - 0.5));
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, in);
    return { center, lo, hi };
}

void AxisPlan::build(int in_size, int out_size, int64_t input_max, int rounding_bits, int keep_from, int keep_to, std::vector<double>& scratch)
{
    in = in_size;
    out = out_size;
    copy = in == out;
    kept_from = keep_from;
    first.clear();
    weights.clear();
    taps = stride = shift = 0;
    max_abs_sum = 0;
    gain = 1.0;
    weight_error = 0.0;
    if (copy || in == 0 || out == 0)
        return;

    double const factor = double(in) / double(out);
    // Reducing, the kernel is stretched over `factor` source pixels so that it still
    // averages everything under an output pixel; enlarging, it is used as it is.
    double const stretch = std::max(factor, 1.0);
    double const support = 2.0 * stretch;

    int64_t widest = 1;
    for (int i = 0; i < out; ++i) {
        Span const w = span_of(i, factor, support, in);
        widest = std::max(widest, w.hi - w.lo);
    }
    taps = int(std::min<int64_t>(widest, in));
    stride = (taps + TAP_BLOCK - 1) / TAP_BLOCK * TAP_BLOCK;

    // Every window has the same length, `taps`, shifted left where it would run past the
    // right edge; the pixels it gains there get weight 0. This keeps the inner loops free
    // of edge cases.
    scratch.assign(size_t(taps), 0.0);
    auto weights_of = [&](int i) -> int64_t {
        Span const w = span_of(i, factor, support, in);
        int64_t const start = std::min<int64_t>(w.lo, in - taps);
        std::fill(scratch.begin(), scratch.end(), 0.0);
        double sum = 0.0;
        for (int64_t j = w.lo; j < w.hi; ++j) {
            double const k = keys_kernel((double(j) + 0.5 - w.center) / stretch);
            scratch[size_t(j - start)] = k;
            sum += k;
        }
        // Cut at the edges, the weights are renormalised to sum 1. The sum cannot be 0: the
        // source pixel nearest the centre is within half a pixel of it and the kernel's
        // negative lobes are much smaller than its middle.
        for (double& k : scratch)
            k /= sum;
        return start;
    };

    // Measure, then choose the largest shift for which the weights fit int16 and no sum can
    // overflow int32.
    double max_abs = 0.0;
    double max_sum = 0.0;
    for (int i = 0; i < out; ++i) {
        weights_of(i);
        double s = 0.0;
        for (double k : scratch) {
            max_abs = std::max(max_abs, std::abs(k));
            s += std::abs(k);
        }
        max_sum = std::max(max_sum, s);
    }
    int chosen = -1;
    // The horizontal pass drops shift - mid bits, so the shift must exceed MAX_MID_BITS
    // (in practice it is 14 or more: no weight exceeds about 1.05).
    for (int b = 30; b > MAX_MID_BITS; --b) {
        double const unit = std::ldexp(1.0, b);
        // +1 per weight: each rounded weight may be up to one unit larger than exact.
        double const weight_max = max_abs * unit + 1.0;
        double const sum_max = max_sum * unit + double(taps);
        double const rounding = std::ldexp(1.0, b + rounding_bits);
        if (weight_max <= double(INT16_LIMIT) && sum_max * double(input_max) + rounding <= double(INT32_LIMIT)) {
            chosen = b;
            break;
        }
    }
    if (chosen < 0)
        throw Error("resampling " + std::to_string(in) + " to " + std::to_string(out) + " pixels needs more precision than this filter has");
    shift = chosen;
    gain = max_sum;

    // Rounding the running sum of the weights, rather than each weight, makes every
    // output's weights add up to exactly 2^shift, so a uniform source stays exactly uniform.
    first.resize(size_t(keep_to - keep_from));
    weights.assign(first.size() * size_t(stride), 0);
    std::vector<int16_t> unkept(static_cast<size_t>(taps));
    double const unit = std::ldexp(1.0, shift);
    for (int i = 0; i < out; ++i) {
        int64_t const start = weights_of(i);
        bool const kept = i >= keep_from && i < keep_to;
        if (kept)
            first[size_t(i - keep_from)] = int32_t(start);
        int16_t* w = kept ? weights.data() + size_t(i - keep_from) * size_t(stride) : unkept.data();
        double running = 0.0;
        int64_t previous = 0;
        int64_t abs_sum = 0;
        double excess = 0.0;
        for (int t = 0; t < taps; ++t) {
            running += scratch[size_t(t)];
            int64_t const rounded = t + 1 == taps ? (int64_t(1) << shift) : std::llround(running * unit);
            w[t] = int16_t(rounded - previous);
            abs_sum += std::abs(rounded - previous);
            excess += std::max(0.0, double(rounded - previous) / unit - scratch[size_t(t)]);
            previous = rounded;
        }
        max_abs_sum = std::max(max_abs_sum, abs_sum);
        weight_error = std::max(weight_error, excess);
    }
}

}

struct BicubicResizer::State {
    int in_w = 0;
    int in_h = 0;
    int out_w = 0;
    int out_h = 0;
    // The part of the out_w x out_h result being made; the whole of it unless asked.
    Window window;
    // The source rows the window's rows need: [first_row, end_row).
    int first_row = 0;
    int end_row = 0;
    // The source columns the window's columns read: [first_column, end_column), padding
    // taps included, cut at in_w.
    int first_column = 0;
    int end_column = 0;
    int rows_added = 0;
    int rows_made = 0; // the next output row to make, in full-result coordinates
    bool finished = false;

    AxisPlan horizontal;
    AxisPlan vertical;
    int mid_bits = MAX_MID_BITS;
    double error_bound = 0.0;
    std::vector<double> scratch;

    // The source row split into three int16 planes (red, green, blue), each followed by
    // zeros for the windows' padding taps.
    std::vector<int16_t> planes;
    size_t plane_stride = 0;
    // The last `ring_rows` horizontally filtered rows, window.width * 3 values each, row r
    // in slot r % ring_rows.
    std::vector<int16_t> ring;
    MemoryReservation ring_reservation;
    int ring_rows = 0;
    std::vector<int16_t const*> taps_rows; // the ring rows of one output row, in order

    Raster out;

    void reset(int iw, int ih, int ow, int oh, Window part);
    double plan_vertical(int bits);
    void filter_row(uint8_t const* rgb, int16_t* to);
    void make_row(int y);
};

void BicubicResizer::State::reset(int iw, int ih, int ow, int oh, Window part)
{
    auto size_text = [](int64_t w, int64_t h) { return std::to_string(w) + " x " + std::to_string(h); };
    for (int side : { iw, ih, ow, oh })
        if (side < 0 || side > MAX_RASTER_SIDE)
            throw Error("cannot resample " + size_text(iw, ih) + " to " + size_text(ow, oh));
    if ((iw == 0 || ih == 0) && ow > 0 && oh > 0)
        throw Error("cannot resample an empty image (" + size_text(iw, ih) + ") to " + size_text(ow, oh));
    auto within = [](int start, int length, int side) { return start >= 0 && length >= 0 && start <= side - length; };
    if (!within(part.x, part.width, ow) || !within(part.y, part.height, oh))
        throw Error("cannot resample " + size_text(iw, ih) + " to " + size_text(ow, oh) + ": the part " + size_text(part.width, part.height)
            + " at " + std::to_string(part.x) + ", " + std::to_string(part.y) + " lies outside it");

    in_w = iw;
    in_h = ih;
    out_w = ow;
    out_h = oh;
    window = part;
    rows_added = 0;
    rows_made = part.y;
    finished = false;
    // The previous image's result goes before the next one is reserved.
    out = Raster();
    out = Raster::create(part.width, part.height);
    if (out.empty()) {
        horizontal = {};
        vertical = {};
        ring_rows = 0;
        first_row = end_row = 0;
        error_bound = 0.0;
        return;
    }

    // The plans go through the whole result, whatever the window (they keep only the
    // window's weights): the fixed-point scales are chosen from the largest weights of any
    // output, and must not change with the window if its pixels are to be exactly those
    // of the whole result.
    horizontal.build(iw, ow, 255, 0, part.x, part.x + part.width, scratch);
    mid_bits = MAX_MID_BITS;
    error_bound = plan_vertical(mid_bits);
    // The vertical weights get the bits the int32 sums leave over from the horizontal
    // results, 16 with 6 fractional bits there. Over hundreds of source rows their rounding
    // starts to tell; there, fewer fractional bits in the middle are the better trade.
    if (error_bound > 0.25 && !vertical.copy) {
        int best_bits = mid_bits;
        for (int bits = MAX_MID_BITS - 1; bits >= 1; --bits) {
            double const bound = plan_vertical(bits);
            if (bound < error_bound) {
                error_bound = bound;
                best_bits = bits;
            }
        }
        mid_bits = best_bits;
        plan_vertical(mid_bits);
    }

    if (vertical.copy) {
        first_row = part.y;
        end_row = part.y + part.height;
    } else {
        first_row = vertical.first.front();
        end_row = vertical.first.back() + vertical.taps;
    }
    if (horizontal.copy) {
        first_column = part.x;
        end_column = part.x + part.width;
    } else {
        first_column = horizontal.first.front();
        end_column = std::min(horizontal.first.back() + horizontal.stride, iw);
    }

    size_t const row_values = size_t(part.width) * 3;
    ring_rows = vertical.copy ? 1 : vertical.taps;
    ring_reservation = {};
    ring_reservation = reserve_memory("resampling to " + size_text(part.width, part.height), uint64_t(ring_rows) * row_values * sizeof(int16_t));
    ring.resize(size_t(ring_rows) * row_values);
    taps_rows.resize(size_t(ring_rows));
    if (!horizontal.copy) {
        plane_stride = size_t(iw) + TAP_BLOCK;
        planes.resize(plane_stride * 3);
        for (int c = 0; c < 3; ++c)
            std::fill_n(planes.data() + size_t(c) * plane_stride + iw, TAP_BLOCK, int16_t(0));
    }
}

// The loops for an axis whose size does not change, written so that the compiler vectorises
// them (the filtering loops are in resample_loops.cpp). The build targets plain x86-64
// (SSE2), with half-width registers; on x86-64 each loop is therefore also compiled for AVX2
// and the better version picked when the program starts.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__)
#define NIJIORI_PIXEL_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define NIJIORI_PIXEL_LOOP
#endif

namespace {

NIJIORI_PIXEL_LOOP
void widen_row(uint8_t const* __restrict rgb, size_t n, int bits, int16_t* __restrict to)
{
    for (size_t k = 0; k < n; ++k)
        to[k] = int16_t(rgb[k] << bits);
}

NIJIORI_PIXEL_LOOP
void narrow_row(int16_t const* __restrict values, size_t n, int down, uint8_t* __restrict to)
{
    int32_t const half = int32_t(1) << (down - 1);
    for (size_t k = 0; k < n; ++k)
        to[k] = uint8_t(std::clamp<int32_t>((values[k] + half) >> down, 0, 255));
}

}

// Plans the vertical pass for horizontal results with `bits` fractional bits; returns a bound
// on how far a result can then be from the exact filter, before its final rounding, in
// 8-bit units.
double BicubicResizer::State::plan_vertical(int bits)
{
    // The largest magnitude the horizontal pass can hand on, in its units.
    int64_t const mid_max = horizontal.copy
        ? (int64_t(255) << bits)
        : (255 * horizontal.max_abs_sum + (int64_t(1) << horizontal.shift)) >> (horizontal.shift - bits);
    if (mid_max > INT16_LIMIT)
        throw Error("resampling " + std::to_string(in_w) + " x " + std::to_string(in_h) + " overflows the filter");
    vertical.build(in_h, out_h, mid_max, bits, window.y, window.y + window.height, scratch);

    // The horizontal results: off by their weights' rounding and by their own, and spread
    // over at most gain * 255 (the weights' positive part times 255 above 0, their negative
    // part times 255 below).
    double const mid_error = horizontal.copy ? 0.0 : horizontal.weight_error * 255.0 + std::ldexp(1.0, -(bits + 1));
    if (vertical.copy)
        return mid_error;
    double const mid_span = horizontal.gain * 255.0 + 2 * mid_error;
    return mid_error * (vertical.gain + 2 * vertical.weight_error) + vertical.weight_error * mid_span;
}

// The horizontal pass of one source row, into window.width * 3 int16 values with mid_bits
// fractional bits.
void BicubicResizer::State::filter_row(uint8_t const* rgb, int16_t* to)
{
    if (horizontal.copy) {
        widen_row(rgb + size_t(window.x) * 3, size_t(window.width) * 3, mid_bits, to);
        return;
    }
    // Only the columns the window reads are split. The planes keep their full-row layout
    // (and their zeros past in_w), so that the window's outputs find their source columns
    // where the whole result's plan says.
    int16_t* red = planes.data();
    int16_t* green = red + plane_stride;
    int16_t* blue = green + plane_stride;
    size_t const skip = size_t(first_column);
    ResampleLoops const& loops = resample_loops();
    loops.split_planes(rgb + skip * 3, end_column - first_column, red + skip, green + skip, blue + skip);
    loops.horizontal_dots(red, green, blue, window.width, horizontal.first.data(), horizontal.weights.data(), horizontal.stride,
        horizontal.shift - mid_bits, to);
}

// The vertical pass for output row y (of the whole result, within the window), whose
// source rows are all in the ring.
void BicubicResizer::State::make_row(int y)
{
    size_t const n = size_t(window.width) * 3;
    size_t const k = size_t(y - vertical.kept_from);
    int const start = vertical.first[k];
    for (int t = 0; t < vertical.taps; ++t)
        taps_rows[size_t(t)] = ring.data() + size_t((start + t) % ring_rows) * n;
    resample_loops().vertical_dots(taps_rows.data(), vertical.weights.data() + k * size_t(vertical.stride), vertical.taps, n,
        vertical.shift + mid_bits, out.row(y - window.y));
}

BicubicResizer::BicubicResizer()
    : m_state(std::make_unique<State>())
{
}

BicubicResizer::BicubicResizer(int in_width, int in_height, int out_width, int out_height)
    : BicubicResizer()
{
    reset(in_width, in_height, out_width, out_height);
}

BicubicResizer::~BicubicResizer() = default;
BicubicResizer::BicubicResizer(BicubicResizer&&) noexcept = default;
BicubicResizer& BicubicResizer::operator=(BicubicResizer&&) noexcept = default;

// A moved-from resizer behaves like a new one.
BicubicResizer::State& BicubicResizer::state()
{
    if (!m_state)
        m_state = std::make_unique<State>();
    return *m_state;
}

void BicubicResizer::reset(int in_width, int in_height, int out_width, int out_height)
{
    state().reset(in_width, in_height, out_width, out_height, { 0, 0, out_width, out_height });
}

void BicubicResizer::reset(int in_width, int in_height, int out_width, int out_height, Window window)
{
    state().reset(in_width, in_height, out_width, out_height, window);
}

double BicubicResizer::error_bound() const
{
    return m_state ? m_state->error_bound : 0.0;
}

void BicubicResizer::add_row(uint8_t const* rgb)
{
    State& s = state();
    if (s.finished || s.rows_added >= s.in_h)
        throw Error("resampling: more source rows than the " + std::to_string(s.in_h) + " announced");
    int const y = s.rows_added++;
    if (y < s.first_row || y >= s.end_row)
        return; // no output row of the window needs it (or the window is empty)
    size_t const n = size_t(s.window.width) * 3;
    if (s.horizontal.copy && s.vertical.copy) {
        std::memcpy(s.out.row(y - s.window.y), rgb + size_t(s.window.x) * 3, n);
        return;
    }
    int16_t* slot = s.ring.data() + size_t(y % s.ring_rows) * n;
    s.filter_row(rgb, slot);
    if (s.vertical.copy) {
        narrow_row(slot, n, s.mid_bits, s.out.row(y - s.window.y));
        return;
    }
    // Output row i needs source rows first[i] .. first[i] + taps - 1; the windows only move
    // down, so the rows become ready in order.
    int const end = s.window.y + s.window.height;
    while (s.rows_made < end && s.vertical.first[size_t(s.rows_made - s.window.y)] + s.vertical.taps - 1 <= y)
        s.make_row(s.rows_made++);
}

Raster BicubicResizer::finish()
{
    State& s = state();
    if (s.finished)
        throw Error("resampling: the image was already finished");
    if (s.rows_added != s.in_h)
        throw Error("resampling: got " + std::to_string(s.rows_added) + " of " + std::to_string(s.in_h) + " source rows");
    s.finished = true;
    return std::move(s.out);
}

Raster resize_bicubic(Raster const& source, int out_width, int out_height)
{
    if (out_width == source.width() && out_height == source.height())
        return source.clone();
    BicubicResizer resizer(source.width(), source.height(), out_width, out_height);
    for (int y = 0; y < source.height(); ++y)
        resizer.add_row(source.row(y));
    return resizer.finish();
}

Size scaled_size(int width, int height, double scale)
{
    auto side = [&](int length) {
        double const scaled = std::trunc(double(length) * scale);
        if (std::isfinite(scaled) && scaled >= 0 && scaled <= double(MAX_RASTER_SIDE))
            return int(scaled); // -0.0 and small negatives that truncate to zero are just 0
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, "%g", scale);
        char const* why = !std::isfinite(scaled) ? "is not a usable ratio"
            : scaled < 0                         ? "gives a negative size"
                                                 : "gives a size too large";
        throw Error(std::string("ratio ") + ratio + " " + why + " (" + std::to_string(width) + " x " + std::to_string(height) + ")");
    };
    return { side(width), side(height) };
}

}
