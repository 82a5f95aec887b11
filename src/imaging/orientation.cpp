#include "imaging/orientation.h"

#include <algorithm>
#include <utility>

namespace nijiori {

Orientation orientation_from_tag(std::optional<uint32_t> value)
{
    if (!value || *value < 2 || *value > 8)
        return Orientation::Normal;
    return Orientation(uint8_t(*value));
}

bool swaps_axes(Orientation orientation)
{
    return uint8_t(orientation) >= 5 && uint8_t(orientation) <= 8;
}

namespace {

// TIFF 6.0 section 8, Orientation: the stored row 0 / column 0 lie at
//   2 top / right, 3 bottom / right, 4 bottom / left, 5 left / top,
//   6 right / top, 7 right / bottom, 8 left / bottom
// of the upright picture. Inverting those gives, for a W x H stored image,
//   2 out(x, y) = in(W-1-x, y)     3 out(x, y) = in(W-1-x, H-1-y)    4 out(x, y) = in(x, H-1-y)
//   5 out(x, y) = in(y, x)         6 out(x, y) = in(y, H-1-x)
//   7 out(x, y) = in(W-1-y, H-1-x) 8 out(x, y) = in(W-1-y, x)
// (for 5..8 the output is H x W).

// Where output pixel (x, y) comes from in the stored image, for 5..8, as a pixel index:
// base + x * step_x + y * step_y.
struct Walk {
    int64_t base;
    int64_t step_x;
    int64_t step_y;
};

Walk walk_for(Orientation orientation, int64_t w, int64_t h)
{
    switch (orientation) {
    case Orientation::Transpose:
        return { 0, w, 1 };
    case Orientation::Rotate90Clockwise:
        return { (h - 1) * w, -w, 1 };
    case Orientation::Transverse:
        return { (h - 1) * w + w - 1, -w, -1 };
    case Orientation::Rotate90CounterClockwise:
        return { w - 1, w, -1 };
    default:
        return { 0, 1, w }; // as stored
    }
}

inline void copy_pixel(uint8_t* to, uint8_t const* from)
{
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
}

inline void swap_pixels(uint8_t* a, uint8_t* b)
{
    std::swap(a[0], b[0]);
    std::swap(a[1], b[1]);
    std::swap(a[2], b[2]);
}

// The orientations that keep the size are done in place: no new memory, which on a large
// photo costs more than the reordering itself.
void reorder_in_place(Raster& image, Orientation orientation)
{
    int const w = image.width();
    int const h = image.height();
    switch (orientation) {
    case Orientation::MirrorHorizontal:
        for (int y = 0; y < h; ++y) {
            uint8_t* row = image.row(y);
            for (int x = 0; x < w / 2; ++x)
                swap_pixels(row + 3 * size_t(x), row + 3 * size_t(w - 1 - x));
        }
        break;
    case Orientation::MirrorVertical:
        for (int y = 0; y < h / 2; ++y)
            std::swap_ranges(image.row(y), image.row(y) + image.stride(), image.row(h - 1 - y));
        break;
    case Orientation::Rotate180: {
        // Pixel k of the whole image trades places with pixel N-1-k.
        size_t const n = size_t(w) * size_t(h);
        uint8_t* pixels = image.data();
        for (size_t k = 0; k < n / 2; ++k)
            swap_pixels(pixels + 3 * k, pixels + 3 * (n - 1 - k));
        break;
    }
    default:
        break;
    }
}

}

Raster apply_orientation(Raster image, Orientation orientation)
{
    if (!swaps_axes(orientation)) {
        reorder_in_place(image, orientation);
        return image;
    }

    // Rows become columns: a new raster.
    int const out_w = image.height();
    int const out_h = image.width();
    Raster out = Raster::create(out_w, out_h);
    if (out.empty())
        return out;

    // Walking a whole source column per output row would touch a new cache line (and, on a
    // large photo, a new page) for every pixel; going tile by tile keeps both the source
    // and the destination tile in cache.
    Walk const walk = walk_for(orientation, image.width(), image.height());
    uint8_t const* const in = image.data();
    constexpr int TILE = 64;
    for (int ty = 0; ty < out_h; ty += TILE) {
        int const y_end = std::min(out_h, ty + TILE);
        for (int tx = 0; tx < out_w; tx += TILE) {
            int const x_end = std::min(out_w, tx + TILE);
            for (int y = ty; y < y_end; ++y) {
                uint8_t* to = out.row(y);
                int64_t from = walk.base + int64_t(tx) * walk.step_x + int64_t(y) * walk.step_y;
                for (int x = tx; x < x_end; ++x, from += walk.step_x)
                    copy_pixel(to + 3 * size_t(x), in + 3 * from);
            }
        }
    }
    return out;
}

Rect stored_rect_of_upright_corner(
    Orientation orientation, int stored_width, int stored_height, int upright_width, int upright_height)
{
    bool const swapped = swaps_axes(orientation);
    // The corner's size counted along the stored axes.
    int const along_x = std::clamp(swapped ? upright_height : upright_width, 0, stored_width);
    int const along_y = std::clamp(swapped ? upright_width : upright_height, 0, stored_height);
    int const right = stored_width - along_x;
    int const bottom = stored_height - along_y;
    // The upright top-left pixel, out(0, 0) in the table above, comes from the stored
    // corner (0, 0) for 1 and 5, (W-1, 0) for 2 and 8, (W-1, H-1) for 3 and 7 and (0, H-1)
    // for 4 and 6; the rectangle grows inwards from that corner.
    switch (orientation) {
    case Orientation::MirrorHorizontal:
    case Orientation::Rotate90CounterClockwise:
        return { right, 0, along_x, along_y };
    case Orientation::Rotate180:
    case Orientation::Transverse:
        return { right, bottom, along_x, along_y };
    case Orientation::MirrorVertical:
    case Orientation::Rotate90Clockwise:
        return { 0, bottom, along_x, along_y };
    default:
        return { 0, 0, along_x, along_y };
    }
}

}
