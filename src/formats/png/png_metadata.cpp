#include "formats/png/png_metadata.h"

#include "formats/metadata.h"
#include "formats/png/png_chunks.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace nijiori {

namespace {

// The chunks that can carry an orientation (eXIf, tEXt, zTXt, iTXt), in file order, those
// with a bad CRC left out. Walks the chunk lengths only (PNG 1.2 section 5.3): the image
// data is skipped, never read. A file too short to hold a chunk has none.
std::vector<PngChunk> metadata_chunks(std::span<uint8_t const> png)
{
    std::vector<PngChunk> chunks;
    for (auto chunk = png_chunk_at(png, PNG_FIRST_CHUNK); chunk && !chunk->is("IEND");
         chunk = png_chunk_at(png, chunk->end())) {
        if (chunk->is("eXIf") || chunk->is("tEXt") || chunk->is("zTXt") || chunk->is("iTXt")) {
            if (png_chunk_crc_matches(*chunk))
                chunks.push_back(*chunk);
        }
    }
    return chunks;
}

std::string_view as_text(std::span<uint8_t const> bytes)
{
    return { reinterpret_cast<char const*>(bytes.data()), bytes.size() };
}

// A zlib stream inflated, or nullopt when it is damaged or inflates beyond
// MAX_PNG_TEXT_BYTES.
std::optional<std::string> inflate_text(std::span<uint8_t const> compressed)
{
    InflatedChunkData const text = inflate_chunk_data(compressed, MAX_PNG_TEXT_BYTES);
    if (text.end != InflatedChunkData::End::Whole)
        return std::nullopt;
    return std::string(text.bytes.begin(), text.bytes.end());
}

// A text chunk: its keyword, and its text (inflated where it is compressed). PNG 1.2
// section 4.2.3 (tEXt, zTXt) and PNG 1.2 / ISO 15948 iTXt: keyword of 1 to 79 bytes and a
// NUL; zTXt a compression method (0, zlib); iTXt a compression flag and method, then the
// language tag and the translated keyword, each NUL-terminated, then the text.
struct Text {
    std::string_view keyword;
    std::span<uint8_t const> body; // as stored
    bool compressed = false;

    std::optional<std::string> text() const
    {
        if (compressed)
            return inflate_text(body);
        return std::string(as_text(body));
    }
};

std::optional<Text> read_text(PngChunk const& chunk)
{
    std::string_view const data = as_text(chunk.data);
    size_t const nul = data.find('\0');
    if (nul == std::string_view::npos || nul == 0 || nul > 79)
        return std::nullopt;
    Text text { data.substr(0, nul), chunk.data.subspan(nul + 1) };
    if (chunk.type == "tEXt")
        return text;
    if (chunk.type == "zTXt") {
        if (text.body.empty() || text.body[0] != 0)
            return std::nullopt;
        text.body = text.body.subspan(1);
        text.compressed = true;
        return text;
    }
    // iTXt
    if (text.body.size() < 2 || text.body[0] > 1 || text.body[1] != 0)
        return std::nullopt;
    text.compressed = text.body[0] == 1;
    std::string_view rest = as_text(text.body.subspan(2));
    for (int skipped = 0; skipped < 2; ++skipped) { // the language tag, the translated keyword
        size_t const end = rest.find('\0');
        if (end == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(end + 1);
    }
    text.body = text.body.last(rest.size());
    return text;
}

bool is_raw_exif_profile(std::string_view keyword)
{
    return keyword == "Raw profile type exif" || keyword == "Raw profile type APP1";
}

}

std::optional<uint32_t> read_png_orientation(std::span<uint8_t const> png)
{
    std::vector<PngChunk> const chunks = metadata_chunks(png);

    std::optional<ExifIfd0> exif;
    auto const exif_chunk
        = std::find_if(chunks.begin(), chunks.end(), [](PngChunk const& c) { return c.type == "eXIf"; });
    if (exif_chunk != chunks.end())
        exif = read_exif_ifd0(exif_chunk->data);
    for (size_t i = 0; !exif && i < chunks.size(); ++i) {
        if (chunks[i].type == "eXIf")
            continue;
        auto const text = read_text(chunks[i]);
        if (!text || !is_raw_exif_profile(text->keyword))
            continue;
        auto const profile = text->text();
        if (!profile)
            continue;
        if (auto const bytes = decode_raw_profile(*profile))
            exif = read_exif_ifd0(*bytes);
    }
    if (exif && exif->orientation)
        return exif->orientation;

    for (PngChunk const& chunk : chunks) {
        if (chunk.type != "iTXt")
            continue;
        auto const text = read_text(chunk);
        if (!text || text->keyword != "XML:com.adobe.xmp")
            continue;
        if (auto const xmp = text->text()) {
            if (auto const value = read_xmp_orientation(*xmp))
                return value;
        }
    }
    return std::nullopt;
}

}
