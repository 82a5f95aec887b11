#pragma once

#include "formats/decoder.h"

namespace nijiori {

// True when `bytes` begin with a RIFF header of form type "WEBP" (12 bytes).
bool sniff_webp(std::span<uint8_t const> bytes);

// Decodes a WebP file held in `bytes` into `sink` (see RowSink), returning its stored size and
// the orientation its metadata prescribes. Throws Error naming `name` on any fault.
DecodeInfo decode_webp(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink);

}
