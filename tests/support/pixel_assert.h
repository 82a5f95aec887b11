#pragma once

#include "imaging/raster.h"

#include <gtest/gtest.h>

#include <vector>

namespace nijiori::test {

// Same size, and every channel of every pixel within `tolerance` of `expected` (0: the
// same bytes). A failure names the first pixel off (position and both values, hex
// rrggbb), how many are off, and for images of at most 16 x 16 prints both grids with
// those pixels starred, so that a flipped row order or swapped channels show at a glance.
//     EXPECT_TRUE(same_pixels(decoded, expected));
testing::AssertionResult same_pixels(Raster const& actual, Raster const& expected, int tolerance = 0);

// A raster of `pixels`, listed top row first; there must be width * height of them.
Raster raster_of(int width, int height, std::vector<Rgb> const& pixels);

}
