#include "support/vp8l_builder.h"

#include <stdexcept>

namespace nijiori::test {

namespace {

// The lossless bitstream packs its fields from the least significant bit of each byte up.
class BitWriter {
public:
    void bits(uint32_t value, int count)
    {
        for (int i = 0; i < count; ++i)
            bit((value >> i) & 1);
    }
    // A prefix code's code word, whose first bit is its most significant (RFC 9649 3.7.2.1).
    void code(uint32_t word, int length)
    {
        for (int i = length - 1; i >= 0; --i)
            bit((word >> i) & 1);
    }
    std::vector<uint8_t> take() { return std::move(m_bytes); }

private:
    void bit(uint32_t value)
    {
        if (m_used == 0)
            m_bytes.push_back(0);
        m_bytes.back() |= uint8_t(value << m_used);
        m_used = (m_used + 1) % 8;
    }
    std::vector<uint8_t> m_bytes;
    int m_used = 0;
};

// A simple code of one 8-bit symbol: its symbol takes no bits.
void one_symbol_code(BitWriter& out, uint8_t symbol)
{
    out.bits(1, 1); // simple code
    out.bits(0, 1); // one symbol
    out.bits(1, 1); // of 8 bits
    out.bits(symbol, 8);
}

// A normal code giving symbols 0 to 255 a length of 8 and the rest of `alphabet` none, its
// code lengths coded by a code-length code of the one length 8 (which takes no bits a length).
void all_bytes_code(BitWriter& out, int alphabet)
{
    out.bits(0, 1); // normal code
    // Code-length code lengths in their order 17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8: twelve.
    out.bits(12 - 4, 4);
    for (int i = 0; i < 12; ++i)
        out.bits(i == 11 ? 1 : 0, 3);
    if (alphabet > 256) {
        out.bits(1, 1); // the lengths stop after max_symbol = 2 + 254 of them
        out.bits(3, 3); // 2 + 2 * 3 = 8 bits for it
        out.bits(254, 8);
    } else {
        out.bits(0, 1);
    }
}

}

GroupColour group_colour(int group)
{
    return { uint8_t(group * 7), uint8_t(group >> 8), uint8_t(group) };
}

std::vector<uint8_t> grouped_lossless_stream(GroupedLossless const& s, bool with_header)
{
    if (s.groups < 1 || s.groups > 65536 || s.bits < 2 || s.bits > 9 || s.colour_cache_bits < 0
        || s.colour_cache_bits > 11)
        throw std::invalid_argument("no such stream");
    BitWriter out;
    if (with_header) {
        out.bits(0x2f, 8); // signature
        out.bits(uint32_t(s.width - 1), 14);
        out.bits(uint32_t(s.height - 1), 14);
        out.bits(0, 1); // no alpha
        out.bits(0, 3); // version 0
    }
    out.bits(0, 1); // no transform
    out.bits(s.colour_cache_bits > 0, 1);
    if (s.colour_cache_bits > 0)
        out.bits(uint32_t(s.colour_cache_bits), 4);
    out.bits(1, 1); // meta prefix codes
    out.bits(uint32_t(s.bits - 2), 3);
    // The entropy image: one group index a block, red and green carrying its high and low byte.
    int const block = 1 << s.bits;
    int const image_width = (s.width + block - 1) / block;
    int const image_height = (s.height + block - 1) / block;
    out.bits(0, 1); // no colour cache
    all_bytes_code(out, 256 + 24); // green
    all_bytes_code(out, 256); // red
    one_symbol_code(out, 0); // blue
    one_symbol_code(out, 0); // alpha
    one_symbol_code(out, 0); // distance
    for (int i = 0; i < image_width * image_height; ++i) {
        int const group = i % s.groups;
        out.code(uint32_t(group & 0xff), 8); // green
        out.code(uint32_t(group >> 8), 8); // red
    }
    // Every group's five codes; a group of one-symbol codes codes its pixels in no bits.
    for (int group = 0; group < s.groups; ++group) {
        GroupColour const colour = group_colour(group);
        one_symbol_code(out, colour.g);
        one_symbol_code(out, colour.r);
        one_symbol_code(out, colour.b);
        one_symbol_code(out, 0xff); // alpha
        one_symbol_code(out, 0); // distance
    }
    return out.take();
}

std::vector<uint8_t> grouped_lossless_webp(GroupedLossless const& s)
{
    std::vector<uint8_t> const stream = grouped_lossless_stream(s);
    std::vector<uint8_t> file = { 'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L' };
    auto put32 = [&](uint32_t value) {
        for (int i = 0; i < 4; ++i)
            file.push_back(uint8_t(value >> (8 * i)));
    };
    put32(uint32_t(stream.size()));
    file.insert(file.end(), stream.begin(), stream.end());
    if (stream.size() % 2 != 0)
        file.push_back(0);
    uint32_t const riff = uint32_t(file.size() - 8);
    for (int i = 0; i < 4; ++i)
        file[4 + size_t(i)] = uint8_t(riff >> (8 * i));
    return file;
}

}
