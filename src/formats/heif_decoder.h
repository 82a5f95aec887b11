#pragma once

#include "formats/decoder.h"

namespace nijiori {

// True when `bytes` begin with an ISO base media `ftyp` box whose brands make it a HEIF file
// with HEVC pictures (heic, heix, heim, heis, hevc, hevx, or only the generic mif1, msf1).
bool sniff_heif(std::span<uint8_t const> bytes);

// True when `bytes` begin with an `ftyp` box whose brands make it an AVIF file (avif, avis).
bool sniff_avif(std::span<uint8_t const> bytes);

// Decodes a HEIF or AVIF file held in `bytes` into `sink` (see RowSink): its primary image,
// turned, mirrored and cropped as its container says, so the orientation returned is always
// Normal. Throws Error naming `name` on any fault.
DecodeInfo decode_heif(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink);

}
