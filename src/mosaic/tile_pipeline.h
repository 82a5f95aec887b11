#pragma once

#include "imaging/raster.h"
#include "mosaic/random.h"
#include "mosaic/tile.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace nijiori {

struct ComposeOptions {
    // Threads that make tiles (at least one is used).
    int workers = 1;
    // Called on the calling thread every 20 ms or so while it waits: for the next tile, and
    // after a failure for the workers to wind down (e.g. to repaint the window). The calling
    // thread never waits on the file system.
    std::function<void()> while_waiting;

    // Finished tiles may wait for their turn behind a slow photo, so that no worker idles;
    // these bound how much may wait. Photos claimed by workers and not yet pasted: at most
    // max(tiles_ahead, workers + 1); among those, the largest files are claimed first.
    // Bytes of finished tiles not yet pasted: while they reach buffered_bytes, a worker
    // claims only the photo whose turn it is to be pasted (so they exceed it by less than
    // one tile per worker).
    size_t tiles_ahead = 32;
    size_t buffered_bytes = size_t(128) << 20;

    // Starts one worker thread running `work`. Empty: a std::jthread. Tests stand in a
    // start that throws, as the system does when it has no thread left to give.
    std::function<std::jthread(std::function<void()> work)> start_thread;
    // Makes one photo's tile. Empty: make_tile. Tests stand in photos that fail, block until
    // stopped, or count how many were started.
    std::function<std::optional<Raster>(std::string const& path, double scale, TileScratch&, std::stop_token)> make_tile;
    // A photo's file size in bytes, for claiming the largest first; 0 when it cannot be
    // looked at. Empty: stat(). Called on worker threads, never under the pipeline's lock,
    // so that a slow file system holds up only the worker asking. Tests stand in one that
    // blocks.
    std::function<uint64_t(std::string const& path)> file_size;
    // Called by a worker (with no lock held) each time it finds no room for another photo
    // and waits. Only tests use it, to know that the bounds above stopped a worker.
    std::function<void()> waiting_for_room;
};

// Pastes the tiles of `names` (already in their final order) onto `canvas`: for each photo
// with a non-empty tile, x then y are drawn uniformly from 0..max(0, W - w') and
// 0..max(0, H - h'), and the tile replaces the canvas pixels there. Tiles are made on
// `options.workers` threads but pasted strictly in order, so the result, the draws and the
// first error are those of handling the photos one at a time. Throws the first failing
// photo's error (in order); then nothing more is pasted, no photo after the failing one is
// started, and the photos still being made are stopped. A worker thread that cannot be
// started leaves the work to those that could; when none can, Error.
void compose_mosaic(Raster& canvas, std::string const& folder, std::vector<std::string> const& names, double scale, Random& random, ComposeOptions const& options);

}
