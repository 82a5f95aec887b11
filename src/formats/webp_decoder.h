#pragma once

#include "formats/decoder.h"

namespace nijiori {

// True when `bytes` begin with a RIFF header of form type "WEBP" (12 bytes).
bool sniff_webp(std::span<uint8_t const> bytes);

// The header of a WebP file from its first bytes (see ReadHeaderFunction): the canvas, and
// from the first frame's bitstream header whether it is lossy or lossless and has alpha, which
// decide the memory its decode reserves and its cost.
std::optional<PictureHeader> read_webp_header(std::span<uint8_t const> bytes, bool whole_file, std::string_view name);

// Decodes a WebP file held in `bytes` into `sink` (see RowSink), returning its stored size and
// the orientation its metadata prescribes. Throws Error naming `name` on any fault.
DecodeInfo decode_webp(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink);

}
