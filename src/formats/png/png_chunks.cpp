/*
 * Steps through PNG chunks and unpacks the zlib streams some of them hold. png_chunk_at returns
 * views into the caller's buffer, so a PngChunk is usable only while that buffer lives. It does
 * not check the CRC; callers that care ask png_chunk_crc_matches.
 */
#include "formats/png/png_chunks.h"

#include <zlib.h>

#include <algorithm>

namespace nijiori {

std::optional<PngChunk> png_chunk_at(std::span<uint8_t const> png, size_t offset)
{
    constexpr uint32_t MAX_LENGTH = 0x7fffffff;
    // An empty chunk takes 12 bytes: length, type and CRC. Testing offset first keeps the
    // subtraction from wrapping.
    if (offset > png.size() || png.size() - offset < 12)
        return std::nullopt;
    uint32_t const length = read_be32(png.data() + offset);
    // With 20 bytes left, a length of up to 8 fits.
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

InflatedChunkData inflate_chunk_data(std::span<uint8_t const> compressed, size_t max_bytes)
{
    InflatedChunkData out;
    z_stream stream {};
    if (inflateInit(&stream) != Z_OK)
        return out;
    stream.next_in = const_cast<Bytef*>(compressed.data());
    stream.avail_in = uInt(compressed.size());
    int status = Z_OK;
    while (status == Z_OK) {
        if (out.bytes.size() > max_bytes)
            break;
        // Room doubles as it fills, 4096, 8192, 16384 and so on, up to max_bytes + 1.
        size_t const done = out.bytes.size();
        // One byte beyond the bound tells a stream too long from one just the bound's size.
        out.bytes.resize(std::min(max_bytes + 1, std::max<size_t>(done * 2, 4096)));
        stream.next_out = out.bytes.data() + done;
        stream.avail_out = uInt(out.bytes.size() - done);
        status = inflate(&stream, Z_NO_FLUSH);
        // Trimmed to what inflate wrote, so the size is the true count.
        out.bytes.resize(out.bytes.size() - stream.avail_out);
        if (status == Z_BUF_ERROR && stream.avail_out > 0)
            break; // the stream stops short
        if (status == Z_BUF_ERROR)
            status = Z_OK; // out of room only: grow
    }
    inflateEnd(&stream);
    // Size is tested first, as a stream may end properly exactly one byte past the bound.
    if (out.bytes.size() > max_bytes)
        out.end = InflatedChunkData::End::TooLarge;
    else if (status == Z_STREAM_END)
        out.end = InflatedChunkData::End::Whole;
    return out;
}

}
