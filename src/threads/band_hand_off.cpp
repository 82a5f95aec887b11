#include "threads/band_hand_off.h"

#include <cassert>

namespace nijiori {

BandHandOff::BandHandOff(size_t band_count, size_t slot_count)
    : m_band_count(band_count)
    , m_slot_count(slot_count)
    , m_finished(slot_count, false)
{
    assert(slot_count >= 1);
}

std::optional<BandHandOff::Band> BandHandOff::take()
{
    std::unique_lock lock(m_mutex);
    m_slot_freed.wait(
        lock, [&] { return m_failure || m_next_take >= m_band_count || m_next_take < m_next_hand_on + m_slot_count; });
    if (m_failure || m_next_take >= m_band_count)
        return std::nullopt;
    size_t const index = m_next_take++;
    return Band { index, index % m_slot_count };
}

void BandHandOff::finish(Band band, std::function<void(Band)> const& hand_on)
{
    std::unique_lock lock(m_mutex);
    m_finished[band.slot] = true;
    if (m_handing_on)
        return; // that thread finds this band when its turn comes
    m_handing_on = true;
    while (!m_failure && m_next_hand_on < m_band_count && m_finished[m_next_hand_on % m_slot_count]) {
        Band const ready { m_next_hand_on, m_next_hand_on % m_slot_count };
        lock.unlock();
        try {
            hand_on(ready);
        } catch (...) {
            lock.lock();
            if (!m_failure)
                m_failure = std::current_exception();
            break;
        }
        lock.lock();
        m_finished[ready.slot] = false;
        ++m_next_hand_on;
        m_slot_freed.notify_all();
    }
    m_handing_on = false;
    if (m_failure)
        m_slot_freed.notify_all();
}

void BandHandOff::fail(std::exception_ptr error)
{
    assert(error);
    std::lock_guard lock(m_mutex);
    if (!m_failure)
        m_failure = std::move(error);
    m_slot_freed.notify_all();
}

std::exception_ptr BandHandOff::failure() const
{
    std::lock_guard lock(m_mutex);
    return m_failure;
}

}
