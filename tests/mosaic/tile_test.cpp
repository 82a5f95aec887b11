// One photo's tile: what a stopped generation leaves undone, the memory a worker's scratch
// keeps, every failure told in one line naming the photo, and the look at a photo's header.

#include "mosaic/tile.h"

#include "base/error.h"
#include "formats/decode.h"
#include "mosaic/generate.h"
#include "support/budget_guard.h"
#include "support/fixtures.h"
#include "support/jpeg_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <stop_token>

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
