#pragma once

#include "formats/png/png_shared.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace nijiori {

// Where the chunks of a PNG file begin: after the 8-byte signature.
inline constexpr size_t PNG_FIRST_CHUNK = 8;

// One chunk as it stands in the file (PNG 1.2 section 5.3): a 4-byte length, the 4-byte
// type, `length` bytes of data and a CRC over the type and the data.
struct PngChunk {
    size_t offset = 0; // of its length field
    std::string_view type;
    std::span<uint8_t const> data;
    uint32_t stored_crc = 0;

    size_t end() const { return offset + 12 + data.size(); } // where the next chunk begins
    bool is(std::string_view name) const { return type == name; }
};

// The chunk whose length field begins at `offset`, or nullopt when it does not fit in the
// file, wholly, CRC included (or `offset` lies beyond the end). Lengths above 2^31 - 1,
// which PNG 1.2 section 5.3 forbids, are nullopt too. Reads nothing outside `png`.
std::optional<PngChunk> png_chunk_at(std::span<uint8_t const> png, size_t offset);

// True when the CRC stored with `chunk` is that of its type and data.
bool png_chunk_crc_matches(PngChunk const& chunk);

// A zlib stream inside a chunk (zTXt, iTXt, iCCP) inflated, never to more than `max_bytes`:
// how it ended, and what it gave.
struct InflatedChunkData {
    enum class End {
        Whole, // the stream ended where it should
        TooLarge, // it goes on past `max_bytes`
        Damaged, // zlib refuses it, or it stops short
    };
    End end = End::Damaged;
    std::vector<uint8_t> bytes; // all of it when Whole
};
InflatedChunkData inflate_chunk_data(std::span<uint8_t const> compressed, size_t max_bytes);

}
