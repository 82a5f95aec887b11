/*
 * Reserves in the budget first and allocates second, so a refusal costs no allocation.
 */
#include "memory/reserved_block.h"

#include <algorithm>
#include <new>

namespace nijiori {

ReservedBlock ReservedBlock::allocate(std::string_view what, size_t bytes)
{
    ReservedBlock block;
    block.m_reservation = reserve_memory(what, large_block_size(bytes));
    size_t const allocated = std::max<size_t>(bytes, 1);
    // The deleter keeps the same count as the allocation, since it selects how to free.
    block.m_data = { static_cast<uint8_t*>(allocate_large_block(allocated)), LargeBlockDeleter { allocated } };
    if (!block.m_data)
        throw std::bad_alloc(); // the reservation goes with `block`
    block.m_size = bytes;
    return block;
}

}
