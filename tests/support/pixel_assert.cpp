/*
 * Compares two rasters pixel by pixel and turns a mismatch into a readable gtest failure. The
 * sizes are settled first, because the later steps read both images with the same coordinates. An
 * exact comparison then tries the raw bytes at once; otherwise a scan counts the pixels that are
 * off and remembers the first. Small images are also printed in full, and a separate helper builds
 * rasters from listed pixels.
 */
#include "support/pixel_assert.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace nijiori::test {

namespace {

constexpr int MAX_PRINTED_SIDE = 16;

std::string hex(Rgb c)
{
    // Six hex digits and the terminating zero take 7 of these 8 bytes.
    char text[8];
    std::snprintf(text, sizeof text, "%02x%02x%02x", c.r, c.g, c.b);
    return text;
}

int difference(Rgb a, Rgb b)
{
    // The largest channel gap decides, not the sum: 0a1400 against 0c0f00 has gaps 2, 5 and 0, so
    // the result is 5.
    return std::max({ std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b) });
}

std::string grid(Raster const& image, Raster const& other, int tolerance)
{
    std::string text;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            Rgb const c = image.pixel(x, y);
            text += ' ' + hex(c) + (difference(c, other.pixel(x, y)) > tolerance ? '*' : ' ');
        }
        text += '\n';
    }
    return text;
}

}

testing::AssertionResult same_pixels(Raster const& actual, Raster const& expected, int tolerance)
{
    if (actual.width() != expected.width() || actual.height() != expected.height())
        return testing::AssertionFailure() << "size " << actual.width() << " x " << actual.height() << ", expected "
                                           << expected.width() << " x " << expected.height();
    // The size test keeps memcmp from being handed the pointers of an empty raster. Differing
    // bytes don't fail here: the scan below has to find which pixels are off.
    if (tolerance == 0
        && (actual.byte_size() == 0 || std::memcmp(actual.data(), expected.data(), actual.byte_size()) == 0))
        return testing::AssertionSuccess();
    int first_x = -1, first_y = -1;
    size_t off = 0;
    for (int y = 0; y < actual.height(); ++y)
        for (int x = 0; x < actual.width(); ++x)
            if (difference(actual.pixel(x, y), expected.pixel(x, y)) > tolerance) {
                if (off++ == 0) {
                    first_x = x;
                    first_y = y;
                }
            }
    if (off == 0)
        return testing::AssertionSuccess();

    auto failure = testing::AssertionFailure();
    failure << "pixel (" << first_x << ", " << first_y << ") is " << hex(actual.pixel(first_x, first_y))
            << ", expected " << hex(expected.pixel(first_x, first_y));
    if (tolerance > 0)
        failure << " within " << tolerance;
    failure << "; " << off << " of " << size_t(actual.width()) * size_t(actual.height()) << " pixels differ";
    // The second call swaps the images; the difference is symmetric, so the same positions are
    // starred in both grids.
    if (actual.width() <= MAX_PRINTED_SIDE && actual.height() <= MAX_PRINTED_SIDE)
        failure << "\nactual:\n"
                << grid(actual, expected, tolerance) << "expected:\n"
                << grid(expected, actual, tolerance);
    return failure;
}

Raster raster_of(int width, int height, std::vector<Rgb> const& pixels)
{
    // Checked before the loop, which indexes without bounds checks: in a picture 3 wide, pixel (1,
    // 2) is read from entry 2 * 3 + 1 = 7.
    if (pixels.size() != size_t(width) * size_t(height))
        throw std::invalid_argument("raster_of: " + std::to_string(pixels.size()) + " pixels for "
            + std::to_string(width) + " x " + std::to_string(height));
    Raster image = Raster::create(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.set_pixel(x, y, pixels[size_t(y) * size_t(width) + size_t(x)]);
    return image;
}

}
