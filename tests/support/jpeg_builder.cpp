/*
 * Encodes raw samples into JPEG bytes in memory through libjpeg, and finds where entropy-coded
 * data starts in a finished JPEG. encode_jpeg checks its input against input_components, then
 * takes one compressor through the order libjpeg requires: input description, defaults, overrides,
 * start, extra markers, rows, finish. first_scan_offset walks segment lengths only and shares no
 * state with the encoder.
 */
#include "support/jpeg_builder.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <jpeglib.h>

namespace nijiori::test {

int input_components(JpegOptions::Colour colour)
{
    switch (colour) {
    case JpegOptions::Colour::Grey:
        return 1;
    case JpegOptions::Colour::TwoChannel:
        return 2;
    case JpegOptions::Colour::Cmyk:
    case JpegOptions::Colour::Ycck:
        return 4;
    default:
        return 3;
    }
}

std::vector<uint8_t> encode_jpeg(int width, int height, std::span<uint8_t const> samples, JpegOptions const& options)
{
    int const components = input_components(options.colour);
    // The casts come before the products, so they are computed in size_t. A 3 x 2 RGB image needs
    // exactly 3 * 2 * 3 = 18 samples; the row loop below relies on this and has no other bound.
    if (samples.size() != size_t(width) * size_t(height) * size_t(components))
        throw std::invalid_argument("encode_jpeg: wrong number of samples");

    // libjpeg's default error handler prints and exits: for a test helper given sound
    // parameters that is a loud enough failure.
    jpeg_error_mgr errors;
    jpeg_compress_struct cinfo {};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);

    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = components;
    switch (options.colour) {
    case JpegOptions::Colour::Grey:
        cinfo.in_color_space = JCS_GRAYSCALE;
        break;
    case JpegOptions::Colour::TwoChannel:
        cinfo.in_color_space = JCS_UNKNOWN;
        break;
    case JpegOptions::Colour::Cmyk:
    case JpegOptions::Colour::Ycck:
        cinfo.in_color_space = JCS_CMYK;
        break;
    default:
        cinfo.in_color_space = JCS_RGB;
        break;
    }
    // The defaults are derived from in_color_space and overwrite the compression parameters, so
    // the input fields must be set before this call and every override after it.
    jpeg_set_defaults(&cinfo);
    switch (options.colour) {
    case JpegOptions::Colour::Rgb:
        jpeg_set_colorspace(&cinfo, JCS_RGB);
        break;
    case JpegOptions::Colour::Ycck:
        jpeg_set_colorspace(&cinfo, JCS_YCCK);
        break;
    case JpegOptions::Colour::Cmyk:
        jpeg_set_colorspace(&cinfo, JCS_CMYK);
        // jpeg_set_colorspace turns the Adobe marker on for CMYK, so the option has to be applied
        // after it.
        cinfo.write_Adobe_marker = options.adobe ? TRUE : FALSE;
        break;
    default:
        break;
    }
    // The YCbCr defaults sample luma 2 x 2 against chroma 1 x 1. Lowering luma to 1 x 1 makes all
    // three components equal, which is 4:4:4.
    if (options.full_chroma && options.colour == JpegOptions::Colour::YCbCr) {
        cinfo.comp_info[0].h_samp_factor = 1;
        cinfo.comp_info[0].v_samp_factor = 1;
    }
    jpeg_set_quality(&cinfo, options.quality, TRUE);
    if (options.progressive)
        jpeg_simple_progression(&cinfo);
    cinfo.arith_code = options.arithmetic ? TRUE : FALSE;
    cinfo.restart_in_rows = int(options.restart_rows);

    jpeg_start_compress(&cinfo, TRUE);
    // libjpeg accepts extra markers only between jpeg_start_compress and the first scanline.
    for (auto const& marker : options.markers)
        jpeg_write_marker(&cinfo, marker.code, marker.data.data(), unsigned(marker.data.size()));
    size_t const stride = size_t(width) * size_t(components);
    while (cinfo.next_scanline < cinfo.image_height) {
        // jpeg_write_scanlines advances next_scanline, which both ends the loop and selects the
        // row. The cast is needed because libjpeg's row type is not const.
        JSAMPROW row = const_cast<JSAMPROW>(samples.data() + stride * cinfo.next_scanline);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);

    // jpeg_mem_dest allocates with malloc and leaves the memory to the caller. Its pointer and
    // size are final only after jpeg_finish_compress, and the owner frees it even if building the
    // vector throws.
    std::unique_ptr<unsigned char, decltype(&std::free)> owned(buffer, &std::free);
    return std::vector<uint8_t>(buffer, buffer + size);
}

size_t first_scan_offset(std::span<uint8_t const> jpeg)
{
    size_t at = 2; // after SOI
    while (at + 4 <= jpeg.size()) {
        if (jpeg[at] != 0xff)
            throw std::runtime_error("first_scan_offset: not at a marker");
        uint8_t marker = jpeg[at + 1];
        // The length is big-endian and counts its own two bytes but not the two marker bytes. A
        // segment at 2 with length 16 therefore ends at 2 + 2 + 16 = 20.
        size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        if (marker == 0xda)
            return at + 2 + length;
        at += 2 + length;
    }
    throw std::runtime_error("first_scan_offset: no SOS");
}

}
