/*
 * Passes rows through a ring of batches between two threads. put() fills a batch without the lock,
 * hand_over() publishes it by raising m_handed, and take_batches() reads it unlocked and then
 * raises m_taken. The difference of the two counters is the number of batches the maker may not
 * overwrite. Without a taker thread, put() calls m_take directly.
 */
#include "threads/row_relay.h"

#include <cstring>

namespace nijiori {

RowRelay::RowRelay(ThreadSettings const& settings, size_t row_bytes, Take take)
    : m_row_bytes(row_bytes)
    , m_take(std::move(take))
    , m_rows(std::make_unique_for_overwrite<uint8_t[]>(size_t(held_bytes(row_bytes))))
{
    auto taker = std::make_unique<WorkerGroup>(settings, 1, [this](std::stop_token stop) { take_batches(stop); });
    if (taker->size() == 1)
        m_taker = std::move(taker);
    else
        m_rows.reset();
}

RowRelay::~RowRelay()
{
    if (!m_taker)
        return;
    {
        // Set under the lock, so the taker cannot miss it between testing its condition and
        // falling asleep.
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_changed.notify_all();
    m_taker.reset();
}

void RowRelay::put(uint8_t const* row)
{
    if (!m_taker) {
        m_take(row);
        return;
    }
    // Read without the lock because only the maker's thread changes m_handed. After 9 batches the
    // next is batch 1, whose rows start at row 16 of the buffer.
    size_t const batch = m_handed % BATCHES;
    std::memcpy(m_rows.get() + (batch * ROWS_A_BATCH + m_filling_rows) * m_row_bytes, row, m_row_bytes);
    if (++m_filling_rows == ROWS_A_BATCH)
        hand_over();
}

void RowRelay::finish()
{
    if (!m_taker)
        return;
    // The last batch may be short: 40 rows go over as 16, 16 and 8.
    if (m_filling_rows > 0)
        hand_over();
    std::unique_lock lock(m_mutex);
    // A sleeping taker may have fewer than half the batches waiting, for which hand_over() does
    // not wake it.
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_taken == m_handed || m_failure; });
    lock.unlock();
    throw_failure();
}

// The batch being filled goes to the taker; the next one to fill is the oldest, once it is
// taken.
void RowRelay::hand_over()
{
    std::unique_lock lock(m_mutex);
    m_batch_rows[m_handed % BATCHES] = m_filling_rows;
    ++m_handed;
    m_filling_rows = 0;
    size_t const waiting = m_handed - m_taken;
    if (m_taker_asleep && waiting >= BATCHES / 2)
        m_changed.notify_all();
    // At 8 waiting, the next batch to fill is the oldest one not yet taken, so the maker has to
    // wait.
    if (waiting < BATCHES)
        return;
    m_changed.wait(lock, [&] { return m_handed - m_taken < BATCHES || m_failure; });
    lock.unlock();
    throw_failure();
}

void RowRelay::take_batches(std::stop_token const& stop) noexcept
{
    std::unique_lock lock(m_mutex);
    while (true) {
        m_taker_asleep = true;
        m_changed.wait(lock, [&] { return m_taken < m_handed || m_closing || stop.stop_requested(); });
        m_taker_asleep = false;
        if (m_closing || stop.stop_requested())
            return;
        size_t const batch = m_taken % BATCHES;
        size_t const rows = m_batch_rows[batch];
        lock.unlock();
        try {
            for (size_t r = 0; r < rows; ++r)
                m_take(m_rows.get() + (batch * ROWS_A_BATCH + r) * m_row_bytes);
        } catch (...) {
            lock.lock();
            // m_taken stays behind from here on, so the maker's waits also end on m_failure.
            m_failure = std::current_exception();
            m_changed.notify_all();
            return;
        }
        lock.lock();
        // Counted only after the last row is read, since this lets the maker reuse the batch.
        ++m_taken;
        m_changed.notify_all();
    }
}

void RowRelay::throw_failure()
{
    // Set once, by the taker, which then takes nothing more: read under the lock as it was
    // written.
    std::exception_ptr failure;
    {
        std::lock_guard lock(m_mutex);
        failure = m_failure;
    }
    if (failure)
        std::rethrow_exception(failure);
}

}
