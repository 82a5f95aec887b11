#include "mosaic/claim_policy.h"

#include <algorithm>
#include <cassert>

namespace nijiori {

ClaimPolicy::ClaimPolicy(size_t photos, size_t workers, size_t tiles_ahead, size_t buffered_bytes)
    : m_photos(photos)
    , m_window(std::max(tiles_ahead, std::max<size_t>(workers, 1) + 1))
    , m_buffer_limit(std::max<size_t>(buffered_bytes, 1))
    , m_end(photos)
{ }

bool ClaimPolicy::all_claimed() const
{
    size_t next = m_unclaimed;
    while (next < m_end && m_photos[next].claimed)
        ++next;
    return next >= m_end;
}

std::optional<ClaimPolicy::Claim> ClaimPolicy::claim()
{
    while (m_unclaimed < m_end && m_photos[m_unclaimed].claimed)
        ++m_unclaimed;
    if (m_unclaimed >= m_end)
        return std::nullopt;
    // Past the room for finished tiles, only the photo whose turn it is, so that the pasting
    // thread never waits on a photo that waits for room.
    if (m_buffered >= m_buffer_limit) {
        if (m_taken < m_end && !m_photos[m_taken].claimed) {
            m_photos[m_taken].claimed = true;
            return Claim { Action::Make, m_taken };
        }
        return std::nullopt;
    }
    return claim_in_window();
}

// The largest unclaimed file in the window (the first of equals), once every unclaimed photo
// there has its size; until then the size of the first one nobody is looking up yet, or
// nothing while the others' look-ups run.
std::optional<ClaimPolicy::Claim> ClaimPolicy::claim_in_window()
{
    size_t const end = std::min(m_end, m_taken + m_window);
    std::optional<size_t> best;
    uint64_t best_size = 0;
    bool sizes_missing = false;
    for (size_t i = m_unclaimed; i < end; ++i) {
        Photo& photo = m_photos[i];
        if (photo.claimed)
            continue;
        if (!photo.file_size) {
            if (!photo.sizing) {
                photo.sizing = true;
                return Claim { Action::LookUpSize, i };
            }
            sizes_missing = true;
            continue;
        }
        if (!best || *photo.file_size > best_size) {
            best = i;
            best_size = *photo.file_size;
        }
    }
    if (sizes_missing || !best)
        return std::nullopt;
    m_photos[*best].claimed = true;
    return Claim { Action::Make, *best };
}

void ClaimPolicy::sized(size_t photo, uint64_t file_bytes)
{
    m_photos[photo].file_size = file_bytes;
    m_photos[photo].sizing = false;
}

void ClaimPolicy::made(size_t photo, size_t tile_bytes)
{
    m_photos[photo].tile_bytes = tile_bytes;
    m_buffered += tile_bytes;
}

void ClaimPolicy::failed(size_t photo)
{
    m_end = std::min(m_end, photo + 1);
}

void ClaimPolicy::taken(size_t photo)
{
    assert(photo == m_taken);
    m_buffered -= m_photos[photo].tile_bytes;
    m_photos[photo].tile_bytes = 0;
    m_taken = photo + 1;
}

}
