#pragma once

#include "formats/decoder.h"

namespace nijiori {

// True when `bytes` begin with an ISO base media `ftyp` box whose brands make it a HEIF file
// with HEVC pictures (heic, heix, heim, heis, hevc, hevx, or only the generic mif1, msf1).
bool sniff_heif(std::span<uint8_t const> bytes);

// True when `bytes` begin with an `ftyp` box whose brands make it an AVIF file (avif, avis).
bool sniff_avif(std::span<uint8_t const> bytes);

// The primary picture's size once the container turns and crops it, and what decoding it
// takes, from the container's boxes alone (see ReadHeaderFunction). A file whose `meta` box,
// or a derived picture's description, lies past `bytes` gives nullopt unless `whole_file`.
std::optional<PictureHeader> read_heif_header(std::span<uint8_t const> bytes, bool whole_file, std::string_view name);

// Decodes a HEIF or AVIF file held in `bytes` into `sink` (see RowSink): its primary image,
// turned, mirrored and cropped as its container says, so the orientation returned is always
// Normal. Throws Error naming `name` on any fault.
DecodeInfo decode_heif(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink);

}
