#pragma once

#include "formats/decoder.h"

namespace nijiori {

// True when `bytes` begin with the 8-byte PNG signature (PNG 1.2 section 3.1).
bool sniff_png(std::span<uint8_t const> bytes);

// The header of a PNG file whose first bytes are `bytes` (see ReadHeaderFunction): IHDR, as
// libspng checks it, and from the chunks' lengths as far as `bytes` reach, what decoding takes.
std::optional<PictureHeader> read_png_header(std::span<uint8_t const> bytes, bool whole_file, std::string_view name);

// Decodes a PNG file held in `bytes` into `sink` (see RowSink), returning its stored size and
// the orientation its metadata prescribes. Throws Error naming `name` on any fault.
DecodeInfo decode_png(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink);

// decode_png with every file decoded by libspng's own decoding, which decode_png keeps for
// the files its faster decode of the image data cannot take: the same pixels, or the same
// error, for every file. Exposed for the tests and the fuzzer that hold the two to that.
DecodeInfo decode_png_with_libspng(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink);

}
