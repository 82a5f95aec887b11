#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nijiori {

// What the system would let this process have on top of what it already uses, in bytes,
// from each source that limits it. nullopt: that source sets no limit (or cannot be read).
struct MemoryLimits {
    std::optional<uint64_t> machine; // /proc/meminfo MemAvailable
    std::optional<uint64_t> cgroup; // the tightest cgroup cap less its usage, counting
        // its inactive file cache as free
    std::optional<uint64_t> address_space; // RLIMIT_AS less the process's VmSize

    // The smallest of them; `fallback` when none limits.
    uint64_t smallest(uint64_t fallback) const;
};

// Reads the limits of the running process. The roots are parameters so that tests can lay
// out a tree of their own: `proc` stands for /proc, `cgroup_mount` for /sys/fs/cgroup (v2,
// or the folder holding v1's "memory" hierarchy). Never throws: what cannot be read does
// not limit.
MemoryLimits read_memory_limits(std::string const& proc = "/proc", std::string const& cgroup_mount = "/sys/fs/cgroup");

// "MemAvailable:  123456 kB" of /proc/meminfo, in bytes.
std::optional<uint64_t> parse_mem_available(std::string_view meminfo);

// A cgroup's free memory from the texts of its files: cap (v2 memory.max, v1
// memory.limit_in_bytes; "max" or a v1 "unlimited" value means no cap), usage
// (memory.current, memory.usage_in_bytes) and memory.stat, whose inactive_file (v1:
// total_inactive_file) is reclaimable and so counted as free, as MemAvailable counts it.
std::optional<uint64_t> cgroup_free_memory(std::string_view cap, std::string_view usage, std::string_view stat);

// Physical memory of the machine (the fallback when nothing else limits).
uint64_t physical_memory();

// The one account of the large blocks of memory the program holds: the canvas, the mosaic,
// tiles, whole-image decode buffers, the save's buffers. Each is reserved here before it is
// allocated and released when it is freed; a reservation that would take the program past
// its limit is refused with an Error that says how much is needed and how much there is, so
// that an action fails with a report instead of the process being killed.
//
// The limit is what the system lets the process have (MemoryLimits::smallest) plus what the
// program already holds in reservations (that memory is counted as used by the system but
// is ours to account for). It is measured when the budget is refreshed: at the start of
// each action, and whenever nothing is held, so that blocks reserved but not yet touched
// (invisible to the system's figures) are counted within the action.
class MemoryBudget {
public:
    // `available` answers how many more bytes the system would let the process have now.
    explicit MemoryBudget(std::function<uint64_t()> available);

    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept
            : m_budget(std::exchange(other.m_budget, nullptr))
            , m_bytes(std::exchange(other.m_bytes, 0))
        { }
        Reservation& operator=(Reservation&& other) noexcept
        {
            if (this != &other) {
                release();
                m_budget = std::exchange(other.m_budget, nullptr);
                m_bytes = std::exchange(other.m_bytes, 0);
            }
            return *this;
        }
        ~Reservation() { release(); }
        uint64_t bytes() const { return m_bytes; }
        void release() noexcept;

    private:
        friend class MemoryBudget;
        Reservation(MemoryBudget* budget, uint64_t bytes)
            : m_budget(budget)
            , m_bytes(bytes)
        { }
        MemoryBudget* m_budget = nullptr;
        uint64_t m_bytes = 0;
    };

    // Reserves `bytes` for `what`, or throws
    // Error("<what>: needs N MiB of memory, more than is available (M MiB)") where M is what
    // is left of the limit. A reservation of 0 bytes always succeeds.
    Reservation reserve(std::string_view what, uint64_t bytes);

    // Measures the limit again (the start of an action).
    void refresh();

    // Replaces the source of the system's figure (tests), and refreshes.
    void set_source(std::function<uint64_t()> available);

    uint64_t held() const;

private:
    void refresh_locked();

    mutable std::mutex m_mutex;
    std::function<uint64_t()> m_available;
    uint64_t m_held = 0;
    uint64_t m_limit = 0;
    bool m_measured = false;
};

using MemoryReservation = MemoryBudget::Reservation;

// The program's budget, measuring the running system (read_memory_limits).
MemoryBudget& memory_budget();

// memory_budget().reserve(what, bytes).
MemoryReservation reserve_memory(std::string_view what, uint64_t bytes);

// "<n> MiB", rounded up, for reports.
std::string mebibytes(uint64_t bytes);

}
