#pragma once

#include "imaging/raster.h"
#include "mosaic/generate.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nijiori::test {

// The rules of a mosaic read one photo at a time, with none of the pipeline's threads, order
// keeping or parts of tiles: for each of `names` in turn its whole tile is made, and when it
// has one, x then y are drawn from `random` (uniformly from 0..max(0, W - w) and
// 0..max(0, H - h)) and the tile is pasted there, cut where it passes the canvas.
void paste_one_at_a_time(
    Raster& canvas, std::string const& folder, std::vector<std::string> const& names, double scale, Random& random);

// What generate_mosaic must make of `settings` with a source seeded with `seed`: the canvas
// filled with the background, the folder's listing shuffled with that source, then
// paste_one_at_a_time with it.
Raster reference_mosaic(MosaicSettings const& settings, uint64_t seed);

// The same with each tile made by `tile_of` from the photo's path (nullopt: left out) instead
// of by make_tile: a reference whose tiles come from elsewhere.
using TileOf = std::function<std::optional<Raster>(std::string const& path)>;
Raster reference_mosaic(MosaicSettings const& settings, uint64_t seed, TileOf const& tile_of);

}
