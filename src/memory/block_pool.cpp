#include "memory/block_pool.h"

#include <algorithm>
#include <functional>
#include <new>
#include <optional>

namespace nijiori {

void BlockPool::prepare(std::span<size_t const> sizes, std::string_view what)
{
    // Largest first, each matched to the smallest free block that holds it, so that a large
    // block is not spent on a small size that a smaller block would serve.
    std::vector<size_t> wanted(sizes.begin(), sizes.end());
    std::sort(wanted.begin(), wanted.end(), std::greater<>());
    std::vector<bool> matched(m_blocks.size(), false);
    std::vector<size_t> missing;
    for (size_t size : wanted) {
        std::optional<size_t> best;
        for (size_t i = 0; i < m_blocks.size(); ++i) {
            if (m_blocks[i].taken || matched[i] || m_blocks[i].memory.size() < size)
                continue;
            if (!best || m_blocks[i].memory.size() < m_blocks[*best].memory.size())
                best = i;
        }
        if (best)
            matched[*best] = true;
        else
            missing.push_back(size);
    }
    if (missing.empty())
        return;
    // Blocks that no size needs go before new ones are reserved: they would only hold memory
    // the new ones may need.
    std::vector<Block> kept;
    kept.reserve(m_blocks.size() + missing.size());
    for (size_t i = 0; i < m_blocks.size(); ++i)
        if (m_blocks[i].taken || matched[i])
            kept.push_back(std::move(m_blocks[i]));
    m_blocks = std::move(kept);
    // All or none: an image refused its memory leaves no part of it held.
    size_t const before = m_blocks.size();
    try {
        for (size_t size : missing)
            m_blocks.push_back(Block { ReservedBlock::allocate(what, size) });
    } catch (...) {
        m_blocks.resize(before);
        throw;
    }
}

void* BlockPool::take(size_t bytes) noexcept
{
    Block* best = nullptr;
    for (Block& block : m_blocks)
        if (!block.taken && block.memory.size() >= bytes && (!best || block.memory.size() < best->memory.size()))
            best = &block;
    if (!best)
        return nullptr;
    best->taken = true;
    return best->memory.data();
}

void BlockPool::give_back(void const* data) noexcept
{
    for (Block& block : m_blocks)
        if (block.memory.data() == data)
            block.taken = false;
}

void BlockPool::give_back_all() noexcept
{
    for (Block& block : m_blocks)
        block.taken = false;
}

void BlockPool::release_free() noexcept
{
    std::erase_if(m_blocks, [](Block const& block) { return !block.taken; });
}

uint64_t BlockPool::free_bytes() const
{
    uint64_t bytes = 0;
    for (Block const& block : m_blocks)
        if (!block.taken)
            bytes += block.memory.reserved_bytes();
    return bytes;
}

ScratchBlock::ScratchBlock(BlockPool* pool, size_t bytes, std::string_view what)
{
    if (pool) {
        size_t const sizes[] = { bytes };
        pool->prepare(sizes, what);
        m_data = static_cast<uint8_t*>(pool->take(bytes));
        m_pool = pool;
    } else {
        m_own = ReservedBlock::allocate(what, bytes);
        m_data = m_own.data();
    }
    if (!m_data)
        throw std::bad_alloc();
}

ScratchBlock::~ScratchBlock()
{
    if (m_pool)
        m_pool->give_back(m_data);
}

}
