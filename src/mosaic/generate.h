#pragma once

#include "imaging/raster.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace nijiori {

// True when the name, turned to lower case, ends in .png, .jpg, .jpeg or .bmp.
bool has_photo_suffix(std::string_view name);

// The names (not paths) of the folder's entries that pass has_photo_suffix: one level,
// files, folders and hidden entries alike, in the order the listing gives.
// Throws Error when the folder cannot be listed.
std::vector<std::string> list_photo_names(std::string const& folder);

// folder + "/" + name, without doubling a trailing separator.
std::string join_path(std::string const& folder, std::string const& name);

// Parses a Tk colour text of the form #rgb, #rrggbb, #rrrgggbbb or #rrrrggggbbbb (the forms
// the colour dialog and the toolkit use) into 8-bit RGB. Throws Error for anything else.
Rgb parse_colour_text(std::string_view text);

// Buffers that one worker reuses from photo to photo, so that the photos after the first
// cost no fresh memory (page faults are expensive here).
struct TileScratch;
struct TileScratchDeleter {
    void operator()(TileScratch*) const;
};
using TileScratchPtr = std::unique_ptr<TileScratch, TileScratchDeleter>;
TileScratchPtr make_tile_scratch();

// One photo's whole work: read the file, decode it by content, turn it upright, reduce it
// by `scale` (each side truncated) with the bicubic filter. Returns nullopt when a side of
// the tile is 0 (the photo is left out). Touches nothing shared: safe on any thread.
// `cancelled`, when given and set, makes it give up early by throwing.
std::optional<Raster> make_tile(std::string const& path, double scale, TileScratch& scratch, std::atomic<bool> const* cancelled = nullptr);

// The random source of a generation: shuffles the photo names and draws the positions.
using Random = std::mt19937_64;
Random seeded_random(); // seeded unpredictably

struct ComposeOptions {
    // Threads that make tiles; at most workers + 1 photos are in flight.
    int workers = 1;
    // Called on the calling thread while it waits for the next tile (e.g. to repaint).
    std::function<void()> while_waiting;
};

// Pastes the tiles of `names` (already in their final order) onto `canvas`: for each photo
// with a non-empty tile, x then y are drawn uniformly from 0..max(0, W - w') and
// 0..max(0, H - h'), and the tile replaces the canvas pixels there. Tiles are made on
// `options.workers` threads but pasted strictly in order, so the result, the draws and the
// first error are those of handling the photos one at a time. Throws the first failing
// photo's error (in order); then nothing more is pasted.
void compose_mosaic(Raster& canvas, std::string const& folder, std::vector<std::string> const& names, double scale, Random& random, ComposeOptions const& options);

}
