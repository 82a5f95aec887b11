/*
 * Chooses a decoder from a file's first bytes, never from its name, and hands it the bytes and the
 * caller's sink. The decoder pushes rows into that sink, calling begin before any put_row. The
 * overload without a sink collects the rows in a RasterSink and returns them as one raster.
 */
#include "imaging/decode.h"

#include "imaging/bmp_decoder.h"
#include "imaging/error.h"
#include "imaging/jpeg_decoder.h"
#include "imaging/png_decoder.h"

#include <cstring>

namespace nijiori {

std::string_view format_name(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Png:
        return "png";
    case ImageFormat::Jpeg:
        return "jpeg";
    case ImageFormat::Bmp:
        return "bmp";
    }
    return "?";
}

// Each size test comes before the bytes are read, so empty or short input falls through to
// nullopt: ten bytes starting with "BM" are no BMP here.
std::optional<ImageFormat> sniff_format(std::span<uint8_t const> bytes)
{
    static constexpr uint8_t png_signature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), png_signature, 8) == 0)
        return ImageFormat::Png;
    // JPEG: SOI followed by the start of a marker.
    if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff)
        return ImageFormat::Jpeg;
    // BMP: "BM" then, after the file size and reserved words, the pixel offset; the DIB
    // header size that follows tells the variant (checked by the decoder).
    if (bytes.size() >= 18 && bytes[0] == 'B' && bytes[1] == 'M')
        return ImageFormat::Bmp;
    return std::nullopt;
}

void RasterSink::begin(int width, int height)
{
    m_raster = Raster::create(width, height);
}

void RasterSink::put_row(int y, uint8_t const* rgb)
{
    // Copies a full stride, so `rgb` must hold that many bytes and `y` must lie within the height
    // given to begin.
    std::memcpy(m_raster.row(y), rgb, m_raster.stride());
}

DecodeInfo decode_image(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink)
{
    auto format = sniff_format(bytes);
    if (!format)
        fail(name, bytes.empty() ? "empty file" : "not a PNG, JPEG or BMP file");
    switch (*format) {
    case ImageFormat::Png:
        return decode_png(bytes, name, sink);
    case ImageFormat::Jpeg:
        return decode_jpeg(bytes, name, sink);
    case ImageFormat::Bmp:
        return decode_bmp(bytes, name, sink);
    }
    fail(name, "unknown format");
}

DecodedImage decode_image(std::span<uint8_t const> bytes, std::string_view name)
{
    RasterSink sink;
    DecodedImage decoded;
    decoded.info = decode_image(bytes, name, sink);
    // Taken only once decoding has returned; if it throws, the partly filled raster goes with the
    // sink.
    decoded.raster = sink.take();
    return decoded;
}

}
