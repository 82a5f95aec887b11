#pragma once

#include "imaging/decode.h"

namespace nijiori {

// Decodes a PNG file held in `bytes` into `sink` (see RowSink), returning its stored size and
// the orientation its metadata prescribes. Throws Error naming `name` on any fault.
DecodeInfo decode_png(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink);

}
