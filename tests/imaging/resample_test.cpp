/*
 * Checks bicubic resizing against a slow reference built here from the kernel formula. The kernel
 * feeds a weight table per axis, the tables feed a horizontal and then a vertical pass, and the
 * result is either kept in double precision or rounded and clamped to bytes. A table of sizes
 * drives the parameterised tests through noise, checkerboard and uniform images. The later tests
 * cover empty and refused sizes, then the streaming object, which wants a size, its source rows
 * and a finishing call, in that order. The last ones check how a scale factor becomes a pair of
 * sides and which factors are refused.
 */
#include "imaging/resample.h"

#include "imaging/error.h"
#include "support/pixel_assert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace nijiori {
namespace {

using test::same_pixels;

// ---- A reference resampler: the filter's definition evaluated in double precision over
// every source pixel, with no intermediate rounding or clipping.

double keys(double x)
{
    // With a = -0.5 the kernel is 1 at distance 0, 0 at distances 1 and 2, and dips below zero
    // between those two: keys(1.5) is -0.0625.
    double const a = -0.5;
    x = std::abs(x);
    if (x <= 1)
        return (a + 2) * x * x * x - (a + 3) * x * x + 1;
    // The two pieces meet at 0 when x is 1, so it does not matter which branch takes that value.
    if (x < 2)
        return a * x * x * x - 5 * a * x * x + 8 * a * x - 4 * a;
    return 0;
}

// weights[o][j]: how much source pixel j counts in output pixel o.
std::vector<std::vector<double>> axis_weights(int in, int out)
{
    std::vector<std::vector<double>> weights(size_t(out), std::vector<double>(size_t(in), 0.0));
    double const factor = double(in) / out;
    // When reducing, the kernel is widened by the factor so that it spans the source pixels under
    // the output pixel. When enlarging it keeps its natural width, hence the floor of 1.
    double const stretch = std::max(1.0, factor);
    for (int o = 0; o < out; ++o) {
        // Pixel centres lie at half-integers. Going from 4 to 2, output 0 is centred at 1.0, so
        // source pixels 0 to 3 are at kernel distances 0.25, 0.25, 0.75 and 1.25.
        double const center = (o + 0.5) * factor;
        double sum = 0;
        for (int j = 0; j < in; ++j)
            sum += weights[o][j] = keys((j + 0.5 - center) / stretch);
        // Dividing by the sum makes the row add up to 1, which keeps a uniform colour uniform. It
        // matters most at the borders, where part of the kernel falls outside the image: in the 4
        // to 2 example the raw weights add up to 1.890625, not 2.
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
    // Holds the image after the horizontal pass: already out_w wide but still in_h tall, in
    // doubles so that values below 0 or above 255 reach the vertical pass intact. The size_t cast
    // comes first so that the product is not computed in int.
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

// Walks the bytes and the exact values with one index, so both must be row by row with three
// interleaved channels and no padding. Clamping has to come before the cast, because converting an
// out-of-range double to uint8_t is undefined.
Raster reference_resize(Raster const& source, int out_w, int out_h)
{
    std::vector<double> const exact = exact_resize(source, out_w, out_h);
    Raster out = Raster::create(out_w, out_h);
    for (size_t i = 0; i < out.byte_size(); ++i)
        out.data()[i] = uint8_t(std::clamp(std::round(exact[i]), 0.0, 255.0));
    return out;
}

// The standard fixes the output sequence of mt19937, so a seed gives the same picture on any
// platform. The cast keeps the low 8 bits of each draw.
Raster noise(int width, int height, unsigned seed)
{
    Raster image = Raster::create(width, height);
    std::mt19937 random(seed);
    for (size_t i = 0; i < image.byte_size(); ++i)
        image.data()[i] = uint8_t(random());
    return image;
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

// The name becomes the last part of the test's name, so in RESIZE_CASES it must be unique and made
// of letters, digits and underscores.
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
    { "reduce_a_lot", 900, 5, 3, 2 },      // 300 source pixels under each output pixel
    { "reduce_a_lot_down", 4, 1100, 3, 2 }, // and the same vertically
    { "shave_one_pixel", 101, 100, 100, 99 },
    { "reduce_by_thousands", 6000, 2, 3, 2 }, // where the weights' rounding matters most
    { "reduce_by_thousands_down", 2, 6000, 2, 3 },
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of ResizeCase.
void PrintTo(ResizeCase const& c, std::ostream* out)
{
    *out << c.in_w << " x " << c.in_h << " to " << c.out_w << " x " << c.out_h;
}

class ResizeBicubic : public testing::TestWithParam<ResizeCase> { };

// One step of difference has to be allowed: if the exact value is 99.501, the reference rounds to
// 100, while an arithmetic error of only 0.002 gives 99.
TEST_P(ResizeBicubic, StaysWithinOneOfTheExactFilterOnNoise)
{
    ResizeCase const& c = GetParam();
    for (unsigned seed : { 1u, 2u, 3u }) {
        Raster const source = noise(c.in_w, c.in_h, seed);
        EXPECT_TRUE(same_pixels(resize_bicubic(source, c.out_w, c.out_h), reference_resize(source, c.out_w, c.out_h), 1)) << "seed " << seed;
    }
}

TEST_P(ResizeBicubic, StaysWithinOneOfTheExactFilterOnHardEdges)
{
    ResizeCase const& c = GetParam();
    Raster const source = checkerboard(c.in_w, c.in_h);
    EXPECT_TRUE(same_pixels(resize_bicubic(source, c.out_w, c.out_h), reference_resize(source, c.out_w, c.out_h), 1));
}

// No tolerance here: normalised weights must return the input colour itself, at the borders too,
// so any drift in the sum of the weights shows up as a changed pixel.
TEST_P(ResizeBicubic, KeepsAUniformImageExactlyUniform)
{
    ResizeCase const& c = GetParam();
    for (Rgb colour : { Rgb { 0, 0, 0 }, Rgb { 255, 255, 255 }, Rgb { 1, 128, 254 }, Rgb { 77, 3, 200 } }) {
        Raster const result = resize_bicubic(Raster::filled(c.in_w, c.in_h, colour), c.out_w, c.out_h);
        // The loops below run over the result's own size, so an empty or short result would pass
        // unnoticed without these checks.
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
    // Built only to ask for its bound; no rows are fed to it. The pixels come from resize_bicubic
    // with the same sizes.
    BicubicResizer const resizer(c.in_w, c.in_h, c.out_w, c.out_h);
    double const bound = resizer.error_bound();
    EXPECT_LT(bound, 1.0);
    for (unsigned seed : { 0u, 1u, 2u }) {
        // Seed 0 stands for the checkerboard, the others for noise.
        Raster const source = seed == 0 ? checkerboard(c.in_w, c.in_h) : noise(c.in_w, c.in_h, seed);
        Raster const result = resize_bicubic(source, c.out_w, c.out_h);
        std::vector<double> const exact = exact_resize(source, c.out_w, c.out_h);
        // Must stop the test on a mismatch, since the loop indexes both buffers up to
        // exact.size().
        ASSERT_EQ(result.byte_size(), exact.size());
        double worst = 0;
        size_t worst_at = 0;
        for (size_t i = 0; i < exact.size(); ++i) {
            // The exact value is clamped but not rounded. An exact 270 against an output of 255
            // counts as no error, while an exact 100.4 against 101 counts as 0.6.
            double const off = std::abs(result.data()[i] - std::clamp(exact[i], 0.0, 255.0));
            if (off > worst) {
                worst = off;
                worst_at = i;
            }
        }
        // Turns the byte index back into a position: with out_w 9, index 32 is pixel 10, channel
        // 2, at (1, 1).
        size_t const pixel = worst_at / 3;
        // The half is for the final rounding to a byte, and 1e-9 absorbs the rounding of the
        // double arithmetic in the reference itself.
        EXPECT_LE(worst, bound + 0.5 + 1e-9) << "seed " << seed << ": pixel (" << pixel % size_t(c.out_w) << ", " << pixel / size_t(c.out_w)
                                             << ") channel " << worst_at % 3 << " is " << int(result.data()[worst_at]) << ", exactly "
                                             << exact[worst_at] << "; stated bound " << bound;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ResizeBicubic, testing::ValuesIn(RESIZE_CASES),
    [](testing::TestParamInfo<ResizeCase> const& info) { return std::string(info.param.name); });

TEST(ResizeBicubicEdges, SameSizeGivesTheSamePixels)
{
    Raster source = noise(13, 7, 9);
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
    Raster const column = noise(1, 9, 4);
    EXPECT_TRUE(same_pixels(resize_bicubic(column, 1, 9), column, 0));
    // Width unchanged: each output column depends on its own source column alone.
    Raster source = noise(5, 20, 5);
    // Taken before column 2 is blackened, as the baseline for the other four columns. Column 2 is
    // left out of the comparison because it is expected to change.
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
    Raster const source = noise(8, 6, 7);
    // A zero side is a valid target, and the other side keeps the size asked for.
    Raster const none = resize_bicubic(source, 0, 3);
    EXPECT_EQ(none.width(), 0);
    EXPECT_EQ(none.height(), 3);
    EXPECT_TRUE(resize_bicubic(source, 4, 0).empty());
    EXPECT_TRUE(resize_bicubic(Raster::create(0, 0), 0, 0).empty());
    // A source without pixels is refused once the target has some, as there is nothing to compute
    // them from. The empty to empty case above is accepted.
    EXPECT_THROW(resize_bicubic(Raster::create(0, 5), 3, 3), Error);
    EXPECT_THROW(resize_bicubic(source, -1, 3), Error);
    EXPECT_THROW(resize_bicubic(source, 3, MAX_RASTER_SIDE + 1), Error);
}

// ---- The streaming interface.

class BicubicResizerTest : public testing::Test {
protected:
    // The resizer must already be set to the source's size: finish throws if rows are still owed,
    // and add_row throws on one too many.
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
        // The seed changes for each image, so the first and last entries share their sizes but not
        // their pixels, and leftovers from an earlier image would show.
        Raster const source = noise(c.in_w, c.in_h, ++seed);
        resizer.reset(c.in_w, c.in_h, c.out_w, c.out_h);
        EXPECT_TRUE(same_pixels(feed(resizer, source), reference_resize(source, c.out_w, c.out_h), 1))
            << c.in_w << " x " << c.in_h << " to " << c.out_w << " x " << c.out_h;
    }
}

TEST_F(BicubicResizerTest, SameSizeRowsPassThroughUnchanged)
{
    Raster const source = noise(9, 7, 8);
    BicubicResizer resizer(9, 7, 9, 7);
    EXPECT_TRUE(same_pixels(feed(resizer, source), source, 0));
    resizer.reset(9, 7, 9, 3); // and once more with only the width kept
    EXPECT_TRUE(same_pixels(feed(resizer, source), reference_resize(source, 9, 3), 1));
}

TEST_F(BicubicResizerTest, WantsEveryRowExactlyOnce)
{
    Raster const source = noise(10, 6, 3);
    BicubicResizer resizer(10, 6, 4, 3);
    for (int y = 0; y < 5; ++y)
        resizer.add_row(source.row(y));
    EXPECT_EQ(resizer.rows_added(), 5);
    // A finish that comes too early must throw without spoiling the work so far: the sixth row is
    // still accepted afterwards and the result is correct.
    EXPECT_THROW(resizer.finish(), Error);
    resizer.add_row(source.row(5));
    // The refused seventh row must leave no trace either, as the comparison below shows.
    EXPECT_THROW(resizer.add_row(source.row(0)), Error);
    Raster const result = resizer.finish();
    EXPECT_TRUE(same_pixels(result, reference_resize(source, 4, 3), 1));
    // Finishing hands the image over once; a second call needs a new reset and a new set of rows.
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
        { 100, 50, 0.29, { 28, 14 } },    // 100 * 0.29 is 28.999999999999996 in double
        { 1, 1, 1.0, { 1, 1 } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(scaled_size(c.width, c.height, c.scale), c.expected) << c.width << " x " << c.height << " * " << c.scale;
}

TEST(ScaledSize, RefusesUnusableRatiosWithAMessage)
{
    struct {
        double scale;
        // A fragment to look for in the message, not the whole text.
        char const* says;
    } const cases[] = {
        { -0.5, "ratio -0.5 gives a negative size" },
        { -1.0, "negative" },
        { std::numeric_limits<double>::quiet_NaN(), "nan" },
        { std::numeric_limits<double>::infinity(), "inf" },
        { -std::numeric_limits<double>::infinity(), "inf" },
        { 1e300, "too large" },
        { 4194.5, "too large" }, // 4000 * 4194.5 > 2^24
    };
    for (auto const& c : cases) {
        try {
            scaled_size(4000, 3000, c.scale);
            // Reached only if the call did not throw. The failure is not fatal, so the remaining
            // ratios are still tried.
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
