#include "formats/png/png_chunks.h"

namespace nijiori {

std::optional<PngChunk> png_chunk_at(std::span<uint8_t const> png, size_t offset)
{
    constexpr uint32_t MAX_LENGTH = 0x7fffffff;
    if (offset > png.size() || png.size() - offset < 12)
        return std::nullopt;
    uint32_t const length = read_be32(png.data() + offset);
    if (length > MAX_LENGTH || length > png.size() - offset - 12)
        return std::nullopt;
    PngChunk chunk;
    chunk.offset = offset;
    chunk.type = std::string_view(reinterpret_cast<char const*>(png.data() + offset + 4), 4);
    chunk.data = png.subspan(offset + 8, length);
    chunk.stored_crc = read_be32(png.data() + offset + 8 + length);
    return chunk;
}

bool png_chunk_crc_matches(PngChunk const& chunk)
{
    // The type stands right before the data, so one pass covers both.
    auto const* type = reinterpret_cast<uint8_t const*>(chunk.type.data());
    return png_crc({ type, chunk.data.size() + 4 }) == chunk.stored_crc;
}

}
