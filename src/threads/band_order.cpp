/*
 * Keeps two counters that only go up, bands taken and bands handed on, and a finished flag per
 * slot. The second counter limits how far take() may run ahead. Nothing here locks, so callers
 * must serialise their calls.
 */
#include "threads/band_order.h"

#include <cassert>

namespace nijiori {

BandOrder::BandOrder(size_t band_count, size_t slot_count)
    : m_band_count(band_count)
    , m_slot_count(slot_count)
    , m_finished(slot_count, false)
{
    assert(slot_count >= 1);
}

bool BandOrder::done_taking() const
{
    return m_failed || m_next_take >= m_band_count;
}

std::optional<BandOrder::Band> BandOrder::take()
{
    // With 3 slots and band 2 next to hand on, band 4 is given but band 5 is not: it needs slot 2,
    // which band 2 holds.
    if (done_taking() || m_next_take >= m_next_hand_on + m_slot_count)
        return std::nullopt;
    return band(m_next_take++);
}

bool BandOrder::finish(Band finished)
{
    m_finished[finished.slot] = true;
    if (m_handing_on)
        return false; // that thread finds this band when its turn comes
    m_handing_on = true;
    return true;
}

std::optional<BandOrder::Band> BandOrder::hand_on_next(std::optional<Band> handed)
{
    assert(m_handing_on);
    if (handed) {
        assert(handed->index == m_next_hand_on);
        m_finished[handed->slot] = false;
        ++m_next_hand_on;
    }
    if (m_failed || m_next_hand_on >= m_band_count || !m_finished[m_next_hand_on % m_slot_count]) {
        m_handing_on = false;
        return std::nullopt;
    }
    return band(m_next_hand_on);
}

void BandOrder::fail()
{
    m_failed = true;
}

}
