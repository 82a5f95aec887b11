#include "imaging/resample/resample.h"

#include "base/error.h"
#include "imaging/orientation.h"
#include "imaging/resample/resample_loops.h"
#include "support/budget_guard.h"
#include "support/fixtures.h"
#include "support/pixel_assert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace nijiori {
namespace {

using test::noise_raster;
using test::same_pixels;

// ---- A reference resampler: the filter's definition evaluated in double precision over
// every source pixel, with no intermediate rounding or clipping.

double keys(double x)
{
    double const a = -0.5;
    x = std::abs(x);
    if (x <= 1)
        return (a + 2) * x * x * x - (a + 3) * x * x + 1;
    if (x < 2)
        return a * x * x * x - 5 * a * x * x + 8 * a * x - 4 * a;
    return 0;
}

// weights[o][j]: how much source pixel j counts in output pixel o.
std::vector<std::vector<double>> axis_weights(int in, int out)
{
    std::vector<std::vector<double>> weights(size_t(out), std::vector<double>(size_t(in), 0.0));
    double const factor = double(in) / out;
    double const stretch = std::max(1.0, factor);
    for (int o = 0; o < out; ++o) {
        double const center = (o + 0.5) * factor;
        double sum = 0;
        for (int j = 0; j < in; ++j)
            sum += weights[o][j] = keys((j + 0.5 - center) / stretch);
        for (double& w : weights[o])
            w /= sum;
    }
    return weights;
}

// The filter's exact values, out_w * out_h * 3 of them, before rounding and clamping.
std::vector<double> exact_resize(Raster const& source, int out_w, int out_h)
{
    int const in_w = source.width(), in_h = source.height();
    auto const wx = axis_weights(in_w, out_w);
    auto const wy = axis_weights(in_h, out_h);
    std::vector<double> mid(size_t(out_w) * in_h * 3);
    for (int y = 0; y < in_h; ++y)
        for (int o = 0; o < out_w; ++o)
            for (int c = 0; c < 3; ++c) {
                double v = 0;
                for (int j = 0; j < in_w; ++j)
                    v += wx[o][j] * source.row(y)[3 * j + c];
                mid[(size_t(y) * out_w + o) * 3 + c] = v;
            }
    std::vector<double> out(size_t(out_w) * out_h * 3);
    for (int o = 0; o < out_h; ++o)
        for (int x = 0; x < out_w; ++x)
            for (int c = 0; c < 3; ++c) {
                double v = 0;
                for (int j = 0; j < in_h; ++j)
                    v += wy[o][j] * mid[(size_t(j) * out_w + x) * 3 + c];
                out[(size_t(o) * out_w + x) * 3 + c] = v;
            }
    return out;
}

Raster reference_resize(Raster const& source, int out_w, int out_h)
{
    std::vector<double> const exact = exact_resize(source, out_w, out_h);
    Raster out = Raster::create(out_w, out_h);
    for (size_t i = 0; i < out.byte_size(); ++i)
        out.data()[i] = uint8_t(std::clamp(std::round(exact[i]), 0.0, 255.0));
    return out;
}

// Black and white in one-pixel stripes both ways: the case where the kernel's negative lobes
// push the result furthest outside 0..255 and the clamping matters.
Raster checkerboard(int width, int height)
{
    Raster image = Raster::create(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.set_pixel(x, y, (x + y) % 2 ? Rgb { 255, 0, 255 } : Rgb { 0, 255, 0 });
    return image;
}

// The same resampling with the given pixel loops: by name, the portable ones, which a
// processor without AVX2 runs, run on this one too.
Raster resize_with(ResampleLoops const& loops, Raster const& source, int out_w, int out_h,
    std::optional<BicubicResizer::Window> window = {})
{
    BicubicResizer resizer(loops);
    if (window)
        resizer.reset(source.width(), source.height(), out_w, out_h, *window);
    else
        resizer.reset(source.width(), source.height(), out_w, out_h);
    for (int y = 0; y < source.height(); ++y)
        resizer.add_row(source.row(y));
    return resizer.finish();
}

struct ResizeCase {
    char const* name;
    int in_w, in_h, out_w, out_h;
};

ResizeCase const RESIZE_CASES[] = {
    { "reduce_both", 37, 23, 9, 5 },
    { "reduce_width_only", 100, 7, 13, 7 },
    { "reduce_height_only", 6, 90, 6, 11 },
    { "enlarge_both", 5, 4, 12, 9 },
    { "enlarge_width_only", 4, 6, 11, 6 },
    { "enlarge_height_only", 7, 3, 7, 10 },
    { "halve_exactly", 64, 48, 32, 24 },
    { "double_exactly", 6, 5, 12, 10 },
    { "reduce_by_non_integer_factors", 31, 29, 12, 7 },
    { "reduce_one_way_enlarge_the_other", 40, 6, 7, 15 },
    { "to_one_pixel", 17, 13, 1, 1 },
    { "to_one_column", 17, 13, 1, 5 },
    { "to_one_row", 17, 13, 6, 1 },
    { "from_one_pixel", 1, 1, 5, 3 },
    { "from_one_column", 1, 9, 4, 3 },
    { "from_one_row", 9, 1, 3, 2 },
    { "reduce_a_lot", 900, 5, 3, 2 }, // 300 source pixels under each output pixel
    { "reduce_a_lot_down", 4, 1100, 3, 2 }, // and the same vertically
    { "shave_one_pixel", 101, 100, 100, 99 },
    { "reduce_by_thousands", 6000, 2, 3, 2 }, // where the weights' rounding matters most
    { "reduce_by_thousands_down", 2, 6000, 2, 3 },
};

void PrintTo(ResizeCase const& c, std::ostream* out)
{
    *out << c.in_w << " x " << c.in_h << " to " << c.out_w << " x " << c.out_h;
}

class ResizeBicubic : public testing::TestWithParam<ResizeCase> { };

TEST_P(ResizeBicubic, StaysWithinOneOfTheExactFilterOnNoise)
{
    ResizeCase const& c = GetParam();
    for (unsigned seed : { 1u, 2u, 3u }) {
        Raster const source = noise_raster(c.in_w, c.in_h, seed);
        EXPECT_TRUE(
            same_pixels(resize_bicubic(source, c.out_w, c.out_h), reference_resize(source, c.out_w, c.out_h), 1))
            << "seed " << seed;
    }
}

TEST_P(ResizeBicubic, StaysWithinOneOfTheExactFilterOnHardEdges)
{
    ResizeCase const& c = GetParam();
    Raster const source = checkerboard(c.in_w, c.in_h);
    EXPECT_TRUE(same_pixels(resize_bicubic(source, c.out_w, c.out_h), reference_resize(source, c.out_w, c.out_h), 1));
}

TEST_P(ResizeBicubic, KeepsAUniformImageExactlyUniform)
{
    ResizeCase const& c = GetParam();
    for (Rgb colour : { Rgb { 0, 0, 0 }, Rgb { 255, 255, 255 }, Rgb { 1, 128, 254 }, Rgb { 77, 3, 200 } }) {
        Raster const result = resize_bicubic(Raster::filled(c.in_w, c.in_h, colour), c.out_w, c.out_h);
        ASSERT_EQ(result.width(), c.out_w);
        ASSERT_EQ(result.height(), c.out_h);
        for (int y = 0; y < result.height(); ++y)
            for (int x = 0; x < result.width(); ++x)
                ASSERT_EQ(result.pixel(x, y), colour) << "at (" << x << ", " << y << ")";
    }
}

// The resizer states how far its fixed-point arithmetic may stray from the exact filter;
// the output, rounded from that, is then within the bound plus a half of the exact value
// (clamped to 0..255). And the bound is below 1 for every size here.
TEST_P(ResizeBicubic, KeepsWithinTheErrorItStates)
{
    ResizeCase const& c = GetParam();
    BicubicResizer const resizer(c.in_w, c.in_h, c.out_w, c.out_h);
    double const bound = resizer.error_bound();
    EXPECT_LT(bound, 1.0);
    for (unsigned seed : { 0u, 1u, 2u }) {
        Raster const source = seed == 0 ? checkerboard(c.in_w, c.in_h) : noise_raster(c.in_w, c.in_h, seed);
        Raster const result = resize_bicubic(source, c.out_w, c.out_h);
        std::vector<double> const exact = exact_resize(source, c.out_w, c.out_h);
        ASSERT_EQ(result.byte_size(), exact.size());
        double worst = 0;
        size_t worst_at = 0;
        for (size_t i = 0; i < exact.size(); ++i) {
            double const off = std::abs(result.data()[i] - std::clamp(exact[i], 0.0, 255.0));
            if (off > worst) {
                worst = off;
                worst_at = i;
            }
        }
        size_t const pixel = worst_at / 3;
        EXPECT_LE(worst, bound + 0.5 + 1e-9)
            << "seed " << seed << ": pixel (" << pixel % size_t(c.out_w) << ", " << pixel / size_t(c.out_w)
            << ") channel " << worst_at % 3 << " is " << int(result.data()[worst_at]) << ", exactly " << exact[worst_at]
            << "; stated bound " << bound;
    }
}

// The portable loops against the definition, and against the AVX2 loops byte for byte
// where this processor has them: a photo must come out the same on any processor.
TEST_P(ResizeBicubic, PortableLoopsGiveTheSameBytesAsAvx2)
{
    ResizeCase const& c = GetParam();
    ResampleLoops const* avx2 = avx2_resample_loops();
    for (Raster const& source : { noise_raster(c.in_w, c.in_h, 4), checkerboard(c.in_w, c.in_h) }) {
        Raster const portable = resize_with(portable_resample_loops(), source, c.out_w, c.out_h);
        EXPECT_TRUE(same_pixels(portable, reference_resize(source, c.out_w, c.out_h), 1));
        if (avx2) {
            EXPECT_TRUE(same_pixels(portable, resize_with(*avx2, source, c.out_w, c.out_h)));
        }
    }
    if (!avx2)
        GTEST_SKIP() << "no AVX2 on this processor: only the portable loops were run";
}

INSTANTIATE_TEST_SUITE_P(Sizes, ResizeBicubic, testing::ValuesIn(RESIZE_CASES),
    [](testing::TestParamInfo<ResizeCase> const& info) { return std::string(info.param.name); });

TEST(ResizeBicubicEdges, SameSizeGivesTheSamePixels)
{
    Raster source = noise_raster(13, 7, 9);
    Raster const copy = resize_bicubic(source, 13, 7);
    EXPECT_TRUE(same_pixels(copy, source));
    // A picture of its own: painting over the source afterwards leaves it as it was.
    Raster const before = source.clone();
    source.fill({ 0, 0, 0 });
    EXPECT_TRUE(same_pixels(copy, before));
}

TEST(ResizeBicubicEdges, AnUnchangedAxisIsCopiedNotFiltered)
{
    // Only the height changes, from a single column: no horizontal filtering may touch it,
    // and one row per output row means no vertical filtering either, so nothing changes.
    Raster const column = noise_raster(1, 9, 4);
    EXPECT_TRUE(same_pixels(resize_bicubic(column, 1, 9), column, 0));
    // Width unchanged: each output column depends on its own source column alone.
    Raster source = noise_raster(5, 20, 5);
    Raster const before = resize_bicubic(source, 5, 7);
    for (int y = 0; y < 20; ++y)
        source.set_pixel(2, y, { 0, 0, 0 });
    Raster const after = resize_bicubic(source, 5, 7);
    for (int y = 0; y < 7; ++y)
        for (int x : { 0, 1, 3, 4 })
            EXPECT_EQ(after.pixel(x, y), before.pixel(x, y)) << x << ", " << y;
}

TEST(ResizeBicubicEdges, EmptyTargetsAndSources)
{
    Raster const source = noise_raster(8, 6, 7);
    Raster const none = resize_bicubic(source, 0, 3);
    EXPECT_EQ(none.width(), 0);
    EXPECT_EQ(none.height(), 3);
    EXPECT_TRUE(resize_bicubic(source, 4, 0).empty());
    EXPECT_TRUE(resize_bicubic(Raster::create(0, 0), 0, 0).empty());
    EXPECT_THROW(resize_bicubic(Raster::create(0, 5), 3, 3), Error);
    EXPECT_THROW(resize_bicubic(source, -1, 3), Error);
    EXPECT_THROW(resize_bicubic(source, 3, MAX_RASTER_SIDE + 1), Error);
}

// ---- The streaming interface.

class BicubicResizerTest : public testing::Test {
protected:
    static Raster feed(BicubicResizer& resizer, Raster const& source)
    {
        for (int y = 0; y < source.height(); ++y)
            resizer.add_row(source.row(y));
        return resizer.finish();
    }
};

TEST_F(BicubicResizerTest, OneResizerServesImagesOfDifferentSizes)
{
    // Reusing the buffers must not leak anything of one image into the next: big to small,
    // small to big, one axis only, and back.
    BicubicResizer resizer;
    ResizeCase const sequence[] = {
        { "", 120, 90, 12, 9 },
        { "", 5, 4, 12, 9 },
        { "", 300, 20, 31, 20 },
        { "", 7, 200, 7, 3 },
        { "", 120, 90, 12, 9 },
    };
    unsigned seed = 20;
    for (auto const& c : sequence) {
        Raster const source = noise_raster(c.in_w, c.in_h, ++seed);
        resizer.reset(c.in_w, c.in_h, c.out_w, c.out_h);
        EXPECT_TRUE(same_pixels(feed(resizer, source), reference_resize(source, c.out_w, c.out_h), 1))
            << c.in_w << " x " << c.in_h << " to " << c.out_w << " x " << c.out_h;
    }
}

TEST_F(BicubicResizerTest, SameSizeRowsPassThroughUnchanged)
{
    Raster const source = noise_raster(9, 7, 8);
    BicubicResizer resizer(9, 7, 9, 7);
    EXPECT_TRUE(same_pixels(feed(resizer, source), source, 0));
    resizer.reset(9, 7, 9, 3); // and once more with only the width kept
    EXPECT_TRUE(same_pixels(feed(resizer, source), reference_resize(source, 9, 3), 1));
}

TEST_F(BicubicResizerTest, WantsEveryRowExactlyOnce)
{
    Raster const source = noise_raster(10, 6, 3);
    BicubicResizer resizer(10, 6, 4, 3);
    for (int y = 0; y < 5; ++y)
        resizer.add_row(source.row(y));
    try {
        resizer.finish();
        ADD_FAILURE() << "finished with a row missing";
    } catch (Error const& error) {
        EXPECT_STREQ(error.what(), "resampling: got 5 of 6 source rows");
    }
    resizer.add_row(source.row(5));
    EXPECT_THROW(resizer.add_row(source.row(0)), Error);
    Raster const result = resizer.finish();
    EXPECT_TRUE(same_pixels(result, reference_resize(source, 4, 3), 1));
    EXPECT_THROW(resizer.finish(), Error);
}

TEST_F(BicubicResizerTest, RefusesImpossibleSizes)
{
    BicubicResizer resizer;
    EXPECT_THROW(resizer.reset(-1, 5, 2, 2), Error);
    EXPECT_THROW(resizer.reset(5, 5, 2, -2), Error);
    EXPECT_THROW(resizer.reset(5, 0, 2, 2), Error);
    EXPECT_THROW(resizer.reset(MAX_RASTER_SIDE + 1, 1, 2, 2), Error);
    // Still usable afterwards.
    resizer.reset(4, 4, 2, 2);
    EXPECT_TRUE(same_pixels(feed(resizer, Raster::filled(4, 4, { 9, 8, 7 })), Raster::filled(2, 2, { 9, 8, 7 }), 0));
}

// ---- A window of the result

using ResizerWindow = BicubicResizer::Window;

Raster crop(Raster const& image, ResizerWindow window)
{
    Raster part = Raster::create(window.width, window.height);
    for (int y = 0; y < window.height; ++y)
        std::copy_n(image.row(window.y + y) + size_t(window.x) * 3, part.stride(), part.row(y));
    return part;
}

struct WindowCase {
    char const* name;
    int in_w, in_h, out_w, out_h;
    ResizerWindow window;
};

WindowCase const WINDOW_CASES[] = {
    { "reduce_whole", 37, 23, 9, 5, { 0, 0, 9, 5 } },
    { "reduce_inside", 37, 23, 9, 5, { 3, 1, 4, 3 } },
    { "reduce_top_left_pixel", 37, 23, 9, 5, { 0, 0, 1, 1 } },
    { "reduce_bottom_right_pixel", 37, 23, 9, 5, { 8, 4, 1, 1 } },
    { "reduce_one_row", 37, 23, 9, 5, { 0, 2, 9, 1 } },
    { "enlarge_top_left", 23, 17, 61, 45, { 0, 0, 30, 20 } },
    { "enlarge_bottom_right", 23, 17, 61, 45, { 31, 25, 30, 20 } },
    { "enlarge_right_column", 23, 17, 61, 45, { 60, 0, 1, 45 } },
    { "enlarge_bottom_row", 23, 17, 61, 45, { 0, 44, 61, 1 } },
    { "enlarge_left_edge", 23, 17, 61, 45, { 0, 9, 13, 11 } },
    { "enlarge_top_edge", 23, 17, 61, 45, { 17, 0, 13, 11 } },
    { "enlarge_middle", 23, 17, 61, 45, { 17, 9, 13, 11 } },
    { "enlarge_tenfold_corner", 20, 15, 200, 150, { 0, 0, 64, 48 } },
    { "enlarge_tenfold_far_corner", 20, 15, 200, 150, { 150, 100, 50, 50 } },
    { "reduce_a_lot_across", 900, 5, 3, 2, { 1, 0, 1, 2 } },
    { "reduce_a_lot_down", 4, 1100, 3, 2, { 0, 1, 3, 1 } },
    { "reduce_one_way_enlarge_the_other", 40, 6, 7, 15, { 2, 10, 5, 5 } },
    { "width_kept_height_reduced", 9, 40, 9, 11, { 2, 3, 5, 4 } },
    { "width_kept_height_enlarged", 7, 3, 7, 10, { 3, 4, 4, 6 } },
    { "height_kept", 40, 9, 11, 9, { 5, 2, 6, 7 } },
    { "both_kept", 9, 7, 9, 7, { 1, 1, 7, 5 } },
    { "both_kept_last_pixel", 9, 7, 9, 7, { 8, 6, 1, 1 } },
    { "no_columns", 37, 23, 9, 5, { 4, 2, 0, 3 } },
    { "no_rows_below_the_last", 23, 17, 61, 45, { 0, 45, 61, 0 } },
};

void PrintTo(WindowCase const& c, std::ostream* out)
{
    *out << c.in_w << " x " << c.in_h << " to " << c.out_w << " x " << c.out_h << ", " << c.window.width << " x "
         << c.window.height << " at " << c.window.x << ", " << c.window.y;
}

class ResizerWindowTest : public BicubicResizerTest, public testing::WithParamInterface<WindowCase> { };

TEST_P(ResizerWindowTest, GivesExactlyThatPartOfTheWholeResult)
{
    WindowCase const& c = GetParam();
    for (Raster const& source : { noise_raster(c.in_w, c.in_h, 31), checkerboard(c.in_w, c.in_h) }) {
        BicubicResizer resizer;
        resizer.reset(c.in_w, c.in_h, c.out_w, c.out_h);
        Raster const whole = feed(resizer, source);
        resizer.reset(c.in_w, c.in_h, c.out_w, c.out_h, c.window);
        Raster const part = feed(resizer, source);
        EXPECT_TRUE(same_pixels(part, crop(whole, c.window)));
        // And the whole once more, from the same resizer: nothing of the window stays.
        resizer.reset(c.in_w, c.in_h, c.out_w, c.out_h);
        EXPECT_TRUE(same_pixels(feed(resizer, source), whole));
    }
}

// Windows take the paths the whole results do not: an axis kept as it is (widened and
// narrowed, with no filtering), columns split from the middle of a row.
TEST_P(ResizerWindowTest, PortableLoopsGiveTheSameBytesAsAvx2)
{
    ResampleLoops const* avx2 = avx2_resample_loops();
    if (!avx2)
        GTEST_SKIP() << "no AVX2 on this processor: the portable loops are the only ones";
    WindowCase const& c = GetParam();
    for (Raster const& source : { noise_raster(c.in_w, c.in_h, 32), checkerboard(c.in_w, c.in_h) }) {
        EXPECT_TRUE(same_pixels(resize_with(portable_resample_loops(), source, c.out_w, c.out_h, c.window),
            resize_with(*avx2, source, c.out_w, c.out_h, c.window)));
    }
}

// A row split by the caller (a colour conversion on the way, say; here each value inverted)
// gives the result of the image so changed, and the splitter is given only the columns the
// window reads, each row once. Where the width is kept the rows are not split, and a
// splitter is refused.
TEST_P(ResizerWindowTest, ASplitterOfTheRowsGivesTheResultOfWhatItSplits)
{
    struct Inverting final : BicubicResizer::PlaneSplitter {
        void split_planes(uint8_t const* rgb, size_t pixels, int16_t* red, int16_t* green, int16_t* blue) const override
        {
            for (size_t x = 0; x < pixels; ++x, rgb += 3) {
                red[x] = int16_t(255 - rgb[0]);
                green[x] = int16_t(255 - rgb[1]);
                blue[x] = int16_t(255 - rgb[2]);
            }
            split += pixels;
        }
        mutable size_t split = 0;
    };
    WindowCase const& c = GetParam();
    Raster const source = noise_raster(c.in_w, c.in_h, 33);
    Raster inverted = Raster::create(c.in_w, c.in_h);
    for (int y = 0; y < c.in_h; ++y)
        for (size_t i = 0; i < size_t(inverted.stride()); ++i)
            inverted.row(y)[i] = uint8_t(255 - source.row(y)[i]);
    BicubicResizer resizer;
    resizer.reset(c.in_w, c.in_h, c.out_w, c.out_h, c.window);
    Inverting splitter;
    if (c.in_w == c.out_w) {
        EXPECT_FALSE(resizer.splits_rows());
        EXPECT_THROW(resizer.add_row(source.row(0), splitter), Error);
        return;
    }
    ASSERT_TRUE(resizer.splits_rows());
    for (int y = 0; y < c.in_h; ++y)
        resizer.add_row(source.row(y), splitter);
    EXPECT_TRUE(same_pixels(resizer.finish(), resize_with(resample_loops(), inverted, c.out_w, c.out_h, c.window)));
    EXPECT_LE(splitter.split, size_t(c.in_w) * size_t(c.in_h));
    if (std::string_view(c.name) == "reduce_top_left_pixel") {
        EXPECT_LT(splitter.split, size_t(c.in_w) * size_t(c.in_h)) << "only the columns and rows read";
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, ResizerWindowTest, testing::ValuesIn(WINDOW_CASES),
    [](testing::TestParamInfo<WindowCase> const& info) { return std::string(info.param.name); });

TEST_F(BicubicResizerTest, RefusesAWindowOutsideTheResult)
{
    ResizerWindow const outside[] = {
        { -1, 0, 2, 2 },
        { 0, -1, 2, 2 },
        { 0, 0, -1, 2 },
        { 0, 0, 2, -1 },
        { 9, 0, 2, 2 }, // past the right edge
        { 0, 4, 2, 2 }, // past the bottom
        { 11, 0, 0, 1 }, // empty, but beyond the edge
        { 1, 1, MAX_RASTER_SIDE, 1 },
    };
    BicubicResizer resizer;
    for (ResizerWindow const& w : outside)
        EXPECT_THROW(resizer.reset(37, 23, 10, 5, w), Error)
            << w.width << " x " << w.height << " at " << w.x << ", " << w.y;
    // Still usable afterwards.
    Raster const source = noise_raster(37, 23, 6);
    resizer.reset(37, 23, 10, 5, { 2, 1, 3, 3 });
    EXPECT_TRUE(same_pixels(feed(resizer, source), crop(resize_bicubic(source, 10, 5), { 2, 1, 3, 3 })));
}

TEST_F(BicubicResizerTest, AWindowNeedsTheMemoryOfTheWindowOnly)
{
    // A 200 x 150 photo enlarged tenfold is a 2000 x 1500 tile, 9 MB; a 6 MiB budget cannot
    // hold it, but the 300 x 200 corner that shows on a small canvas (and its band of
    // filtered rows) fits easily.
    test::ScopedMemoryBudget const budget(6 << 20);
    Raster const photo = Raster::filled(200, 150, { 10, 200, 30 });
    BicubicResizer resizer;
    EXPECT_THROW(resizer.reset(200, 150, 2000, 1500), Error);
    resizer.reset(200, 150, 2000, 1500, { 0, 0, 300, 200 });
    Raster const corner = feed(resizer, photo);
    ASSERT_EQ(corner.width(), 300);
    ASSERT_EQ(corner.height(), 200);
    EXPECT_EQ(test::count_pixels(corner, { 10, 200, 30 }), size_t(300 * 200));
}

TEST_F(BicubicResizerTest, TheStoredPartOfATileTurnsIntoTheUprightCornerThatShows)
{
    // A tile is made in the photo's stored orientation and turned afterwards; of a tile
    // larger than the canvas only its upright top-left corner shows. Making just the stored
    // part that turns into that corner must give the same pixels.
    Raster const photo = noise_raster(23, 17, 12);
    int const tile_w = 61, tile_h = 45;
    BicubicResizer resizer(23, 17, tile_w, tile_h);
    Raster const tile = feed(resizer, photo);
    for (uint32_t tag = 1; tag <= 8; ++tag) {
        Orientation const orientation = orientation_from_tag(tag);
        Raster const upright = apply_orientation(tile.clone(), orientation);
        for (auto [canvas_w, canvas_h] : { std::pair { 30, 20 }, std::pair { 1, 100 }, std::pair { 44, 60 } }) {
            Rect const r = stored_rect_of_upright_corner(orientation, tile_w, tile_h, canvas_w, canvas_h);
            resizer.reset(23, 17, tile_w, tile_h, { r.x, r.y, r.width, r.height });
            Raster const corner = apply_orientation(feed(resizer, photo), orientation);
            ResizerWindow const shows { 0, 0, std::min(canvas_w, upright.width()),
                std::min(canvas_h, upright.height()) };
            EXPECT_TRUE(same_pixels(corner, crop(upright, shows)))
                << "orientation " << tag << ", canvas " << canvas_w << " x " << canvas_h;
        }
    }
}

// ---- The pixel loops against their definition: the portable ones, which a processor
// without AVX2 runs, and the AVX2 ones where this processor has them, at the edges the
// vector versions treat apart (a last output without a partner, a last block of 8 taps in
// half a register, runs of pixels that are not whole steps of 16, block counts past the
// unrolled ones, fewer than 32 columns, more rows than the vertical loop pairs).

std::vector<std::pair<char const*, ResampleLoops const*>> loops_to_check()
{
    std::vector<std::pair<char const*, ResampleLoops const*>> all { { "portable", &portable_resample_loops() } };
    if (ResampleLoops const* avx2 = avx2_resample_loops())
        all.push_back({ "avx2", avx2 });
    return all;
}

TEST(ResampleLoops, WidenShiftsEachByteAndWritesNoFurther)
{
    std::mt19937 random(3);
    for (size_t n : { 0, 1, 15, 16, 17, 31, 32, 33, 100 }) {
        std::vector<uint8_t> bytes(n);
        for (uint8_t& byte : bytes)
            byte = uint8_t(random());
        if (n > 0)
            bytes[n - 1] = 255; // the largest value, shifted furthest
        for (int bits : { 0, 1, 6, 7 }) {
            std::vector<int16_t> expected(n);
            for (size_t k = 0; k < n; ++k)
                expected[k] = int16_t(bytes[k] << bits);
            for (auto const& [name, loops] : loops_to_check()) {
                int16_t const guard = -7;
                std::vector<int16_t> out(n + 1, guard);
                loops->widen(bytes.data(), n, bits, out.data());
                EXPECT_EQ(out.back(), guard) << name << ": wrote past the last value";
                out.pop_back();
                EXPECT_EQ(out, expected) << name << ": " << n << " values, " << bits << " bits";
            }
        }
    }
}

TEST(ResampleLoops, SplitPlanesTakesEachChannelAndWritesNoFurther)
{
    std::mt19937 random(11);
    for (int width : { 0, 1, 15, 16, 17, 31, 48, 101 }) {
        std::vector<uint8_t> rgb(size_t(width) * 3);
        for (uint8_t& byte : rgb)
            byte = uint8_t(random());
        for (auto const& [name, loops] : loops_to_check()) {
            // A guard past the end of each plane must survive.
            int16_t const guard = -7;
            std::vector<int16_t> planes(size_t(width + 1) * 3, guard);
            int16_t* red = planes.data();
            int16_t* green = red + width + 1;
            int16_t* blue = green + width + 1;
            loops->split_planes(rgb.data(), width, red, green, blue);
            for (int x = 0; x < width; ++x) {
                ASSERT_EQ(red[x], rgb[3 * size_t(x)]) << name << ", width " << width << ", x " << x;
                ASSERT_EQ(green[x], rgb[3 * size_t(x) + 1]) << name << ", width " << width << ", x " << x;
                ASSERT_EQ(blue[x], rgb[3 * size_t(x) + 2]) << name << ", width " << width << ", x " << x;
            }
            EXPECT_EQ(red[width], guard) << name << ", width " << width;
            EXPECT_EQ(green[width], guard) << name << ", width " << width;
            EXPECT_EQ(blue[width], guard) << name << ", width " << width;
        }
    }
}

TEST(ResampleLoops, DotProductsAreExactlyTheirDefinition)
{
    struct {
        int count;
        int stride;
        int down;
    } const cases[] = {
        { 1, 8, 14 }, // one output alone, one block in half a register
        { 2, 8, 1 }, // the smallest shift
        { 5, 16, 12 }, // an odd count: the last output has no partner
        { 8, 24, 12 }, // an odd block count
        { 7, 40, 13 },
        { 6, 48, 12 }, // a reduction by 10
        { 3, 56, 15 }, // past the unrolled block counts
        { 4, 104, 16 }, // and far past, odd
        { 9, 128, 17 },
    };
    std::mt19937 random(5);
    for (auto const& c : cases) {
        // Planes of 8-bit values, weights as large as keep every result within int16 (the
        // loops' precondition) and of either sign: sums then reach the top of int32's range
        // when down is large, and rounding meets negative sums.
        int const plane_size = c.count * 3 + c.stride;
        int64_t const weight_max = std::min<int64_t>(32767, (int64_t(32767) << c.down) / (int64_t(c.stride) * 255));
        std::vector<int16_t> planes(size_t(plane_size) * 3);
        for (int16_t& value : planes)
            value = int16_t(random() % 256);
        std::vector<int16_t> weights(size_t(c.count) * size_t(c.stride));
        for (int16_t& weight : weights)
            weight = int16_t(int64_t(random() % uint32_t(2 * weight_max + 1)) - weight_max);
        std::vector<int32_t> first(static_cast<size_t>(c.count));
        for (int i = 0; i < c.count; ++i)
            first[size_t(i)]
                = i + 1 == c.count ? plane_size - c.stride : int32_t(random() % uint32_t(plane_size - c.stride + 1));
        int16_t const* red = planes.data();
        int16_t const* green = red + plane_size;
        int16_t const* blue = green + plane_size;

        std::vector<int16_t> expected(size_t(c.count) * 3);
        for (int i = 0; i < c.count; ++i)
            for (int channel = 0; channel < 3; ++channel) {
                int16_t const* plane = planes.data() + size_t(channel) * size_t(plane_size) + size_t(first[size_t(i)]);
                int64_t sum = 0;
                for (int t = 0; t < c.stride; ++t)
                    sum += int64_t(weights[size_t(i) * size_t(c.stride) + size_t(t)]) * plane[t];
                ASSERT_LE(std::abs(sum), int64_t(INT32_MAX) - (int64_t(1) << (c.down - 1)));
                int64_t const result = (sum + (int64_t(1) << (c.down - 1))) >> c.down;
                ASSERT_LE(std::abs(result), 32767);
                expected[size_t(i) * 3 + size_t(channel)] = int16_t(result);
            }
        for (auto const& [name, loops] : loops_to_check()) {
            int16_t const guard = -7;
            std::vector<int16_t> out(size_t(c.count) * 3 + 1, guard);
            loops->horizontal_dots(
                red, green, blue, c.count, first.data(), weights.data(), c.stride, c.down, out.data());
            EXPECT_EQ(out.back(), guard) << name << ": wrote past the last output";
            out.pop_back();
            EXPECT_EQ(out, expected) << name << ": " << c.count << " outputs of " << c.stride << " taps, down "
                                     << c.down;
        }
    }
}

TEST(ResampleLoops, VerticalSumsAreExactlyTheirDefinition)
{
    struct {
        size_t n;
        int taps;
    } const cases[] = {
        { 1, 1 }, // a single value: no whole step of 32
        { 31, 2 }, { 32, 3 }, // one whole step; an odd tap count leaves a row alone
        { 33, 4 }, { 100, 9 }, { 1209, 41 }, // a 403-pixel row of a reduction by 10
        { 40, 257 }, // past the taps the AVX2 loop pairs (a reduction by more than 64)
    };
    std::mt19937 random(8);
    for (auto const& c : cases) {
        // Rows of horizontal results (6 fractional bits, a little outside 0..255) and weights
        // of either sign, as large as keep the sums within int32. The shift is chosen so that
        // results fall below 0, inside 0..255 and past it: the clamps and the rounding count.
        std::vector<std::vector<int16_t>> rows(size_t(c.taps), std::vector<int16_t>(c.n));
        for (auto& row : rows)
            for (int16_t& value : row)
                value = int16_t(int(random() % (320 * 64)) - 32 * 64);
        int64_t const weight_max = std::min<int64_t>(32767, int64_t(INT32_MAX / 2) / (int64_t(c.taps) * 288 * 64));
        std::vector<int16_t> weights(static_cast<size_t>(c.taps));
        for (int16_t& weight : weights)
            weight = int16_t(int64_t(random() % uint32_t(2 * weight_max + 1)) - weight_max / 3);
        std::vector<int64_t> sums(c.n, 0);
        int64_t largest = 1;
        for (size_t k = 0; k < c.n; ++k) {
            for (int t = 0; t < c.taps; ++t)
                sums[k] += int64_t(weights[size_t(t)]) * rows[size_t(t)][k];
            largest = std::max(largest, std::abs(sums[k]));
        }
        int const down = std::max(1, int(std::bit_width(uint64_t(largest))) - 8);
        std::vector<uint8_t> expected(c.n);
        for (size_t k = 0; k < c.n; ++k) {
            ASSERT_LE(std::abs(sums[k]) + (int64_t(1) << (down - 1)), int64_t(INT32_MAX));
            expected[k] = uint8_t(std::clamp<int64_t>((sums[k] + (int64_t(1) << (down - 1))) >> down, 0, 255));
        }
        std::vector<int16_t const*> pointers;
        for (auto const& row : rows)
            pointers.push_back(row.data());
        for (auto const& [name, loops] : loops_to_check()) {
            uint8_t const guard = 0x5a;
            std::vector<uint8_t> out(c.n + 1, guard);
            loops->vertical_dots(pointers.data(), weights.data(), c.taps, c.n, down, out.data());
            EXPECT_EQ(out.back(), guard) << name << ": wrote past the last value";
            out.pop_back();
            EXPECT_EQ(out, expected) << name << ": " << c.n << " values of " << c.taps << " rows, down " << down;
        }
    }
}

// The AVX2 loops work in whole blocks of 8 taps: handed a stride of part of a block, they
// would drop its last taps without a word, so they stop the program instead (in builds with
// assertions; the resampler's plan pads every stride to whole blocks).
TEST(ResampleLoopsDeathTest, Avx2DotsRefuseAStrideOfPartBlocks)
{
#ifdef NDEBUG
    GTEST_SKIP() << "the check is an assertion, and this build has none";
#else
    ResampleLoops const* avx2 = avx2_resample_loops();
    if (!avx2)
        GTEST_SKIP() << "no AVX2 on this processor";
    std::vector<int16_t> const plane(64, 1);
    std::vector<int16_t> const weights(12, 1);
    std::vector<int16_t> out(3);
    int32_t const first = 0;
    EXPECT_DEATH(
        avx2->horizontal_dots(plane.data(), plane.data(), plane.data(), 1, &first, weights.data(), 12, 1, out.data()),
        "stride");
#endif
}

// ---- scaled_size

TEST(ScaledSize, MultipliesAndTruncatesEachSide)
{
    struct {
        int width, height;
        double scale;
        Size expected;
    } const cases[] = {
        { 4000, 3000, 0.1, { 400, 300 } },
        { 9, 30, 0.1, { 0, 3 } }, // 0.9 truncates to 0
        { 4000, 3000, 0.0, { 0, 0 } },
        { 4000, 3000, -0.0, { 0, 0 } },
        { 4000, 3000, -1e-5, { 0, 0 } }, // -0.04 truncates to (negative) zero: still 0
        { 100, 50, 2.0, { 200, 100 } },
        { 1920, 1080, 1 / 3.0, { 640, 360 } },
        { 1000, 999, 0.3, { 300, 299 } }, // 999 * 0.3 is 299.7
        { 100, 50, 0.29, { 28, 14 } }, // 100 * 0.29 is 28.999999999999996 in double
        { 1, 1, 1.0, { 1, 1 } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(scaled_size(c.width, c.height, c.scale), c.expected)
            << c.width << " x " << c.height << " * " << c.scale;
}

TEST(ScaledSize, RefusesUnusableRatiosWithAMessage)
{
    struct {
        double scale;
        char const* says;
    } const cases[] = {
        { -0.5, "ratio -0.5 gives a negative size" }, { -1.0, "negative" },
        { std::numeric_limits<double>::quiet_NaN(), "nan" }, { std::numeric_limits<double>::infinity(), "inf" },
        { -std::numeric_limits<double>::infinity(), "inf" }, { 1e300, "too large" },
        { 4194.5, "too large" }, // 4000 * 4194.5 > 2^24
    };
    for (auto const& c : cases) {
        try {
            scaled_size(4000, 3000, c.scale);
            ADD_FAILURE() << "no error for " << c.scale;
        } catch (Error const& error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
        }
    }
    // The largest side allowed still passes.
    EXPECT_EQ(scaled_size(MAX_RASTER_SIDE / 2, 1, 2.0), (Size { MAX_RASTER_SIDE, 2 }));
}

}
}
