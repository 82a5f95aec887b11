#pragma once

#include "imaging/raster.h"
#include "mosaic/random.h"
#include "mosaic/tile_pipeline.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nijiori {

// What a generation is asked for, as the settings panel gives it.
struct MosaicSettings {
    int64_t width = 0; // canvas size in pixels
    int64_t height = 0;
    double scale = 0; // reduction ratio of every photo
    Rgb background; // canvas colour
    std::string folder; // photo folder
};

// The steps of a generation, in the order they run.
enum class GenerationStep {
    Canvas, // the canvas is filled with the background
    Listing, // the folder is listed and the names shuffled
    Composing, // every tile is made and pasted
};

struct GeneratedMosaic {
    Raster image;
    size_t photos = 0; // photos listed (those left out for a zero-sized tile included)
};

// Pastes the tiles of `names` (already in their final order) onto `canvas`: for each photo
// with a non-empty tile, x then y are drawn uniformly from 0..max(0, W - w') and
// 0..max(0, H - h'), and the tile replaces the canvas pixels there. Tiles are made on worker
// threads (TilePipeline) but pasted strictly in order, so the result, the draws and the
// first error are those of handling the photos one at a time. Throws the first failing
// photo's error (in order); then nothing more is pasted, no photo after the failing one is
// started, and the photos still being made are stopped.
void compose_mosaic(Raster& canvas, std::string const& folder, std::vector<std::string> const& names, double scale,
    Random& random, ComposeOptions const& options);

// One generation: refreshes the memory budget, fills the canvas (first: a bad size fails
// even for a folder without photos), lists the folder's photos, shuffles them with `random`
// and composes them (compose_mosaic) with `options`. Returns nullopt when the folder holds no
// photos. Throws Error on the first fault (size, memory, folder, photo); nothing is kept.
// `after_step`, when given, is called after each step that succeeded (the window shows its
// busy cursor once the photos are listed; the benchmark times the steps).
std::optional<GeneratedMosaic> generate_mosaic(MosaicSettings const& settings, Random& random,
    ComposeOptions const& options, std::function<void(GenerationStep)> const& after_step = {});

}
