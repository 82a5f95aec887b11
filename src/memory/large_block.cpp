#include "memory/large_block.h"

#include <new>
#include <sys/mman.h>

namespace nijiori {

size_t large_block_size(size_t bytes)
{
    if (bytes < HUGE_PAGE_BYTES)
        return bytes;
    return (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
}

void* allocate_large_block(size_t bytes) noexcept
{
    if (bytes < HUGE_PAGE_BYTES)
        return ::operator new(bytes, std::nothrow);
    size_t const rounded = large_block_size(bytes);
    if (rounded < bytes)
        return nullptr; // overflowed
    void* block = std::aligned_alloc(HUGE_PAGE_BYTES, rounded);
#ifdef MADV_HUGEPAGE
    // Only advice: without transparent huge pages (or with them switched off) the block is
    // mapped in ordinary pages as any other.
    if (block)
        ::madvise(block, rounded, MADV_HUGEPAGE);
#endif
    return block;
}

void free_large_block(void* block, size_t bytes) noexcept
{
    if (bytes < HUGE_PAGE_BYTES)
        ::operator delete(block, std::nothrow);
    else
        std::free(block);
}

}
