// Generation without the window: the steps of a generation, and the tile pipeline on real
// photos, against the rules read one photo at a time.

#include "mosaic/generate.h"
#include "mosaic/photo_folder.h"
#include "mosaic/tile_pipeline.h"

#include "base/error.h"
#include "support/budget_guard.h"
#include "support/fixtures.h"
#include "support/jpeg_builder.h"
#include "support/reference_mosaic.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <variant>

namespace nijiori::test {
namespace {

class ComposeMosaic : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Photos of different sizes and colours, one of them too narrow for a tile.
        for (int i = 0; i < 12; ++i)
            write_png_file(
                folder.file("p" + std::to_string(i) + ".png"), noise_raster(30 + 7 * i, 20 + 5 * i, uint32_t(i)));
        write_png_file(folder.file("narrow.png"), noise_raster(3, 40, 99));
        names = list_photo_names(folder.path());
        std::sort(names.begin(), names.end());
    }

    Raster compose(int workers, uint64_t seed)
    {
        Raster canvas = Raster::filled(160, 120, { 10, 20, 30 });
        Random random(seed);
        ComposeOptions options;
        options.threads.count = size_t(workers);
        compose_mosaic(canvas, folder.path(), names, 0.5, random, options);
        return canvas;
    }

    TempDir folder;
    std::vector<std::string> names;
};

TEST_F(ComposeMosaic, SameSeedSameMosaicWhateverTheWorkers)
{
    Raster one = compose(1, 5);
    for (int workers : { 2, 3, 8 })
        EXPECT_TRUE(same_pixels(one, compose(workers, 5))) << workers << " workers";
    EXPECT_FALSE(same_pixels(one, compose(2, 6))) << "another seed, another mosaic";
}

TEST_F(ComposeMosaic, DrawsXThenYOnlyForPastedTiles)
{
    // "narrow.png" makes no tile (3 x 40 at 0.5): no draws for it.
    Raster expected = Raster::filled(160, 120, { 10, 20, 30 });
    Random random(11);
    paste_one_at_a_time(expected, folder.path(), names, 0.5, random);
    EXPECT_TRUE(same_pixels(compose(2, 11), expected));
}

TEST_F(ComposeMosaic, TheFirstFailingPhotoInOrderIsReported)
{
    write_bytes(folder.file("bad1.png"), "not a png");
    write_bytes(folder.file("bad2.jpg"), "not a jpeg");
    names = { "p0.png", "bad2.jpg", "p1.png", "bad1.png", "p2.png" };
    for (int workers : { 1, 2 }) {
        Raster canvas = Raster::filled(50, 50, {});
        Random random(1);
        ComposeOptions options;
        options.threads.count = size_t(workers);
        try {
            compose_mosaic(canvas, folder.path(), names, 0.5, random, options);
            ADD_FAILURE() << "no error";
        } catch (Error const& error) {
            EXPECT_NE(std::string(error.what()).find("bad2.jpg"), std::string::npos) << error.what();
        }
    }
}

// The least budget under which one worker makes the mosaic makes the same mosaic with 2 to 16
// workers: memory that other photos hold is waited for, never refused. Just below it, every
// number of workers refuses the same photo in the same words. JPEGs, baseline and progressive
// (whose coefficients come from the workers' block pools), and PNGs, whose whole decode takes
// more memory than libspng's streaming one and gives way to it when memory is short.
class MemoryWaits : public testing::TestWithParam<char const*> { };

TEST_P(MemoryWaits, WhereOneWorkerHasMemoryEnoughEveryNumberOfWorkersHas)
{
    std::string const kind = GetParam();
    TempDir folder;
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) {
        int const width = 120 + 23 * i, height = 90 + 17 * i;
        Raster const pixels = noise_raster(width, height, uint32_t(i));
        names.push_back("p" + std::to_string(i) + (kind == "jpeg" ? ".jpg" : ".png"));
        if (kind == "jpeg") {
            JpegOptions options;
            options.progressive = i % 3 == 0;
            std::vector<uint8_t> const jpeg
                = encode_jpeg(width, height, { pixels.data(), pixels.byte_size() }, options);
            write_bytes(folder.file(names.back()), std::string(jpeg.begin(), jpeg.end()));
        } else {
            write_png_file(folder.file(names.back()), pixels);
        }
    }
    auto compose_within = [&](uint64_t available, int workers) -> std::variant<Raster, std::string> {
        ScopedMemoryBudget budget(available);
        try {
            Raster canvas = Raster::filled(160, 120, { 10, 20, 30 });
            Random random(3);
            ComposeOptions options;
            options.threads.count = size_t(workers);
            compose_mosaic(canvas, folder.path(), names, 0.5, random, options);
            return canvas;
        } catch (Error const& error) {
            return std::string(error.what());
        }
    };
    // The least budget for one worker, to a kilobyte.
    uint64_t low = 0, high = 16 << 20;
    ASSERT_TRUE(std::holds_alternative<Raster>(compose_within(high, 1)));
    while (high - low > 1024) {
        uint64_t const middle = low + (high - low) / 2;
        (std::holds_alternative<Raster>(compose_within(middle, 1)) ? high : low) = middle;
    }
    auto const one = compose_within(high, 1);
    auto const refused = compose_within(low, 1);
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    for (int workers : { 2, 4, 8, 16 }) {
        auto const made = compose_within(high, workers);
        ASSERT_TRUE(std::holds_alternative<Raster>(made)) << workers << " workers: " << std::get<std::string>(made);
        EXPECT_TRUE(same_pixels(std::get<Raster>(made), std::get<Raster>(one))) << workers << " workers";
        auto const short_of_memory = compose_within(low, workers);
        ASSERT_TRUE(std::holds_alternative<std::string>(short_of_memory)) << workers << " workers";
        EXPECT_EQ(std::get<std::string>(short_of_memory), std::get<std::string>(refused)) << workers << " workers";
    }
}

INSTANTIATE_TEST_SUITE_P(Photos, MemoryWaits, testing::Values("jpeg", "png"));

class GenerateMosaic : public ComposeMosaic {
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

TEST_F(GenerateMosaic, ShufflesThenDrawsFromTheOneRandomSource)
{
    // The rules replayed one photo at a time (reference_mosaic): the listing shuffled, then x
    // and y drawn for each pasted tile, all from the same source. On the small canvas most
    // tiles are wider or taller than it (up to 53 x 40): they lie at the left or top edge, cut.
    for (Size const size : { Size { 160, 120 }, Size { 20, 15 } }) {
        Raster const expected = reference_mosaic(settings(size.width, size.height, folder.path()), 21);
        Random generation_random(21);
        ComposeOptions options;
        options.threads.count = 2;
        std::vector<GenerationStep> steps;
        auto made = generate_mosaic(settings(size.width, size.height, folder.path()), generation_random, options,
            [&](GenerationStep step) { steps.push_back(step); });
        ASSERT_TRUE(made.has_value());
        EXPECT_EQ(made->photos, names.size());
        EXPECT_TRUE(same_pixels(made->image, expected)) << size;
        EXPECT_EQ(steps, (std::vector { GenerationStep::Canvas, GenerationStep::Listing, GenerationStep::Composing }));
    }
}

// Every format and variant we decode (the fixtures of tests/data/formats), each under one of
// the photo names in turn, beside copies under their own names (.webp, .gif, .tif, ...): the
// name decides only whether a file is considered, its bytes how it is decoded. The generation
// pastes exactly the photo-named ones, as one photo at a time would.
TEST_F(GenerateMosaic, EveryFormatUnderThePhotoNamesAndNoneUnderItsOwn)
{
    TempDir mixed;
    char const* const photo_suffixes[] = { ".png", ".jpg", ".jpeg", ".bmp", ".JPG" };
    size_t considered = 0;
    std::vector<std::filesystem::path> fixtures;
    for (auto const& entry : std::filesystem::directory_iterator(std::string(NIJIORI_TEST_DATA_DIR) + "/formats"))
        if (entry.path().extension() != ".ppm" && entry.path().extension() != ".sh")
            fixtures.push_back(entry.path());
    std::sort(fixtures.begin(), fixtures.end());
    for (auto const& path : fixtures) {
        std::string const stem = path.stem().string();
        std::filesystem::copy_file(path, mixed.file(stem + photo_suffixes[considered % std::size(photo_suffixes)]));
        ++considered;
        std::string const own = path.extension().string();
        if (std::ranges::find(photo_suffixes, own) == std::end(photo_suffixes))
            std::filesystem::copy_file(path, mixed.file(stem + "-as-named" + own));
    }
    ASSERT_FALSE(fixtures.empty());
    MosaicSettings const mixed_settings = settings(400, 300, mixed.path());
    Raster const expected = reference_mosaic(mixed_settings, 3);
    Random random(3);
    ComposeOptions options;
    options.threads.count = 2;
    auto made = generate_mosaic(mixed_settings, random, options, [](GenerationStep) {});
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->photos, considered);
    EXPECT_TRUE(same_pixels(made->image, expected));
}

TEST_F(GenerateMosaic, NoPhotosIsAnOutcomeButABadSizeFailsFirst)
{
    TempDir empty;
    write_bytes(empty.file("notes.txt"), "x");
    Random random(1);
    std::vector<GenerationStep> steps;
    auto made = generate_mosaic(
        settings(10, 10, empty.path()), random, {}, [&](GenerationStep step) { steps.push_back(step); });
    EXPECT_FALSE(made.has_value());
    EXPECT_EQ(steps, (std::vector { GenerationStep::Canvas })) << "nothing composed";

    // A size the canvas refuses is reported first, whatever the folder holds or whether it
    // can be listed at all.
    struct Case {
        char const* what;
        int64_t width, height;
        std::string folder;
        char const* report;
    };
    Case const cases[] = {
        { "no photos", -1, 10, empty.path(), "invalid raster size (-1 x 10)" },
        { "a folder that cannot be listed", 10, -1, empty.file("missing"), "invalid raster size (10 x -1)" },
    };
    for (auto const& c : cases) {
        std::vector<GenerationStep> done;
        try {
            generate_mosaic(
                settings(c.width, c.height, c.folder), random, {}, [&](GenerationStep step) { done.push_back(step); });
            ADD_FAILURE() << c.what << ": no error";
        } catch (Error const& error) {
            EXPECT_STREQ(error.what(), c.report) << c.what;
        }
        EXPECT_TRUE(done.empty()) << c.what << ": no step succeeded";
    }
}

}
}
