/*
 * Assembles BMP files in memory from plain field values and turns pixel values into the byte
 * layouts such files store. build_bmp starts from zeroed file and info headers, appends whatever
 * follows them up to the pixels, and goes back to fill in the offset and the file size once they
 * are known. stored_rows and the pack functions are separate steps whose results a caller can pass
 * in as the pixel bytes.
 */
#include "support/bmp_builder.h"

namespace nijiori::test {

namespace {

void put16(std::vector<uint8_t>& out, size_t at, uint32_t value)
{
    out[at] = uint8_t(value);
    out[at + 1] = uint8_t(value >> 8);
}

void put32(std::vector<uint8_t>& out, size_t at, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
        out[at + i] = uint8_t(value >> (8 * i));
}

void append32(std::vector<uint8_t>& out, uint32_t value)
{
    out.resize(out.size() + 4);
    put32(out, out.size() - 4, value);
}

}

std::vector<uint8_t> build_bmp(BmpFields const& f)
{
    std::vector<uint8_t> out(14 + f.header_size, 0);
    out[0] = 'B';
    out[1] = 'M';
    size_t const h = 14;
    // A field is written only where the header has room for all of it.
    auto field16 = [&](size_t offset, uint32_t value) {
        if (offset + 2 <= f.header_size)
            put16(out, h + offset, value);
    };
    auto field32 = [&](size_t offset, uint32_t value) {
        if (offset + 4 <= f.header_size)
            put32(out, h + offset, value);
    };
    field32(0, f.header_size);
    // The 12-byte header has 16-bit sizes, so only the low half of each is kept: a height of -2 is
    // stored as 0xfffe.
    if (f.header_size == 12) {
        field16(4, uint16_t(f.width));
        field16(6, uint16_t(f.height));
        field16(8, f.planes);
        field16(10, f.bit_count);
    } else {
        field32(4, uint32_t(f.width));
        field32(8, uint32_t(f.height));
        field16(12, f.planes);
        field16(14, f.bit_count);
        field32(16, f.compression);
        field32(32, f.colours_used);
    }
    // A 52-byte header takes three masks, at 40, 44 and 48; field32 drops a fourth, which needs 56
    // bytes.
    if (f.header_size >= 52) {
        for (size_t i = 0; i < f.masks.size(); ++i)
            field32(40 + 4 * i, f.masks[i]);
    } else if (f.header_size == 40) {
        for (uint32_t mask : f.masks)
            append32(out, mask);
    }
    for (Rgb c : f.palette) {
        out.push_back(c.b);
        out.push_back(c.g);
        out.push_back(c.r);
        if (f.header_size != 12)
            out.push_back(0);
    }
    out.resize(out.size() + f.gap, 0);
    // Has to come before the pixels are appended, while out ends where they will start: 14 + 40 =
    // 54 without masks, palette or gap.
    put32(out, 10, f.pixel_offset.value_or(uint32_t(out.size())));
    out.insert(out.end(), f.pixels.begin(), f.pixels.end());
    put32(out, 2, uint32_t(out.size()));
    return out;
}

std::vector<uint8_t> stored_rows(std::vector<std::vector<uint8_t>> const& rows)
{
    std::vector<uint8_t> out;
    for (auto const& row : rows) {
        out.insert(out.end(), row.begin(), row.end());
        // The outer % 4 keeps full rows unpadded: 5 bytes get 3 zeros, 8 get none.
        out.resize(out.size() + (4 - row.size() % 4) % 4, 0);
    }
    return out;
}

std::vector<uint8_t> pack_indices(std::vector<unsigned> const& indices, unsigned bits)
{
    std::vector<uint8_t> out;
    // Counting as full makes the first index open a byte. bits must divide 8, as a new byte opens
    // only at exactly 8.
    unsigned used = 8;
    for (unsigned index : indices) {
        if (used == 8) {
            out.push_back(0);
            used = 0;
        }
        used += bits;
        out.back() |= uint8_t((index & ((1u << bits) - 1)) << (8 - used));
    }
    return out;
}

std::vector<uint8_t> pack_le16(std::vector<uint16_t> const& values)
{
    std::vector<uint8_t> out;
    for (uint16_t v : values) {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    }
    return out;
}

std::vector<uint8_t> pack_le32(std::vector<uint32_t> const& values)
{
    std::vector<uint8_t> out;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(v >> (8 * i)));
    return out;
}

}
