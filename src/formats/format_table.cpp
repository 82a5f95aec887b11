/*
 * Ties each format to its names and functions in one constant table, and answers lookups by
 * scanning it from the top. File bytes are offered to each row's sniff in turn and the first match
 * wins, while a format value is compared with the rows' format field. Returned pointers and spans
 * refer to static storage, so they stay valid after the call.
 */
#include "formats/format_table.h"

#include "formats/bmp_decoder.h"
#include "formats/gif_decoder.h"
#include "formats/heif/heif_decoder.h"
#include "formats/jpeg/jpeg_decoder.h"
#include "formats/png/png_decoder.h"
#include "formats/tiff/tiff_decoder.h"
#include "formats/webp_decoder.h"

#include <algorithm>

namespace nijiori {

namespace {

// Row order also sets the order of names in unknown_format_message(). HEIF and AVIF differ only in
// names and sniff, sharing their reader and decoder.
constexpr FormatEntry FORMATS[] = {
    { ImageFormat::Png, "png", "PNG", sniff_png, read_png_header, decode_png },
    { ImageFormat::Jpeg, "jpeg", "JPEG", sniff_jpeg, nullptr, decode_jpeg },
    { ImageFormat::Bmp, "bmp", "BMP", sniff_bmp, read_bmp_header, decode_bmp },
    { ImageFormat::Webp, "webp", "WebP", sniff_webp, read_webp_header, decode_webp },
    { ImageFormat::Gif, "gif", "GIF", sniff_gif, read_gif_header, decode_gif },
    { ImageFormat::Tiff, "tiff", "TIFF", sniff_tiff, read_tiff_header, decode_tiff },
    { ImageFormat::Heif, "heif", "HEIF", sniff_heif, read_heif_header, decode_heif },
    { ImageFormat::Avif, "avif", "AVIF", sniff_avif, read_heif_header, decode_heif },
};

}

std::span<FormatEntry const> format_table()
{
    return FORMATS;
}

FormatEntry const* find_format(std::span<uint8_t const> bytes)
{
    auto const* found = std::ranges::find_if(FORMATS, [&](FormatEntry const& entry) { return entry.sniff(bytes); });
    return found == std::end(FORMATS) ? nullptr : found;
}

std::string_view format_name(ImageFormat format)
{
    auto const* found = std::ranges::find(FORMATS, format, &FormatEntry::format);
    // A value with no row gives "?" instead of failing.
    return found == std::end(FORMATS) ? "?" : found->name;
}

std::optional<ImageFormat> sniff_format(std::span<uint8_t const> bytes)
{
    FormatEntry const* entry = find_format(bytes);
    if (!entry)
        return std::nullopt;
    return entry->format;
}

std::string unknown_format_message()
{
    std::string message = "not a ";
    size_t const count = std::size(FORMATS);
    for (size_t i = 0; i < count; ++i) {
        // With eight rows, i = 1 to 6 put a comma first and i = 7 puts " or ".
        if (i > 0)
            message += i + 1 == count ? " or " : ", ";
        message += FORMATS[i].display_name;
    }
    return message + " file";
}

}
