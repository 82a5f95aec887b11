#include "imaging/resample/resample.h"

#include "base/error.h"
#include "imaging/resample/resample_loops.h"
#include "imaging/resample/resample_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace nijiori {

namespace {

constexpr int64_t INT16_LIMIT = std::numeric_limits<int16_t>::max();

std::string size_text(int64_t width, int64_t height)
{
    return std::to_string(width) + " x " + std::to_string(height);
}

// Throws Error unless a resizer can make `part` of in_w x in_h resampled to out_w x out_h.
void check_sizes(int in_w, int in_h, int out_w, int out_h, BicubicResizer::Window part)
{
    for (int side : { in_w, in_h, out_w, out_h })
        if (side < 0 || side > MAX_RASTER_SIDE)
            throw Error("cannot resample " + size_text(in_w, in_h) + " to " + size_text(out_w, out_h));
    if ((in_w == 0 || in_h == 0) && out_w > 0 && out_h > 0)
        throw Error("cannot resample an empty image (" + size_text(in_w, in_h) + ") to " + size_text(out_w, out_h));
    auto within = [](int start, int length, int side) { return start >= 0 && length >= 0 && start <= side - length; };
    if (!within(part.x, part.width, out_w) || !within(part.y, part.height, out_h))
        throw Error("cannot resample " + size_text(in_w, in_h) + " to " + size_text(out_w, out_h) + ": the part "
            + size_text(part.width, part.height) + " at " + std::to_string(part.x) + ", " + std::to_string(part.y)
            + " lies outside it");
}

}

struct BicubicResizer::State {
    explicit State(ResampleLoops const& pixel_loops)
        : loops(&pixel_loops)
    { }

    ResampleLoops const* loops;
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
    // HORIZONTAL_TAP_BLOCK zeros for the windows' padding taps.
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
    void plan_axes();
    double plan_vertical(int bits);
    void find_source_span();
    void size_buffers();
    void filter_row(uint8_t const* rgb, int16_t* to, PlaneSplitter const* splitter);
    void make_row(int y);
    void narrow_row(int16_t const* values, int y);
};

void BicubicResizer::State::reset(int iw, int ih, int ow, int oh, Window part)
{
    check_sizes(iw, ih, ow, oh, part);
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
    plan_axes();
    find_source_span();
    size_buffers();
}

// The plans go through the whole result, whatever the window (they keep only the window's
// weights): the fixed-point scales are chosen from the largest weights of any output, and
// must not change with the window if its pixels are to be exactly those of the whole result.
void BicubicResizer::State::plan_axes()
{
    horizontal.build(in_w, out_w, 255, 0, window.x, window.x + window.width, scratch);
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

// The source rows and columns the window needs, from the plans.
void BicubicResizer::State::find_source_span()
{
    if (vertical.copy) {
        first_row = window.y;
        end_row = window.y + window.height;
    } else {
        first_row = vertical.first.front();
        end_row = vertical.first.back() + vertical.taps;
    }
    if (horizontal.copy) {
        first_column = window.x;
        end_column = window.x + window.width;
    } else {
        first_column = horizontal.first.front();
        end_column = std::min(horizontal.first.back() + horizontal.stride, in_w);
    }
}

// The ring of filtered rows, in the budget, and the planes, their capacity kept from the
// images before.
void BicubicResizer::State::size_buffers()
{
    size_t const row_values = size_t(window.width) * 3;
    ring_rows = vertical.copy ? 1 : vertical.taps;
    ring_reservation = {};
    ring_reservation = reserve_memory(
        "resampling to " + size_text(window.width, window.height), uint64_t(ring_rows) * row_values * sizeof(int16_t));
    ring.resize(size_t(ring_rows) * row_values);
    taps_rows.resize(size_t(ring_rows));
    if (!horizontal.copy) {
        // A window reads up to first + stride, and first is at most in_w - taps.
        plane_stride = size_t(in_w) + HORIZONTAL_TAP_BLOCK;
        planes.resize(plane_stride * 3);
        for (int c = 0; c < 3; ++c)
            std::fill_n(planes.data() + size_t(c) * plane_stride + in_w, HORIZONTAL_TAP_BLOCK, int16_t(0));
    }
}

// The horizontal pass of one source row, into window.width * 3 int16 values with mid_bits
// fractional bits.
void BicubicResizer::State::filter_row(uint8_t const* rgb, int16_t* to, PlaneSplitter const* splitter)
{
    if (horizontal.copy) {
        loops->widen(rgb + size_t(window.x) * 3, size_t(window.width) * 3, mid_bits, to);
        return;
    }
    // Only the columns the window reads are split. The planes keep their full-row layout
    // (and their zeros past in_w), so that the window's outputs find their source columns
    // where the whole result's plan says.
    int16_t* red = planes.data();
    int16_t* green = red + plane_stride;
    int16_t* blue = green + plane_stride;
    size_t const skip = size_t(first_column);
    if (splitter)
        splitter->split_planes(
            rgb + skip * 3, size_t(end_column - first_column), red + skip, green + skip, blue + skip);
    else
        loops->split_planes(rgb + skip * 3, end_column - first_column, red + skip, green + skip, blue + skip);
    loops->horizontal_dots(red, green, blue, window.width, horizontal.first.data(), horizontal.weights.data(),
        horizontal.stride, horizontal.shift - mid_bits, to);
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
    loops->vertical_dots(taps_rows.data(), vertical.weights.data() + k * size_t(vertical.stride), vertical.taps, n,
        vertical.shift + mid_bits, out.row(y - window.y));
}

// Output row y where the height does not change: its one source row's horizontal results,
// rounded back to 8 bits (a vertical pass of one tap of weight 1).
void BicubicResizer::State::narrow_row(int16_t const* values, int y)
{
    static constexpr int16_t ONE = 1;
    loops->vertical_dots(&values, &ONE, 1, size_t(window.width) * 3, mid_bits, out.row(y - window.y));
}

BicubicResizer::BicubicResizer()
    : BicubicResizer(resample_loops())
{ }

BicubicResizer::BicubicResizer(ResampleLoops const& loops)
    : m_state(std::make_unique<State>(loops))
{ }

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
        m_state = std::make_unique<State>(resample_loops());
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

uint64_t BicubicResizer::reserved_bytes() const
{
    return m_state ? m_state->ring_reservation.bytes() + m_state->out.reserved_bytes() : 0;
}

void BicubicResizer::add_row(uint8_t const* rgb)
{
    add_row(rgb, nullptr);
}

bool BicubicResizer::splits_rows() const
{
    return m_state && !m_state->horizontal.copy;
}

void BicubicResizer::add_row(uint8_t const* rgb, PlaneSplitter const& splitter)
{
    if (!splits_rows())
        throw Error("resampling: a row split by the caller where the rows are not split");
    add_row(rgb, &splitter);
}

void BicubicResizer::add_row(uint8_t const* rgb, PlaneSplitter const* splitter)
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
    s.filter_row(rgb, slot, splitter);
    if (s.vertical.copy) {
        s.narrow_row(slot, y);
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
        throw Error(
            "resampling: got " + std::to_string(s.rows_added) + " of " + std::to_string(s.in_h) + " source rows");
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
        throw Error(std::string("ratio ") + ratio + " " + why + " (" + std::to_string(width) + " x "
            + std::to_string(height) + ")");
    };
    return { side(width), side(height) };
}

}
