/*
 * Writes GIF files block by block into one growing buffer, so the blocks stand in the order of the
 * calls. screen() has to come first, because it starts the buffer afresh and sets the size of the
 * global table, which image() uses to choose its code size. Pixel indices become fixed-width LZW
 * codes, CodeWriter packs these into bytes, and put_sub_blocks cuts the bytes into counted pieces.
 * gif_of runs the whole sequence for a raster.
 */
#include "support/gif_builder.h"

#include <algorithm>
#include <stdexcept>

namespace nijiori::test {

namespace {

// GIF stores the low byte first: 300 becomes 2C 01. Bits above the sixteenth are dropped.
void put16(std::vector<uint8_t>& out, int value)
{
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

// Bits needed for a table of `entries` colours: 2^bits >= entries, from 1 to 8.
int table_bits(size_t entries)
{
    // 5 colours go past 2 and 4 to 8, so 3 bits. Above 256 colours it stays at 8, and put_table
    // writes the first 256.
    int bits = 1;
    while (bits < 8 && (size_t(1) << bits) < entries)
        ++bits;
    return bits;
}

void put_table(std::vector<uint8_t>& out, std::vector<Rgb> const& table, int bits)
{
    for (size_t i = 0; i < (size_t(1) << bits); ++i) {
        Rgb const colour = i < table.size() ? table[i] : Rgb {};
        out.insert(out.end(), { colour.r, colour.g, colour.b });
    }
}

void put_sub_blocks(std::vector<uint8_t>& out, std::vector<uint8_t> const& data)
{
    // 300 bytes become pieces of 255 and 45. The zero length at the end closes the chain, and
    // empty data gives that zero alone.
    for (size_t at = 0; at < data.size(); at += 255) {
        size_t const length = std::min<size_t>(255, data.size() - at);
        out.push_back(uint8_t(length));
        out.insert(out.end(), data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + length));
    }
    out.push_back(0);
}

// LZW codes packed least significant bit first (GIF89a appendix F).
class CodeWriter {
public:
    void put(unsigned code, int width)
    {
        // Each new code goes above the bits still waiting. Codes 4, 1 and 5 of 3 bits add up to 4
        // + 8 + 320 = 332, or 14C in hex: 4C goes out and one bit stays for finish(). Fewer than 8
        // bits remain after each call, so 64 bits leave ample room.
        m_bits |= uint64_t(code) << m_count;
        m_count += width;
        while (m_count >= 8) {
            m_bytes.push_back(uint8_t(m_bits));
            m_bits >>= 8;
            m_count -= 8;
        }
    }
    std::vector<uint8_t> finish()
    {
        if (m_count > 0)
            m_bytes.push_back(uint8_t(m_bits));
        return m_bytes;
    }

private:
    uint64_t m_bits = 0;
    int m_count = 0;
    std::vector<uint8_t> m_bytes;
};

// Rows in the order an interlaced GIF stores them: every eighth from 0, every eighth from 4,
// every fourth from 2, every second from 1.
std::vector<uint8_t> interlace(std::vector<uint8_t> const& indices, int width, int height)
{
    std::vector<uint8_t> out;
    // A height of 10 gives rows 0 8, 4, 2 6, 1 3 5 7 9. The index list must hold width * height
    // entries.
    for (auto [start, step] : { std::pair { 0, 8 }, { 4, 8 }, { 2, 4 }, { 1, 2 } }) {
        for (int y = start; y < height; y += step)
            out.insert(out.end(), indices.begin() + std::ptrdiff_t(y) * width,
                indices.begin() + std::ptrdiff_t(y + 1) * width);
    }
    return out;
}

}

GifBuilder& GifBuilder::screen(int width, int height, std::vector<Rgb> global_table, uint8_t background)
{
    m_bytes = { 'G', 'I', 'F', '8', '9', 'a' };
    put16(m_bytes, width);
    put16(m_bytes, height);
    // 0 can mean no table because table_bits gives at least 1. The flag byte holds the size less
    // one: 4 colours need 2 bits and give 0x80 | 0x70 | 1 = 0xF1.
    m_global_bits = global_table.empty() ? 0 : table_bits(global_table.size());
    // Global table flag, colour resolution 8 bits, table size.
    m_bytes.push_back(uint8_t(m_global_bits ? 0x80 | 0x70 | (m_global_bits - 1) : 0x70));
    m_bytes.push_back(background);
    m_bytes.push_back(0); // pixel aspect ratio
    if (m_global_bits)
        put_table(m_bytes, global_table, m_global_bits);
    return *this;
}

GifBuilder& GifBuilder::control(std::optional<uint8_t> transparent, uint16_t delay)
{
    // With no transparent index its byte is still written as 0, and the lowest flag bit tells this
    // from a real index 0.
    return extension(
        0xf9, { { uint8_t(transparent ? 1 : 0), uint8_t(delay), uint8_t(delay >> 8), transparent.value_or(0) } });
}

GifBuilder& GifBuilder::extension(uint8_t label, std::vector<std::vector<uint8_t>> const& sub_blocks)
{
    m_bytes.insert(m_bytes.end(), { 0x21, label });
    for (auto const& block : sub_blocks) {
        // The count is a single byte, so 256 would wrap to 0. An empty block does write 0, which
        // readers take as the end of the extension.
        if (block.size() > 255)
            throw std::invalid_argument("a GIF sub-block holds at most 255 bytes");
        m_bytes.push_back(uint8_t(block.size()));
        m_bytes.insert(m_bytes.end(), block.begin(), block.end());
    }
    m_bytes.push_back(0);
    return *this;
}

GifBuilder& GifBuilder::image(GifImage const& image)
{
    m_bytes.push_back(0x2c);
    put16(m_bytes, image.left);
    put16(m_bytes, image.top);
    put16(m_bytes, image.width);
    put16(m_bytes, image.height);
    int const local_bits = image.local_table.empty() ? 0 : table_bits(image.local_table.size());
    m_bytes.push_back(uint8_t((local_bits ? 0x80 | (local_bits - 1) : 0) | (image.interlaced ? 0x40 : 0)));
    if (local_bits)
        put_table(m_bytes, image.local_table, local_bits);

    // The larger of both tables counts even when a local one is used, so the indices of either
    // fit. GIF allows no size below 2 for the image codes.
    int const code_size = image.code_size ? image.code_size : std::max({ 2, local_bits, m_global_bits });
    m_bytes.push_back(uint8_t(code_size));
    bool const whole = image.indices.size() == size_t(image.width) * size_t(image.height);
    // interlace() reads width * height indices, so a list of another length is stored as it was
    // given.
    std::vector<uint8_t> const stored
        = image.interlaced && whole ? interlace(image.indices, image.width, image.height) : image.indices;
    // After a clear code the table's next code is clear + 2, and each code after the first
    // adds one entry; a clear every clear - 2 literals keeps the codes code_size + 1 bits wide.
    unsigned const clear = 1u << code_size;
    int const width = code_size + 1;
    // A code_size of 2 gives clear = 4, 3-bit codes and a clear after 2 literals: the second adds
    // entry 6, still below 8, where codes would widen. The minimum of 1 serves code_size 1, where
    // clear - 2 is 0.
    size_t const literals_per_clear = std::max<unsigned>(1, clear - 2);
    CodeWriter codes;
    codes.put(clear, width);
    size_t since_clear = 0;
    // Codes below `clear` stand for single pixels, so an index is its own code.
    for (uint8_t index : stored) {
        if (since_clear == literals_per_clear) {
            codes.put(clear, width);
            since_clear = 0;
        }
        codes.put(index, width);
        ++since_clear;
    }
    if (image.end_code)
        codes.put(clear + 1, width);
    put_sub_blocks(m_bytes, codes.finish());
    return *this;
}

GifBuilder& GifBuilder::raw(std::vector<uint8_t> const& bytes)
{
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return *this;
}

GifBuilder& GifBuilder::trailer()
{
    m_bytes.push_back(0x3b);
    return *this;
}

std::vector<uint8_t> gif_of(Raster const& picture, bool interlaced)
{
    std::vector<Rgb> table;
    GifImage image { .width = picture.width(), .height = picture.height(), .interlaced = interlaced };
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            Rgb const colour = picture.pixel(x, y);
            auto found = std::find(table.begin(), table.end(), colour);
            // Colours are numbered in order of first appearance. The limit is checked before the
            // insertion, so an index fits in a byte, and `found` is set again because inserting
            // may move the table.
            if (found == table.end()) {
                if (table.size() == 256)
                    throw std::invalid_argument("a GIF holds at most 256 colours");
                found = table.insert(table.end(), colour);
            }
            image.indices.push_back(uint8_t(found - table.begin()));
        }
    }
    return GifBuilder().screen(picture.width(), picture.height(), table).image(image).trailer().bytes();
}

}
