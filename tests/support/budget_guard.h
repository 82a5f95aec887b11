#pragma once

#include "memory/memory_budget.h"
#include "memory/memory_limits.h"

#include <cstdint>

namespace nijiori::test {

// Makes the program's memory budget see `available` bytes of free system memory while it
// lives, then gives it back the running system's figures.
class ScopedMemoryBudget {
public:
    explicit ScopedMemoryBudget(uint64_t available)
    {
        memory_budget().set_source([available] { return available; });
    }
    ~ScopedMemoryBudget()
    {
        memory_budget().set_source([] { return read_memory_limits().smallest(physical_memory()); });
    }
    ScopedMemoryBudget(ScopedMemoryBudget const&) = delete;
    ScopedMemoryBudget& operator=(ScopedMemoryBudget const&) = delete;
};

}
