#include "formats/decode.h"

#include "base/error.h"

#include <cstring>

namespace nijiori {

void RasterSink::begin(int width, int height)
{
    m_raster = Raster::create(width, height);
}

void RasterSink::put_row(int y, uint8_t const* rgb)
{
    std::memcpy(m_raster.row(y), rgb, m_raster.stride());
}

DecodeInfo decode_image(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink)
{
    FormatEntry const* format = find_format(bytes);
    if (!format)
        fail(name, bytes.empty() ? "empty file" : unknown_format_message());
    return format->decode(bytes, name, sink);
}

DecodedImage decode_image(std::span<uint8_t const> bytes, std::string_view name)
{
    RasterSink sink;
    DecodedImage decoded;
    decoded.info = decode_image(bytes, name, sink);
    decoded.raster = sink.take();
    return decoded;
}

}
