/*
 * Seeds the generator from eight device draws mixed by a seed_seq.
 */
#include "mosaic/random.h"

namespace nijiori {

Random seeded_random()
{
    std::random_device device;
    std::seed_seq seed { device(), device(), device(), device(), device(), device(), device(), device() };
    return Random(seed);
}

}
