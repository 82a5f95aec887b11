/*
 * Parses a TIFF header and one directory of entries straight from a span of bytes. The header
 * gives the byte order, the entry layout and the first directory's offset; Ifd::at takes these and
 * checks that the whole entry table fits before an Ifd exists. entry() relies on that check and
 * reads its fields unconditionally, while an entry's values may still lie anywhere, so inside()
 * and number() check them separately.
 */
#include "formats/tiff/tiff_structure.h"

namespace nijiori::tiff {

namespace {

constexpr uint16_t CLASSIC_VERSION = 42;
constexpr uint16_t BIG_TIFF_VERSION = 43;

// a * b, or UINT64_MAX when it does not fit.
uint64_t saturated_product(uint64_t a, uint64_t b)
{
    // The builtin returns true on overflow, when the wrapped product must not be used.
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

}

unsigned field_type_size(uint16_t type)
{
    // Indexed by the type number: 0, 14 and 15 have no size, and numbers past 18 fall outside the
    // table.
    static constexpr uint8_t SIZES[] = { 0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8 };
    return type < std::size(SIZES) ? SIZES[type] : 0;
}

HeaderRead read_file_header(std::span<uint8_t const> bytes)
{
    // TIFF 6.0 section 2, image file header; BigTIFF adds the offset size (8) and a zero
    // before an 8-byte offset.
    if (bytes.size() < 4)
        return { std::nullopt, HeaderFault::Short };
    ByteReader reader(bytes);
    if (bytes[0] == 'M' && bytes[1] == 'M')
        reader.set_order(ByteOrder::Big);
    else if (bytes[0] != 'I' || bytes[1] != 'I')
        return { std::nullopt, HeaderFault::NotTiff };
    FileHeader header { reader.order(), false, 0 };
    // The size check above guarantees these two bytes.
    uint16_t const version = *reader.u16_at(2);
    if (version == CLASSIC_VERSION) {
        std::optional<uint32_t> const first = reader.u32_at(4);
        if (!first)
            return { std::nullopt, HeaderFault::Short };
        header.first_ifd = *first;
        return { header, {} };
    }
    if (version != BIG_TIFF_VERSION)
        return { std::nullopt, HeaderFault::NotTiff };
    header.big_tiff = true;
    std::optional<uint16_t> const offset_size = reader.u16_at(4);
    std::optional<uint16_t> const zero = reader.u16_at(6);
    std::optional<uint64_t> const first = reader.u64_at(8);
    // Tested before the missing offset: 10 bytes with an offset size of 4 are NotTiff, but with 8
    // and a zero they are Short.
    if (offset_size && zero && (*offset_size != 8 || *zero != 0))
        return { std::nullopt, HeaderFault::NotTiff };
    if (!first)
        return { std::nullopt, HeaderFault::Short };
    header.first_ifd = *first;
    return { header, {} };
}

uint64_t IfdEntry::length() const
{
    return saturated_product(count, field_type_size(type));
}

std::optional<Ifd> Ifd::at(std::span<uint8_t const> bytes, FileHeader const& header, uint64_t offset)
{
    ByteReader const reader(bytes, header.order);
    // Classic: a 2-byte count and entries of 12 bytes; BigTIFF: an 8-byte count and 20 bytes.
    uint64_t const count_size = header.big_tiff ? 8 : 2;
    uint64_t const entry_size = header.big_tiff ? 20 : 12;
    std::optional<uint64_t> count;
    if (offset <= SIZE_MAX && header.big_tiff)
        count = reader.u64_at(size_t(offset));
    else if (offset <= SIZE_MAX)
        count = reader.u16_at(size_t(offset));
    if (!count)
        return std::nullopt;
    uint64_t const first_entry = offset + count_size;
    // The count was read, so first_entry is at most the size and the subtraction cannot wrap.
    // Dividing avoids overflow from a huge count: 100 classic bytes with the IFD at 8 leave 90 /
    // 12, so at most 7 entries.
    if (*count > (bytes.size() - first_entry) / entry_size)
        return std::nullopt;
    return Ifd(reader, header, first_entry, *count);
}

// The index must be below size(); it is not checked here.
IfdEntry Ifd::entry(uint64_t index) const
{
    // Inside the bytes: checked by at().
    size_t const at = size_t(m_first_entry + index * (m_big ? 20 : 12));
    IfdEntry entry;
    entry.tag = *m_reader.u16_at(at);
    entry.type = *m_reader.u16_at(at + 2);
    entry.count = m_big ? *m_reader.u64_at(at + 4) : *m_reader.u32_at(at + 4);
    entry.known_type = field_type_size(entry.type) > 0;
    size_t const field = at + (m_big ? 12 : 8);
    uint64_t const field_size = m_big ? 8 : 4;
    // length() needs the type and count set above. Three SHORTs take 6 bytes: past the classic
    // field's 4, so it holds an offset, but within BigTIFF's 8, so the values sit in the field
    // itself.
    if (entry.known_type && entry.length() > field_size)
        entry.values_at = m_big ? *m_reader.u64_at(field) : *m_reader.u32_at(field);
    else
        entry.values_at = field;
    return entry;
}

// A linear scan, so entries need not be sorted by tag.
std::optional<IfdEntry> Ifd::find(uint16_t tag) const
{
    for (uint64_t i = 0; i < m_count; ++i) {
        IfdEntry const candidate = entry(i);
        if (candidate.tag == tag)
            return candidate;
    }
    return std::nullopt;
}

bool Ifd::inside(IfdEntry const& entry) const
{
    uint64_t const size = m_reader.size();
    // Comparing with the remaining bytes avoids the sum of offset and length, which could wrap; a
    // saturated length fails here.
    return entry.known_type && entry.values_at <= size && entry.length() <= size - entry.values_at;
}

std::optional<uint64_t> Ifd::number(IfdEntry const& entry, uint64_t index) const
{
    if (index >= entry.count)
        return std::nullopt;
    unsigned const size = field_type_size(entry.type);
    // The zero test must precede the division, which keeps the offset computed below from
    // wrapping.
    if (size == 0 || index > (UINT64_MAX - entry.values_at) / size)
        return std::nullopt;
    uint64_t const at = entry.values_at + index * size;
    if (at > SIZE_MAX)
        return std::nullopt;
    switch (FieldType(entry.type)) {
    case FieldType::Byte:
        return m_reader.u8_at(size_t(at));
    case FieldType::Short:
        return m_reader.u16_at(size_t(at));
    case FieldType::Long:
        return m_reader.u32_at(size_t(at));
    case FieldType::Long8:
        return m_reader.u64_at(size_t(at));
    default:
        return std::nullopt;
    }
}

std::optional<uint64_t> Ifd::number_or(uint16_t tag, uint64_t otherwise) const
{
    std::optional<IfdEntry> const found = find(tag);
    if (!found)
        return otherwise;
    // An entry with a count of zero gives nullopt here, not the fallback.
    return number(*found);
}

}
