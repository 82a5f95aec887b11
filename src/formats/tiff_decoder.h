#pragma once

#include "formats/decoder.h"

namespace nijiori {

// True when `bytes` begin with a TIFF header: "II" or "MM" and the version 42 (classic TIFF)
// or 43 (BigTIFF) in that byte order (4 bytes).
bool sniff_tiff(std::span<uint8_t const> bytes);

// Decodes the first page of a TIFF file held in `bytes` into `sink` (see RowSink), returning
// its stored size and the orientation of its Orientation tag. Throws Error naming `name` on
// any fault.
DecodeInfo decode_tiff(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink);

}
