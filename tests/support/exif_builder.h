#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nijiori::test {

// TIFF field types (TIFF 6.0 section 2).
inline constexpr uint16_t TIFF_ASCII = 2;
inline constexpr uint16_t TIFF_SHORT = 3;
inline constexpr uint16_t TIFF_LONG = 4;
inline constexpr uint16_t TIFF_RATIONAL = 5;
inline constexpr uint16_t TAG_ORIENTATION = 274;

// One 12-byte IFD entry. `value` goes into the 4-byte value field: a SHORT with count 1 or 2
// as a 16-bit number in the field's first two bytes, anything else as a 32-bit number.
struct TiffEntry {
    uint16_t tag = TAG_ORIENTATION;
    uint16_t type = TIFF_SHORT;
    uint32_t count = 1;
    uint32_t value = 1;
};

// A TIFF-structured EXIF block, written as given so that tests can build lying ones.
struct TiffFields {
    bool little_endian = true;
    bool exif_prefix = false; // "Exif\0\0" in front, as in JPEG APP1
    uint32_t ifd_offset = 8; // written in the header; IFD0 is placed there when in
        // 8..65536, else right after the header
    std::optional<uint16_t> entry_count {}; // written as IFD0's count; default entries.size()
    std::vector<TiffEntry> entries;
    uint32_t next_ifd = 0; // the "next IFD" offset after the entries
    std::optional<size_t> cut_to {}; // keep only this many bytes (prefix not counted)
};

std::vector<uint8_t> build_tiff(TiffFields const& fields);

// The common case: IFD0 with a couple of other tags and Orientation = value in the middle.
std::vector<uint8_t> exif_with_orientation(uint32_t value, bool little_endian = true, bool exif_prefix = false);

// ImageMagick's "Raw profile type <type>" text: "\n<type>\n<length in 8 columns>\n" and the
// bytes as hex, 72 digits a line.
std::string raw_profile_text(std::span<uint8_t const> bytes, std::string const& type = "exif");

// A minimal XMP packet with the given tiff:Orientation markup inside its rdf:Description,
// e.g. "tiff:Orientation=\"6\"" (attribute) or "<tiff:Orientation>6</tiff:Orientation>"
// (element; pass element = true).
std::string xmp_packet(std::string const& orientation_markup, bool element);

}
