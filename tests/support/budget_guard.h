#pragma once

#include "imaging/memory_budget.h"

#include <cstdint>

namespace nijiori::test {

// Gives the program's memory budget a fixed figure for what the system has left, and gives
// the real measurement back when it goes.
class BudgetGuard {
public:
    explicit BudgetGuard(uint64_t available_bytes)
    {
        memory_budget().set_source([available_bytes] { return available_bytes; });
    }
    ~BudgetGuard()
    {
        memory_budget().set_source([] { return read_memory_limits().smallest(physical_memory()); });
    }
    BudgetGuard(BudgetGuard const&) = delete;
    BudgetGuard& operator=(BudgetGuard const&) = delete;
};

}
