#include "formats/metadata.h"

#include "formats/tiff/tiff_structure.h"

#include <cstring>

// Our own small readers for the three places a photo's orientation is written down: the
// TIFF structure of an EXIF block, ImageMagick's hex "raw profile" text and an XMP packet.
// Each reads untrusted bytes; every read is preceded by a bounds check, nothing is
// allocated from a length the input claims unless the input is long enough to back it,
// and every loop advances through the input, so malformed data ends in nullopt, quickly.

namespace nijiori {

namespace {

constexpr uint16_t ORIENTATION_TAG = 274;

constexpr uint8_t EXIF_PREFIX[6] = { 'E', 'x', 'i', 'f', 0, 0 };

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Characters that may continue an XML name (XML 1.0 section 2.3, ASCII part; any byte of a
// multi-byte UTF-8 sequence counts as a name character too).
bool is_name_char(char c)
{
    auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-' || c == '.'
        || c == ':' || u >= 0x80;
}

// A decimal number of at most 10 digits that fits in 32 bits, starting at text[pos];
// `pos` is left after the digits.
std::optional<uint32_t> read_decimal(std::string_view text, size_t& pos)
{
    size_t start = pos;
    uint64_t value = 0;
    while (pos < text.size() && is_digit(text[pos])) {
        if (pos - start == 10)
            return std::nullopt;
        value = value * 10 + uint64_t(text[pos] - '0');
        ++pos;
    }
    if (pos == start || value > UINT32_MAX)
        return std::nullopt;
    return uint32_t(value);
}

void skip_space(std::string_view text, size_t& pos)
{
    while (pos < text.size() && is_space(text[pos]))
        ++pos;
}

// The value after one occurrence of the property name, which ends at `pos`: either
// ="6" / ='6' (attribute) or, when the name opened an element, >6</ (element form).
std::optional<uint32_t> read_xmp_value(std::string_view xmp, size_t pos, bool element)
{
    skip_space(xmp, pos);
    if (element) {
        if (pos >= xmp.size() || xmp[pos] != '>')
            return std::nullopt;
        ++pos;
        skip_space(xmp, pos);
        auto value = read_decimal(xmp, pos);
        skip_space(xmp, pos);
        if (!value || pos + 1 >= xmp.size() || xmp[pos] != '<' || xmp[pos + 1] != '/')
            return std::nullopt;
        return value;
    }
    if (pos >= xmp.size() || xmp[pos] != '=')
        return std::nullopt;
    ++pos;
    skip_space(xmp, pos);
    if (pos >= xmp.size() || (xmp[pos] != '"' && xmp[pos] != '\''))
        return std::nullopt;
    char quote = xmp[pos++];
    skip_space(xmp, pos);
    auto value = read_decimal(xmp, pos);
    skip_space(xmp, pos);
    if (!value || pos >= xmp.size() || xmp[pos] != quote)
        return std::nullopt;
    return value;
}

}

std::optional<ExifIfd0> read_exif_ifd0(std::span<uint8_t const> exif)
{
    // JPEG APP1 and ImageMagick's raw profile put "Exif\0\0" before the TIFF header.
    if (exif.size() >= sizeof EXIF_PREFIX && std::memcmp(exif.data(), EXIF_PREFIX, sizeof EXIF_PREFIX) == 0)
        exif = exif.subspan(sizeof EXIF_PREFIX);

    // TIFF 6.0 section 2, image file header: byte order, 42, offset of IFD0. EXIF is classic
    // TIFF, never BigTIFF.
    std::optional<tiff::FileHeader> const header = tiff::read_file_header(exif).header;
    if (!header || header->big_tiff)
        return std::nullopt;
    // An IFD inside the header overlaps it: not a TIFF structure. (TIFF asks for an even
    // offset, but writers do use odd ones and they read fine.)
    if (header->first_ifd < header->size())
        return std::nullopt;
    // Only IFD0 is read and the "next IFD" offset is never followed, so no chain of offsets
    // can loop.
    std::optional<tiff::Ifd> const ifd0 = tiff::Ifd::at(exif, *header, header->first_ifd);
    if (!ifd0)
        return std::nullopt;

    ExifIfd0 result;
    if (std::optional<tiff::IfdEntry> const entry = ifd0->find(ORIENTATION_TAG)) {
        // TIFF 6.0 section 8: Orientation is one SHORT, held in the first two bytes of the
        // value field. LONG is accepted as well; any other type or count is not an
        // orientation we can trust and counts as no tag.
        bool const short_or_long
            = entry->type == uint16_t(tiff::FieldType::Short) || entry->type == uint16_t(tiff::FieldType::Long);
        if (entry->count == 1 && short_or_long)
            result.orientation = uint32_t(*ifd0->number(*entry));
    }
    return result;
}

std::optional<std::vector<uint8_t>> decode_raw_profile(std::string_view text)
{
    // ImageMagick writes "\n<type>\n<length right-aligned in 8 columns>\n" and then the
    // bytes as hex digits, 72 to a line.
    size_t pos = 0;
    skip_space(text, pos);
    size_t type_start = pos;
    while (pos < text.size() && !is_space(text[pos]))
        ++pos;
    if (pos == type_start)
        return std::nullopt;
    skip_space(text, pos);

    size_t length = 0;
    size_t digits_start = pos;
    while (pos < text.size() && is_digit(text[pos])) {
        length = length * 10 + size_t(text[pos] - '0');
        // Each byte takes two hex digits of what is left: a longer claim is a lie, found
        // before it can overflow or size an allocation.
        if (length > (text.size() - pos) / 2)
            return std::nullopt;
        ++pos;
    }
    if (pos == digits_start || pos >= text.size() || !is_space(text[pos]))
        return std::nullopt;

    std::vector<uint8_t> bytes;
    bytes.reserve(length);
    int high = -1;
    for (; pos < text.size() && bytes.size() < length; ++pos) {
        char c = text[pos];
        if (is_space(c))
            continue;
        int digit = hex_value(c);
        if (digit < 0)
            return std::nullopt;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(uint8_t((high << 4) | digit));
            high = -1;
        }
    }
    if (bytes.size() != length)
        return std::nullopt;
    // Exactly `length` bytes: anything but white space after them means the length is wrong.
    skip_space(text, pos);
    if (pos != text.size())
        return std::nullopt;
    return bytes;
}

std::optional<uint32_t> read_xmp_orientation(std::string_view xmp)
{
    // Each occurrence of the name is looked at once, reading forward from it only as far as
    // its value, so the whole search is linear in the packet's size.
    static constexpr std::string_view NAME = "tiff:Orientation";
    for (size_t at = xmp.find(NAME); at != std::string_view::npos; at = xmp.find(NAME, at + NAME.size())) {
        size_t end = at + NAME.size();
        if (end < xmp.size() && is_name_char(xmp[end]))
            continue; // a longer name, e.g. tiff:OrientationX
        char before = at > 0 ? xmp[at - 1] : ' ';
        std::optional<uint32_t> value;
        if (before == '<')
            value = read_xmp_value(xmp, end, true);
        else if (is_space(before))
            value = read_xmp_value(xmp, end, false);
        // Anything else: a closing tag "</tiff:Orientation", or the name inside another
        // name or a value.
        if (value)
            return value;
    }
    return std::nullopt;
}

}
