#pragma once

// What the system lets this process have: the figures of /proc and of the cgroup the process
// runs in, read apart from the budget that accounts for them (memory_budget.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}
