#pragma once

#include "imaging/raster.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace nijiori::test {

// One image of a GIF, written as given (nothing is checked against the screen or the colour
// tables), so that tests can build both sound and lying files.
struct GifImage {
    int left = 0;
    int top = 0;
    int width = 1;
    int height = 1;
    bool interlaced = false;
    std::vector<Rgb> local_table {}; // none when empty; padded with black to a power of two
    // Palette indices, rows top first (the builder stores them in interlaced order where the
    // image is interlaced); width * height of them for a whole image.
    std::vector<uint8_t> indices {};
    // LZW minimum code size; 0: from the largest colour table (at least 2).
    int code_size = 0;
    bool end_code = true; // the LZW end-of-information code after the pixels
};

// Writes a GIF89a block by block. The image data is LZW-coded without compression (a clear
// code before the code table would grow), which every decoder reads like any other.
class GifBuilder {
public:
    // The logical screen descriptor, with a global colour table unless `global_table` is
    // empty (padded with black to a power of two).
    GifBuilder& screen(int width, int height, std::vector<Rgb> global_table = {}, uint8_t background = 0);
    // A graphic control extension, with the transparent index when there is one.
    GifBuilder& control(std::optional<uint8_t> transparent, uint16_t delay = 0);
    // Any extension: its label and sub-blocks (each at most 255 bytes).
    GifBuilder& extension(uint8_t label, std::vector<std::vector<uint8_t>> const& sub_blocks);
    GifBuilder& image(GifImage const& image);
    GifBuilder& raw(std::vector<uint8_t> const& bytes);
    GifBuilder& trailer();

    std::vector<uint8_t> const& bytes() const { return m_bytes; }

private:
    int m_global_bits = 0; // size of the global table as 2^bits entries; 0: none
    std::vector<uint8_t> m_bytes;
};

// A whole GIF of `picture`, which must have at most 256 colours: one image, non-interlaced or
// interlaced, the colours in the global table.
std::vector<uint8_t> gif_of(Raster const& picture, bool interlaced = false);

}
