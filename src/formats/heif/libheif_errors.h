#pragma once

// libheif's errors in our words, converted at the call: its error code and subcode decide the
// words ("truncated file", "not a valid HEIF file", "damaged HEIF image data", "unsupported HEIF
// feature"); its own text follows at most as a short detail in parentheses.

#include <libheif/heif.h>

#include <string>
#include <string_view>

namespace nijiori::heif {

// Where the error came from: reading the container or decoding the picture.
enum class Stage {
    Reading,
    Decoding,
};

// The reason for `error` (not Ok), without the file's name: "not a valid AVIF file (Too many
// auxiliary image references)". `format` is "HEIF" or "AVIF".
std::string describe(heif_error const& error, Stage stage, std::string_view format);

// libheif's text cut to its own part, one short line: its code's and subcode's names dropped
// (the words say as much), "Unspecified" dropped, no line breaks, no number of more than nine
// digits. Empty when nothing is left.
std::string libheif_detail(char const* message);

}
