#pragma once

// What a HEIF or AVIF file's primary picture is and what decoding it takes, from its
// container alone, before libheif decodes a pixel: its size once the container's
// transformations are made, the derived pictures checked against what they claim (a grid's
// tiles against its output, an overlay's canvas, a derivation that refers to itself), and
// libheif's peak of memory.

#include "colour/embedded_colour.h"
#include "formats/heif/heif_container.h"

#include <cstdint>
#include <span>

namespace nijiori::heif {

struct PicturePlan {
    int width = 0; // as decoded: turned and cropped as the container says
    int height = 0;
    // A coded picture of one grey plane (4:0:0), asked of libheif as its one plane.
    bool monochrome = false;
    int bits = 8; // of the deepest channel, 8 to 16
    // Some of its pictures are AV1 (dav1d's threads are the decode's to set).
    bool av1 = false;
    // A grid: its tiles, decoded one after another or on libheif's tile threads.
    bool grid = false;
    int tiles = 0;
    // Above the longest side of any picture libheif is to decode or compose for it, rounded up
    // to a multiple of 64 (codecs code in blocks): what libheif's own size limit is set to.
    uint32_t largest_side = 0;
    // The most pixels a coded frame may have: the largest coded picture's sides, rounded so.
    uint64_t largest_coded_pixels = 0;
    // libheif's and its codecs' peak with one thread, besides the file: what the decode
    // reserves in the memory budget, and the header's working_bytes.
    uint64_t working_bytes = 0;
    // What each grid tile decoded at once beside the first adds to it.
    uint64_t tile_thread_bytes = 0;
    // Nanoseconds of decode on one core (PictureHeader::decode_cost).
    uint64_t decode_cost = 0;
    EmbeddedColour colour;
};

// Plans the primary picture of `container`, read from `bytes` (the whole file when
// `whole_file`, else its first bytes: a descriptor past them throws Truncated). With the whole
// file, the coded data of every picture to decode is checked to be there (Truncated). Throws
// NotValid or Unsupported for what the container claims but does not hold.
PicturePlan plan_picture(Container const& container, std::span<uint8_t const> bytes, bool whole_file);

}
