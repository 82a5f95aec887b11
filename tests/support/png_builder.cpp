/*
 * Assembles PNG data in memory by appending to one byte vector that starts with the signature. The
 * header, image and end steps all go through the same chunk writer, which adds the length and CRC.
 * Chunks land in call order and nothing checks that order, so the caller decides whether the
 * result is a valid file. The free functions prepare payloads to pass to the chunk writer.
 */
#include "support/png_builder.h"

#include <stdexcept>
#include <zlib.h>

namespace nijiori::test {

namespace {

void put32(std::vector<uint8_t>& out, uint32_t v)
{
    out.insert(out.end(), { uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v) });
}

std::span<uint8_t const> as_bytes(std::string_view text)
{
    return { reinterpret_cast<uint8_t const*>(text.data()), text.size() };
}

}

PngBuilder::PngBuilder()
    : m_bytes { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' }
{ }

PngBuilder& PngBuilder::header(
    uint32_t width, uint32_t height, uint8_t bit_depth, uint8_t colour_type, uint8_t interlace)
{
    std::vector<uint8_t> data;
    put32(data, width);
    put32(data, height);
    // The two zeros are the compression and filter methods, the only ones PNG defines; with them
    // the payload is 13 bytes.
    data.insert(data.end(), { bit_depth, colour_type, 0, 0, interlace });
    return chunk("IHDR", data);
}

// `data` must not point into this builder's own bytes, since appending the length may reallocate
// them.
PngBuilder& PngBuilder::chunk(std::string_view type, std::span<uint8_t const> data)
{
    if (type.size() != 4)
        throw std::invalid_argument("chunk type must have 4 letters");
    put32(m_bytes, uint32_t(data.size()));
    // Kept as an index, because the inserts below may move the buffer. The CRC covers type and
    // data but not the length, so it starts here.
    size_t const type_at = m_bytes.size();
    m_bytes.insert(m_bytes.end(), type.begin(), type.end());
    m_bytes.insert(m_bytes.end(), data.begin(), data.end());
    uLong crc = crc32(0, m_bytes.data() + type_at, uInt(m_bytes.size() - type_at));
    put32(m_bytes, uint32_t(crc));
    return *this;
}

PngBuilder& PngBuilder::chunk(std::string_view type, std::string_view data)
{
    return chunk(type, as_bytes(data));
}

PngBuilder& PngBuilder::image(std::span<uint8_t const> rows, size_t row_bytes)
{
    std::vector<uint8_t> filtered;
    // Only whole rows are taken: 10 bytes with `row_bytes` 4 give two rows, and the last 2 bytes
    // are left out. `row_bytes` must be above 0, or `at` would never advance.
    for (size_t at = 0; at + row_bytes <= rows.size(); at += row_bytes) {
        filtered.push_back(0);
        filtered.insert(filtered.end(), rows.begin() + ptrdiff_t(at), rows.begin() + ptrdiff_t(at + row_bytes));
    }
    return chunk("IDAT", zlib_compress(filtered));
}

PngBuilder& PngBuilder::end()
{
    // The explicit empty span selects the byte overload; an empty IEND still gets its length of 0
    // and a CRC.
    return chunk("IEND", std::span<uint8_t const>());
}

std::vector<uint8_t> zlib_compress(std::span<uint8_t const> data)
{
    // compress2 takes `size` as the room available and sets it to the bytes written, hence the
    // worst-case bound first and the shrinking resize afterwards.
    uLongf size = compressBound(uLong(data.size()));
    std::vector<uint8_t> out(size);
    if (compress2(out.data(), &size, data.data(), uLong(data.size()), 9) != Z_OK)
        throw std::runtime_error("zlib compress2 failed");
    out.resize(size);
    return out;
}

std::vector<uint8_t> text_chunk(std::string_view keyword, std::string_view text)
{
    std::vector<uint8_t> data(keyword.begin(), keyword.end());
    data.push_back(0);
    data.insert(data.end(), text.begin(), text.end());
    return data;
}

std::vector<uint8_t> ztxt_chunk(std::string_view keyword, std::string_view text)
{
    std::vector<uint8_t> data(keyword.begin(), keyword.end());
    data.insert(data.end(), { 0, 0 }); // separator, compression method 0
    auto compressed = zlib_compress(as_bytes(text));
    data.insert(data.end(), compressed.begin(), compressed.end());
    return data;
}

// Only the text is compressed, never the keyword or the fields before it, and the flag byte tells
// a reader which form follows.
std::vector<uint8_t> itxt_chunk(std::string_view keyword, std::string_view text, bool compressed)
{
    std::vector<uint8_t> data(keyword.begin(), keyword.end());
    // separator, compression flag, method, empty language tag, empty translated keyword
    data.insert(data.end(), { 0, uint8_t(compressed ? 1 : 0), 0, 0, 0 });
    if (compressed) {
        auto packed = zlib_compress(as_bytes(text));
        data.insert(data.end(), packed.begin(), packed.end());
    } else {
        data.insert(data.end(), text.begin(), text.end());
    }
    return data;
}

std::vector<uint8_t> big_endian16(std::vector<uint16_t> const& samples)
{
    std::vector<uint8_t> out;
    out.reserve(samples.size() * 2);
    // High byte first whatever the host's order: 0x1234 becomes 12 34.
    for (uint16_t s : samples)
        out.insert(out.end(), { uint8_t(s >> 8), uint8_t(s) });
    return out;
}

}
