// The table of formats: which first bytes pick which decoder, and what a file no row
// recognises is called.

#include "formats/decode.h"
#include "formats/format_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

namespace nijiori {
namespace {

// Checks format detection from both ends: byte strings go through sniff_format and find_format,
// which must agree on the format or on there being none, and the rows of format_table are then
// checked against format_name. The cases pair a signature that is accepted with near misses, cut
// short or with one byte changed.
struct SniffCase {
    char const* label;
    std::string_view first_bytes;
    std::optional<ImageFormat> format;
};

void PrintTo(SniffCase const& c, std::ostream* os)
{
    *os << c.label;
}

using namespace std::string_view_literals;

// The sv suffix keeps the length of each literal, so zero bytes inside a header count. The
// accepted BMP header has 18 bytes, 2 + 4 + 4 + 4 + 4, and the refused one stops at 17, inside the
// last field.
SniffCase const SNIFF_CASES[] = {
    { "Png", "\x89PNG\r\n\x1a\n"sv, ImageFormat::Png },
    { "PngSignatureCut", "\x89PNG\r\n\x1a"sv, std::nullopt },
    { "PngSignatureWrongByte", "\x89PNG\r\n\x1a\r"sv, std::nullopt },
    { "Jpeg", "\xff\xd8\xff\xe0"sv, ImageFormat::Jpeg },
    { "JpegSoiAlone", "\xff\xd8"sv, std::nullopt },
    { "Bmp", "BM\x36\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00\x28\x00\x00\x00"sv, ImageFormat::Bmp },
    { "BmpTooShortForItsHeaderSize", "BM\x36\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00\x28\x00\x00"sv, std::nullopt },
    { "Webp", "RIFF\x24\x00\x00\x00WEBP"sv, ImageFormat::Webp },
    { "RiffOfAnotherForm", "RIFF\x24\x00\x00\x00WAVE"sv, std::nullopt },
    { "WebpFormTypeCut", "RIFF\x24\x00\x00\x00WEB"sv, std::nullopt },
    { "Gif87a", "GIF87a"sv, ImageFormat::Gif },
    { "Gif89a", "GIF89a"sv, ImageFormat::Gif },
    { "GifOfAnotherVersion", "GIF88a"sv, std::nullopt },
    { "GifSignatureCut", "GIF89"sv, std::nullopt },
    { "Empty", ""sv, std::nullopt },
    { "Text", "Bitmaps are not made of words.\n"sv, std::nullopt },
};

class FormatSniffing : public testing::TestWithParam<SniffCase> { };

TEST_P(FormatSniffing, FirstBytesPickTheDecoder)
{
    SniffCase const& c = GetParam();
    std::span const bytes(reinterpret_cast<uint8_t const*>(c.first_bytes.data()), c.first_bytes.size());
    EXPECT_EQ(sniff_format(bytes), c.format);
    FormatEntry const* entry = find_format(bytes);
    // Must be an ASSERT: past it, a non-null entry guarantees that c.format holds a value to
    // dereference.
    ASSERT_EQ(entry != nullptr, c.format.has_value());
    if (entry) {
        EXPECT_EQ(entry->format, *c.format);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, FormatSniffing, testing::ValuesIn(SNIFF_CASES), [](auto const& info) { return info.param.label; });

TEST(FormatTable, EveryFormatHasOneRowAndItsOwnName)
{
    std::vector<std::string_view> names;
    for (FormatEntry const& entry : format_table()) {
        EXPECT_EQ(format_name(entry.format), entry.name);
        // Counted before the name is added, so the first row finds 0 and a repeat finds 1. Two
        // rows of one format would share its format_name, and so fail here too.
        EXPECT_EQ(std::count(names.begin(), names.end(), entry.name), 0) << entry.name;
        names.push_back(entry.name);
    }
}

TEST(FormatTable, AFileOfNoFormatIsNamedByWhatWeRead)
{
    EXPECT_EQ(unknown_format_message(), "not a PNG, JPEG, BMP, WebP, GIF, TIFF, HEIF or AVIF file");
}

}
}
