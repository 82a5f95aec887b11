/*
 * Finds the colour space a PNG states before its image data. read_png_colour walks the chunks, and
 * an sRGB chunk with a matching CRC ends the walk at once. An iCCP chunk is only remembered and
 * goes to read_iccp after the walk, so an sRGB chunk standing behind it still wins.
 */
#include "formats/png/png_colour.h"

#include "colour/icc_profile.h"
#include "formats/png/png_chunks.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace nijiori {

namespace {

void read_iccp(PngChunk const& chunk, EmbeddedColour& colour)
{
    if (!png_chunk_crc_matches(chunk))
        return drop_profile(colour, "damaged iCCP chunk");
    std::string_view const data(reinterpret_cast<char const*>(chunk.data.data()), chunk.data.size());
    size_t const nul = data.find('\0');
    // A name of 1 to 79 bytes, its NUL, the compression method (0: zlib).
    if (nul == std::string_view::npos || nul == 0 || nul > 79 || nul + 2 > data.size() || data[nul + 1] != 0)
        return drop_profile(colour, "damaged iCCP chunk");
    // Skips the NUL and the method byte: after a name of 4 bytes the stream starts at byte 6. If
    // nothing follows, the empty stream ends as Damaged.
    InflatedChunkData const profile = inflate_chunk_data(chunk.data.subspan(nul + 2), MAX_PROFILE_BYTES);
    if (profile.end == InflatedChunkData::End::TooLarge)
        return drop_profile(colour, "profile larger than 4 MiB");
    if (profile.end != InflatedChunkData::End::Whole)
        return drop_profile(colour, "damaged iCCP chunk");
    keep_profile(colour, profile.bytes);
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
        // The first iCCP counts even if it proves damaged; later ones are not tried.
        if (chunk->is("iCCP") && !iccp)
            iccp = chunk;
    }
    if (iccp)
        read_iccp(*iccp, colour);
    return colour;
}

}
