#pragma once

#include "memory/memory_budget.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nijiori {

// Holds a shared library's own heap memory to the memory budget: the memory it takes for
// tables whose size no header tells (lossless WebP's entropy-code tables, some kilobytes for
// each of up to 65536 groups). Once a library is watched (watch_library_allocations), its
// calls to malloc, calloc, realloc and free go through our functions, which count what it
// holds on each thread that has an AllocationGuard; on every other thread they only pass the
// call on. An allocation that would take the library past what its guard has reserved
// reserves the excess first; when the budget refuses, the allocation fails, as if the system
// had no memory, the library reports that it ran out, and the guard keeps the budget's
// refusal to report instead.
//
// Only the watched library's own calls are counted: the library's symbol slots (its global
// offset table) are pointed at our functions, so that nothing else in the program, and no
// other library, pays for the count. Builds with AddressSanitizer or ThreadSanitizer, whose
// allocators must see every call as it is, do not watch: a guard there only holds what is
// reserved through it, and counts nothing (counting() says which).
class AllocationGuard {
public:
    // Counts the watched libraries' memory on this thread while it lives (a guard made while
    // another lives on the same thread takes over until it goes). `what` names the photo in
    // the budget's refusal.
    explicit AllocationGuard(std::string_view what);
    ~AllocationGuard();
    AllocationGuard(AllocationGuard const&) = delete;
    AllocationGuard& operator=(AllocationGuard const&) = delete;

    // Makes what is reserved for the library at least `bytes` (the plan, once a header has
    // told it: what the library took before it, and has given back, is not reserved again).
    // Throws the budget's Error, naming `what`, when it refuses.
    void reserve_at_least(uint64_t bytes);

    // True when this build counts the allocations of the libraries it watches.
    static bool counting();

    // What the library holds now and has held at most, counted since the guard was made.
    uint64_t held() const { return m_held; }
    uint64_t peak() const { return m_peak; }
    // What is reserved for it (by reserve() and as it grew).
    uint64_t reserved() const { return m_reserved; }
    // The budget's refusal of an allocation the library asked for, when there was one.
    std::optional<std::string> const& refusal() const { return m_refusal; }

    // Called by the watched functions (noexcept: they run inside C code).
    bool make_room(size_t bytes) noexcept;
    void counted(size_t bytes) noexcept;
    void released(size_t bytes) noexcept;
    static AllocationGuard* current() noexcept;

private:
    std::string m_what;
    AllocationGuard* m_previous;
    std::vector<MemoryReservation> m_reservations;
    uint64_t m_reserved = 0;
    uint64_t m_held = 0;
    uint64_t m_peak = 0;
    std::optional<std::string> m_refusal;
};

// Points the allocation calls of the loaded shared libraries whose file names begin with one
// of `libraries` ("libwebp.so") at the counting functions, once for each (later calls for the
// same library do nothing). Returns true when every one is watched; false in builds that do
// not count, or when a library is not loaded or its calls cannot be found.
bool watch_library_allocations(std::initializer_list<std::string_view> libraries);

}
