// Generation without the window: the name test, the listing, colours and the tile pipeline.

#include "mosaic/generate.h"

#include "imaging/error.h"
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

TEST(Colours, TkColourTexts)
{
    EXPECT_EQ(parse_colour_text("#ffffff"), (Rgb { 255, 255, 255 }));
    EXPECT_EQ(parse_colour_text("#1a2B3c"), (Rgb { 0x1a, 0x2b, 0x3c }));
    EXPECT_EQ(parse_colour_text("#abc"), (Rgb { 0xa0, 0xb0, 0xc0 }));
    EXPECT_EQ(parse_colour_text("#123456789abc"), (Rgb { 0x12, 0x56, 0x9a }));
    for (auto bad : { "", "#", "ffffff", "#fffff", "#gggggg", "white" })
        EXPECT_THROW(parse_colour_text(bad), Error) << bad;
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
    auto scratch = make_tile_scratch();
    for (auto const& name : names) {
        auto tile = make_tile(join_path(folder.path(), name), 0.5, *scratch);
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

}
}
