// Only the part of a tile that can land on the canvas is made; the mosaic must not change
// by a single byte for it, whatever the photo's orientation.

#include "mosaic/generate.h"

#include "mosaic/photo_folder.h"
#include "mosaic/tile.h"
#include "support/budget_guard.h"
#include "support/fixtures.h"
#include "support/reference_mosaic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace nijiori::test {
namespace {

TEST(VisibleTile, TheMosaicIsThatOfWholeTilesInEveryOrientation)
{
    // Landscape_1..8 hold one picture stored in each of the eight orientations (1800 x 1200
    // upright: tiles of 90 x 60 at 0.05); the PNG carries its orientation after its pixels,
    // so that its part is known only once it is decoded. Shuffled together, a photo's
    // orientation often differs from the one before.
    TempDir folder;
    std::string const corpora = NIJIORI_CORPORA_DIR;
    for (int orientation = 1; orientation <= 8; ++orientation) {
        std::string const name = "Landscape_" + std::to_string(orientation) + ".jpg";
        std::filesystem::copy_file(corpora + "/exif-orientation/" + name, folder.file(name));
    }
    std::filesystem::copy_file(corpora + "/generated/png_exif_after_idat_o6.png", folder.file("after_idat.png"));

    struct Case {
        int width, height;
        double scale;
    };
    Case const cases[] = {
        { 40, 100, 0.05 },  // narrower than the tiles
        { 120, 30, 0.05 },  // lower
        { 50, 35, 0.05 },   // both
        { 200, 150, 0.05 }, // neither: whole tiles
        { 7, 5, 1 },        // the photos whole, as large as they are
        { 0, 10, 0.05 },    // nothing shows
    };
    for (auto const& c : cases) {
        for (int workers : { 1, 3 }) {
            MosaicSettings settings;
            settings.width = c.width;
            settings.height = c.height;
            settings.scale = c.scale;
            settings.background = { 1, 2, 3 };
            settings.folder = folder.path();
            Random random(99);
            ComposeOptions options;
            options.workers = workers;
            auto made = generate_mosaic(settings, random, options);
            ASSERT_TRUE(made.has_value());
            // The rules with whole tiles, one photo at a time.
            EXPECT_TRUE(same_pixels(made->image, reference_mosaic(settings, 99)))
                << c.width << " x " << c.height << " at " << c.scale << ", " << workers << " workers";
        }
    }
}

TEST(VisibleTile, APartOfATileCostsOnlyThatPart)
{
    // A 1800 x 1200 photo enlarged 4 times would be a 7200 x 4800 tile (about 100 MB);
    // on a 30 x 20 canvas only 30 x 20 of it shows.
    TempDir folder;
    std::filesystem::copy_file(std::string(NIJIORI_CORPORA_DIR) + "/exif-orientation/Landscape_6.jpg", folder.file("photo.jpg"));
    // Room for the photo's file and rows, not for the whole tile.
    ScopedMemoryBudget budget(48 << 20);
    memory_budget().refresh();
    TileScratch scratch;
    auto tile = make_tile(folder.file("photo.jpg"), 4, scratch, {}, Size { 30, 20 });
    ASSERT_TRUE(tile.has_value());
    EXPECT_EQ(tile->width(), 30);
    EXPECT_EQ(tile->height(), 20);
}

TEST(VisibleTile, OneDecodeWhenTheDecoderSaysTheOrientationFirst)
{
    // The guess (the photo before was as stored) is wrong for both photos, and on a canvas
    // smaller than their tiles a different part shows. The JPEG says its orientation before
    // its rows; the PNG's comes after its pixels, so it alone is decoded again.
    std::string const corpora = NIJIORI_CORPORA_DIR;
    struct Case {
        char const* photo;
        double scale; // tiles of 60 x 90 and 64 x 32, stored
        unsigned decodes;
    } const cases[] = {
        { "/exif-orientation/Landscape_6.jpg", 0.05, 1 },
        { "/generated/png_exif_after_idat_o6.png", 1.0, 2 },
    };
    for (auto const& c : cases) {
        TileScratch scratch;
        scratch.last_orientation = Orientation::Normal;
        auto part = make_tile(corpora + c.photo, c.scale, scratch, {}, Size { 10, 10 });
        ASSERT_TRUE(part.has_value()) << c.photo;
        EXPECT_EQ(scratch.decodes, c.decodes) << c.photo;
        TileScratch whole_scratch;
        auto whole = make_tile(corpora + c.photo, c.scale, whole_scratch);
        ASSERT_TRUE(whole.has_value());
        ASSERT_EQ(part->width(), std::min(10, whole->width()));
        ASSERT_EQ(part->height(), std::min(10, whole->height()));
        for (int y = 0; y < part->height(); ++y)
            ASSERT_EQ(std::memcmp(part->row(y), whole->row(y), part->stride()), 0) << c.photo << " row " << y;
    }
}

}
}
