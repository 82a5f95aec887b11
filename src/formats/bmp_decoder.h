#pragma once

#include "formats/decoder.h"

namespace nijiori {

// True when `bytes` begin with "BM" and at least the 18 bytes up to the DIB header's size (the decoder checks the variant).
bool sniff_bmp(std::span<uint8_t const> bytes);

// The header of a BMP file whose first bytes are `bytes` (see ReadHeaderFunction): the file
// and bitmap headers and the bit masks, checked as the decode checks them, and what decoding
// takes.
std::optional<PictureHeader> read_bmp_header(std::span<uint8_t const> bytes, bool whole_file, std::string_view name);

// Decodes a BMP file held in `bytes` into `sink` (see RowSink), returning its stored size and
// the orientation its metadata prescribes. Throws Error naming `name` on any fault.
DecodeInfo decode_bmp(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink);

}
