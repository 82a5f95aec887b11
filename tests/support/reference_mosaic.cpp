/*
 * Makes a mosaic sequentially, as a yardstick for the real generator. A single random source
 * drives both the shuffle and the positions, so the order of draws is part of the result: shuffle
 * first, then x and y for each tile.
 */
#include "support/reference_mosaic.h"

#include "files/path.h"
#include "mosaic/photo_folder.h"
#include "mosaic/tile.h"

#include <algorithm>
#include <random>

namespace nijiori::test {

namespace {

void paste_tiles(Raster& canvas, std::string const& folder, std::vector<std::string> const& names, Random& random,
    TileOf const& tile_of)
{
    for (auto const& name : names) {
        auto tile = tile_of(join_path(folder, name));
        // Skipped before any draw, so a photo without a tile does not shift the positions of later
        // ones.
        if (!tile)
            continue;
        // A 30 wide tile on a 100 wide canvas gets x from 0 to 70; a 130 wide one can only get 0.
        int64_t const x
            = std::uniform_int_distribution<int64_t>(0, std::max(0, canvas.width() - tile->width()))(random);
        int64_t const y
            = std::uniform_int_distribution<int64_t>(0, std::max(0, canvas.height() - tile->height()))(random);
        canvas.paste(*tile, x, y);
    }
}

}

void paste_one_at_a_time(
    Raster& canvas, std::string const& folder, std::vector<std::string> const& names, double scale, Random& random)
{
    TileScratch scratch;
    paste_tiles(
        canvas, folder, names, random, [&](std::string const& path) { return make_tile(path, scale, scratch); });
}

Raster reference_mosaic(MosaicSettings const& settings, uint64_t seed, TileOf const& tile_of)
{
    Raster canvas = Raster::filled(settings.width, settings.height, settings.background);
    Random random(seed);
    std::vector<std::string> names = list_photo_names(settings.folder);
    std::shuffle(names.begin(), names.end(), random);
    paste_tiles(canvas, settings.folder, names, random, tile_of);
    return canvas;
}

Raster reference_mosaic(MosaicSettings const& settings, uint64_t seed)
{
    // One scratch is shared by all the calls, and outlives them because the lambda holds it by
    // reference.
    TileScratch scratch;
    return reference_mosaic(
        settings, seed, [&](std::string const& path) { return make_tile(path, settings.scale, scratch); });
}

}
