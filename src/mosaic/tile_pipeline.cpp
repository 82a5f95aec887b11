#include "mosaic/tile_pipeline.h"

#include "threads/worker_count.h"

#include "base/error.h"
#include "memory/memory_budget.h"

#include <new>

namespace nijiori {

TilePipeline::TilePipeline(size_t photos, PhotoWork work, ComposeOptions const& options)
    : m_work(std::move(work))
    , m_slots(photos)
    , m_claims(photos, thread_count(options.threads), options.tiles_ahead, options.buffered_bytes,
          options.cores ? options.cores : size_t(default_worker_count()))
    , m_workers(options.threads, thread_count(options.threads), [this](std::stop_token stop) { run_worker(stop); })
{
    if (m_workers.size() == 0)
        throw Error("cannot start a thread to make tiles: " + m_workers.refusal());
}

std::optional<Raster> TilePipeline::take(size_t photo)
{
    // The tile taken before is gone: a worker waiting for memory may find it now.
    m_claims.change([](ClaimPolicy& claims) { claims.pasted(); });
    // Every worker gone (none can be, short of a fault outside any photo's work) and the
    // photo not made: nobody will make it. Polls rather than waits for the tile alone: a
    // photo can take seconds to decode, and the window must keep painting meanwhile.
    m_claims.await(m_workers.waiting_calls(), [&](ClaimPolicy&) -> std::optional<bool> {
        if (m_slots[photo].done || m_workers_gone == m_workers.size())
            return true;
        return std::nullopt;
    });
    Slot slot = m_claims.change([&](ClaimPolicy& claims) {
        if (!m_slots[photo].done)
            return Slot {};
        claims.taken(photo);
        return std::move(m_slots[photo]);
    });
    if (!slot.done)
        throw Error("the threads making tiles stopped");
    if (slot.error) {
        m_workers.request_stop();
        std::rethrow_exception(slot.error);
    }
    return std::move(slot.tile);
}

void TilePipeline::run_worker(std::stop_token stop) noexcept
{
    try {
        // Each worker's scratch lives in the pipeline, so that another thread may empty it
        // while the worker has no photo in hand.
        Scratch* scratch
            = m_claims.change([&](ClaimPolicy&) { return m_scratch.emplace_back(std::make_unique<Scratch>()).get(); });
        make_tiles(stop, *scratch);
    } catch (...) {
        // Nothing a photo does gets here: its faults, and its Cancelled, are kept in its
        // slot. What can is outside any photo's work (the scratch buffers' creation, a lock
        // the system refuses). The other workers carry on, and take() notices when none is
        // left.
    }
    m_claims.change([&](ClaimPolicy&) { ++m_workers_gone; });
}

// What the policy says this worker does next: an engaged claim, a disengaged one when nothing
// will ever be claimed again, nullopt to wait for a change. Memory is the budget's now, and
// that of the other workers' scratch, which may be emptied (Reclaim) while they have no photo.
std::optional<std::optional<ClaimPolicy::Claim>> TilePipeline::next_claim(ClaimPolicy& claims, Scratch& own)
{
    for (;;) {
        if (claims.finished())
            return std::optional<ClaimPolicy::Claim>();
        ClaimPolicy::Memory memory;
        memory.free = memory_budget().available();
        memory.reclaimable = 0;
        for (auto const& scratch : m_scratch)
            if (!scratch->busy)
                memory.reclaimable += scratch->scratch.kept_bytes();
        std::optional<ClaimPolicy::Claim> claim = claims.claim(memory);
        if (!claim)
            return std::nullopt;
        switch (claim->action) {
        case ClaimPolicy::Action::Reclaim:
            for (auto const& scratch : m_scratch)
                if (!scratch->busy)
                    scratch->scratch.release_kept();
            continue;
        case ClaimPolicy::Action::DropTiles:
            for (size_t photo : claims.drop_tiles())
                m_slots[photo] = {};
            continue;
        case ClaimPolicy::Action::Make:
        case ClaimPolicy::Action::MakeAlone:
            own.busy = true;
            return claim;
        case ClaimPolicy::Action::Look:
            return claim;
        }
    }
}

void TilePipeline::make_tiles(std::stop_token stop, Scratch& scratch)
{
    for (;;) {
        // Cannot deadlock (GuardedRule): the pasting thread waits only for the photo whose
        // turn it is, which the policy always offers, has given out or has made, and every
        // claim ends with a change, whatever its work does (looks and decodes do not wait on
        // anything).
        std::optional<std::optional<ClaimPolicy::Claim>> const claim
            = m_claims.await(stop, [&](ClaimPolicy& claims) { return next_claim(claims, scratch); });
        if (stop.stop_requested() || !claim || !*claim)
            return;
        if ((*claim)->action == ClaimPolicy::Action::Look)
            look((*claim)->photo);
        else
            make(**claim, scratch, stop);
    }
}

void TilePipeline::look(size_t photo)
{
    std::optional<PhotoPlan> plan;
    try {
        plan = m_work.look(photo);
    } catch (...) {
        // The photo's decode, made first, tells what is wrong in its own words.
    }
    m_claims.change([&](ClaimPolicy& claims) {
        if (plan)
            claims.looked(photo, *plan);
        else
            claims.look_failed(photo);
    });
}

void TilePipeline::make(ClaimPolicy::Claim claim, Scratch& scratch, std::stop_token stop)
{
    size_t const photo = claim.photo;
    bool const alone = claim.action == ClaimPolicy::Action::MakeAlone;
    std::optional<MemoryAdmission> admission;
    if (alone)
        admission = memory_budget().admit_at_most(claim.memory);
    else
        admission = memory_budget().try_admit(claim.memory);
    if (!admission) {
        // A decode in flight took memory since the policy looked.
        m_claims.change([&](ClaimPolicy& claims) {
            scratch.busy = false;
            claims.not_admitted(photo);
        });
        return;
    }
    Slot result;
    bool short_of_memory = false;
    {
        MemoryAdmission::Scope const current(*admission);
        PhotoTurn turn { stop,
            [&] { return m_claims.change([&](ClaimPolicy& claims) { return claims.spare_threads(photo); }); } };
        try {
            result.tile = m_work.make_tile(photo, scratch.scratch, turn);
        } catch (MemoryRefused const&) {
            result.error = std::current_exception();
            short_of_memory = true;
        } catch (std::bad_alloc const&) {
            result.error = std::current_exception();
            short_of_memory = true;
        } catch (...) {
            result.error = std::current_exception();
        }
        // A decoder may have met a refusal and reported it in words of its own.
        short_of_memory = short_of_memory || admission->saw_refusal();
    }
    uint64_t const wanted = admission->wanted();
    admission.reset(); // what the photo did not use goes back
    result.done = true;
    m_claims.change([&](ClaimPolicy& claims) {
        scratch.busy = false;
        // Others held memory it might have had: it is made again (see ClaimPolicy).
        if (result.error && short_of_memory && !stop.stop_requested() && claims.ran_short(photo, wanted))
            return;
        // The generation fails at this photo or at an earlier one: no later photo is needed,
        // and the workers waiting for room may leave.
        if (result.error)
            claims.failed(photo);
        else
            claims.made(photo, result.tile ? result.tile->byte_size() : 0);
        m_slots[photo] = std::move(result);
    });
}

}
