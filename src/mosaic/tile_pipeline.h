#pragma once

#include "imaging/raster.h"
#include "mosaic/claim_policy.h"
#include "mosaic/tile.h"
#include "threads/guarded_rule.h"
#include "threads/worker_group.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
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
    // The threads the machine runs at once, which the photos in flight may fill with threads of
    // their own (ClaimPolicy::spare_threads); 0: one per core.
    size_t cores = 0;
};

// What a photo's tile is made with, besides the worker's scratch.
struct PhotoTurn {
    // Requested when the tile is no longer wanted: the work gives up with Cancelled.
    std::stop_token stop;
    // Threads the decode may start besides its own (RowSink::spare_threads).
    std::function<unsigned()> spare_threads;
};

// What is done to each photo, by its index in the paste order, on a worker thread with no
// lock held.
struct PhotoWork {
    // A look at its header: what its decode costs and the memory it will take. Throws when the
    // header shows a fault (the photo is then decoded first, for its own report).
    std::function<PhotoPlan(size_t photo)> look;
    // Its tile (nullopt: the photo is left out). Throws the photo's error, or Cancelled once
    // the stop is requested. Its reservations draw from the photo's admission.
    std::function<std::optional<Raster>(size_t photo, TileScratch& scratch, PhotoTurn const& turn)> make_tile;
};

// The tiles of `photos` photos, made on worker threads and taken by one pasting thread in
// order. Which photo a worker claims next, and when its decode may start, is the
// ClaimPolicy's; this is the locking and the waiting around it (GuardedRule), the memory each
// photo is admitted with (MemoryBudget::Admission), and the workers' scratch. Workers claim
// photos one at a time each, so at most `workers` full-size photos are being worked on.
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
    // order, each once, and the tile taken before is gone by the time the next is asked for
    // (its memory may be what a worker waits for). Rethrows that photo's error, and then stops
    // the workers: no photo after it is started, and those being made are given up.
    std::optional<Raster> take(size_t photo);

private:
    struct Slot {
        bool done = false;
        std::optional<Raster> tile;
        std::exception_ptr error;
    };
    // A worker's scratch, which other threads may empty while its worker has no photo.
    struct Scratch {
        TileScratch scratch;
        bool busy = false;
    };

    void run_worker(std::stop_token stop) noexcept;
    void make_tiles(std::stop_token stop, Scratch& scratch);
    std::optional<std::optional<ClaimPolicy::Claim>> next_claim(ClaimPolicy& claims, Scratch& scratch);
    void look(size_t photo);
    void make(ClaimPolicy::Claim claim, Scratch& scratch, std::stop_token stop);

    PhotoWork const m_work;
    // Under m_claims' lock, as the rule is.
    std::vector<Slot> m_slots;
    std::vector<std::unique_ptr<Scratch>> m_scratch;
    size_t m_workers_gone = 0; // workers that left for good
    GuardedRule<ClaimPolicy> m_claims;
    WorkerGroup m_workers; // last: stopped and joined before the rest goes
};

}
