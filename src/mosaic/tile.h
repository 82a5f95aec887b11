#pragma once

#include "colour/colour_conversion.h"
#include "files/file_input.h"
#include "imaging/orientation.h"
#include "imaging/raster.h"
#include "imaging/resample/resample.h"
#include "memory/block_pool.h"
#include "memory/memory_budget.h"
#include "mosaic/claim_policy.h"

#include <cstdint>
#include <functional>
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

    // What it keeps in the budget between photos.
    uint64_t kept_bytes() const;
    // Gives what it keeps back (memory is wanted elsewhere); the next photo starts afresh.
    void release_kept() noexcept;
};

// Looks at the photo at `path` ahead of its decode: its file's size and first 64 KiB, and the
// header they hold (read_picture_header): what decoding it costs and the memory make_tile will
// hold for it with `scale` and `canvas`. Where its format reads no header ahead, the cost is
// estimated from the file's size and the memory is the file and the tile's. Throws Error
// naming the file for a file that cannot be read and a header that shows a fault.
PhotoPlan plan_tile(std::string const& path, double scale, std::optional<Size> canvas = std::nullopt);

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
//
// `spare_threads`, when given, answers the decoder's RowSink::spare_threads().
//
// Every failure is one line naming the photo: "<path>: <reason>", std::bad_alloc as
// "<path>: out of memory" (a MemoryRefused), any line breaks a library put in its text
// replaced by spaces.
std::optional<Raster> make_tile(std::string const& path, double scale, TileScratch& scratch, std::stop_token stop = {},
    std::optional<Size> canvas = std::nullopt, std::function<unsigned()> const& spare_threads = {},
    ConversionCache* colours = nullptr);

// The exception being handled, thrown again as one line that names the photo at `path`:
// Error("<path>: <reason>"), unless the reason names it already (the budget names the image it
// refuses: "image of 20000 x 15000: needs ..." becomes "<path>: image of ..."); line breaks a
// library put in become spaces. A refusal for memory stays a MemoryRefused, so that the tile
// pipeline can tell it from the photo's own faults; std::bad_alloc becomes one,
// "<path>: out of memory". Cancelled goes through as it is. Only from inside a catch block.
[[noreturn]] void rethrow_naming_the_photo(std::string const& path);

}
