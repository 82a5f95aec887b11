#pragma once

#include "formats/decoder.h"

namespace nijiori {

// True when `bytes` begin with SOI followed by the start of a marker.
bool sniff_jpeg(std::span<uint8_t const> bytes);

// Most scans a JPEG file may have. Each progressive scan is a pass over the whole image, and
// end-of-band runs let a scan of millions of blocks take a few hundred bytes, so a small file
// of many scans can keep the decoder busy for minutes. Real encoders write ten or so (and
// rarely more than a few dozen); a file with more is refused.
inline constexpr int MAX_JPEG_SCANS = 100;

// Decodes a JPEG file held in `bytes` into `sink` (see RowSink), returning its stored size and
// the orientation its metadata prescribes. Throws Error naming `name` on any fault.
DecodeInfo decode_jpeg(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink);

}
