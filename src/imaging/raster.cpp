/*
 * Creates, copies, fills and composites rasters of packed three-byte pixels. Both filled and clone
 * get their memory through create, so its size limits and its allocation apply to them too, and
 * they then overwrite the uninitialised pixels it returns. Photo dimensions have a separate,
 * stricter check that allocates nothing.
 */
#include "imaging/raster.h"

#include "base/error.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace nijiori {

void check_photo_size(std::string_view name, int64_t width, int64_t height)
{
    if (width <= 0 || height <= 0)
        fail(name, "invalid image size (" + std::to_string(width) + " x " + std::to_string(height) + ")");
    // The side limits are tested first, so the product is at most 2^48 and cannot wrap in 64 bits.
    if (width > MAX_RASTER_SIDE || height > MAX_RASTER_SIDE || uint64_t(width) * uint64_t(height) > MAX_PHOTO_PIXELS)
        fail(name, "image too large (" + std::to_string(width) + " x " + std::to_string(height) + ")");
}

Raster Raster::create(int64_t width, int64_t height)
{
    if (width < 0 || height < 0)
        throw Error("invalid raster size (" + std::to_string(width) + " x " + std::to_string(height) + ")");
    if (width > MAX_RASTER_SIDE || height > MAX_RASTER_SIDE)
        throw Error("raster too large (" + std::to_string(width) + " x " + std::to_string(height) + ")");
    uint64_t const bytes = uint64_t(width) * uint64_t(height) * 3;
    Raster raster;
    // A canvas or a whole photo is written all over at once: see allocate_large_block.
    raster.m_pixels
        = ReservedBlock::allocate("image of " + std::to_string(width) + " x " + std::to_string(height), size_t(bytes));
    raster.m_width = int(width);
    raster.m_height = int(height);
    return raster;
}

Raster Raster::filled(int64_t width, int64_t height, Rgb colour)
{
    Raster raster = create(width, height);
    raster.fill(colour);
    return raster;
}

Raster Raster::clone() const
{
    Raster copy = create(m_width, m_height);
    // memcpy needs valid pointers even for zero bytes, so an empty raster skips it.
    if (byte_size())
        std::memcpy(copy.data(), data(), byte_size());
    return copy;
}

void Raster::fill(Rgb colour)
{
    if (empty())
        return;
    // Only row 0 is written pixel by pixel; the other rows are copies of it.
    uint8_t* first = row(0);
    for (int x = 0; x < m_width; ++x) {
        first[3 * x] = colour.r;
        first[3 * x + 1] = colour.g;
        first[3 * x + 2] = colour.b;
    }
    for (int y = 1; y < m_height; ++y)
        std::memcpy(row(y), first, stride());
}

void Raster::paste(Raster const& tile, int64_t x, int64_t y)
{
    // Besides skipping tiles that lie wholly outside, this bounds x and y, so the sums below
    // cannot overflow int64_t.
    if (x >= m_width || y >= m_height || x <= -int64_t(tile.width()) || y <= -int64_t(tile.height()))
        return;
    int64_t const left = std::max<int64_t>(x, 0);
    int64_t const top = std::max<int64_t>(y, 0);
    int64_t const right = std::min<int64_t>(x + tile.width(), m_width);
    int64_t const bottom = std::min<int64_t>(y + tile.height(), m_height);
    // Still reached by an empty tile placed inside the raster.
    if (left >= right || top >= bottom)
        return;
    size_t const bytes = size_t(right - left) * 3;
    for (int64_t row_y = top; row_y < bottom; ++row_y) {
        // With x = -3 and a 10-pixel-wide tile, left is 0, so copying starts at tile column 3 and
        // takes at most 7 pixels.
        uint8_t const* from = tile.row(int(row_y - y)) + size_t(left - x) * 3;
        std::memcpy(row(int(row_y)) + size_t(left) * 3, from, bytes);
    }
}

}
