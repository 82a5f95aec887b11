#pragma once

// The TIFF structure, read by our own code: the image file header and one image file
// directory (IFD) with its entries, classic TIFF (TIFF 6.0 section 2) and BigTIFF alike. The
// TIFF decoder walks the first page's IFD with it before libtiff does (to check that its values
// lie inside the file, and to read a photo's header from its first bytes); the EXIF reader walks
// an EXIF block's IFD0 with it. Every read is checked against the end of the bytes; nothing is
// allocated.

#include "base/byte_order.h"

#include <cstdint>
#include <optional>
#include <span>

namespace nijiori::tiff {

// TIFF 6.0 section 2, field types, with BigTIFF's LONG8, SLONG8 and IFD8.
enum class FieldType : uint16_t {
    Byte = 1,
    Ascii = 2,
    Short = 3,
    Long = 4,
    Rational = 5,
    SByte = 6,
    Undefined = 7,
    SShort = 8,
    SLong = 9,
    SRational = 10,
    Float = 11,
    Double = 12,
    Ifd = 13,
    Long8 = 16,
    SLong8 = 17,
    Ifd8 = 18,
};

// Bytes of one value of the type; 0 for a type TIFF does not define.
unsigned field_type_size(uint16_t type);

// The image file header: byte order ("II" or "MM"), version 42 (classic) or 43 (BigTIFF, whose
// offsets are 8 bytes), and where the first IFD lies.
struct FileHeader {
    ByteOrder order = ByteOrder::Little;
    bool big_tiff = false;
    uint64_t first_ifd = 0;

    // 8 bytes for classic TIFF, 16 for BigTIFF.
    uint64_t size() const { return big_tiff ? 16 : 8; }
};

enum class HeaderFault {
    NotTiff, // another byte order mark or version, or a BigTIFF header of another offset size
    Short, // the bytes end inside the header
};

// The header at the start of `bytes`, or what is wrong with it.
struct HeaderRead {
    std::optional<FileHeader> header;
    HeaderFault fault = HeaderFault::NotTiff;
};
HeaderRead read_file_header(std::span<uint8_t const> bytes);

// One entry of an IFD: a tag, the type and number of its values, and where they lie (in the
// entry's own value field when they fit there, else at the offset that field holds).
struct IfdEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint64_t count = 0;
    uint64_t values_at = 0; // offset of the first value in the bytes; meaningless for an unknown type
    bool known_type = false;

    // Bytes of all the values (saturated: an impossible count gives a length past any file).
    uint64_t length() const;
};

// One IFD: its entries, all of which lie inside the bytes (the next-IFD offset after them need
// not).
class Ifd {
public:
    // The IFD at `offset`, or nullopt when its entry count or any of its entries runs past the
    // end of `bytes`.
    static std::optional<Ifd> at(std::span<uint8_t const> bytes, FileHeader const& header, uint64_t offset);

    uint64_t size() const { return m_count; }
    IfdEntry entry(uint64_t index) const;
    // The first entry with `tag`, in the order stored.
    std::optional<IfdEntry> find(uint16_t tag) const;

    // True when all of the entry's values lie inside the bytes.
    bool inside(IfdEntry const& entry) const;
    // Value `index` of an entry of BYTE, SHORT, LONG or LONG8 values (SHORT and LONG as TIFF
    // allows either for most numbers), or nullopt for another type, an index past the count or a
    // value outside the bytes.
    std::optional<uint64_t> number(IfdEntry const& entry, uint64_t index = 0) const;
    // The number of the first entry with `tag`, or `otherwise` without one; nullopt when the
    // entry is there but its value cannot be read.
    std::optional<uint64_t> number_or(uint16_t tag, uint64_t otherwise) const;

    ByteReader const& reader() const { return m_reader; }

private:
    Ifd(ByteReader reader, FileHeader const& header, uint64_t first_entry, uint64_t count)
        : m_reader(reader)
        , m_big(header.big_tiff)
        , m_first_entry(first_entry)
        , m_count(count)
    { }

    ByteReader m_reader;
    bool m_big;
    uint64_t m_first_entry;
    uint64_t m_count;
};

}
