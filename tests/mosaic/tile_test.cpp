// One photo's tile: what a stopped generation leaves undone, the memory a worker's scratch
// keeps, every failure told in one line naming the photo, and the look at a photo's header.

#include "mosaic/tile.h"

#include "base/error.h"
#include "formats/decode.h"
#include "mosaic/generate.h"
#include "support/budget_guard.h"
#include "support/fixtures.h"
#include "support/jpeg_builder.h"
#include "support/profiles.h"
#include "threads/row_relay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace nijiori::test {
namespace {

TEST(Tile, AStoppedGenerationMakesNoTileAndReadsNothing)
{
    // Stopped before it starts: Cancelled, and the photo, which is there to be read, is not.
    TempDir folder;
    write_png_file(folder.file("p.png"), noise_raster(64, 48, 3));
    std::stop_source stop;
    stop.request_stop();
    TileScratch scratch;
    EXPECT_THROW(make_tile(folder.file("p.png"), 0.5, scratch, stop.get_token()), Cancelled);
    EXPECT_TRUE(scratch.file_bytes.empty());
    EXPECT_EQ(scratch.file_reservation.bytes(), 0u);
}

// Whatever a photo's work throws becomes one line naming the photo: "PATH: reason".
TEST(Tile, EveryFailureIsOneLineNamingThePhoto)
{
    struct Case {
        char const* what;
        std::function<void()> fault;
        char const* report;
        bool for_memory; // still a refusal for memory, which the pipeline tells apart
    };
    Case const cases[] = {
        { "our own error, naming the photo already", [] { throw Error("p.jpg: truncated file"); },
            "p.jpg: truncated file", false },
        { "our own error, naming something else", [] { throw Error("image of 9 x 9: invalid"); },
            "p.jpg: image of 9 x 9: invalid", false },
        { "the budget's refusal", [] { throw MemoryRefused("image of 20000 x 15000: needs 859 MiB of memory"); },
            "p.jpg: image of 20000 x 15000: needs 859 MiB of memory", true },
        { "the system's want of memory", [] { throw std::bad_alloc(); }, "p.jpg: out of memory", true },
        { "a library's exception over two lines, with a line break at its end",
            [] { throw std::runtime_error("Invalid input: No 'meta' box\r\nin the file\n"); },
            "p.jpg: Invalid input: No 'meta' box in the file", false },
        { "an exception of no known kind", [] { throw 42; }, "p.jpg: unknown fault", false },
    };
    for (auto const& c : cases) {
        try {
            try {
                c.fault();
            } catch (...) {
                rethrow_naming_the_photo("p.jpg");
            }
        } catch (MemoryRefused const& error) {
            EXPECT_STREQ(error.what(), c.report) << c.what;
            EXPECT_TRUE(c.for_memory) << c.what;
            continue;
        } catch (Error const& error) {
            EXPECT_STREQ(error.what(), c.report) << c.what;
            EXPECT_FALSE(c.for_memory) << c.what;
            continue;
        }
        ADD_FAILURE() << c.what << ": not an Error";
    }
    EXPECT_THROW(
        {
            try {
                throw Cancelled();
            } catch (...) {
                rethrow_naming_the_photo("p.jpg");
            }
        },
        Cancelled);
}

// The look ahead of a photo's decode: the same refusals as reading it would give, and the
// memory and cost its header plans.
TEST(Tile, AHeaderLookPlansThePhoto)
{
    TempDir folder;
    write_bytes(folder.file("junk.jpg"), std::string(5000, 'x'));
    write_bytes(folder.file("empty.jpg"), "");
    std::filesystem::create_directory(folder.file("folder.jpg"));
    for (char const* name : { "junk.jpg", "empty.jpg", "folder.jpg", "missing.jpg" }) {
        std::string const path = folder.file(name);
        std::string looked, read;
        try {
            plan_tile(path, 0.5);
        } catch (Error const& error) {
            looked = error.what();
        }
        try {
            TileScratch scratch;
            make_tile(path, 0.5, scratch);
        } catch (Error const& error) {
            read = error.what();
        }
        EXPECT_FALSE(looked.empty()) << name;
        EXPECT_EQ(looked, read) << name << ": the same words";
    }
    // A progressive JPEG: the cost its header tells, and memory for its file, its
    // coefficients and its tile (32 x 24 pixels, and a second copy of it while it is turned).
    Raster const pixels = noise_raster(64, 48, 3);
    std::vector<uint8_t> const jpeg
        = encode_jpeg(64, 48, { pixels.data(), pixels.byte_size() }, { .progressive = true });
    write_bytes(folder.file("p.jpg"), std::string(jpeg.begin(), jpeg.end()));
    std::optional<PictureHeader> const header = read_picture_header(jpeg, true, "p.jpg");
    ASSERT_TRUE(header.has_value());
    PhotoPlan const plan = plan_tile(folder.file("p.jpg"), 0.5);
    EXPECT_EQ(plan.cost, header->decode_cost);
    EXPECT_GE(plan.memory, jpeg.size() + header->working_bytes + 2 * 32 * 24 * 3);
    EXPECT_LE(plan.memory, jpeg.size() + header->working_bytes + 2 * 32 * 24 * 3 + 48 * 32 * 3 * 2)
        << "and the resizer's rows";
}

// A JPEG with an embedded ICC profile (one APP2 segment).
std::vector<uint8_t> tagged_jpeg(int width, int height, Raster const& pixels, std::vector<uint8_t> const& profile)
{
    std::string const name("ICC_PROFILE");
    std::vector<uint8_t> segment(name.begin(), name.end());
    segment.insert(segment.end(), { 0, 1, 1 });
    segment.insert(segment.end(), profile.begin(), profile.end());
    return encode_jpeg(width, height, { pixels.data(), pixels.byte_size() }, { .markers = { { 0xE2, segment } } });
}

// Where a core is spare, a large photo's rows are reduced on a thread of their own while the
// decoder goes on: the tile is the same to the byte, converted colours and a part of the
// tile alike, and the plan holds the rows on their way.
TEST(Tile, RowsReducedOnASpareCoreGiveTheSameTile)
{
    TempDir folder;
    int const width = 1100, height = 1000; // above the pixels from which a spare core is used
    Raster const pixels = noise_raster(width, height, 5);
    std::vector<uint8_t> const plain = encode_jpeg(width, height, { pixels.data(), pixels.byte_size() }, {});
    write_bytes(folder.file("plain.jpg"), std::string(plain.begin(), plain.end()));
    std::vector<uint8_t> const p3 = tagged_jpeg(width, height, pixels, display_p3_profile());
    write_bytes(folder.file("p3.jpg"), std::string(p3.begin(), p3.end()));
    struct Case {
        char const* what;
        char const* name;
        double scale;
        std::optional<Size> canvas;
    };
    Case const cases[] = {
        { "untagged", "plain.jpg", 0.1, std::nullopt },
        { "Display P3, converted into the resizer's planes", "p3.jpg", 0.1, std::nullopt },
        { "Display P3, the part that shows on a small canvas", "p3.jpg", 0.3, Size { 50, 40 } },
        { "Display P3 at full size, converted row by row", "p3.jpg", 1.0, std::nullopt },
    };
    for (auto const& c : cases) {
        std::string const path = folder.file(c.name);
        TileScratch alone, relayed;
        std::optional<Raster> const expected = make_tile(path, c.scale, alone, {}, c.canvas);
        ASSERT_TRUE(expected) << c.what;
        // Spare from the start, and only from the third asking on (the relay taking over
        // once some rows are reduced already).
        for (unsigned const refusals : { 0u, 2u }) {
            unsigned asked = 0;
            std::function<unsigned()> const spare = [&] { return ++asked > refusals ? 3u : 0u; };
            std::optional<Raster> const tile = make_tile(path, c.scale, relayed, {}, c.canvas, spare);
            ASSERT_TRUE(tile) << c.what;
            EXPECT_GT(asked, refusals) << c.what;
            EXPECT_TRUE(same_pixels(*tile, *expected)) << c.what << ", spare from asking " << refusals + 1;
        }
    }
    // A photo cut short fails as it does without a spare core, and in the same words.
    std::vector<uint8_t> const cut(p3.begin(), p3.begin() + std::ptrdiff_t(p3.size() / 2));
    write_bytes(folder.file("cut.jpg"), std::string(cut.begin(), cut.end()));
    std::string alone_report, relayed_report;
    try {
        TileScratch scratch;
        make_tile(folder.file("cut.jpg"), 0.1, scratch);
    } catch (Error const& error) {
        alone_report = error.what();
    }
    try {
        TileScratch scratch;
        make_tile(folder.file("cut.jpg"), 0.1, scratch, {}, std::nullopt, [] { return 3u; });
    } catch (Error const& error) {
        relayed_report = error.what();
    }
    EXPECT_FALSE(alone_report.empty());
    EXPECT_EQ(relayed_report, alone_report);

    std::optional<PictureHeader> const header = read_picture_header(plain, true, "plain.jpg");
    ASSERT_TRUE(header.has_value());
    EXPECT_GE(plan_tile(folder.file("plain.jpg"), 0.1).memory,
        plain.size() + header->working_bytes + RowRelay::held_bytes(size_t(width) * 3));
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
        options.threads.count = size_t(workers);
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
