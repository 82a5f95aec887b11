#include "mosaic/claim_policy.h"

#include <algorithm>
#include <cassert>

namespace nijiori {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}

ClaimPolicy::ClaimPolicy(size_t photos, size_t workers, size_t tiles_ahead, size_t buffered_bytes, size_t cores)
    : m_photos(photos)
    , m_workers(std::max<size_t>(workers, 1))
    , m_cores(std::max(cores, m_workers))
    , m_window(std::max(tiles_ahead, m_workers + 1))
    , m_buffer_limit(std::max<size_t>(buffered_bytes, 1))
    , m_failed_end(photos)
{ }

// One past the last photo needed: the first failure ends the need for those after it, and so,
// until its decode says otherwise, does the first header that failed.
size_t ClaimPolicy::needed_end() const
{
    size_t const end = m_failed_end;
    if (m_doubts == 0)
        return end;
    for (size_t i = m_taken; i < end; ++i) {
        if (m_photos[i].header_failed)
            return i + 1;
    }
    return end;
}

bool ClaimPolicy::all_claimed() const
{
    size_t const end = needed_end();
    size_t next = m_unclaimed;
    while (next < end && m_photos[next].claimed)
        ++next;
    return next >= end;
}

std::optional<ClaimPolicy::Claim> ClaimPolicy::claim()
{
    return claim(Memory {});
}

std::optional<ClaimPolicy::Claim> ClaimPolicy::claim(Memory memory)
{
    size_t const end = needed_end();
    while (m_unclaimed < end && m_photos[m_unclaimed].claimed)
        ++m_unclaimed;
    if (m_unclaimed >= end)
        return std::nullopt;
    // Past the room for finished tiles, only the photo whose turn it is, so that the pasting
    // thread never waits on a photo that waits for room.
    std::vector<size_t> candidates;
    if (m_buffered >= m_buffer_limit) {
        if (!m_photos[m_taken].claimed)
            candidates.push_back(m_taken);
    } else {
        for (size_t i = m_unclaimed; i < std::min(end, m_taken + m_window); ++i)
            if (!m_photos[i].claimed)
                candidates.push_back(i);
    }
    // Every candidate's header first; until the last look ends, nothing to rank.
    bool looking = false;
    for (size_t i : candidates) {
        Photo& photo = m_photos[i];
        if (photo.plan)
            continue;
        if (!photo.looking) {
            photo.looking = true;
            return Claim { Action::Look, i };
        }
        looking = true;
    }
    if (looking || candidates.empty())
        return std::nullopt;
    return claim_for_memory(candidates, memory);
}

// The costliest candidate (the first of equals) whose memory fits, leaving room for the turn's
// photo while it waits; else, with nothing in flight, the turn's photo alone.
std::optional<ClaimPolicy::Claim> ClaimPolicy::claim_for_memory(std::vector<size_t> const& candidates, Memory memory)
{
    if (m_alone)
        return std::nullopt;
    std::vector<size_t> ranked = candidates;
    std::stable_sort(ranked.begin(), ranked.end(),
        [&](size_t a, size_t b) { return m_photos[a].plan->cost > m_photos[b].plan->cost; });
    size_t const turn = m_taken;
    Photo const& turn_photo = m_photos[turn];
    bool const turn_waits = !turn_photo.claimed; // then it is a candidate
    uint64_t const room_for_turn = turn_waits ? turn_photo.plan->memory : 0;
    // The turn's photo to be made alone: nothing else starts until it has.
    bool const only_alone = turn_waits && turn_photo.alone;
    for (size_t i : only_alone ? std::vector<size_t>() : ranked) {
        Photo const& photo = m_photos[i];
        if (photo.alone)
            continue; // it waits for its turn
        uint64_t const needs = saturating_add(photo.plan->memory, i == turn ? 0 : room_for_turn);
        if (needs <= memory.free)
            return start(Action::Make, i);
    }
    // Nothing may start now. The idle workers' kept memory goes first; then photos in flight
    // end and give theirs back.
    if (memory.reclaimable > 0)
        return Claim { Action::Reclaim, 0 };
    if (!turn_waits || m_in_flight > 0)
        return std::nullopt;
    // Once made alone beside finished tiles and short even so, it is made without them.
    if (turn_photo.bare && m_buffered > 0)
        return Claim { Action::DropTiles, 0 };
    if (m_pasting > 0)
        return std::nullopt; // the pasting thread frees it
    return start(Action::MakeAlone, turn);
}

std::optional<ClaimPolicy::Claim> ClaimPolicy::start(Action action, size_t photo)
{
    Photo& claimed = m_photos[photo];
    claimed.claimed = true;
    claimed.in_flight = true;
    ++m_in_flight;
    claimed.made_alone = action == Action::MakeAlone;
    if (claimed.made_alone) {
        m_alone = true;
        claimed.beside_tiles = m_buffered > 0;
    }
    return Claim { action, photo, claimed.plan->memory };
}

void ClaimPolicy::ended(size_t photo)
{
    Photo& ended = m_photos[photo];
    assert(ended.in_flight);
    ended.in_flight = false;
    m_spare -= ended.spare;
    ended.spare = 0;
    --m_in_flight;
    m_alone = false; // a photo made alone is the only one in flight
}

void ClaimPolicy::resolve(Photo& photo)
{
    if (photo.header_failed) {
        photo.header_failed = false;
        --m_doubts;
    }
}

void ClaimPolicy::looked(size_t photo, PhotoPlan plan)
{
    m_photos[photo].looking = false;
    m_photos[photo].plan = plan;
}

void ClaimPolicy::look_failed(size_t photo)
{
    Photo& failed = m_photos[photo];
    failed.looking = false;
    failed.header_failed = true;
    ++m_doubts;
    // Made first, with no memory of its own planned: its decode fails soon, as a rule.
    failed.plan = PhotoPlan { UINT64_MAX, 0 };
}

void ClaimPolicy::made(size_t photo, size_t tile_bytes)
{
    ended(photo);
    Photo& made = m_photos[photo];
    made.made = true;
    resolve(made); // its decode knows better
    made.tile_bytes = tile_bytes;
    m_buffered += tile_bytes;
}

void ClaimPolicy::failed(size_t photo)
{
    ended(photo);
    resolve(m_photos[photo]); // the failure is the decode's now
    m_failed_end = std::min(m_failed_end, photo + 1);
}

bool ClaimPolicy::ran_short(size_t photo, uint64_t wanted)
{
    Photo& retried = m_photos[photo];
    // Short alone, with nothing beside it: that is the photo's own want of memory.
    if (retried.made_alone && !retried.beside_tiles)
        return false;
    ended(photo);
    if (retried.made_alone)
        retried.bare = true;
    else if (wanted > retried.plan->memory)
        retried.plan->memory = wanted; // learnt: planned again
    else
        retried.alone = true; // it had what it planned: others took more than theirs
    retried.claimed = false;
    m_unclaimed = std::min(m_unclaimed, photo);
    return true;
}

void ClaimPolicy::not_admitted(size_t photo)
{
    ended(photo);
    m_photos[photo].claimed = false;
    m_unclaimed = std::min(m_unclaimed, photo);
}

std::vector<size_t> ClaimPolicy::drop_tiles()
{
    std::vector<size_t> dropped;
    for (size_t i = m_taken; i < std::min(m_photos.size(), m_taken + m_window); ++i) {
        Photo& photo = m_photos[i];
        if (!photo.made)
            continue;
        photo.made = false;
        photo.claimed = false;
        m_buffered -= photo.tile_bytes;
        photo.tile_bytes = 0;
        m_unclaimed = std::min(m_unclaimed, i);
        dropped.push_back(i);
    }
    return dropped;
}

void ClaimPolicy::taken(size_t photo)
{
    assert(photo == m_taken);
    m_buffered -= m_photos[photo].tile_bytes;
    m_pasting = m_photos[photo].tile_bytes;
    m_photos[photo].tile_bytes = 0;
    m_photos[photo].made = false;
    m_taken = photo + 1;
}

void ClaimPolicy::pasted()
{
    m_pasting = 0;
}

unsigned ClaimPolicy::spare_threads(size_t photo)
{
    Photo& asking = m_photos[photo];
    if (!asking.in_flight)
        return 0;
    if (asking.spare > 0)
        return asking.spare;
    size_t const end = needed_end();
    size_t remaining = 0; // photos still to be claimed, each a worker's
    size_t sharing = 1; // photos in flight given no threads yet, this one included
    // Photos in flight lie in the window; beyond it every photo is still to be claimed.
    for (size_t i = m_taken; i < end; ++i) {
        if (i >= m_taken + m_window) {
            remaining += end - i;
            break;
        }
        remaining += !m_photos[i].claimed;
        sharing += i != photo && m_photos[i].in_flight && m_photos[i].spare == 0;
    }
    size_t const waiting_workers = m_workers > m_in_flight ? m_workers - m_in_flight : 0;
    size_t const busy = m_in_flight + m_spare + std::min(remaining, waiting_workers);
    if (busy >= m_cores)
        return 0;
    asking.spare = unsigned((m_cores - busy) / sharing);
    m_spare += asking.spare;
    return asking.spare;
}

}
