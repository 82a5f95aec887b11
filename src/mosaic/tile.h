#pragma once

#include "colour/colour_conversion.h"
#include "files/file_input.h"
#include "imaging/orientation.h"
#include "imaging/raster.h"
#include "imaging/resample/resample.h"
#include "memory/block_pool.h"
#include "memory/memory_budget.h"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace nijiori {

// Buffers that one worker reuses from photo to photo, so that the photos after the first
// cost no fresh memory (page faults are expensive here). What they hold stays reserved in
// the memory budget for as long as they hold it.
struct TileScratch {
    FileBytes file_bytes;
    MemoryReservation file_reservation; // covers file_bytes' capacity
    BicubicResizer resizer;
    // The decoders' large working blocks (a progressive JPEG's coefficients).
    BlockPool blocks;
};

// One photo's whole work: read the file, decode it by content, turn it upright, reduce it
// by `scale` (each side truncated) with the bicubic filter. Returns nullopt when a side of
// the tile is 0 (the photo is left out). The photo is decoded once, and its tile depends on
// its own bytes alone, not on what `scratch` held before. Shares nothing with other threads
// but the memory budget (thread-safe): safe on any thread with a scratch of its own.
// Once `stop` is requested it gives up at its next check (between its steps, and wherever
// the decoder asks its sink) by throwing Cancelled.
//
// With `canvas` (W x H), only the part of the tile that can show on such a canvas is made:
// a tile is placed at x in 0..max(0, W - w'), so one wider than the canvas always lies at
// x = 0 and only its left W columns show; the same for rows. The result is then the upright
// tile's top-left min(w', W) x min(h', H) pixels, exactly as they are in the whole tile, and
// costs only that much memory. Without it, the whole tile.
//
// The tile is in sRGB: a photo whose embedded profile (or code points) says otherwise is
// converted, through the conversion `colours` holds for that profile, built the first time a
// photo of the generation asks for it (without `colours`, one of this call's own). Untagged and
// sRGB photos come out exactly as their pixels are.
std::optional<Raster> make_tile(std::string const& path, double scale, TileScratch& scratch, std::stop_token stop = {},
    std::optional<Size> canvas = std::nullopt, ConversionCache* colours = nullptr);

}
