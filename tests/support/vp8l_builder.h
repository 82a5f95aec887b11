#pragma once

#include <cstdint>
#include <vector>

namespace nijiori::test {

// A lossless WebP (RIFF and one VP8L chunk) whose image is coded with many groups of prefix
// codes, written bit by bit as the lossless bitstream format lays it out (RFC 9649, sections 3
// to 6): no transforms, an entropy image of one group index a block of 2^bits x 2^bits pixels,
// then `groups` groups of five one-symbol codes, each giving its blocks one colour, so that the
// pixel data itself takes no bits. libwebp's decoder builds the lookup tables of every group
// before the first pixel: some kilobytes each, whatever the image. libwebp's encoder never
// writes such a stream.
struct GroupedLossless {
    int width = 64;
    int height = 64;
    int groups = 16; // 1 to 65536; block i of the entropy image uses group i % groups
    int bits = 2; // the entropy image's block size, 2^bits (2 to 9)
    int colour_cache_bits = 0; // 0 (none) or 1 to 11: a larger green alphabet, larger tables
};
std::vector<uint8_t> grouped_lossless_webp(GroupedLossless const& stream);
// The same stream alone, without RIFF and chunk; without its 5-byte header too, as an ALPH
// chunk holds a lossless alpha plane (whose values are the green channel's).
std::vector<uint8_t> grouped_lossless_stream(GroupedLossless const& stream, bool with_header = true);

// The colour that grouped_lossless_webp gives the pixels of group `group`.
struct GroupColour {
    uint8_t r, g, b;
};
GroupColour group_colour(int group);

}
