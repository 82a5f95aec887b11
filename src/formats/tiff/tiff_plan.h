#pragma once

// What reading a TIFF page takes, known from its directory before libtiff reads a strip or a
// tile: the checks that refuse a page whose layout claims more than its file holds, the buffers
// of its decode and the memory libtiff and its codecs take beside them, and the time it costs.

#include "formats/tiff/tiff_layout.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace nijiori::tiff {

// Strips or tiles of a page as its directory places them in the file.
struct Piece {
    uint64_t offset = 0;
    uint64_t byte_count = 0;
};
// The strips or tiles of every plane, in the directory's order: `count` of them (at most as many
// as the directory lists), piece `index` read by `at` (nullopt when the directory does not tell
// it).
struct Pieces {
    uint64_t count = 0;
    std::function<std::optional<Piece>(uint64_t index)> at;
};

// Throws Error naming the file when the layout cannot be read as it claims (check_layout):
// - tiles far larger than their page, which no writer makes and which would make libtiff
//   allocate for all of a tile, and rows whose size does not fit in 64 bits (not a valid TIFF
//   file);
// - a page whose samples its file (of `file_size` bytes; 0: not known) could not hold even at
//   its codec's best ratio (truncated file);
// or when strips or tiles lie past the end of the file (check_pieces: truncated file).
void check_layout(Layout const& layout, std::string_view name, uint64_t file_size);
void check_pieces(Layout const& layout, std::string_view name, uint64_t file_size, Pieces const& pieces);

// The most of piece_codec_bytes (tiff_codec_memory.h) over the pieces that lie inside `file`, or
// usual_codec_bytes when none does.
uint64_t codec_bytes_of_pieces(Layout const& layout, std::span<uint8_t const> file, Pieces const& pieces);

// The buffers of a decode, and what it holds in the memory budget: `reserved` in one
// reservation (a tile's buffer, libtiff's and its codec's memory, our rows) and `band` as a
// working block (the band of rows of every plane we convert, or the RGBA reader's band).
struct Plan {
    uint64_t row_bytes = 0; // one stored row of one plane
    uint32_t band_rows = 0; // rows of each plane held at once
    bool by_scanline = false; // a large strip read a row at a time
    int planes = 1; // planes held in the band
    uint64_t piece_bytes = 0; // one tile's rows inside the page, as read (our conversion only)
    uint64_t band_bytes = 0;
    uint64_t library_bytes = 0;

    uint64_t reserved() const { return piece_bytes + library_bytes; }
    // The reservation and the band's block together: a photo header's working_bytes.
    uint64_t working_bytes() const;
};
Plan plan_reading(Layout const& layout, Kind kind, uint64_t codec_bytes);

// Rows of the RGBA reader's band: a strip or a row of tiles, but at most about 16 MiB of RGBA.
uint32_t rgba_band_rows(Layout const& layout);

// Nanoseconds a decode of the page takes on one core, from its layout (measured per codec).
uint64_t decode_cost(Layout const& layout, Kind kind);

}
