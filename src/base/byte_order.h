#pragma once

// Numbers as files store them, and a reader that checks before it reads.

#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace nijiori {

// Unchecked reads at `p`, for loops whose bounds the caller has checked once for all.
// Most significant byte first, as PNG chunks and ISO-BMFF boxes (HEIF, AVIF) store every number.
inline uint16_t read_be16(uint8_t const* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t read_be32(uint8_t const* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t read_be64(uint8_t const* p)
{
    return uint64_t(read_be32(p)) << 32 | read_be32(p + 4);
}
// Least significant byte first, as BMP, RIFF (WebP) and little-endian TIFF store them.
inline uint16_t read_le16(uint8_t const* p)
{
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t read_le32(uint8_t const* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t read_le64(uint8_t const* p)
{
    return uint64_t(read_le32(p)) | uint64_t(read_le32(p + 4)) << 32;
}

enum class ByteOrder {
    Little,
    Big,
};

// What a ByteReader throws when asked for bytes past the end: a file that ends before what it
// declares, reported as "NAME: truncated file" once the file's name is put before it.
class Truncated : public Error {
public:
    Truncated()
        : Error("truncated file")
    { }
};

// Reads numbers of one byte order from a span, checking each read against its end. The
// sequential reads throw Truncated past the end; the reads at an offset answer nullopt there,
// for formats whose readers skip what they cannot read.
class ByteReader {
public:
    explicit ByteReader(std::span<uint8_t const> bytes, ByteOrder order = ByteOrder::Little)
        : m_bytes(bytes)
        , m_order(order)
    { }

    size_t size() const { return m_bytes.size(); }
    size_t position() const { return m_position; }
    size_t remaining() const { return m_bytes.size() - m_position; }
    bool has(size_t count) const { return count <= remaining(); }
    ByteOrder order() const { return m_order; }
    void set_order(ByteOrder order) { m_order = order; }

    // Moves to `position` (at most the end: a read from there throws).
    void seek(size_t position)
    {
        if (position > m_bytes.size())
            throw Truncated();
        m_position = position;
    }
    void skip(size_t count) { take(count); }

    uint8_t read_u8() { return take(1)[0]; }
    uint16_t read_u16() { return u16(take(2)); }
    uint32_t read_u32() { return u32(take(4)); }
    uint64_t read_u64() { return u64(take(8)); }
    std::span<uint8_t const> read_bytes(size_t count) { return { take(count), count }; }

    std::optional<uint8_t> u8_at(size_t offset) const
    {
        if (!fits(offset, 1))
            return std::nullopt;
        return m_bytes[offset];
    }
    std::optional<uint16_t> u16_at(size_t offset) const
    {
        if (!fits(offset, 2))
            return std::nullopt;
        return u16(m_bytes.data() + offset);
    }
    std::optional<uint32_t> u32_at(size_t offset) const
    {
        if (!fits(offset, 4))
            return std::nullopt;
        return u32(m_bytes.data() + offset);
    }
    std::optional<uint64_t> u64_at(size_t offset) const
    {
        if (!fits(offset, 8))
            return std::nullopt;
        return u64(m_bytes.data() + offset);
    }
    // The `count` bytes at `offset`, or nullopt when they run past the end.
    std::optional<std::span<uint8_t const>> bytes_at(size_t offset, size_t count) const
    {
        if (!fits(offset, count))
            return std::nullopt;
        return m_bytes.subspan(offset, count);
    }

private:
    bool fits(size_t offset, size_t count) const
    {
        return offset <= m_bytes.size() && count <= m_bytes.size() - offset;
    }
    uint8_t const* take(size_t count)
    {
        if (!has(count))
            throw Truncated();
        uint8_t const* at = m_bytes.data() + m_position;
        m_position += count;
        return at;
    }
    uint16_t u16(uint8_t const* p) const { return m_order == ByteOrder::Little ? read_le16(p) : read_be16(p); }
    uint32_t u32(uint8_t const* p) const { return m_order == ByteOrder::Little ? read_le32(p) : read_be32(p); }
    uint64_t u64(uint8_t const* p) const { return m_order == ByteOrder::Little ? read_le64(p) : read_be64(p); }

    std::span<uint8_t const> m_bytes;
    ByteOrder m_order;
    size_t m_position = 0;
};

}
