#pragma once

#include <algorithm>
#include <thread>

namespace nijiori {

// Threads for work that parallelises over photos or rows: one per core, at least one (the
// standard library answers 0 when it cannot tell).
inline int default_worker_count()
{
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

}
