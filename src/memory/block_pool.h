#pragma once

#include "memory/reserved_block.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace nijiori {

// Large blocks that one worker keeps from one image to the next, so that an image needing
// blocks of the sizes the last one needed finds them already in memory. Fresh memory costs
// a page fault for every page the first time it is touched, which for the tens of megabytes
// of a progressive JPEG's coefficients is a good part of its decode. The blocks stay
// reserved in the memory budget for as long as the pool holds them.
//
// Not thread-safe: one pool per worker.
class BlockPool {
public:
    // Makes sure that a free block of at least each of `sizes` bytes can be taken, each by
    // one take(). Blocks that are free and not needed for these sizes are given back to the
    // system first, then the missing ones are reserved and allocated (uninitialised). Throws
    // the budget's Error naming `what` when it refuses, and then keeps none of the new ones.
    // Blocks come from allocate_large_block, so that their first use costs few page faults.
    void prepare(std::span<size_t const> sizes, std::string_view what);

    // The smallest free block of at least `bytes`, now taken; nullptr when there is none.
    // Never allocates, never throws (libjpeg's callbacks call it).
    void* take(size_t bytes) noexcept;
    // Gives a taken block back to the pool (not to the system). Ignores anything else.
    void give_back(void const* block) noexcept;
    // Gives every taken block back (the image that took them is done or failed).
    void give_back_all() noexcept;

    // Gives the free blocks back to the system (memory is wanted elsewhere).
    void release_free() noexcept;
    // What the free blocks hold in the budget.
    uint64_t free_bytes() const;

private:
    struct Block {
        ReservedBlock memory;
        bool taken = false;
    };
    std::vector<Block> m_blocks;
};

// One image's working block of `bytes`: taken from `pool` where there is one (prepared for
// it, so that the worker's next image finds it already in memory, and left there), else
// allocated for this image alone. Reserved in the memory budget either way: the pool's
// Error naming `what` when the budget refuses it. Given back when the object goes.
class ScratchBlock {
public:
    ScratchBlock(BlockPool* pool, size_t bytes, std::string_view what);
    ~ScratchBlock();
    ScratchBlock(ScratchBlock const&) = delete;
    ScratchBlock& operator=(ScratchBlock const&) = delete;

    uint8_t* data() const { return m_data; }

private:
    BlockPool* m_pool = nullptr;
    ReservedBlock m_own;
    uint8_t* m_data = nullptr;
};

}
