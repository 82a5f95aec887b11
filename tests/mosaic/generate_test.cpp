// Generation without the window: the name test, the listing, the steps of a generation and
// the tile pipeline on real photos.

#include "mosaic/generate.h"
#include "mosaic/photo_folder.h"
#include "mosaic/tile.h"
#include "mosaic/tile_pipeline.h"

#include "imaging/error.h"
#include "support/budget_guard.h"
#include "support/fixtures.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

namespace nijiori::test {
namespace {

TEST(PhotoNames, SuffixTestIgnoresCase)
{
    struct Case {
        char const* name;
        bool taken;
    };
    Case const cases[] = {
        { "A.JPG", true }, { "b.Png", true }, { "c.jpeg", true }, { "d.BMP", true }, { ".hidden.png", true },
        { "c.jpe", false }, { "d.jpg.txt", false }, { "png", false }, { "x.gif", false }, { "y.webp", false },
        { "z.tif", false }, { ".png", true }, { "jpg", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(has_photo_suffix(c.name), c.taken) << c.name;
}

TEST(PhotoNames, ListsOneLevelNamesOnly)
{
    TempDir folder;
    for (auto name : { "A.JPG", "b.Png", "c.jpe", "notes.txt" })
        write_bytes(folder.file(name), "x");
    std::filesystem::create_directory(folder.file("album.jpg"));
    std::filesystem::create_directory(folder.file("sub"));
    write_bytes(folder.file("sub/deep.png"), "x");
    auto names = list_photo_names(folder.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "A.JPG", "album.jpg", "b.Png" }));
    EXPECT_THROW(list_photo_names(folder.file("missing")), Error);
}

class ComposeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Photos of different sizes and colours, one of them too narrow for a tile.
        for (int i = 0; i < 12; ++i)
            write_png_file(folder.file("p" + std::to_string(i) + ".png"), noise_raster(30 + 7 * i, 20 + 5 * i, uint32_t(i)));
        write_png_file(folder.file("narrow.png"), noise_raster(3, 40, 99));
        names = list_photo_names(folder.path());
        std::sort(names.begin(), names.end());
    }

    Raster compose(int workers, uint64_t seed)
    {
        Raster canvas = Raster::filled(160, 120, { 10, 20, 30 });
        Random random(seed);
        ComposeOptions options;
        options.workers = workers;
        compose_mosaic(canvas, folder.path(), names, 0.5, random, options);
        return canvas;
    }

    TempDir folder;
    std::vector<std::string> names;
};

TEST_F(ComposeTest, SameSeedSameMosaicWhateverTheWorkers)
{
    Raster one = compose(1, 5);
    for (int workers : { 2, 3, 8 })
        EXPECT_TRUE(same_pixels(one, compose(workers, 5))) << workers << " workers";
    EXPECT_FALSE(same_pixels(one, compose(2, 6))) << "another seed, another mosaic";
}

TEST_F(ComposeTest, DrawsXThenYOnlyForPastedTiles)
{
    // Replays the draws by hand: the one-photo-at-a-time reading of the rules.
    Raster canvas = Raster::filled(160, 120, { 10, 20, 30 });
    Random random(11);
    TileScratch scratch;
    for (auto const& name : names) {
        auto tile = make_tile(join_path(folder.path(), name), 0.5, scratch);
        if (!tile)
            continue;
        int64_t x = std::uniform_int_distribution<int64_t>(0, std::max(0, 160 - tile->width()))(random);
        int64_t y = std::uniform_int_distribution<int64_t>(0, std::max(0, 120 - tile->height()))(random);
        canvas.paste(*tile, x, y);
    }
    EXPECT_TRUE(same_pixels(canvas, compose(2, 11)));
}

TEST_F(ComposeTest, TheFirstFailingPhotoInOrderIsReported)
{
    write_bytes(folder.file("bad1.png"), "not a png");
    write_bytes(folder.file("bad2.jpg"), "not a jpeg");
    names = { "p0.png", "bad2.jpg", "p1.png", "bad1.png", "p2.png" };
    for (int workers : { 1, 2 }) {
        Raster canvas = Raster::filled(50, 50, {});
        Random random(1);
        ComposeOptions options;
        options.workers = workers;
        try {
            compose_mosaic(canvas, folder.path(), names, 0.5, random, options);
            ADD_FAILURE() << "no error";
        } catch (Error const& error) {
            EXPECT_NE(std::string(error.what()).find("bad2.jpg"), std::string::npos) << error.what();
        }
    }
}

class GenerateTest : public ComposeTest {
protected:
    MosaicSettings settings(int64_t width, int64_t height, std::string const& photos)
    {
        MosaicSettings settings;
        settings.width = width;
        settings.height = height;
        settings.scale = 0.5;
        settings.background = { 10, 20, 30 };
        settings.folder = photos;
        return settings;
    }
};

TEST_F(GenerateTest, ShufflesThenDrawsFromTheOneRandomSource)
{
    // The rules replayed one photo at a time: the listing shuffled, then x and y drawn for
    // each pasted tile, all from the same source. On the small canvas most tiles are wider
    // or taller than it (up to 53 x 40): they lie at the left or top edge, cut.
    for (Size const size : { Size { 160, 120 }, Size { 20, 15 } }) {
        Raster expected = Raster::filled(size.width, size.height, { 10, 20, 30 });
        Random random(21);
        std::vector<std::string> shuffled = list_photo_names(folder.path());
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        TileScratch scratch;
        for (auto const& name : shuffled) {
            auto tile = make_tile(join_path(folder.path(), name), 0.5, scratch);
            if (!tile)
                continue;
            int64_t x = std::uniform_int_distribution<int64_t>(0, std::max(0, size.width - tile->width()))(random);
            int64_t y = std::uniform_int_distribution<int64_t>(0, std::max(0, size.height - tile->height()))(random);
            expected.paste(*tile, x, y);
        }
        Random generation_random(21);
        ComposeOptions options;
        options.workers = 2;
        std::vector<GenerationStep> steps;
        auto made = generate_mosaic(settings(size.width, size.height, folder.path()), generation_random, options, [&](GenerationStep step) { steps.push_back(step); });
        ASSERT_TRUE(made.has_value());
        EXPECT_EQ(made->photos, names.size());
        EXPECT_TRUE(same_pixels(made->image, expected)) << size;
        EXPECT_EQ(steps, (std::vector { GenerationStep::Canvas, GenerationStep::Listing, GenerationStep::Composing }));
    }
}

TEST_F(GenerateTest, NoPhotosIsAnOutcomeButABadSizeFailsFirst)
{
    TempDir empty;
    write_bytes(empty.file("notes.txt"), "x");
    Random random(1);
    std::vector<GenerationStep> steps;
    auto made = generate_mosaic(settings(10, 10, empty.path()), random, {}, [&](GenerationStep step) { steps.push_back(step); });
    EXPECT_FALSE(made.has_value());
    EXPECT_EQ(steps, (std::vector { GenerationStep::Canvas })) << "nothing composed";

    struct Case {
        char const* what;
        int64_t width, height;
        std::string folder;
    };
    Case const cases[] = {
        { "no photos", -1, 10, empty.path() },
        { "a folder that cannot be listed", 10, -1, empty.file("missing") },
    };
    for (auto const& c : cases) {
        try {
            generate_mosaic(settings(c.width, c.height, c.folder), random, {});
            ADD_FAILURE() << c.what << ": no error";
        } catch (Error const& error) {
            EXPECT_EQ(std::string(error.what()).find("missing"), std::string::npos) << c.what << ": the size is reported, not the folder: " << error.what();
        }
    }
}

TEST(Tile, AStoppedGenerationMakesNoTile)
{
    // Stopped before it starts: Cancelled, not the missing file's error, and nothing read.
    std::stop_source stop;
    stop.request_stop();
    TileScratch scratch;
    EXPECT_THROW(make_tile("/no/such/photo.png", 0.5, scratch, stop.get_token()), Cancelled);
    EXPECT_TRUE(scratch.file_bytes.empty());
}

TEST(TileMemory, TheScratchKeepsItsFileBufferReserved)
{
    TempDir folder;
    write_png_file(folder.file("p.png"), noise_raster(64, 48, 3));
    uint64_t const file_bytes = read_bytes(folder.file("p.png")).size();
    uint64_t const before = memory_budget().held();
    {
        TileScratch scratch;
        ASSERT_TRUE(make_tile(folder.file("p.png"), 0.5, scratch).has_value());
        // The tile is gone; the buffers kept for the next photo are not.
        EXPECT_GE(memory_budget().held() - before, file_bytes);
    }
    EXPECT_EQ(memory_budget().held(), before);
}

TEST(TileMemory, ABudgetTooSmallForTheTilesEndsTheGenerationWithAReport)
{
    TempDir folder;
    for (int i = 0; i < 4; ++i)
        write_png_file(folder.file("p" + std::to_string(i) + ".png"), noise_raster(400, 300, uint32_t(i)));
    MosaicSettings settings;
    settings.width = 40;
    settings.height = 30;
    settings.scale = 1;
    settings.folder = folder.path();
    uint64_t const before = memory_budget().held();
    for (int workers : { 1, 2 }) {
        // Room for the canvas (3.6 kB) but not for one whole tile (360 kB).
        ScopedMemoryBudget budget(200 << 10);
        Random random(1);
        ComposeOptions options;
        options.workers = workers;
        try {
            generate_mosaic(settings, random, options);
            ADD_FAILURE() << "no error";
        } catch (Error const& error) {
            std::string const message = error.what();
            EXPECT_NE(message.find("of memory, more than is available ("), std::string::npos) << message;
            EXPECT_TRUE(message.starts_with(folder.path() + "/p")) << "names the photo: " << message;
        }
        EXPECT_EQ(memory_budget().held(), before) << "everything given back";
    }
}

}
}
