// One photo's tile: what a stopped generation leaves undone, and the memory a worker's
// scratch keeps.

#include "mosaic/tile.h"

#include "base/error.h"
#include "mosaic/generate.h"
#include "support/budget_guard.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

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
