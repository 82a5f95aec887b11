#pragma once

#include "formats/decoder.h"

namespace nijiori {

// True when `bytes` begin with a TIFF header: "II" or "MM" and the version 42 (classic TIFF)
// or 43 (BigTIFF) in that byte order (4 bytes).
bool sniff_tiff(std::span<uint8_t const> bytes);

// The first page's stated size and what decoding it takes (see ReadHeaderFunction), from our
// own walk of its directory: nullopt when the directory, or a value of it that the page's
// layout needs, lies past the end of `bytes` (libtiff's writer puts the directory after the
// pixels). The working bytes are what decode_tiff reserves for the same file.
std::optional<PictureHeader> read_tiff_header(std::span<uint8_t const> bytes, bool whole_file, std::string_view name);

// Decodes the first page of a TIFF file held in `bytes` into `sink` (see RowSink), returning
// its stored size and the orientation of its Orientation tag. Throws Error naming `name` on
// any fault.
DecodeInfo decode_tiff(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink);

}
