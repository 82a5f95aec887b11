#pragma once

#include "formats/decoder.h"

namespace nijiori {

// True when `bytes` begin with the signature "GIF87a" or "GIF89a".
bool sniff_gif(std::span<uint8_t const> bytes);

// Decodes the first image of a GIF file held in `bytes` into `sink` (see RowSink), returning
// its stored size (GIF carries no orientation). Throws Error naming `name` on any fault.
DecodeInfo decode_gif(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink);

}
