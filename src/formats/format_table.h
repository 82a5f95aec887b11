#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nijiori {

class RowSink;
struct DecodeInfo;

// Every format we decode. A photo's format is found from its first bytes (format_table.cpp);
// its name only decides that a file is considered at all.
enum class ImageFormat {
    Png,
    Jpeg,
    Bmp,
    Webp,
    Gif,
    Tiff,
    Heif,
    Avif,
};

// One row of the table: how the format is recognised and who decodes it. Adding a format
// adds its value above, a row to the table and a file of its own beside this one.
struct FormatEntry {
    ImageFormat format;
    std::string_view name;         // lower case, as photo-probe shows it: "png"
    std::string_view display_name; // as reports name it: "PNG"
    // True when the bytes begin as a file of this format does. Looks at the first bytes
    // only, never past the end of `bytes`; a file too short to tell is not recognised.
    bool (*sniff)(std::span<uint8_t const> bytes);
    // Decodes the whole file into the sink; see decode_image (decode.h).
    DecodeInfo (*decode)(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink);
};

// The table, in the order in which the formats are tried.
std::span<FormatEntry const> format_table();

// The row whose sniff recognises `bytes`; nullptr for anything else.
FormatEntry const* find_format(std::span<uint8_t const> bytes);

std::string_view format_name(ImageFormat); // "png", "jpeg", ...

// Which of our formats the bytes hold, judged by their first bytes alone; nullopt for
// anything else (including files too short to tell).
std::optional<ImageFormat> sniff_format(std::span<uint8_t const> bytes);

// The report for a file no row recognises: "not a PNG, JPEG, BMP, WebP, GIF, TIFF, HEIF or
// AVIF file".
std::string unknown_format_message();

}
