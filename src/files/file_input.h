#pragma once

#include "base/unique_fd.h"
#include "memory/large_block.h"
#include "memory/memory_budget.h"

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace nijiori {

// An allocator whose vectors leave new elements uninitialised when they grow (a buffer that
// a read fills at once need not be zeroed first: for photos of megabytes, a pass over memory
// that is written again right after) and take buffers of megabytes from
// allocate_large_block, in huge pages where the system has them.
template <typename T>
struct LargeBufferAllocator {
    using value_type = T;

    LargeBufferAllocator() = default;
    template <typename U>
    LargeBufferAllocator(LargeBufferAllocator<U> const&) noexcept
    { }

    T* allocate(size_t count)
    {
        if (count > SIZE_MAX / sizeof(T))
            throw std::bad_array_new_length();
        void* block = allocate_large_block(count * sizeof(T));
        if (!block)
            throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* block, size_t count) noexcept { free_large_block(block, count * sizeof(T)); }

    template <typename U>
    void construct(U* at) noexcept
    {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args)
    {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }

    friend bool operator==(LargeBufferAllocator const&, LargeBufferAllocator const&) { return true; }
};

// A photo file's bytes, read whole.
using FileBytes = std::vector<uint8_t, LargeBufferAllocator<uint8_t>>;

// Largest file read as a photo. The largest photo we decode (MAX_PHOTO_PIXELS of 16-bit RGBA
// PNG, stored without compression) takes a little over 2 GiB; anything much larger is not a
// photo we could use, and reading it whole would only exhaust memory.
inline constexpr uint64_t MAX_PHOTO_FILE_BYTES = uint64_t(3) << 30;

// Reads a whole file into `out` (reusing its capacity). Opens without blocking and refuses
// anything that is not a regular file once links are followed (a folder, a FIFO, a device):
// Error("<path>: not a regular file"); a file of more than MAX_PHOTO_FILE_BYTES, found
// before any of it is read or while it grows: Error("<path>: file too large (N bytes)").
// Other failures: Error("<path>: <strerror>").
//
// The bytes are reserved in the memory budget before they are allocated. Without `held`
// the reservation only checks that they fit; with it, `held` keeps covering the buffer's
// capacity for as long as the caller keeps the buffer (a buffer reused from photo to
// photo). When the budget refuses, `out` is emptied and its memory freed.
void read_file(std::string const& path, FileBytes& out, MemoryReservation* held = nullptr);
void read_file(std::string const& path, std::vector<uint8_t>& out, MemoryReservation* held = nullptr);

// The first bytes of a photo file and its size: enough for a look at its header before the
// file is read whole.
struct FileHead {
    std::vector<uint8_t> bytes; // the file's first bytes, at most the number asked for
    uint64_t file_bytes = 0; // its size when it was opened
    bool whole_file = false; // `bytes` are all of it
};

// Reads the first `max_bytes` of the file at `path` into `out` (reusing its capacity), opened
// and refused as read_file opens and refuses it, with the same errors. Reserves nothing: the
// bytes are few.
void read_file_head(std::string const& path, size_t max_bytes, FileHead& out);

// Opens `path` for reading without blocking and fills `status`; refuses anything that is not
// a regular file once links are followed: Error("<path>: is a folder, not a photo"),
// Error("<path>: not a regular file"), Error("<path>: <strerror>").
UniqueFd open_photo_file(std::string const& path, struct stat& status);

}
