#pragma once

#include "imaging/raster.h"

namespace nijiori {

// Longest side of the on-screen preview of the canvas.
inline constexpr int PREVIEW_SIDE = 500;

// The size of the preview of a width x height canvas. A canvas within 500 x 500 is shown as
// it is (never enlarged). Otherwise the longer side becomes 500 and the other follows the
// canvas's aspect ratio W/H as closely as whole pixels allow, at least 1:
//  - portrait or square (height >= width): width = 500 * W / H rounded to the neighbour whose
//    w / 500 is nearer W / H, the lower one on a tie;
//  - landscape: height = 500 * H / W rounded to the neighbour whose 500 / h is nearer W / H,
//    the lower one on a tie. (Measured as W / H, not H / W, the two neighbours are not at
//    equal distances around the midpoint: 504 x 315 gives 313, not 312.)
// A canvas with a side of 0 has nothing to show: 0 x 0. Throws Error for negative sides.
Size preview_size(int width, int height);

// Before resampling, a canvas far larger than its preview is first reduced by averaging
// blocks of pixels, so that the bicubic filter, whose support grows with the reduction,
// has at most about twice the preview's size to work on. The block size per axis is
// floor(canvas side / preview side / 2), at least 1 (1 x 1: no averaging).
// Public, like average_blocks, only for the tests: the program calls make_preview, and the
// tests check its two stages separately (the factors by table, the averages pixel by pixel).
Size preview_block_factors(int width, int height);

// Averages blocks of factor_x x factor_y pixels: output pixel (i, j) is the mean, rounded to
// nearest (halves up), of source pixels [i * factor_x, (i + 1) * factor_x) x
// [j * factor_y, (j + 1) * factor_y) cut at the edges, so the last block of a row or column
// averages only the pixels it has. The result is ceil(W / factor_x) x ceil(H / factor_y).
// Throws Error unless both factors are at least 1.
Raster average_blocks(Raster const& source, int factor_x, int factor_y);

// The preview of `canvas`: preview_size, reached by block averaging (when a block factor
// exceeds 1) and then resize_bicubic; a canvas already at its preview size is copied.
Raster make_preview(Raster const& canvas);

}
