#include "formats/png/png_colour.h"

#include "colour/icc_profile.h"
#include "formats/png/png_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace nijiori {

namespace {

// A zlib stream inflated, or nullopt when it is damaged, ends early or inflates beyond
// MAX_PROFILE_BYTES (then `too_large`).
std::optional<std::vector<uint8_t>> inflate_profile(std::span<uint8_t const> compressed, bool& too_large)
{
    z_stream stream {};
    if (inflateInit(&stream) != Z_OK)
        return std::nullopt;
    std::vector<uint8_t> profile;
    stream.next_in = const_cast<Bytef*>(compressed.data());
    stream.avail_in = uInt(compressed.size());
    int status = Z_OK;
    while (status == Z_OK) {
        if (profile.size() > MAX_PROFILE_BYTES) {
            too_large = true;
            break;
        }
        size_t const done = profile.size();
        // One byte beyond the bound tells a profile too large from one just the bound's size.
        profile.resize(std::min(MAX_PROFILE_BYTES + 1, std::max<size_t>(done * 2, 4096)));
        stream.next_out = profile.data() + done;
        stream.avail_out = uInt(profile.size() - done);
        status = inflate(&stream, Z_NO_FLUSH);
        profile.resize(profile.size() - stream.avail_out);
        if (status == Z_BUF_ERROR && stream.avail_out > 0)
            break; // the stream stops short
        if (status == Z_BUF_ERROR)
            status = Z_OK; // out of room only: grow
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END || profile.size() > MAX_PROFILE_BYTES)
        return std::nullopt;
    return profile;
}

void read_iccp(PngChunk const& chunk, EmbeddedColour& colour)
{
    if (!png_chunk_crc_matches(chunk))
        return drop_profile(colour, "damaged iCCP chunk");
    std::string_view const data(reinterpret_cast<char const*>(chunk.data.data()), chunk.data.size());
    size_t const nul = data.find('\0');
    // A name of 1 to 79 bytes, its NUL, the compression method (0: zlib).
    if (nul == std::string_view::npos || nul == 0 || nul > 79 || nul + 2 > data.size() || data[nul + 1] != 0)
        return drop_profile(colour, "damaged iCCP chunk");
    bool too_large = false;
    auto const profile = inflate_profile(chunk.data.subspan(nul + 2), too_large);
    if (!profile)
        return drop_profile(colour, too_large ? "profile larger than 4 MiB" : "damaged iCCP chunk");
    keep_profile(colour, *profile);
}

}

EmbeddedColour read_png_colour(std::span<uint8_t const> png, uint8_t colour_type)
{
    EmbeddedColour colour;
    colour.model = colour_type == 0 || colour_type == 4 ? ColourModel::Grey : ColourModel::Rgb;
    std::optional<PngChunk> iccp;
    for (auto chunk = png_chunk_at(png, PNG_FIRST_CHUNK); chunk && !chunk->is("IDAT") && !chunk->is("IEND");
         chunk = png_chunk_at(png, chunk->end())) {
        if (chunk->is("sRGB") && png_chunk_crc_matches(*chunk)) {
            colour.note = "sRGB (sRGB chunk)";
            return colour;
        }
        if (chunk->is("iCCP") && !iccp)
            iccp = chunk;
    }
    if (iccp)
        read_iccp(*iccp, colour);
    return colour;
}

}
