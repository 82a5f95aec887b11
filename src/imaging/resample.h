#pragma once

#include "imaging/decode.h"
#include "imaging/raster.h"

namespace nijiori {

// Cubic convolution (Keys) with a = -0.5 and support 2. When reducing, the support is
// widened by the reduction factor so that every source pixel under a target pixel counts;
// when enlarging it is not. Output pixel i of an axis is centred on source coordinate
// (i + 0.5) * in / out; weights are cut at the image edges and normalised to sum 1. Two
// separable passes, horizontal first. An axis whose size does not change is copied.
// Each output value is within 1 of the same formula evaluated in double precision.
Raster resize_bicubic(Raster const& source, int out_width, int out_height);

// The size a photo of width x height is reduced to with `scale`: each side multiplied in
// double precision and truncated toward zero. Throws Error when a side would be negative,
// not finite or above MAX_RASTER_SIDE.
struct Size {
    int width = 0;
    int height = 0;
    friend bool operator==(Size, Size) = default;
};
Size scaled_size(int width, int height, double scale);

}
