#include "mosaic/tile_pipeline.h"

#include "base/error.h"

namespace nijiori {

TilePipeline::TilePipeline(size_t photos, PhotoWork work, ComposeOptions const& options)
    : m_work(std::move(work))
    , m_slots(photos)
    , m_claims(photos, thread_count(options.threads), options.tiles_ahead, options.buffered_bytes)
    , m_workers(options.threads, thread_count(options.threads), [this](std::stop_token stop) { run_worker(stop); })
{
    if (m_workers.size() == 0)
        throw Error("cannot start a thread to make tiles: " + m_workers.refusal());
}

std::optional<Raster> TilePipeline::take(size_t photo)
{
    std::unique_lock lock(m_mutex);
    // Every worker gone (none can be, short of a fault outside any photo's work) and the
    // photo not made: nobody will make it. Polls rather than waits for the tile alone: a
    // photo can take seconds to decode, and the window must keep painting meanwhile.
    m_workers.wait_until(lock, m_tile_ready, [&] { return m_slots[photo].done || m_workers_gone == m_workers.size(); });
    if (!m_slots[photo].done)
        throw Error("the threads making tiles stopped");
    Slot slot = std::move(m_slots[photo]);
    m_claims.taken(photo);
    lock.unlock();
    m_wake_workers.notify_all();
    if (slot.error) {
        m_workers.request_stop();
        std::rethrow_exception(slot.error);
    }
    return std::move(slot.tile);
}

void TilePipeline::run_worker(std::stop_token stop) noexcept
{
    try {
        make_tiles(stop);
    } catch (...) {
        // Nothing a photo does gets here: its faults, and its Cancelled, are kept in its
        // slot. What can is outside any photo's work (the scratch buffers' creation, a lock
        // the system refuses). The other workers carry on, and take() notices when none is
        // left.
    }
    std::lock_guard lock(m_mutex);
    ++m_workers_gone;
    m_tile_ready.notify_all();
}

void TilePipeline::make_tiles(std::stop_token stop)
{
    TileScratch scratch;
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Cannot deadlock: the pasting thread waits only for the photo whose turn it is,
        // which lies in the window. If no worker has claimed it yet, the policy offers it,
        // another photo of the window, or a size to look up there; while every missing size
        // is being looked up it offers nothing, but each look-up ends (a stat returns) and
        // notifies. So waiting workers claim until it is claimed, and a worker that has
        // claimed it finishes it without waiting on anything. Every change that can let a
        // worker claim (a take, a size looked up, a failure) and the stop notifies them; a
        // finished tile only takes room.
        std::optional<ClaimPolicy::Claim> claim;
        m_wake_workers.wait(lock, stop, [&] {
            claim = m_claims.claim();
            return claim || m_claims.all_claimed();
        });
        if (stop.stop_requested() || !claim)
            return;
        size_t const photo = claim->photo;
        lock.unlock();

        if (claim->action == ClaimPolicy::Action::LookUpSize) {
            // A size that cannot be looked at counts as empty: the photo's read fails soon
            // enough either way.
            uint64_t size = 0;
            try {
                size = m_work.file_size(photo);
            } catch (...) { }
            lock.lock();
            m_claims.sized(photo, size);
            m_wake_workers.notify_all();
            continue;
        }

        Slot result;
        try {
            result.tile = m_work.make_tile(photo, scratch, stop);
        } catch (...) {
            result.error = std::current_exception();
        }
        result.done = true;
        lock.lock();
        if (result.error) {
            // The generation fails at this photo or at an earlier one: no later photo is
            // needed, and the workers waiting for room may leave.
            m_claims.failed(photo);
            m_wake_workers.notify_all();
        } else {
            m_claims.made(photo, result.tile ? result.tile->byte_size() : 0);
        }
        m_slots[photo] = std::move(result);
        m_tile_ready.notify_all();
    }
}

}
