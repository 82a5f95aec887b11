#pragma once

#include "imaging/raster.h"
#include "mosaic/tile_pipeline.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace nijiori {

// What a generation is asked for, as the settings panel gives it.
struct MosaicSettings {
    int64_t width = 0;  // canvas size in pixels
    int64_t height = 0;
    double scale = 0;   // reduction ratio of every photo
    Rgb background;     // canvas colour
    std::string folder; // photo folder
};

// The steps of a generation, in the order they run.
enum class GenerationStep {
    Canvas,    // the canvas is filled with the background
    Listing,   // the folder is listed and the names shuffled
    Composing, // every tile is made and pasted
};

struct GeneratedMosaic {
    Raster image;
    size_t photos = 0; // photos listed (those left out for a zero-sized tile included)
};

// One generation: refreshes the memory budget, fills the canvas (first: a bad size fails
// even for a folder without photos), lists the folder's photos, shuffles them with `random`
// and composes them (compose_mosaic) with `options`. Returns nullopt when the folder holds no
// photos. Throws Error on the first fault (size, memory, folder, photo); nothing is kept.
// `after_step`, when given, is called after each step that succeeded (the window shows its
// busy cursor once the photos are listed; the benchmark times the steps).
std::optional<GeneratedMosaic> generate_mosaic(MosaicSettings const& settings, Random& random, ComposeOptions const& options, std::function<void(GenerationStep)> const& after_step = {});

}
