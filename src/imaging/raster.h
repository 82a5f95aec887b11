#pragma once

#include "memory/reserved_block.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string_view>

namespace nijiori {

struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    friend bool operator==(Rgb, Rgb) = default;
};

// A width and a height, in pixels.
struct Size {
    int width = 0;
    int height = 0;
    friend bool operator==(Size, Size) = default;
    friend std::ostream& operator<<(std::ostream& out, Size size) { return out << size.width << " x " << size.height; }
};

// Largest photo we decode: 2^28 pixels (268 megapixels, e.g. 16384 x 16384). This admits
// every camera and most panoramas while keeping one decoded photo under a gigabyte.
// Decoders check it against the header, before any pixel memory is allocated.
inline constexpr uint64_t MAX_PHOTO_PIXELS = uint64_t(1) << 28;

// Largest side of any raster; keeps every size computation comfortably inside int.
inline constexpr int MAX_RASTER_SIDE = 1 << 24;

// Throws Error("<name>: image too large (W x H)") unless width * height <= MAX_PHOTO_PIXELS.
void check_photo_size(std::string_view name, int64_t width, int64_t height);

// An 8-bit RGB image, three bytes a pixel, rows packed without padding.
// Owns its pixels; moves cheaply; copies only through clone().
class Raster {
public:
    Raster() = default;

    // Uninitialised pixels, reserved in the memory budget for as long as the raster lives.
    // Throws Error for negative sizes, sides above MAX_RASTER_SIDE, and a size the budget
    // cannot give. 0 x N is allowed.
    static Raster create(int64_t width, int64_t height);
    static Raster filled(int64_t width, int64_t height, Rgb colour);

    Raster(Raster&&) noexcept = default;
    Raster& operator=(Raster&&) noexcept = default;
    Raster(Raster const&) = delete;
    Raster& operator=(Raster const&) = delete;

    Raster clone() const;

    int width() const { return m_width; }
    int height() const { return m_height; }
    bool empty() const { return m_width == 0 || m_height == 0; }
    size_t stride() const { return size_t(m_width) * 3; }
    size_t byte_size() const { return stride() * size_t(m_height); }
    // What the memory budget holds for its pixels.
    uint64_t reserved_bytes() const { return m_pixels.reserved_bytes(); }

    uint8_t* data() { return m_pixels.data(); }
    uint8_t const* data() const { return m_pixels.data(); }
    uint8_t* row(int y) { return m_pixels.data() + stride() * size_t(y); }
    uint8_t const* row(int y) const { return m_pixels.data() + stride() * size_t(y); }

    Rgb pixel(int x, int y) const
    {
        uint8_t const* p = row(y) + size_t(x) * 3;
        return { p[0], p[1], p[2] };
    }
    void set_pixel(int x, int y, Rgb c)
    {
        uint8_t* p = row(y) + size_t(x) * 3;
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }

    void fill(Rgb colour);

    // Copies `tile` with its top-left corner at (x, y); tile pixels replace ours.
    // Whatever falls outside this raster (on any side) is cut off.
    void paste(Raster const& tile, int64_t x, int64_t y);

private:
    int m_width = 0;
    int m_height = 0;
    ReservedBlock m_pixels; // large ones in huge pages
};

}
