#pragma once

#include "imaging/raster.h"

#include <cstdint>
#include <optional>

namespace nijiori {

// EXIF / TIFF tag 274 (Orientation), TIFF 6.0 section 8: where row 0 and column 0 of the
// stored image lie in the upright picture.
enum class Orientation : uint8_t {
    Normal = 1, // 1: as stored
    MirrorHorizontal = 2, // 2: mirror left to right
    Rotate180 = 3, // 3
    MirrorVertical = 4, // 4: mirror top to bottom
    Transpose = 5, // 5: mirror across the top-left to bottom-right diagonal
    Rotate90Clockwise = 6, // 6
    Transverse = 7, // 7: mirror across the other diagonal
    Rotate90CounterClockwise = 8, // 8
};

// 2..8 map to their orientation; every other value (0, 1, 9, ...) means "as stored".
Orientation orientation_from_tag(std::optional<uint32_t> value);

// True for 5..8, where width and height trade places.
bool swaps_axes(Orientation);

// A rectangle of pixels: columns [x, x + width), rows [y, y + height).
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(Rect, Rect) = default;
};

// The part of a stored image of stored_width x stored_height that apply_orientation turns
// into the upright image's top-left upright_width x upright_height pixels (each clamped to
// the upright image's side, so that a canvas larger than the image asks for all of it).
// Lets a tile be made, in stored orientation, only as far as it can show.
Rect stored_rect_of_upright_corner(
    Orientation orientation, int stored_width, int stored_height, int upright_width, int upright_height);

// The upright image. Normal returns the same raster (moved through), and so do 2..4, which
// reorder its pixels in place; 5..8 return a new raster.
Raster apply_orientation(Raster image, Orientation orientation);

}
