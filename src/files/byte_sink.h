#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace nijiori {

// Receives a file's bytes in order. Calls never overlap, but they may come from any of the
// writer's threads. Throws to stop the writing (a full disk).
using ByteSink = std::function<void(std::span<uint8_t const>)>;

}
