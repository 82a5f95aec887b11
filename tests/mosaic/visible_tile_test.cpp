// Only the part of a tile that can land on the canvas is made; the mosaic must not change
// by a single byte for it, whatever the photo's orientation.

#include "mosaic/generate.h"

#include "mosaic/photo_folder.h"
#include "mosaic/tile.h"
#include "support/budget_guard.h"
#include "support/fixtures.h"
#include "support/jpeg_builder.h"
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
        { 40, 100, 0.05 }, // narrower than the tiles
        { 120, 30, 0.05 }, // lower
        { 50, 35, 0.05 }, // both
        { 200, 150, 0.05 }, // neither: whole tiles
        { 7, 5, 1 }, // the photos whole, as large as they are
        { 0, 10, 0.05 }, // nothing shows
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
            options.threads.count = size_t(workers);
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
    std::filesystem::copy_file(
        std::string(NIJIORI_CORPORA_DIR) + "/exif-orientation/Landscape_6.jpg", folder.file("photo.jpg"));
    // Room for the photo's file and rows, not for the whole tile.
    ScopedMemoryBudget budget(48 << 20);
    memory_budget().refresh();
    TileScratch scratch;
    auto tile = make_tile(folder.file("photo.jpg"), 4, scratch, {}, Size { 30, 20 });
    ASSERT_TRUE(tile.has_value());
    EXPECT_EQ(tile->width(), 30);
    EXPECT_EQ(tile->height(), 20);
}

// A photo's visible part depends on its own bytes alone: a worker's scratch that last held a
// photo of any orientation makes exactly the corner of the whole tile. The PNG keeps its
// orientation after its pixels; the JPEG before them.
// A few hundred bytes that claim 16384 x 16384 and close their scan with EOI long before
// the picture's end decode as libjpeg recovers them, grey where no data came. Made into a
// tile, such a file costs what any valid photo of its size costs: the rows stream through the
// resizer, and the memory budget holds.
TEST(VisibleTile, AJpegClaimingAHugePictureStreamsWithinTheBudget)
{
    std::vector<uint8_t> grey(16 * 16, 90);
    std::vector<uint8_t> jpeg = encode_jpeg(16, 16, grey, { .colour = JpegOptions::Colour::Grey });
    size_t sof = 2;
    while (!(jpeg[sof] == 0xff && jpeg[sof + 1] == 0xc0))
        ++sof;
    std::vector<uint8_t> const huge = { 0x40, 0x00, 0x40, 0x00 }; // 16384 x 16384
    std::copy(huge.begin(), huge.end(), jpeg.begin() + ptrdiff_t(sof) + 5);
    TempDir folder;
    write_bytes(folder.file("liar.jpg"), std::string(jpeg.begin(), jpeg.end()));

    ScopedMemoryBudget budget(48 << 20); // a whole picture would take 768 MiB
    memory_budget().refresh();
    TileScratch scratch;
    auto tile = make_tile(folder.file("liar.jpg"), 1.0 / 256, scratch);
    ASSERT_TRUE(tile.has_value());
    EXPECT_EQ(tile->width(), 64);
    EXPECT_EQ(tile->height(), 64);
    EXPECT_EQ(tile->pixel(63, 63), (Rgb { 128, 128, 128 }));
}

TEST(VisibleTile, APhotosPartDependsOnItsOwnBytesAlone)
{
    std::string const corpora = NIJIORI_CORPORA_DIR;
    struct Case {
        char const* photo;
        double scale; // tiles of 60 x 90 and 64 x 32, stored
    } const cases[] = {
        { "/exif-orientation/Landscape_6.jpg", 0.05 },
        { "/generated/png_exif_after_idat_o6.png", 1.0 },
    };
    for (auto const& c : cases) {
        TileScratch whole_scratch;
        auto const whole = make_tile(corpora + c.photo, c.scale, whole_scratch);
        ASSERT_TRUE(whole.has_value());
        for (int before = 1; before <= 8; ++before) {
            TileScratch scratch;
            std::string const previous = corpora + "/exif-orientation/Landscape_" + std::to_string(before) + ".jpg";
            ASSERT_TRUE(make_tile(previous, 0.05, scratch, {}, Size { 10, 10 }).has_value());
            auto const part = make_tile(corpora + c.photo, c.scale, scratch, {}, Size { 10, 10 });
            ASSERT_TRUE(part.has_value()) << c.photo;
            ASSERT_EQ(part->width(), std::min(10, whole->width()));
            ASSERT_EQ(part->height(), std::min(10, whole->height()));
            for (int y = 0; y < part->height(); ++y)
                ASSERT_EQ(std::memcmp(part->row(y), whole->row(y), part->stride()), 0)
                    << c.photo << " after Landscape_" << before << ", row " << y;
        }
    }
}

}
}
