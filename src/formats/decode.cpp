#include "formats/decode.h"

#include "base/error.h"
#include "formats/format_table.h"

#include <cstring>

namespace nijiori {

namespace {

// The door every decode passes: the stated size meets the pixel limit before the caller's sink
// hears of it, and the decoder keeps to the sink's grammar.
class CheckedSink final : public RowSink {
public:
    CheckedSink(RowSink& sink, FormatEntry const& format, std::string_view name)
        : m_sink(sink)
        , m_format(format)
        , m_name(name)
    { }

    void begin(DecodeInfo const& info) override
    {
        check(m_grammar.begin(info));
        if (info.format != m_format.format)
            fail(m_name, "the decoder told another format than its own");
        check_photo_size(m_name, info.width, info.height);
        m_sink.begin(info);
    }

    void put_row(int y, uint8_t const* rgb) override
    {
        check(m_grammar.put_row(y));
        m_sink.put_row(y, rgb);
    }

    bool stop_requested() const override { return m_sink.stop_requested(); }
    BlockPool* block_pool() override { return m_sink.block_pool(); }
    unsigned spare_threads() const override { return m_sink.spare_threads(); }
    ConversionCache* colour_cache() override { return m_sink.colour_cache(); }

    void end(DecodeInfo const& info) const { check(m_grammar.end(info)); }

private:
    void check(std::optional<std::string> const& fault) const
    {
        if (fault)
            fail(m_name, std::string(m_format.display_name) + " decoder fault: " + *fault);
    }

    RowSink& m_sink;
    FormatEntry const& m_format;
    std::string_view m_name;
    SinkGrammar m_grammar;
};

FormatEntry const& format_of(std::span<uint8_t const> bytes, std::string_view name)
{
    FormatEntry const* format = find_format(bytes);
    if (!format)
        fail(name, bytes.empty() ? "empty file" : unknown_format_message());
    return *format;
}

// The size the whole file's header states, held to the pixel limit before the decoder runs, so
// that no decoder spends memory on a picture the limit refuses. A fault the header shows is
// left for the decoder to find and tell in its own words.
void check_stated_size(FormatEntry const& format, std::span<uint8_t const> bytes, std::string_view name)
{
    if (!format.read_header)
        return;
    std::optional<PictureHeader> header;
    try {
        header = format.read_header(bytes, true, name);
    } catch (Cancelled const&) {
        throw;
    } catch (Error const&) {
        return;
    }
    if (header)
        check_photo_size(name, header->width, header->height);
}

}

std::optional<PictureHeader> read_picture_header(std::span<uint8_t const> bytes, bool whole_file, std::string_view name)
{
    FormatEntry const& format = format_of(bytes, name);
    if (!format.read_header)
        return std::nullopt;
    std::optional<PictureHeader> const header = format.read_header(bytes, whole_file, name);
    if (header)
        check_photo_size(name, header->width, header->height);
    return header;
}

DecodeInfo decode_image(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink)
{
    FormatEntry const& format = format_of(bytes, name);
    check_stated_size(format, bytes, name);
    CheckedSink checked(sink, format, name);
    DecodeInfo const info = format.decode(bytes, name, checked);
    checked.end(info);
    return info;
}

void RasterSink::begin(DecodeInfo const& info)
{
    m_raster = Raster::create(info.width, info.height);
}

void RasterSink::put_row(int y, uint8_t const* rgb)
{
    std::memcpy(m_raster.row(y), rgb, m_raster.stride());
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
