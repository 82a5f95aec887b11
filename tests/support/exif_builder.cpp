/*
 * Builds orientation metadata for tests in three wrappings: a TIFF block with one directory, a hex
 * text profile and an XMP packet. build_tiff lays out the TIFF block through Writer, which handles
 * the byte order, and exif_with_orientation is a preset on top of it. The functions share no
 * state.
 */
#include "support/exif_builder.h"

#include <cstdio>

namespace nijiori::test {

namespace {

// Appends numbers in the byte order chosen at construction. Data without a byte order, such as
// letters and padding, goes straight into `bytes`.
class Writer {
public:
    explicit Writer(bool little)
        : m_little(little)
    { }
    void u16(uint16_t v)
    {
        if (m_little)
            bytes.insert(bytes.end(), { uint8_t(v), uint8_t(v >> 8) });
        else
            bytes.insert(bytes.end(), { uint8_t(v >> 8), uint8_t(v) });
    }
    void u32(uint32_t v)
    {
        if (m_little)
            bytes.insert(bytes.end(), { uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24) });
        else
            bytes.insert(bytes.end(), { uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v) });
    }
    std::vector<uint8_t> bytes;

private:
    bool m_little;
};

}

std::vector<uint8_t> build_tiff(TiffFields const& fields)
{
    Writer w(fields.little_endian);
    if (fields.little_endian)
        w.bytes.insert(w.bytes.end(), { 'I', 'I' });
    else
        w.bytes.insert(w.bytes.end(), { 'M', 'M' });
    w.u16(42);
    w.u32(fields.ifd_offset);
    // Eight bytes are written by now, so this can only add zeros: an offset of 20 adds 12. The
    // upper bound keeps a huge false offset from allocating that much memory.
    if (fields.ifd_offset >= 8 && fields.ifd_offset <= 65536)
        w.bytes.resize(fields.ifd_offset, 0);
    w.u16(fields.entry_count.value_or(uint16_t(fields.entries.size())));
    for (TiffEntry const& entry : fields.entries) {
        w.u16(entry.tag);
        w.u16(entry.type);
        w.u32(entry.count);
        // A SHORT sits at the front of the field. Big-endian 6 must be 00 06 00 00; written as 32
        // bits it would be 00 00 00 06 and read as 0.
        if (entry.type == TIFF_SHORT && entry.count <= 2) {
            w.u16(uint16_t(entry.value));
            w.u16(0);
        } else {
            w.u32(entry.value);
        }
    }
    w.u32(fields.next_ifd);

    std::vector<uint8_t> tiff = std::move(w.bytes);
    // Cutting comes before the prefix is added, so cut_to counts from the byte-order mark. A cut
    // beyond the end changes nothing.
    if (fields.cut_to && *fields.cut_to < tiff.size())
        tiff.resize(*fields.cut_to);
    if (fields.exif_prefix)
        tiff.insert(tiff.begin(), { 'E', 'x', 'i', 'f', 0, 0 });
    return tiff;
}

std::vector<uint8_t> exif_with_orientation(uint32_t value, bool little_endian, bool exif_prefix)
{
    TiffFields fields;
    fields.little_endian = little_endian;
    fields.exif_prefix = exif_prefix;
    // Tags stay in ascending order, as TIFF asks of a directory. The orientation keeps its low 16
    // bits only: 65542 is written as 6.
    fields.entries = {
        { 271, TIFF_ASCII, 4, 0x006e6f43 }, // Make, four ASCII bytes in the value field
        { TAG_ORIENTATION, TIFF_SHORT, 1, value }, { 296, TIFF_SHORT, 1, 2 }, // ResolutionUnit
    };
    return build_tiff(fields);
}

std::string raw_profile_text(std::span<uint8_t const> bytes, std::string const& type)
{
    char length[16];
    std::snprintf(length, sizeof length, "%8zu", bytes.size());
    std::string text = "\n" + type + "\n" + length + "\n";
    static char const digits[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
        // 36 bytes make 72 digits.
        if (i % 36 == 35)
            text += '\n';
    }
    text += '\n';
    return text;
}

std::string xmp_packet(std::string const& orientation_markup, bool element)
{
    // An attribute must stand inside the start tag, which then closes itself; an element goes
    // between the start and end tags.
    std::string description = "<rdf:Description rdf:about=\"\"\n    xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"";
    if (element)
        description += ">\n   " + orientation_markup + "\n  </rdf:Description>";
    else
        description += "\n    " + orientation_markup + "/>";
    return "<?xpacket begin=\"\xef\xbb\xbf\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n  "
        + description + "\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
}

}
