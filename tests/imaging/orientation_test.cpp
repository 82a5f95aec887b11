#include "imaging/orientation.h"

#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nijiori {
namespace {

// A 3 x 2 image whose six pixels are told apart by a letter kept in the red channel:
//   A B C
//   D E F
Raster letters_image()
{
    Raster image = Raster::create(3, 2);
    char letter = 'A';
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x, ++letter)
            image.set_pixel(x, y, { uint8_t(letter), uint8_t(x * 40), uint8_t(y * 90) });
    return image;
}

// Rows of letters separated by '/', e.g. "AB/CD".
std::string letters_of(Raster const& image)
{
    std::string text;
    for (int y = 0; y < image.height(); ++y) {
        if (y)
            text += '/';
        for (int x = 0; x < image.width(); ++x)
            text += char(image.pixel(x, y).r);
    }
    return text;
}

struct OrientationCase {
    uint32_t tag;
    char const* upright; // what the stored ABC/DEF looks like once turned upright
};

// TIFF 6.0 section 8: where stored row 0 / column 0 lie in the upright picture.
OrientationCase const ORIENTATION_CASES[] = {
    { 1, "ABC/DEF" }, { 2, "CBA/FED" }, // top / right: mirrored left to right
    { 3, "FED/CBA" }, // bottom / right: turned half way
    { 4, "DEF/ABC" }, // bottom / left: mirrored top to bottom
    { 5, "AD/BE/CF" }, // left / top: mirrored across the main diagonal
    { 6, "DA/EB/FC" }, // right / top: turned a quarter clockwise
    { 7, "FC/EB/DA" }, // right / bottom: mirrored across the other diagonal
    { 8, "CF/BE/AD" }, // left / bottom: turned a quarter counter-clockwise
};

class ApplyOrientation : public testing::TestWithParam<OrientationCase> { };

TEST_P(ApplyOrientation, TurnsTheStoredImageUpright)
{
    OrientationCase const& c = GetParam();
    Orientation const orientation = orientation_from_tag(c.tag);
    Raster upright = apply_orientation(letters_image(), orientation);
    EXPECT_EQ(letters_of(upright), c.upright) << "orientation " << c.tag;
    EXPECT_EQ(upright.width(), swaps_axes(orientation) ? 2 : 3);
    EXPECT_EQ(upright.height(), swaps_axes(orientation) ? 3 : 2);
    // Whole pixels travel, not just the channel the letters are kept in.
    Raster const stored = letters_image();
    for (int y = 0; y < upright.height(); ++y)
        for (int x = 0; x < upright.width(); ++x) {
            int const index = upright.pixel(x, y).r - 'A';
            EXPECT_EQ(upright.pixel(x, y), stored.pixel(index % 3, index / 3));
        }
}

INSTANTIATE_TEST_SUITE_P(AllTags, ApplyOrientation, testing::ValuesIn(ORIENTATION_CASES),
    [](testing::TestParamInfo<OrientationCase> const& info) { return "tag" + std::to_string(info.param.tag); });

TEST(OrientationFromTag, MapsTwoToEightAndTreatsEverythingElseAsStored)
{
    struct {
        std::optional<uint32_t> tag;
        Orientation expected;
    } const cases[] = {
        { std::nullopt, Orientation::Normal },
        { 0, Orientation::Normal },
        { 1, Orientation::Normal },
        { 2, Orientation::MirrorHorizontal },
        { 3, Orientation::Rotate180 },
        { 4, Orientation::MirrorVertical },
        { 5, Orientation::Transpose },
        { 6, Orientation::Rotate90Clockwise },
        { 7, Orientation::Transverse },
        { 8, Orientation::Rotate90CounterClockwise },
        { 9, Orientation::Normal },
        { 264, Orientation::Normal }, // 8 + 256: must not be truncated to a byte
        { 0xffffffffu, Orientation::Normal },
    };
    for (auto const& c : cases)
        EXPECT_EQ(orientation_from_tag(c.tag), c.expected) << (c.tag ? std::to_string(*c.tag) : "none");
}

TEST(SwapsAxes, OnlyFiveToEight)
{
    for (uint32_t tag = 1; tag <= 8; ++tag)
        EXPECT_EQ(swaps_axes(orientation_from_tag(tag)), tag >= 5) << tag;
}

// Larger than one copying tile in both directions and not a multiple of it, so that the
// tile edges are crossed.
class OrientationRoundTrip : public testing::Test {
protected:
    static Raster noise(int width, int height) { return test::noise_raster(width, height, 1234); }
    static void expect_same(Raster const& a, Raster const& b, std::string const& what)
    {
        ASSERT_EQ(a.width(), b.width()) << what;
        ASSERT_EQ(a.height(), b.height()) << what;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x)
                if (a.pixel(x, y) != b.pixel(x, y)) {
                    ADD_FAILURE() << what << ": first difference at (" << x << ", " << y << ")";
                    return;
                }
    }
    Raster const original = noise(130, 67);
};

TEST_F(OrientationRoundTrip, EachOrientationHasItsInverse)
{
    struct {
        Orientation first, second;
    } const pairs[] = {
        { Orientation::MirrorHorizontal, Orientation::MirrorHorizontal },
        { Orientation::Rotate180, Orientation::Rotate180 },
        { Orientation::MirrorVertical, Orientation::MirrorVertical },
        { Orientation::Transpose, Orientation::Transpose },
        { Orientation::Transverse, Orientation::Transverse },
        { Orientation::Rotate90Clockwise, Orientation::Rotate90CounterClockwise },
        { Orientation::Rotate90CounterClockwise, Orientation::Rotate90Clockwise },
    };
    for (auto const& p : pairs) {
        Raster back = apply_orientation(apply_orientation(original.clone(), p.first), p.second);
        expect_same(
            back, original, "orientation " + std::to_string(int(p.first)) + " then " + std::to_string(int(p.second)));
    }
}

TEST_F(OrientationRoundTrip, CompositionsAgree)
{
    // Two mirrors make a half turn; two quarter turns make one too; a quarter turn after a
    // left-right mirror is the transverse.
    Raster half = apply_orientation(original.clone(), Orientation::Rotate180);
    expect_same(apply_orientation(
                    apply_orientation(original.clone(), Orientation::MirrorHorizontal), Orientation::MirrorVertical),
        half, "mirrors");
    expect_same(apply_orientation(apply_orientation(original.clone(), Orientation::Rotate90Clockwise),
                    Orientation::Rotate90Clockwise),
        half, "two quarter turns");
    expect_same(apply_orientation(
                    apply_orientation(original.clone(), Orientation::MirrorHorizontal), Orientation::Rotate90Clockwise),
        apply_orientation(original.clone(), Orientation::Transverse), "mirror then clockwise");
}

// ---- The stored part that becomes the upright top-left corner

Raster crop(Raster const& image, Rect rect)
{
    Raster part = Raster::create(rect.width, rect.height);
    for (int y = 0; y < rect.height; ++y)
        std::copy_n(image.row(rect.y + y) + size_t(rect.x) * 3, part.stride(), part.row(y));
    return part;
}

TEST_F(OrientationRoundTrip, TheStoredRectTurnsIntoTheUprightCorner)
{
    struct {
        int stored_w, stored_h;
        std::vector<std::pair<int, int>> corners; // upright width x height
    } const cases[] = {
        { 1, 1, { { 1, 1 }, { 0, 0 }, { 5, 5 } } },
        { 7, 4,
            { { 1, 1 }, { 3, 2 }, { 2, 3 }, { 4, 7 }, { 7, 4 }, { 7, 1 }, { 1, 7 }, { 100, 2 }, { 2, 100 },
                { 0, 3 } } },
        { 130, 67,
            { { 130, 67 }, { 67, 130 }, { 1, 1 }, { 65, 33 }, { 33, 65 }, { 129, 66 }, { 66, 129 }, { 1000, 1000 } } },
    };
    for (auto const& c : cases) {
        Raster const stored = noise(c.stored_w, c.stored_h);
        for (uint32_t tag = 1; tag <= 8; ++tag) {
            Orientation const orientation = orientation_from_tag(tag);
            Raster const upright = apply_orientation(stored.clone(), orientation);
            for (auto [w, h] : c.corners) {
                std::string const what = "orientation " + std::to_string(tag) + ", " + std::to_string(c.stored_w)
                    + " x " + std::to_string(c.stored_h) + " stored, upright corner " + std::to_string(w) + " x "
                    + std::to_string(h);
                Rect const r = stored_rect_of_upright_corner(orientation, c.stored_w, c.stored_h, w, h);
                ASSERT_TRUE(r.x >= 0 && r.y >= 0 && r.width >= 0 && r.height >= 0 && r.x + r.width <= c.stored_w
                    && r.y + r.height <= c.stored_h)
                    << what << ": " << r.width << " x " << r.height << " at " << r.x << ", " << r.y;
                Rect const shows { 0, 0, std::min(w, upright.width()), std::min(h, upright.height()) };
                expect_same(apply_orientation(crop(stored, r), orientation), crop(upright, shows), what);
            }
        }
    }
}

TEST(ApplyOrientationEdges, OneToFourKeepTheirPixelMemory)
{
    // A 24-megapixel photo is 72 MB; the orientations that keep the size need no second one.
    for (uint32_t tag = 1; tag <= 4; ++tag) {
        Raster image = letters_image();
        uint8_t const* pixels = image.data();
        Raster same = apply_orientation(std::move(image), orientation_from_tag(tag));
        EXPECT_EQ(same.data(), pixels) << tag;
    }
}

TEST(ApplyOrientationEdges, EmptyAndSinglePixelImages)
{
    Raster empty = apply_orientation(Raster::create(0, 5), Orientation::Rotate90Clockwise);
    EXPECT_EQ(empty.width(), 5);
    EXPECT_EQ(empty.height(), 0);
    for (uint32_t tag = 2; tag <= 8; ++tag) {
        Raster one = apply_orientation(Raster::filled(1, 1, { 1, 2, 3 }), orientation_from_tag(tag));
        ASSERT_EQ(one.width(), 1);
        ASSERT_EQ(one.height(), 1);
        EXPECT_EQ(one.pixel(0, 0), (Rgb { 1, 2, 3 }));
    }
    // A single row turns into a single column.
    Raster row = Raster::create(4, 1);
    for (int x = 0; x < 4; ++x)
        row.set_pixel(x, 0, { uint8_t(x), 0, 0 });
    Raster column = apply_orientation(std::move(row), Orientation::Rotate90Clockwise);
    ASSERT_EQ(column.width(), 1);
    ASSERT_EQ(column.height(), 4);
    for (int y = 0; y < 4; ++y)
        EXPECT_EQ(column.pixel(0, y).r, y);
}

}
}
