#pragma once

#include "imaging/memory_budget.h"
#include "imaging/raster.h"
#include "imaging/resample.h"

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
    std::vector<uint8_t> file_bytes;
    MemoryReservation file_reservation; // covers file_bytes' capacity
    BicubicResizer resizer;
};

// One photo's whole work: read the file, decode it by content, turn it upright, reduce it
// by `scale` (each side truncated) with the bicubic filter. Returns nullopt when a side of
// the tile is 0 (the photo is left out). Touches nothing shared: safe on any thread.
// Once `stop` is requested it gives up at its next check (between its steps, and wherever
// the decoder asks its sink) by throwing Cancelled.
std::optional<Raster> make_tile(std::string const& path, double scale, TileScratch& scratch, std::stop_token stop = {});

}
