#pragma once

#include "imaging/decode.h"

namespace nijiori {

// True when `bytes` begin with the 8-byte PNG signature (PNG 1.2 section 3.1).
bool sniff_png(std::span<uint8_t const> bytes);

// Decodes a PNG file held in `bytes` into `sink` (see RowSink), returning its stored size and
// the orientation its metadata prescribes. Throws Error naming `name` on any fault.
DecodeInfo decode_png(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink);

}
