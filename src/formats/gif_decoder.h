#pragma once

#include "formats/decoder.h"

namespace nijiori {

// True when `bytes` begin with the signature "GIF87a" or "GIF89a".
bool sniff_gif(std::span<uint8_t const> bytes);

// The header of a GIF from its first bytes (see ReadHeaderFunction): the logical screen and
// the first image's descriptor, which decide the picture's size and whether the decode gathers
// an interlaced image's indices.
std::optional<PictureHeader> read_gif_header(std::span<uint8_t const> bytes, bool whole_file, std::string_view name);

// Decodes the first image of a GIF file held in `bytes` into `sink` (see RowSink), returning
// its stored size (GIF carries no orientation). Throws Error naming `name` on any fault.
DecodeInfo decode_gif(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink);

}
