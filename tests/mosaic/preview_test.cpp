#include "mosaic/preview.h"

#include "imaging/error.h"
#include "imaging/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>

namespace nijiori {
namespace {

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
        { 512, 64, { 500, 63 } },   // 62.5
        { 1000, 3, { 500, 2 } },    // 1.5: 500/2 = 250 is nearer 333.3 than 500/1
        { 750, 2, { 500, 1 } },     // 500/1 and 500/2 are both 125 from 375: the lower
        // Portrait: w / 500 against W / H is plain rounding, halves down.
        { 3, 1000, { 1, 500 } },  // 1.5
        { 5, 1000, { 2, 500 } },  // 2.5
        { 7, 1000, { 3, 500 } },  // 3.5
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
                int64_t const d_h = distance_numerator(500, h, big, small), d_best = distance_numerator(500, best, big, small);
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
    EXPECT_EQ(columns.pixel(0, 1), (Rgb { 22, 7, 10 }));  // (12+22+32)/3, (0+10+20)/3
    EXPECT_EQ(columns.pixel(1, 2), (Rgb { 130, 7, 70 })); // (4+255)/2 = 129.5, (60+80)/2
    Raster const all = average_blocks(image, 10, 10);   // one block with everything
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

void expect_identical(Raster const& actual, Raster const& expected)
{
    ASSERT_EQ(actual.width(), expected.width());
    ASSERT_EQ(actual.height(), expected.height());
    for (int y = 0; y < expected.height(); ++y)
        ASSERT_EQ(0, std::memcmp(actual.row(y), expected.row(y), expected.stride())) << "row " << y;
}

TEST(MakePreview, ResamplesDirectlyWhenNoBlockExceedsOnePixel)
{
    Raster const canvas = pattern(1920, 1080);
    expect_identical(make_preview(canvas), resize_bicubic(canvas, 500, 281));
}

TEST(MakePreview, AveragesFourByFourBlocksBeforeResampling)
{
    Raster const canvas = pattern(4000, 3000);
    Raster const preview = make_preview(canvas);
    expect_identical(preview, resize_bicubic(average_blocks(canvas, 4, 4), 500, 375));
    // And that is not what resampling alone gives.
    Raster const direct = resize_bicubic(canvas, 500, 375);
    EXPECT_NE(0, std::memcmp(preview.data(), direct.data(), direct.byte_size()));
}

TEST(MakePreview, AveragesAlongOneAxisOnly)
{
    Raster const canvas = pattern(3, 3000); // 1 x 500: blocks of 1 x 3
    expect_identical(make_preview(canvas), resize_bicubic(average_blocks(canvas, 1, 3), 1, 500));
}

TEST(MakePreview, KeepsAUniformCanvasUniform)
{
    Rgb const colour { 12, 200, 129 };
    for (auto [w, h] : { std::pair { 1920, 1080 }, std::pair { 4000, 3000 }, std::pair { 600, 100 }, std::pair { 501, 500 },
             std::pair { 3, 20000 }, std::pair { 7001, 13 } }) {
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
    Raster const canvas = pattern(400, 300);
    Raster const preview = make_preview(canvas);
    expect_identical(preview, canvas);
    EXPECT_NE(preview.data(), canvas.data());
    EXPECT_TRUE(make_preview(Raster::create(0, 0)).empty());
    Raster const none = make_preview(Raster::create(0, 900));
    EXPECT_EQ(none.width(), 0);
    EXPECT_EQ(none.height(), 0);
}

}
}
