#pragma once

#include "formats/decoder.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nijiori {

// One row of the table: how the format is recognised and who decodes it. Adding a format
// adds its value to ImageFormat, a row to the table and a file of its own.
struct FormatEntry {
    ImageFormat format;
    std::string_view name; // lower case, as photo-probe shows it: "png"
    std::string_view display_name; // as reports name it: "PNG"
    SniffFunction sniff;
    // nullptr: the format's header is read by its decode only.
    ReadHeaderFunction read_header;
    DecodeFunction decode;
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
