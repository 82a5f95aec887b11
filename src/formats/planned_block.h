#pragma once

#include "memory/block_pool.h"
#include "memory/large_block.h"
#include "memory/memory_budget.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nijiori {

// A decode's large working block (the buffer a library decodes into, an interlaced image's
// indices), planned before begin() and taken after it. The decoders' contract asks for
// begin() before anything that grows with the picture is allocated; yet a photo the budget
// cannot hold is best refused before begin(), from its header. So the budget is asked first,
// and the block is taken once begin() is done: the memory asked for is handed over to the
// block as it is taken. With a worker's pool the pool itself reserves, when the block is
// taken, what it does not hold already (its free blocks may serve), so nothing is asked
// before.
class PlannedBlock {
public:
    // Throws the budget's Error naming `what` when it cannot hold the block.
    PlannedBlock(BlockPool* pool, size_t bytes, std::string_view what)
        : m_pool(pool)
        , m_bytes(bytes)
        , m_what(what)
    {
        if (!pool)
            m_asked = reserve_memory(what, large_block_size(bytes));
    }

    // The block, after begin(); given back (to the pool, or to the system) when this goes.
    uint8_t* take()
    {
        m_asked.release();
        m_block.emplace(m_pool, m_bytes, m_what);
        return m_block->data();
    }

private:
    BlockPool* m_pool;
    size_t m_bytes;
    std::string m_what;
    MemoryReservation m_asked;
    std::optional<ScratchBlock> m_block;
};

}
