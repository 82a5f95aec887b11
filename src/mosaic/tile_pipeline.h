#pragma once

#include "imaging/raster.h"
#include "mosaic/claim_policy.h"
#include "mosaic/tile.h"
#include "threads/worker_group.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace nijiori {

struct ComposeOptions {
    // The threads that make tiles, what the pasting thread does while it waits for them
    // (repaints the window) and how they are started. The pasting thread never makes a tile
    // and never waits on the file system.
    ThreadSettings threads;
    // How far the workers may run ahead of the pasting (see ClaimPolicy): photos claimed and
    // not yet pasted, at most max(tiles_ahead, workers + 1); bytes of finished tiles waiting
    // for their turn, beyond which only the photo whose turn it is may be claimed.
    size_t tiles_ahead = 32;
    size_t buffered_bytes = size_t(128) << 20;
};

// What is done to each photo, by its index in the paste order, on a worker thread with no
// lock held.
struct PhotoWork {
    // Its file size in bytes, for claiming the largest first; 0 when it cannot be looked at.
    std::function<uint64_t(size_t photo)> file_size;
    // Its tile (nullopt: the photo is left out). Throws the photo's error, or Cancelled once
    // `stop` is requested.
    std::function<std::optional<Raster>(size_t photo, TileScratch& scratch, std::stop_token stop)> make_tile;
};

// The tiles of `photos` photos, made on worker threads and taken by one pasting thread in
// order. Which photo a worker claims next is the ClaimPolicy's; this is the locking and the
// waiting around it. Workers claim photos one at a time each, so at most `workers` full-size
// photos are being worked on.
class TilePipeline {
public:
    // Starts the workers. A worker thread that cannot be started leaves the work to those
    // that could; when none can, Error.
    TilePipeline(size_t photos, PhotoWork work, ComposeOptions const& options);

    // Stops whatever is still being made (an error ended the generation) and waits for the
    // workers. A decode in progress gives up at its next check of the stop token; meanwhile
    // while_waiting keeps being called, so that the window goes on painting.
    ~TilePipeline() = default;

    TilePipeline(TilePipeline const&) = delete;
    TilePipeline& operator=(TilePipeline const&) = delete;

    // Waits for the tile of `photo`, calling while_waiting now and then; photos are taken in
    // order, each once. Rethrows that photo's error, and then stops the workers: no photo
    // after it is started, and those being made are given up.
    std::optional<Raster> take(size_t photo);

private:
    struct Slot {
        bool done = false;
        std::optional<Raster> tile;
        std::exception_ptr error;
    };

    void run_worker(std::stop_token stop) noexcept;
    void make_tiles(std::stop_token stop);

    PhotoWork const m_work;
    std::vector<Slot> m_slots;

    std::mutex m_mutex;
    std::condition_variable_any m_wake_workers; // its waits also end when the stop is requested
    std::condition_variable m_tile_ready; // a tile is done, or a worker has left
    ClaimPolicy m_claims;
    size_t m_workers_gone = 0; // workers that left for good
    WorkerGroup m_workers; // last: stopped and joined before the rest goes
};

}
