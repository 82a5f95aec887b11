#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace nijiori::test {

// How encode_jpeg writes a file, through libjpeg's compressor.
struct JpegOptions {
    enum class Colour {
        Grey, // 1 sample a pixel in, 1 component out
        YCbCr, // RGB in, YCbCr out (JFIF)
        Rgb, // RGB in, RGB out (Adobe marker, transform 0)
        Cmyk, // 4 samples in, stored as given (Adobe marker, transform 0, unless !adobe)
        Ycck, // 4 samples in (inverted CMYK), stored as YCCK (Adobe transform 2)
        TwoChannel, // 2 samples in, 2 components out: a colour space nobody decodes
    };
    Colour colour = Colour::YCbCr;
    int quality = 90;
    bool progressive = false;
    bool arithmetic = false;
    bool adobe = true; // Cmyk only: false leaves the Adobe APP14 marker out
    bool full_chroma = false; // YCbCr: 4:4:4 instead of libjpeg's 4:2:0
    unsigned restart_rows = 0; // restart interval in MCU rows; 0 for none
    struct Marker {
        int code; // e.g. JPEG_APP0 + 1
        std::vector<uint8_t> data;
    };
    std::vector<Marker> markers {}; // written after the JFIF/Adobe markers, in order
};

// Samples per pixel encode_jpeg expects for a colour choice.
int input_components(JpegOptions::Colour colour);

// Encodes `samples` (width * height * input_components bytes, rows top first).
std::vector<uint8_t> encode_jpeg(int width, int height, std::span<uint8_t const> samples, JpegOptions const& options);

// The byte offset of the first scan's entropy-coded data (just after the first SOS segment).
size_t first_scan_offset(std::span<uint8_t const> jpeg);

}
