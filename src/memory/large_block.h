#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace nijiori {

// Size of a transparent huge page on x86-64 (and the usual one elsewhere).
inline constexpr size_t HUGE_PAGE_BYTES = size_t(2) << 20;

// Memory for buffers of megabytes that are written whole right after (a photo file read at
// once, a progressive JPEG's coefficients). Fresh memory costs a page fault for every 4 KiB
// page at its first touch, and a fault costs microseconds (more under virtualisation):
// thousands of them per photo. From HUGE_PAGE_BYTES up, a block is therefore aligned to
// and rounded up to whole huge pages and marked for transparent huge pages (madvise), so
// that, where the system allows it, each 2 MiB takes one fault. Smaller blocks come from
// the ordinary heap. Returns nullptr when there is no memory.
void* allocate_large_block(size_t bytes) noexcept;
// Frees what allocate_large_block gave for `bytes` (the same number).
void free_large_block(void* block, size_t bytes) noexcept;
// What allocate_large_block really takes for `bytes`: the size to account for.
size_t large_block_size(size_t bytes);

// Frees a block of `bytes` from allocate_large_block (a unique_ptr's deleter).
struct LargeBlockDeleter {
    size_t bytes = 0;
    void operator()(uint8_t* block) const noexcept { free_large_block(block, bytes); }
};

}
