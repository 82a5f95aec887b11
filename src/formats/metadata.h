#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace nijiori {

// Parsers for the metadata that carries a photo's orientation. All of them take untrusted
// bytes, check every offset and count before reading, and answer "nothing found"
// (nullopt) for anything malformed: bad metadata never makes a photo undecodable.

// What a decoder needs from IFD0 of a TIFF-structured EXIF block (the bytes starting at
// "II*\0" or "MM\0*"; a leading "Exif\0\0" is skipped too). read_exif_ifd0 answers nullopt
// when the block is malformed (bad header, IFD0 outside the block); a well-formed block may
// still lack the Orientation tag. The difference matters where a file holds several EXIF
// blocks: the first well-formed one is the photo's EXIF, whether or not it has the tag.
struct ExifIfd0 {
    // Tag 274 as SHORT or LONG, count 1; the raw value, even outside 1..8. nullopt without
    // the tag, or with another type or count.
    std::optional<uint32_t> orientation;
};
std::optional<ExifIfd0> read_exif_ifd0(std::span<uint8_t const> exif);

// The text of an ImageMagick-style "Raw profile type exif" text chunk: "\nexif\n   <length>\n"
// followed by hexadecimal digits spread over lines. Returns the decoded bytes (nullopt when
// malformed).
std::optional<std::vector<uint8_t>> decode_raw_profile(std::string_view text);

// tiff:Orientation of an XMP packet, in attribute form (tiff:Orientation="6") or element
// form (<tiff:Orientation>6</tiff:Orientation>). nullopt when absent or not a number.
std::optional<uint32_t> read_xmp_orientation(std::string_view xmp);

}
