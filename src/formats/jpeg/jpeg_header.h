#pragma once

// A JPEG's frame as its markers state it, read without libjpeg: enough to plan its decode
// (memory and cost) before any of its entropy-coded data is looked at.

#include "formats/decoder.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace nijiori {

// One component's sampling factors (ITU T.81 B.2.2: Hi, Vi, each 1 to 4).
struct JpegSampling {
    int horizontal = 1;
    int vertical = 1;
};

struct JpegFrame {
    uint32_t width = 0;
    uint32_t height = 0;
    bool progressive = false; // SOF2 or SOF10
    // Decoded in several scans: progressive, or a sequential frame whose first scan holds
    // fewer components than the frame. libjpeg then keeps every DCT coefficient of the image.
    bool multi_scan = false;
    std::vector<JpegSampling> components;
};

// The frame header (SOFn, T.81 B.2.2) and whether the first scan header (SOS, B.2.3) holds
// every component, found by walking the markers from SOI as libjpeg does (bytes between
// segments are skipped, as are fill bytes before a marker). nullopt when `bytes` end first and
// are not the whole file; when they end after the frame but before the first scan, the scans
// are taken for one interleaved scan unless the frame is progressive. Throws Error naming the
// file for what libjpeg refuses too: "truncated file" (the whole file ends before the frame),
// "not a valid JPEG file" (a scan or the end before any frame, a second SOI or frame, a frame
// header of the wrong length or with an empty size, no components or bad sampling factors),
// "unsupported JPEG coding (...)" (lossless, hierarchical, a precision other than 8 bits).
std::optional<JpegFrame> read_jpeg_frame(std::span<uint8_t const> bytes, bool whole_file, std::string_view name);

// The bytes of the DCT coefficient arrays that libjpeg keeps for a multi-scan decode, one
// array per component (jdcoefct.c): its blocks, with both sides rounded up to whole MCUs
// (the component's sampling factors), 64 coefficients of 2 bytes each.
std::vector<uint64_t> jpeg_coefficient_bytes(uint32_t width, uint32_t height, std::span<JpegSampling const> components);

// The format table's read_header: the frame's size, the memory decode_jpeg reserves for it (the
// coefficient arrays of a multi-scan file, each in a block of its own) and what decoding it
// costs on one core.
std::optional<PictureHeader> read_jpeg_header(std::span<uint8_t const> bytes, bool whole_file, std::string_view name);

}
