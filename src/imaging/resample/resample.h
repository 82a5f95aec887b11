#pragma once

#include "imaging/raster.h"

#include <cstdint>
#include <memory>

namespace nijiori {

struct ResampleLoops;

// Cubic convolution (Keys) with a = -0.5 and support 2. When reducing, the support is
// widened by the reduction factor so that every source pixel under a target pixel counts;
// when enlarging it is not. Output pixel i of an axis is centred on source coordinate
// (i + 0.5) * in / out; weights are cut at the image edges and normalised to sum 1. Two
// separable passes, horizontal first. An axis whose size does not change is copied.
// Each output value is within 1 of the same formula evaluated in double precision.
Raster resize_bicubic(Raster const& source, int out_width, int out_height);

// The same resampling, fed one source row at a time (e.g. straight from a decoder), so
// that the whole source never needs to be held. The horizontal pass runs on each row as it
// arrives; each output row is made as soon as the last source row under it has arrived, so
// only a band of horizontally reduced rows is kept. reset() starts another image and keeps
// the buffers' capacity, so that a resizer reused from photo to photo costs no fresh memory
// after the first.
//
// Fixed point, so that the loops run on int16 lanes: the horizontal weights are int16 in
// units of 2^-h (h chosen per axis as large as int16 weights and int32 sums of 8-bit input
// allow: 14 bits for enlarging, up to 22 for large reductions); the horizontal results are
// kept as int16 with 6 fractional bits (they stay within -32..287); the vertical weights are
// int16 in units of 2^-v, with v (16 or so) again as large as int32 sums of those results
// allow. For reductions by hundreds, the horizontal results keep fewer fractional bits and
// the vertical weights get more (whichever gives the smaller error_bound()). Weights are
// rounded so that each output's weights sum to exactly 2^h (2^v), which keeps a uniform
// image exactly uniform.
class BicubicResizer {
public:
    BicubicResizer();
    // With these pixel loops rather than the fastest this processor runs (resample_loops.h):
    // every set gives the same pixels, which the tests check by running each.
    explicit BicubicResizer(ResampleLoops const& loops);
    BicubicResizer(int in_width, int in_height, int out_width, int out_height);
    ~BicubicResizer();
    BicubicResizer(BicubicResizer&&) noexcept;
    BicubicResizer& operator=(BicubicResizer&&) noexcept;

    // A part of the output: columns [x, x + width), rows [y, y + height).
    struct Window {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };

    // Starts an image of in_width x in_height to be resampled to out_width x out_height.
    // Throws Error for negative or oversized sides and for an empty source with a
    // non-empty target.
    void reset(int in_width, int in_height, int out_width, int out_height);

    // The same, but makes only `window` of the out_width x out_height result: finish()
    // returns a window.width x window.height raster whose pixels are exactly those of that
    // part of the whole result. Only the window's columns are filtered and only the source
    // rows under its rows are, so a small part of a large enlargement costs a small part of
    // the time, and its memory is that of the window. Throws Error, as well, for a window
    // that does not lie within the result.
    void reset(int in_width, int in_height, int out_width, int out_height, Window window);

    // The next source row (in_width packed RGB pixels); rows come top to bottom, each once.
    // Rows that no output row of the window needs are only counted.
    void add_row(uint8_t const* rgb);

    // What splits a row's packed RGB pixels into the horizontal pass's three planes of 16-bit
    // values in place of the resizer's own split: one that converts their colours on the way
    // (colour/colour_conversion.h), so that a converted row is never written out packed only
    // to be split again.
    class PlaneSplitter {
    public:
        // red[x], green[x], blue[x] = the channels of what pixel x becomes, for x < pixels.
        virtual void split_planes(
            uint8_t const* rgb, size_t pixels, int16_t* red, int16_t* green, int16_t* blue) const = 0;

    protected:
        ~PlaneSplitter() = default;
    };

    // True when the image's rows are split into planes, so that add_row with a splitter takes
    // them: false where its width does not change (the rows are widened as they are).
    bool splits_rows() const;

    // add_row, with `splitter` splitting the columns the window reads (only those).
    void add_row(uint8_t const* rgb, PlaneSplitter const& splitter);

    // An upper bound, worked out from the rounded weights, on how far any output value can
    // be from the exact filter before its final rounding, in 8-bit units. Below 1 (so that
    // the output is within 1 of the exact filter's rounded result) for every reduction up
    // to a factor of several thousand per axis.
    double error_bound() const;

    // What it holds in the memory budget between images (its ring of rows, a result not taken).
    uint64_t reserved_bytes() const;

    // The resampled image, once every source row has been added (Error otherwise). The
    // resizer then needs a reset() before its next image.
    Raster finish();

private:
    struct State;
    State& state();
    void add_row(uint8_t const* rgb, PlaneSplitter const* splitter);
    std::unique_ptr<State> m_state;
};

// The size a photo of width x height is reduced to with `scale`: each side multiplied in
// double precision and truncated toward zero. Throws Error when a side would be negative,
// not finite or above MAX_RASTER_SIDE.
Size scaled_size(int width, int height, double scale);

}
