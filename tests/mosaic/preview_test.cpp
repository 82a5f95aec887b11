#include "mosaic/preview.h"

#include "base/error.h"
#include "imaging/resample/resample.h"
#include "support/pixel_assert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace nijiori {
namespace {

using test::same_pixels;

struct SizeCase {
    int width, height;
    Size expected;
};

TEST(PreviewSize, Table)
{
    SizeCase const cases[] = {
        { 1920, 1080, { 500, 281 } },
        { 1080, 1920, { 281, 500 } },
        { 4000, 3000, { 500, 375 } },
        { 600, 100, { 500, 83 } },
        { 501, 500, { 500, 499 } },
        { 500, 501, { 499, 500 } },
        { 400, 300, { 400, 300 } }, // small canvases are never enlarged
        { 500, 500, { 500, 500 } },
        { 1, 1, { 1, 1 } },
        { 1000, 1000, { 500, 500 } },
        { 1, 100000, { 1, 500 } }, // 0.005 wide: at least 1
        { 100000, 1, { 500, 1 } },
        // Landscape: 500 / h is compared with W / H, which is not plain rounding of 500 H / W.
        { 504, 315, { 500, 313 } }, // 312.5: 500/313 is nearer 1.6 than 500/312
        { 512, 64, { 500, 63 } }, // 62.5
        { 1000, 3, { 500, 2 } }, // 1.5: 500/2 = 250 is nearer 333.3 than 500/1
        { 750, 2, { 500, 1 } }, // 500/1 and 500/2 are both 125 from 375: the lower
        // Portrait: w / 500 against W / H is plain rounding, halves down.
        { 3, 1000, { 1, 500 } }, // 1.5
        { 5, 1000, { 2, 500 } }, // 2.5
        { 7, 1000, { 3, 500 } }, // 3.5
        { 600, 1000, { 300, 500 } },
        // Nothing to show.
        { 0, 0, { 0, 0 } },
        { 0, 700, { 0, 0 } },
        { 700, 0, { 0, 0 } },
        { 0, 300, { 0, 0 } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(preview_size(c.width, c.height), c.expected) << c.width << " x " << c.height;
}

// |a/b - c/d| compared exactly: returns the numerator over the common denominator b * d.
int64_t distance_numerator(int64_t a, int64_t b, int64_t c, int64_t d)
{
    int64_t const n = a * d - c * b;
    return n < 0 ? -n : n;
}

TEST(PreviewSize, IsTheNearestWholeSideOfAllCandidates)
{
    // Search every possible short side for the one whose ratio is nearest the canvas's (the
    // lowest on a tie) and compare.
    for (int big = 501; big <= 2200; big += 37)
        for (int small = 1; small <= big; small += 7) {
            // Landscape: compare 500 / h with W / H.
            int best = 1;
            for (int h = 2; h <= 500; ++h) {
                // |500/h - W/H| = |500 H - h W| / (h H); compare across h by cross-multiplying.
                int64_t const d_h = distance_numerator(500, h, big, small),
                              d_best = distance_numerator(500, best, big, small);
                if (d_h * best < d_best * h)
                    best = h;
            }
            Size const landscape = preview_size(big, small);
            if (small < big) {
                ASSERT_EQ(landscape, (Size { 500, best })) << big << " x " << small;
            }

            // Portrait: compare w / 500 with W / H.
            best = 1;
            for (int w = 2; w <= 500; ++w)
                if (distance_numerator(w, 500, small, big) < distance_numerator(best, 500, small, big))
                    best = w;
            ASSERT_EQ(preview_size(small, big), (Size { best, 500 })) << small << " x " << big;
        }
}

TEST(PreviewSize, RefusesNegativeSides)
{
    EXPECT_THROW(preview_size(-1, 10), Error);
    EXPECT_THROW(preview_size(10, -1), Error);
}

TEST(PreviewBlockFactors, Table)
{
    SizeCase const cases[] = {
        { 1920, 1080, { 1, 1 } }, // 1920 / 500 / 2 = 1.92
        { 4000, 3000, { 4, 4 } },
        { 2000, 2000, { 2, 2 } },
        { 1999, 1999, { 1, 1 } },
        { 600, 100, { 1, 1 } },
        { 6000, 1000, { 6, 6 } }, // 500 x 83: 1000 / 83 / 2 = 6.02
        { 1, 100000, { 1, 100 } },
        { 100000, 1, { 100, 1 } },
        { 3, 3000, { 1, 3 } }, // 1 x 500
        { 400, 300, { 1, 1 } },
        { 0, 5000, { 1, 1 } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(preview_block_factors(c.width, c.height), c.expected) << c.width << " x " << c.height;
}

// A 5 x 3 image, red / green / blue:
//   red  10  20  30  40  50     blue  0  0  0  0  0     green 7 everywhere
//        12  22  32  42  53           0 10 20 30 40
//         1   2   3   4 255           0 20 40 60 80
class AverageBlocks : public testing::Test {
protected:
    static Raster small_image()
    {
        int const red[3][5] = { { 10, 20, 30, 40, 50 }, { 12, 22, 32, 42, 53 }, { 1, 2, 3, 4, 255 } };
        Raster image = Raster::create(5, 3);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x)
                image.set_pixel(x, y, { uint8_t(red[y][x]), 7, uint8_t(x * y * 10) });
        return image;
    }
    Raster const image = small_image();
};

TEST_F(AverageBlocks, AveragesWholeAndPartialBlocks)
{
    Raster const reduced = average_blocks(image, 2, 2);
    ASSERT_EQ(reduced.width(), 3);
    ASSERT_EQ(reduced.height(), 2);
    Rgb const expected[2][3] = {
        // 64/4; (0+0+0+10)/4 = 2.5 rounds up   144/4; 50/4 = 12.5       a 1 x 2 edge block: 103/2, 40/2
        { { 16, 7, 3 }, { 36, 7, 13 }, { 52, 7, 20 } },
        // bottom edge blocks of 2 x 1: 3/2, 20/2; 7/2, 100/2; the 1 x 1 corner
        { { 2, 7, 10 }, { 4, 7, 50 }, { 255, 7, 80 } },
    };
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(reduced.pixel(x, y), expected[y][x]) << x << ", " << y;
}

TEST_F(AverageBlocks, UnevenFactorsAndOversizedBlocks)
{
    Raster const columns = average_blocks(image, 3, 1); // 2 x 3: blocks of 3 and then 2 pixels
    ASSERT_EQ(columns.width(), 2);
    ASSERT_EQ(columns.height(), 3);
    EXPECT_EQ(columns.pixel(0, 1), (Rgb { 22, 7, 10 })); // (12+22+32)/3, (0+10+20)/3
    EXPECT_EQ(columns.pixel(1, 2), (Rgb { 130, 7, 70 })); // (4+255)/2 = 129.5, (60+80)/2
    Raster const all = average_blocks(image, 10, 10); // one block with everything
    ASSERT_EQ(all.width(), 1);
    ASSERT_EQ(all.height(), 1);
    EXPECT_EQ(all.pixel(0, 0), (Rgb { 38, 7, 20 })); // 576/15 = 38.4, 300/15
}

TEST(AverageBlocksOfNoise, EveryBlockIsItsRoundedMean)
{
    Raster image = Raster::create(97, 61);
    std::mt19937 random(11);
    for (size_t i = 0; i < image.byte_size(); ++i)
        image.data()[i] = uint8_t(random());
    for (int fy = 1; fy <= 61; fy += fy < 9 ? 1 : 13)
        for (int fx = 1; fx <= 97; fx += fx < 13 ? 1 : 17) {
            Raster const reduced = average_blocks(image, fx, fy);
            ASSERT_EQ(reduced.width(), (97 + fx - 1) / fx);
            ASSERT_EQ(reduced.height(), (61 + fy - 1) / fy);
            for (int j = 0; j < reduced.height(); ++j)
                for (int i = 0; i < reduced.width(); ++i)
                    for (int c = 0; c < 3; ++c) {
                        unsigned sum = 0, count = 0;
                        for (int y = j * fy; y < std::min(61, (j + 1) * fy); ++y)
                            for (int x = i * fx; x < std::min(97, (i + 1) * fx); ++x, ++count)
                                sum += image.row(y)[3 * x + c];
                        ASSERT_EQ(reduced.row(j)[3 * i + c], (sum + count / 2) / count)
                            << "blocks " << fx << " x " << fy << ", block " << i << ", " << j << ", channel " << c;
                    }
        }
}

TEST(AverageBlocksOfNoise, TallBlocksOfBrightPixelsDoNotOverflow)
{
    // 300 rows of 255 add up to more than 16 bits hold.
    Raster image = Raster::filled(2, 700, { 255, 255, 254 });
    image.set_pixel(1, 699, { 0, 0, 0 });
    Raster const reduced = average_blocks(image, 1, 300);
    ASSERT_EQ(reduced.width(), 2);
    ASSERT_EQ(reduced.height(), 3);
    for (int j = 0; j < 3; ++j)
        EXPECT_EQ(reduced.pixel(0, j), (Rgb { 255, 255, 254 })) << j;
    EXPECT_EQ(reduced.pixel(1, 2), (Rgb { 252, 252, 251 })); // 99 * 255 / 100 = 252.45, 99 * 254 / 100 = 251.46
}

TEST_F(AverageBlocks, OneByOneIsACopyAndZeroIsRefused)
{
    Raster const same = average_blocks(image, 1, 1);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(same.pixel(x, y), image.pixel(x, y));
    EXPECT_THROW(average_blocks(image, 0, 1), Error);
    EXPECT_THROW(average_blocks(image, 2, -1), Error);
}

// ---- make_preview

Raster pattern(int width, int height)
{
    Raster image = Raster::create(width, height);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = image.row(y);
        for (int x = 0; x < width; ++x) {
            uint32_t v = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u;
            v ^= v >> 13;
            row[3 * x] = uint8_t(v);
            row[3 * x + 1] = uint8_t(x / 16 + y / 16);
            row[3 * x + 2] = uint8_t(v >> 8);
        }
    }
    return image;
}

TEST(MakePreview, ResamplesDirectlyWhenNoBlockExceedsOnePixel)
{
    Raster const canvas = pattern(1920, 1080);
    EXPECT_TRUE(same_pixels(make_preview(canvas), resize_bicubic(canvas, 500, 281)));
}

// A canvas whose features are large beside a preview pixel: each channel a sine wave with a
// period of PERIOD preview pixels, red across, green down, blue along the diagonal. Over such
// a canvas any sound reduction gives about the mean of a preview pixel's footprint.
constexpr double PERIOD = 40;
// The steepest rise of a wave, in levels per preview pixel.
constexpr double SLOPE = 127.5 * 2 * std::numbers::pi / PERIOD;

Raster smooth_canvas(int width, int height)
{
    Size const preview = preview_size(width, height);
    double const across = 2 * std::numbers::pi * preview.width / (PERIOD * width);
    double const down = 2 * std::numbers::pi * preview.height / (PERIOD * height);
    auto const level = [](double sine) { return uint8_t(std::lround(127.5 + 127.5 * sine)); };
    // sin(a + b) from the sines and cosines of each axis: a few thousand calls, not millions.
    std::vector<double> sin_x, cos_x, sin_y, cos_y;
    for (int x = 0; x < width; ++x) {
        sin_x.push_back(std::sin(across * (x + 0.5)));
        cos_x.push_back(std::cos(across * (x + 0.5)));
    }
    for (int y = 0; y < height; ++y) {
        sin_y.push_back(std::sin(down * (y + 0.5) + 1));
        cos_y.push_back(std::cos(down * (y + 0.5) + 1));
    }
    Raster image = Raster::create(width, height);
    for (int y = 0; y < height; ++y) {
        uint8_t const green = level(std::sin(down * (y + 0.5)));
        for (int x = 0; x < width; ++x)
            image.set_pixel(x, y,
                { level(sin_x[size_t(x)]), green,
                    level(sin_x[size_t(x)] * cos_y[size_t(y)] + cos_x[size_t(x)] * sin_y[size_t(y)]) });
    }
    return image;
}

// The area average: each output pixel the mean of the canvas over the rectangle it covers,
// pixels cut by its edges weighted by the part inside.
Raster area_average(Raster const& canvas, int out_w, int out_h)
{
    auto const coverage = [](int in, int out) {
        // cover[o]: (source index, weight) pairs, weights summing to 1.
        std::vector<std::vector<std::pair<int, double>>> cover(static_cast<size_t>(out));
        double const step = double(in) / out;
        for (int o = 0; o < out; ++o) {
            double const begin = o * step, end = (o + 1) * step;
            for (int j = int(begin); j < in && j < end; ++j)
                cover[size_t(o)].emplace_back(j, (std::min(end, j + 1.0) - std::max(begin, double(j))) / step);
        }
        return cover;
    };
    auto const cover_x = coverage(canvas.width(), out_w);
    auto const cover_y = coverage(canvas.height(), out_h);
    Raster out = Raster::create(out_w, out_h);
    for (int j = 0; j < out_h; ++j)
        for (int i = 0; i < out_w; ++i)
            for (int c = 0; c < 3; ++c) {
                double sum = 0;
                for (auto [y, wy] : cover_y[size_t(j)])
                    for (auto [x, wx] : cover_x[size_t(i)])
                        sum += wy * wx * canvas.row(y)[3 * x + c];
                out.row(j)[3 * i + c] = uint8_t(std::lround(sum));
            }
    return out;
}

// Averaging blocks and then resampling is a shortcut for speed; the picture must still be
// the canvas seen at a smaller size. Where the blocks divide the canvas evenly the preview
// of a smooth canvas is within 1 of its area average, edges included: a block grid shifted
// by one canvas pixel is already off by 2 or more, and swapped axes or rows out of order
// by far more.
TEST(MakePreview, OfASmoothCanvasIsItsAreaAverage)
{
    struct Case {
        int width, height;
        Size factors; // the block averaging the case goes through
    };
    Case const cases[] = {
        { 1920, 1080, { 1, 1 } }, { 4000, 3000, { 4, 4 } }, { 6000, 996, { 6, 6 } },
        { 1100, 5000, { 5, 5 } }, // portrait
        { 3, 3000, { 1, 3 } }, // 1 x 500: averaged down only
        { 20000, 6, { 20, 3 } }, // 500 x 1: and a 1-pixel-high preview
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        ASSERT_EQ(preview_block_factors(c.width, c.height), c.factors);
        Raster const canvas = smooth_canvas(c.width, c.height);
        Size const size = preview_size(c.width, c.height);
        EXPECT_TRUE(same_pixels(make_preview(canvas), area_average(canvas, size.width, size.height), 1));
    }
}

// Where they do not, the last block of a row (column) averages fewer pixels but the
// resampler counts it as a whole block, so the picture is stretched by up to factor - 1
// canvas pixels towards the far edge: under half a preview pixel, as a block is at most
// half of one. On waves rising by up to SLOPE per preview pixel and axis, the bound is 1
// plus that shift times the slope, on both axes for blue.
TEST(MakePreview, PartialBlocksStretchThePictureByUnderHalfAPreviewPixel)
{
    for (auto [w, h] : { std::pair { 4321, 2987 }, std::pair { 6000, 1000 }, std::pair { 1103, 4999 } }) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        Size const size = preview_size(w, h);
        Size const factors = preview_block_factors(w, h);
        ASSERT_TRUE(w % factors.width != 0 || h % factors.height != 0) << "no partial block";
        double const shift_x = double(factors.width - 1) * size.width / w;
        double const shift_y = double(factors.height - 1) * size.height / h;
        ASSERT_LT(std::max(shift_x, shift_y), 0.5);
        int const bound = 1 + int(std::ceil(SLOPE * (shift_x + shift_y)));
        Raster const canvas = smooth_canvas(w, h);
        EXPECT_TRUE(same_pixels(make_preview(canvas), area_average(canvas, size.width, size.height), bound))
            << "bound " << bound;
    }
}

TEST(MakePreview, KeepsAUniformCanvasUniform)
{
    Rgb const colour { 12, 200, 129 };
    for (auto [w, h] : { std::pair { 1920, 1080 }, std::pair { 4000, 3000 }, std::pair { 600, 100 },
             std::pair { 501, 500 }, std::pair { 3, 20000 }, std::pair { 7001, 13 } }) {
        Raster const preview = make_preview(Raster::filled(w, h, colour));
        Size const size = preview_size(w, h);
        ASSERT_EQ(preview.width(), size.width) << w << " x " << h;
        ASSERT_EQ(preview.height(), size.height) << w << " x " << h;
        for (int y = 0; y < preview.height(); ++y)
            for (int x = 0; x < preview.width(); ++x)
                ASSERT_EQ(preview.pixel(x, y), colour) << w << " x " << h << " at " << x << ", " << y;
    }
}

TEST(MakePreview, SmallAndEmptyCanvases)
{
    Raster canvas = pattern(400, 300);
    Raster const preview = make_preview(canvas);
    EXPECT_TRUE(same_pixels(preview, canvas));
    // A picture of its own: the canvas changing afterwards (the next generation) leaves it.
    Raster const before = canvas.clone();
    canvas.fill({ 0, 0, 0 });
    EXPECT_TRUE(same_pixels(preview, before));
    EXPECT_TRUE(make_preview(Raster::create(0, 0)).empty());
    Raster const none = make_preview(Raster::create(0, 900));
    EXPECT_EQ(none.width(), 0);
    EXPECT_EQ(none.height(), 0);
}

}
}
