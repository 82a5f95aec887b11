#pragma once

#include "threads/worker_group.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace nijiori {

// Rows of one size handed, in their order, from the thread that makes them to a thread of
// their own that takes them: a decoder's rows to the resizer, so that a photo's decoding and
// its reduction run side by side on two cores where a core would idle otherwise. The rows go
// over in batches, through room for a few batches: the maker waits when the taker is that far
// behind, and the taker when it has taken all there is. A taker asleep is woken only once
// half the room is filled (or the maker is done, or waits): a taker faster than its maker
// would otherwise be woken for every batch, and those wakes (5,300 over 24 camera JPEGs)
// took some 5 % of the maker's time, half of what the relay saves it.
class RowRelay {
public:
    // Takes one row, on the relay's thread; what it throws ends the relay (put and finish
    // throw it on the maker's thread).
    using Take = std::function<void(uint8_t const* row)>;

    static constexpr size_t ROWS_A_BATCH = 16;
    static constexpr size_t BATCHES = 8;

    // The memory the relay holds for rows of `row_bytes`.
    static constexpr uint64_t held_bytes(size_t row_bytes) { return uint64_t(ROWS_A_BATCH * BATCHES) * row_bytes; }

    // Starts the taking thread through `settings.start_thread` (std::jthread when empty).
    // When the system refuses it, every row is taken on the maker's thread as it is put, as
    // without a relay: started() tells which.
    RowRelay(ThreadSettings const& settings, size_t row_bytes, Take take);

    // Stops the taker (rows not taken yet are dropped) and waits for it.
    ~RowRelay();

    RowRelay(RowRelay const&) = delete;
    RowRelay& operator=(RowRelay const&) = delete;

    bool started() const { return m_taker != nullptr; }

    // Copies the row in, to be taken after every row put before it. Throws what the taker
    // threw, once it has.
    void put(uint8_t const* row);

    // Returns once every row put has been taken; throws what the taker threw, if it did.
    void finish();

private:
    void hand_over();
    void take_batches(std::stop_token const& stop) noexcept;
    void throw_failure();

    size_t m_row_bytes;
    Take m_take;
    std::unique_ptr<uint8_t[]> m_rows; // BATCHES batches of ROWS_A_BATCH rows, used in turn
    size_t m_filling_rows = 0; // rows put into the batch being filled, not handed over yet
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by m_mutex:
    size_t m_handed = 0; // batches handed over, ever
    size_t m_taken = 0; // batches taken, ever
    size_t m_batch_rows[BATCHES] = {}; // rows in each batch handed over and not yet taken
    bool m_closing = false;
    bool m_taker_asleep = false;
    std::exception_ptr m_failure;
    std::unique_ptr<WorkerGroup> m_taker; // last: stopped and joined before the rest goes
};

}
