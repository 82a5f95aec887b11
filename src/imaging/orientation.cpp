#include "imaging/orientation.h"

#include <algorithm>
#include <cstring>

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

// Where output pixel (x, y) comes from, as a pixel index into the stored image:
// base + x * step_x + y * step_y. Every orientation is such an affine walk.
struct Walk {
    int64_t base;
    int64_t step_x;
    int64_t step_y;
};

// TIFF 6.0 section 8, Orientation: the stored row 0 / column 0 lie at
//   2 top / right, 3 bottom / right, 4 bottom / left, 5 left / top,
//   6 right / top, 7 right / bottom, 8 left / bottom
// of the upright picture. Inverting those gives, for a W x H stored image:
Walk walk_for(Orientation orientation, int64_t w, int64_t h)
{
    switch (orientation) {
    case Orientation::Normal:
        return { 0, 1, w };
    case Orientation::MirrorHorizontal: // out(x, y) = in(W-1-x, y)
        return { w - 1, -1, w };
    case Orientation::Rotate180: // out(x, y) = in(W-1-x, H-1-y)
        return { (h - 1) * w + w - 1, -1, -w };
    case Orientation::MirrorVertical: // out(x, y) = in(x, H-1-y)
        return { (h - 1) * w, 1, -w };
    case Orientation::Transpose: // out(x, y) = in(y, x)
        return { 0, w, 1 };
    case Orientation::Rotate90Clockwise: // out(x, y) = in(y, H-1-x)
        return { (h - 1) * w, -w, 1 };
    case Orientation::Transverse: // out(x, y) = in(W-1-y, H-1-x)
        return { (h - 1) * w + w - 1, -w, -1 };
    case Orientation::Rotate90CounterClockwise: // out(x, y) = in(W-1-y, x)
        return { w - 1, w, -1 };
    }
    return { 0, 1, w };
}

inline void copy_pixel(uint8_t* to, uint8_t const* from)
{
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
}

}

Raster apply_orientation(Raster image, Orientation orientation)
{
    if (orientation == Orientation::Normal)
        return image;
    bool const swap = swaps_axes(orientation);
    int const out_w = swap ? image.height() : image.width();
    int const out_h = swap ? image.width() : image.height();
    Raster out = Raster::create(out_w, out_h);
    if (out.empty())
        return out;

    if (orientation == Orientation::MirrorVertical) {
        for (int y = 0; y < out_h; ++y)
            std::memcpy(out.row(y), image.row(out_h - 1 - y), out.stride());
        return out;
    }

    Walk const walk = walk_for(orientation, image.width(), image.height());
    uint8_t const* const in = image.data();
    if (!swap) {
        // Rows stay rows: read each source row once, front to back or back to front.
        for (int y = 0; y < out_h; ++y) {
            uint8_t* to = out.row(y);
            int64_t from = walk.base + int64_t(y) * walk.step_y;
            for (int x = 0; x < out_w; ++x, from += walk.step_x)
                copy_pixel(to + 3 * size_t(x), in + 3 * from);
        }
        return out;
    }

    // Rows become columns. Walking a whole source column per output row would touch a new
    // cache line (and, on a large photo, a new page) for every pixel; going tile by tile
    // keeps both the source and the destination tile in cache.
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

}
