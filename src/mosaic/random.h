#pragma once

#include <random>

namespace nijiori {

// The random source of a generation: shuffles the photo names and draws the positions.
// Tests and benchmarks seed it to replay a generation.
using Random = std::mt19937_64;

// A generator seeded unpredictably (std::random_device), once per run of the program.
Random seeded_random();

}
