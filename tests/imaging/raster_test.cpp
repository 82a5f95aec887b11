// Raster::paste: a tile laid anywhere, the canvas keeping only what falls on it.

#include "imaging/raster.h"

#include "support/pixel_assert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace nijiori {
namespace {

constexpr Rgb BACKGROUND { 9, 9, 9 };

// Every pixel its own colour, so that a shifted or mirrored copy shows.
Raster numbered_tile(int width, int height)
{
    Raster tile = Raster::create(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            tile.set_pixel(x, y, { uint8_t(100 + x), uint8_t(200 + y), 0 });
    }
    return tile;
}

// What the canvas shows after the paste, pixel by pixel: the tile's pixel under each canvas
// pixel that it covers, the background elsewhere.
Raster expected_canvas(int width, int height, Raster const& tile, int64_t x, int64_t y)
{
    Raster canvas = Raster::filled(width, height, BACKGROUND);
    for (int cy = 0; cy < height; ++cy) {
        for (int cx = 0; cx < width; ++cx) {
            // In 128 bits: the cases place tiles as far as int64_t goes.
            __int128 const tx = __int128(cx) - x;
            __int128 const ty = __int128(cy) - y;
            if (tx >= 0 && tx < tile.width() && ty >= 0 && ty < tile.height())
                canvas.set_pixel(cx, cy, tile.pixel(int(tx), int(ty)));
        }
    }
    return canvas;
}

TEST(RasterPaste, ClipsOnEverySide)
{
    constexpr int64_t FAR = std::numeric_limits<int64_t>::max();
    struct Case {
        char const* what;
        int tile_width, tile_height;
        int64_t x, y;
    };
    // On a 6 x 4 canvas.
    Case const cases[] = {
        { "inside", 3, 2, 1, 1 },
        { "filling it exactly", 6, 4, 0, 0 },
        { "cut on the left", 3, 2, -2, 1 },
        { "cut on the right", 3, 2, 4, 1 },
        { "cut at the top", 3, 2, 1, -1 },
        { "cut at the bottom", 3, 2, 1, 3 },
        { "cut at the top-left corner", 3, 2, -1, -1 },
        { "cut at the bottom-right corner", 3, 2, 5, 3 },
        { "larger than the canvas, cut on all four sides", 9, 7, -2, -1 },
        { "wider, cut left and right", 8, 2, -1, 1 },
        { "taller, cut top and bottom", 2, 6, 2, -1 },
        { "touching the left edge from outside", 3, 2, -3, 1 },
        { "touching the right edge from outside", 3, 2, 6, 1 },
        { "touching the top edge from outside", 3, 2, 1, -2 },
        { "touching the bottom edge from outside", 3, 2, 1, 4 },
        { "far beyond the right and bottom", 3, 2, FAR, FAR },
        { "far beyond the left and top", 3, 2, -FAR - 1, -FAR - 1 },
        { "far beyond the left, across the top rows", 3, 2, -FAR - 1, 0 },
    };
    for (auto const& c : cases) {
        Raster const tile = numbered_tile(c.tile_width, c.tile_height);
        Raster canvas = Raster::filled(6, 4, BACKGROUND);
        canvas.paste(tile, c.x, c.y);
        EXPECT_TRUE(test::same_pixels(canvas, expected_canvas(6, 4, tile, c.x, c.y))) << c.what;
    }
}

// An empty tile or canvas is no error; nothing is drawn.
TEST(RasterPaste, EmptyTilesAndCanvasesDrawNothing)
{
    Raster canvas = Raster::filled(4, 3, BACKGROUND);
    canvas.paste(Raster::create(0, 5), 1, 1);
    canvas.paste(Raster::create(5, 0), 1, 1);
    EXPECT_TRUE(test::same_pixels(canvas, Raster::filled(4, 3, BACKGROUND)));

    Raster nothing = Raster::create(0, 3);
    nothing.paste(numbered_tile(2, 2), 0, 0);
    EXPECT_EQ(nothing.width(), 0);
}

}
}
