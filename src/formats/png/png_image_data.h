#pragma once

#include "formats/decoder.h"
#include "formats/png/png_chunks.h"
#include "formats/samples.h"
#include "imaging/raster.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace nijiori {

// What a walk over a PNG file's chunk lengths finds of its image: the header's fields and
// where the image data stands.
struct PngImageLayout {
    // IHDR (PNG 1.2 section 4.1.1), as stored; nothing here says they are valid.
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t bit_depth = 0;
    uint8_t colour_type = 0;
    uint8_t interlace = 0;
    PngChunk header;
    // The first run of consecutive IDAT chunks, whose data together is the zlib stream
    // (PNG 1.2 section 4.1.3): from the first's length field to the end of the last's CRC.
    size_t image_data_begin = 0;
    size_t image_data_end = 0;
    size_t compressed_bytes = 0; // their data, all together
    size_t data_chunks = 0; // those of them that hold any
};

// Samples a pixel of the colour type has (PNG 1.2 section 4.1.1): 1 for grey and palette
// indices, 2 for grey and alpha, 3 for RGB, 4 for RGBA.
unsigned png_channel_count(uint8_t colour_type);

// Walks the chunk lengths of `png` (signature already checked) up to the end of its first
// run of IDAT chunks. nullopt when IHDR is not the first chunk, is not 13 bytes long or
// fails its CRC, when a chunk up to there does not fit in the file, when IEND or the end of
// the file comes before any IDAT, and when an IDAT chunk of the run fails its CRC: whatever
// the reason, the file is then left to libspng, which says what is wrong. Every byte of the
// image data is read here once, for its CRC.
std::optional<PngImageLayout> find_png_image_data(std::span<uint8_t const> png);

// Decodes the image data of `layout` (8 bits or fewer, or 16, any colour type, not
// interlaced) into `sink`, begun with `info`, to the pixels libspng gives: the zlib stream inflated by
// libdeflate in one call into a buffer of all its scanlines, each filter type checked, then
// row by row unfiltered, converted to RGB as decode_png describes (palette looked up, grey
// widened by bit replication, alpha dropped, 16 bits rounded to 8) and handed to the sink.
// The caller has checked everything else about the file, the size against the photo limit
// included.
//
// Returns false, before begin() and with nothing held, when this image data is not what
// libspng would decode to the whole image by reading on exactly as far as the image needs:
// a zlib header zlib refuses, a stream libdeflate refuses (also one damaged only after the
// image, which libspng never reads), one that ends early or goes on past the image, or a
// filter type above 4. Then also when the memory budget refuses the buffers. The caller
// decodes such files through libspng, which gives the same pixels, or refuses them exactly
// as it always has. libspng skips the zlib stream's Adler-32, and so does this.
//
// The buffer of scanlines, (bytes per row + 1) x height, and a copy of the stream where it
// spans several IDAT chunks come from the sink's block pool where it has one (so that the
// next photo of a worker reuses them), else are allocated here; either way they are
// reserved in the memory budget first. Throws Cancelled when the sink asks to stop (before
// the inflating, then between rows).
//
// `palette` holds the colours of a palette image's indices as libspng holds them when it
// decodes the image: PLTE's entries, and black (or what an earlier PLTE left) for indices
// beyond them.
bool decode_png_image_data(std::span<uint8_t const> png, PngImageLayout const& layout, Palette const& palette,
    DecodeInfo const& info, RowSink& sink);

}
