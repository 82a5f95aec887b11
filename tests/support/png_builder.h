#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nijiori::test {

// Writes a PNG chunk by chunk, with correct lengths and CRCs unless a test breaks them
// afterwards, so tests can put any chunk anywhere.
class PngBuilder {
public:
    PngBuilder(); // the signature

    // IHDR: colour type 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA; interlace 0 or 1.
    PngBuilder& header(uint32_t width, uint32_t height, uint8_t bit_depth, uint8_t colour_type, uint8_t interlace = 0);
    PngBuilder& chunk(std::string_view type, std::span<uint8_t const> data);
    PngBuilder& chunk(std::string_view type, std::string_view data);
    // One IDAT holding `rows` (each `row_bytes` long, samples already packed and big-endian),
    // every row with filter type 0, zlib-compressed. Non-interlaced images only.
    PngBuilder& image(std::span<uint8_t const> rows, size_t row_bytes);
    PngBuilder& end(); // IEND

    std::vector<uint8_t> const& bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

std::vector<uint8_t> zlib_compress(std::span<uint8_t const> data);

// Chunk payloads for text chunks (PNG 1.2 sections 4.2.3.1 to 4.2.3.3).
std::vector<uint8_t> text_chunk(std::string_view keyword, std::string_view text);
std::vector<uint8_t> ztxt_chunk(std::string_view keyword, std::string_view text);
std::vector<uint8_t> itxt_chunk(std::string_view keyword, std::string_view text, bool compressed = false);

// 16-bit samples as PNG stores them (big-endian).
std::vector<uint8_t> big_endian16(std::vector<uint16_t> const& samples);

}
