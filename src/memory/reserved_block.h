#pragma once

#include "memory/large_block.h"
#include "memory/memory_budget.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace nijiori {

// A large block of memory together with its reservation in the memory budget: the one owner
// of both. The memory is always freed before the reservation is given back, whichever way the
// block goes (destroyed, assigned over, reset); the other way round, another thread could
// reserve that memory while it is still ours. Moves; never copies.
class ReservedBlock {
public:
    ReservedBlock() = default;

    // `bytes` (uninitialised) from allocate_large_block, reserved for `what` as
    // large_block_size(bytes), what it really takes. A block of 0 bytes reserves nothing and
    // still has an address. Throws the budget's MemoryRefused, or std::bad_alloc when the
    // system has no memory (and then holds nothing).
    static ReservedBlock allocate(std::string_view what, size_t bytes);

    ReservedBlock(ReservedBlock&& other) noexcept
        : m_reservation(std::move(other.m_reservation))
        , m_data(std::move(other.m_data))
        , m_size(std::exchange(other.m_size, 0))
    { }
    ReservedBlock& operator=(ReservedBlock&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_data = std::move(other.m_data);
            m_reservation = std::move(other.m_reservation);
            m_size = std::exchange(other.m_size, 0);
        }
        return *this;
    }
    ~ReservedBlock() { reset(); }

    // Frees the memory, then gives its reservation back.
    void reset() noexcept
    {
        m_data.reset();
        m_reservation.release();
        m_size = 0;
    }

    uint8_t* data() const { return m_data.get(); }
    size_t size() const { return m_size; }
    // What the budget holds for it.
    uint64_t reserved_bytes() const { return m_reservation.bytes(); }
    explicit operator bool() const { return m_data != nullptr; }

private:
    MemoryReservation m_reservation;
    std::unique_ptr<uint8_t[], LargeBlockDeleter> m_data;
    size_t m_size = 0;
};

}
