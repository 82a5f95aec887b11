/*
 * Reads the box structure of a HEIF or AVIF file into a Container: its items, where their data
 * lies, and their properties and derivations, without decoding a pixel. read_container checks the
 * brand and walks the top-level boxes to the first `meta`, whose children read_meta gathers and
 * then parses in order of dependence. `iinf` must come first among those that describe items,
 * because it fills and sorts the list the others search by id. Faults are told apart throughout:
 * NotValid for a broken structure, Truncated for a file cut short, Unsupported for what is refused
 * though well formed. item_data_size and item_data later resolve an item's extents to bytes.
 */
#include "formats/heif/heif_container.h"

#include "base/byte_order.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

namespace nijiori::heif {

namespace {

// As many items, properties and extents as libheif 1.15 accepts (its heif_limits.h): more is
// no file a camera or an encoder writes.
constexpr size_t MAX_ITEMS = 20000;
constexpr size_t MAX_PROPERTIES = 20000;
// Checked before an entry's extents are read, so a 16-bit count cannot make one item gather 65535
// of them.
constexpr size_t MAX_EXTENTS = 32;

constexpr std::array<uint32_t, 6> HEVC_BRANDS
    = { fourcc("heic"), fourcc("heix"), fourcc("heim"), fourcc("heis"), fourcc("hevc"), fourcc("hevx") };
constexpr std::array<uint32_t, 2> AV1_BRANDS = { fourcc("avif"), fourcc("avis") };
// These brands name no codec, so classify_brands lets them decide only when no AV1 brand is
// present.
constexpr std::array<uint32_t, 2> GENERIC_BRANDS = { fourcc("mif1"), fourcc("msf1") };

template <size_t N>
bool is_one_of(uint32_t brand, std::array<uint32_t, N> const& brands)
{
    return std::ranges::find(brands, brand) != brands.end();
}

// True when all four bytes are ASCII from space to tilde. Space counts because types such as `cut
// ` are padded with it.
bool printable(uint32_t code)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        uint8_t const c = uint8_t(code >> shift);
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    return true;
}

// One box (ISO/IEC 14496-12 4.2): its type and its payload, after the header.
struct Box {
    uint32_t type = 0;
    size_t type_offset = 0; // of the type, in the file
    size_t offset = 0; // of the payload, in the file
    std::span<uint8_t const> payload;
};

// The boxes one after another in `bytes`, which lie at `base` in the file. At the top of the
// file a box that runs past the end is a file cut short (Truncated), unless its type is no
// type at all (garbage); inside a box it breaks its parent.
class BoxWalker {
public:
    // `base` is added to the positions handed out, so that boxes nested at any depth still carry
    // offsets from the start of the file.
    BoxWalker(std::span<uint8_t const> bytes, size_t base, bool top_level)
        : m_in(bytes, ByteOrder::Big)
        , m_base(base)
        , m_top_level(top_level)
    { }

    // Gives the next box and moves past its payload, or nothing when the bytes are used up
    // exactly. A box of size 24 with the plain 8-byte header yields a payload of 16 bytes.
    std::optional<Box> next()
    {
        if (m_in.remaining() == 0)
            return std::nullopt;
        size_t const start = m_in.position();
        if (m_in.remaining() < 8)
            overrun(fourcc("cut ")); // a header cut short: no type to judge it by
        uint64_t size = m_in.read_u32();
        uint32_t const type = m_in.read_u32();
        // A size of 1 means that the real one follows the type in 64 bits, which makes the header
        // 16 bytes long instead of 8.
        if (size == 1) {
            if (m_in.remaining() < 8)
                overrun(type);
            size = m_in.read_u64();
        } else if (size == 0) {
            // Inside a parent, `m_in` holds just the parent's payload, so there the box reaches to
            // the parent's end.
            size = m_in.size() - start; // to the end of the file
        }
        // The stated size includes the header. A size from 2 to 7 is refused here, as the
        // subtraction below would wrap around to a huge length.
        size_t const header = m_in.position() - start;
        if (size < header)
            throw NotValid("a box of impossible size");
        if (size - header > m_in.remaining())
            overrun(type);
        // Braces evaluate from left to right, so position() is taken before read_bytes moves the
        // reader past the payload. The type lies 4 bytes into the box, after the 32-bit size.
        Box box { type, m_base + start + 4, m_base + m_in.position(), m_in.read_bytes(size_t(size - header)) };
        return box;
    }

private:
    // Chooses the error for a box longer than the bytes at hand. Only at the top level can the
    // cause be a missing end of file; a child's parent was already found to be whole.
    [[noreturn]] void overrun(uint32_t type) const
    {
        if (!m_top_level)
            throw NotValid("a box runs past the box it is in");
        if (!printable(type))
            throw NotValid("garbage where a box should be");
        throw Truncated();
    }

    ByteReader m_in;
    size_t m_base;
    bool m_top_level;
};

// Parses a box's payload with `parse`, which reads it with a ByteReader: a read past the
// payload is a box too short for its fields, not a file cut short.
template <typename Parse>
void parse_box(Box const& box, Parse&& parse)
{
    // Bytes that `parse` leaves unread are ignored, so a box with extra fields at its end still
    // passes.
    ByteReader in(box.payload, ByteOrder::Big);
    try {
        parse(in);
    } catch (Truncated const&) {
        throw NotValid("the " + fourcc_text(box.type) + " box is shorter than its fields");
    }
}

// A full box's version (ISO/IEC 14496-12 4.2), its flags into `flags`.
uint8_t read_version(ByteReader& in, uint32_t* flags = nullptr)
{
    // The version is the top byte and the flags are the other three: 0x02000001 is version 2 with
    // flags 1.
    uint32_t const word = in.read_u32();
    if (flags)
        *flags = word & 0xffffff;
    return uint8_t(word >> 24);
}

// `iloc` states the width of its own fields. A width of 0 means that the field is absent: nothing
// is consumed and the value is 0.
uint64_t read_sized(ByteReader& in, unsigned bytes)
{
    switch (bytes) {
    case 0:
        return 0;
    case 4:
        return in.read_u32();
    case 8:
        return in.read_u64();
    default:
        throw NotValid("an 'iloc' field of " + std::to_string(bytes) + " bytes");
    }
}

// A binary search, valid only once read_iinf has sorted the items. The pointer goes stale if the
// list grows, which it does not after `iinf`. Null means that the file lists no such item.
Item* find_item(Container& container, uint32_t id)
{
    auto const found = std::ranges::lower_bound(container.items, id, {}, &Item::id);
    return found == container.items.end() || found->id != id ? nullptr : &*found;
}

void read_pitm(Box const& box, Container& container)
{
    parse_box(box, [&](ByteReader& in) { container.primary = read_version(in) == 0 ? in.read_u16() : in.read_u32(); });
}

// `infe` (ISO/IEC 14496-12 8.11.6), versions 2 and 3: the only ones that give an item type.
std::optional<Item> read_infe(Box const& box)
{
    // Stays empty for versions 0 and 1, and read_iinf then leaves the entry out of the list.
    std::optional<Item> item;
    parse_box(box, [&](ByteReader& in) {
        uint32_t flags = 0;
        uint8_t const version = read_version(in, &flags);
        if (version < 2)
            return;
        Item read;
        read.id = version == 2 ? in.read_u16() : in.read_u32();
        in.skip(2); // item_protection_index
        read.type = in.read_u32();
        // The lowest flag bit marks an item that is not meant to be shown by itself.
        read.hidden = (flags & 1) != 0;
        item = std::move(read);
    });
    return item;
}

void read_iinf(Box const& box, Container& container)
{
    size_t children = 0;
    parse_box(box, [&](ByteReader& in) {
        uint8_t const version = read_version(in);
        in.skip(version == 0 ? 2 : 4); // entry_count: the boxes that follow say as much
        // Where the `infe` boxes start: 4 bytes of version and flags, then a count of 2 or 4
        // bytes, so at 6 for version 0 and at 8 otherwise.
        children = in.position();
    });
    BoxWalker walker(box.payload.subspan(children), box.offset + children, false);
    while (std::optional<Box> const child = walker.next()) {
        if (child->type != fourcc("infe"))
            continue;
        if (container.items.size() >= MAX_ITEMS)
            throw Unsupported("more than " + std::to_string(MAX_ITEMS) + " items");
        if (std::optional<Item> item = read_infe(*child))
            container.items.push_back(std::move(*item));
    }
    // Sorting by id is what find_item and Container::find rely on. It also brings equal ids side
    // by side for the check below.
    std::ranges::sort(container.items, {}, &Item::id);
    auto const twice = std::ranges::adjacent_find(container.items, {}, &Item::id);
    if (twice != container.items.end())
        throw NotValid("two items of one id");
}

// Reads one item's location. All its fields are consumed even when the entry is then ignored,
// because the next entry starts right after them.
void read_iloc_entry(ByteReader& in, Container& container, int version, std::array<unsigned, 4> const& sizes)
{
    auto const [offset_size, length_size, base_offset_size, index_size] = sizes;
    uint32_t const id = version < 2 ? in.read_u16() : in.read_u32();
    int method = 0;
    // The low four bits say what the offsets count from: 0 for the file, 1 for the payload of
    // `idat`. Version 0 has no such field and means the file.
    if (version >= 1)
        method = in.read_u16() & 0xf;
    uint16_t const data_reference = in.read_u16();
    uint64_t const base_offset = read_sized(in, base_offset_size);
    uint16_t const extent_count = in.read_u16();
    if (extent_count > MAX_EXTENTS)
        throw Unsupported("an item in more than " + std::to_string(MAX_EXTENTS) + " pieces");
    Item* const item = find_item(container, id);
    std::vector<Extent> extents;
    for (uint16_t i = 0; i < extent_count; ++i) {
        // The extent's index is read to step over it; the methods accepted below have no use for
        // it.
        if (version >= 1)
            read_sized(in, index_size);
        uint64_t const offset = read_sized(in, offset_size);
        uint64_t const length = read_sized(in, length_size);
        // Tested by subtraction, since base_offset + offset itself could wrap around and point
        // back into the file.
        if (offset > std::numeric_limits<uint64_t>::max() - base_offset)
            throw NotValid("an item's data beyond any file");
        extents.push_back({ base_offset + offset, length });
    }
    // This comes before the refusals below, so an ignored entry cannot make the file unsupported.
    if (!item || item->located)
        return; // an item 'iinf' does not list, or listed twice: libheif keeps the first too
    if (data_reference != 0)
        throw Unsupported("picture data in another file");
    if (method > 1)
        throw Unsupported("item data built from other items");
    // Set even when there are no extents, so that a later entry of the same id is ignored and
    // item_data can tell an empty item from one without a location.
    item->located = true;
    item->construction_method = method;
    item->extents = std::move(extents);
}

// `iloc` (ISO/IEC 14496-12 8.11.3). Read after `iinf`, whatever their order in the file.
void read_iloc(Box const& box, Container& container)
{
    parse_box(box, [&](ByteReader& in) {
        int const version = read_version(in);
        if (version > 2)
            throw Unsupported("'iloc' version " + std::to_string(version));
        // Four widths of 4 bits each: 0x4480 gives offsets of 4 bytes, lengths of 4, base offsets
        // of 8 and no index. Before version 1 the last four bits are reserved and must not be
        // taken for an index width.
        uint16_t const packed = in.read_u16();
        std::array<unsigned, 4> const sizes = { unsigned(packed >> 12), unsigned(packed >> 8 & 0xf),
            unsigned(packed >> 4 & 0xf), version >= 1 ? unsigned(packed & 0xf) : 0u };
        uint32_t const count = version < 2 ? in.read_u16() : in.read_u32();
        if (count > MAX_ITEMS)
            throw Unsupported("more than " + std::to_string(MAX_ITEMS) + " items");
        for (uint32_t i = 0; i < count; ++i)
            read_iloc_entry(in, container, version, sizes);
    });
}

// `iref` (ISO/IEC 14496-12 8.11.12): the derivations (`dimg`) and the references the picture
// does not need, whose types are noted to be hidden from libheif.
void read_iref(Box const& box, Container& container)
{
    // The version sets the width of the ids in all the entries: 16 bits for 0, otherwise 32.
    // Reading it through parse_box also proves that the 4 bytes skipped below exist.
    int version = 0;
    parse_box(box, [&](ByteReader& in) { version = read_version(in); });
    BoxWalker walker(box.payload.subspan(4), box.offset + 4, false);
    while (std::optional<Box> const entry = walker.next()) {
        uint32_t const type = entry->type;
        parse_box(*entry, [&](ByteReader& in) {
            uint32_t const from = version == 0 ? in.read_u16() : in.read_u32();
            uint16_t const count = in.read_u16();
            std::vector<uint32_t> to(count);
            for (uint32_t& id : to)
                id = version == 0 ? in.read_u16() : in.read_u32();
            // The order of the ids is kept, as a derived picture refers to its inputs by their
            // place in this list.
            if (type == fourcc("dimg")) {
                Item* const item = find_item(container, from);
                if (item && item->derived_from.empty()) // libheif follows the first dimg only
                    item->derived_from = std::move(to);
            } else if (type == fourcc("auxl") || type == fourcc("thmb") || type == fourcc("cdsc")
                || type == fourcc("prem")) {
                // The type's own offset in the file is stored, not the box's start, which lies 4
                // bytes before it.
                container.unneeded_references.push_back(entry->type_offset);
            }
        });
    }
}

// One property of `ipco`, as far as the picture's planning needs it.
struct Property {
    // A copy of the box's type. The box's payload is a view of the file's bytes, so a Property
    // must not outlive them.
    uint32_t type = 0;
    Box box;
};

CodecConfig read_hvcc(ByteReader& in)
{
    // HEVCDecoderConfigurationRecord (ISO/IEC 14496-15 8.3.3.1): chromaFormat in the low two
    // bits of byte 16, the bit depths less 8 in the low three of bytes 17 and 18.
    in.seek(16);
    CodecConfig config;
    config.chroma_format = in.read_u8() & 3;
    // With low bits of 2 the depth is 8 + 2 = 10; the mask drops the reserved bits above them.
    config.luma_bits = 8 + (in.read_u8() & 7);
    config.chroma_bits = 8 + (in.read_u8() & 7);
    return config;
}

CodecConfig read_av1c(ByteReader& in)
{
    // AV1CodecConfigurationRecord (AV1 ISOBMFF binding 2.3.3): byte 2 holds high_bitdepth,
    // twelve_bit, monochrome, chroma_subsampling_x and _y from its top bit down.
    in.skip(2);
    uint8_t const flags = in.read_u8();
    // The masks start at 0x40, as the top bit belongs to another field. A byte of 0x4c sets high,
    // x and y: 10 bits, 4:2:0.
    bool const high = flags & 0x40;
    bool const twelve = flags & 0x20;
    bool const monochrome = flags & 0x10;
    bool const x = flags & 0x08;
    bool const y = flags & 0x04;
    CodecConfig config;
    // twelve_bit counts only together with high_bitdepth; alone it leaves the depth at 8.
    config.luma_bits = config.chroma_bits = high ? (twelve ? 12 : 10) : 8;
    // Numbered as in `hvcC`, so that both codecs fill the field alike: 0 is monochrome, 1 is
    // 4:2:0, 2 is 4:2:2 and 3 is 4:4:4.
    config.chroma_format = monochrome ? 0 : x && y ? 1 : x ? 2 : 3;
    return config;
}

void read_colr(ByteReader& in, Item& item)
{
    // ISO/IEC 14496-12 12.1.5: nclx is colour_primaries, transfer_characteristics and
    // matrix_coefficients (16 bits each) and full_range_flag (the top bit of one byte).
    uint32_t const kind = in.read_u32();
    // An item may have both code points and an ICC profile, in two `colr` boxes. The first of each
    // kind is kept and other kinds are passed over.
    if (kind == fourcc("nclx") && !item.nclx) {
        CodePoints points;
        points.colour_primaries = in.read_u16();
        points.transfer_characteristics = in.read_u16();
        points.matrix_coefficients = in.read_u16();
        points.full_range = (in.read_u8() & 0x80) != 0;
        item.nclx = points;
    } else if ((kind == fourcc("prof") || kind == fourcc("rICC")) && item.icc.empty()) {
        item.icc = in.read_bytes(in.remaining());
    }
}

CleanAperture read_clap(ByteReader& in)
{
    CleanAperture c;
    c.width_n = in.read_u32();
    c.width_d = in.read_u32();
    c.height_n = in.read_u32();
    c.height_d = in.read_u32();
    // The offsets of the crop's centre may be negative, so their numerators are read as signed;
    // the sizes and the denominators are not.
    c.horizontal_n = int32_t(in.read_u32());
    c.horizontal_d = in.read_u32();
    c.vertical_n = int32_t(in.read_u32());
    c.vertical_d = in.read_u32();
    // Refused here so that whoever works out the crop can divide without testing again.
    if (c.width_d == 0 || c.height_d == 0 || c.horizontal_d == 0 || c.vertical_d == 0)
        throw NotValid("a crop by a fraction over zero");
    return c;
}

void read_ispe(ByteReader& in, Item& item)
{
    read_version(in);
    uint32_t const width = in.read_u32();
    uint32_t const height = in.read_u32();
    // The same size stated twice is harmless and passes. The height is set whenever the width is,
    // so testing one is enough.
    if (item.width && (*item.width != width || *item.height != height))
        throw NotValid("a picture of two sizes");
    item.width = width;
    item.height = height;
}

// What a property tells of the item it is associated with.
void apply_property(Property const& property, Item& item)
{
    // Transforms are appended in the order of association, which is the order they apply in: a
    // crop before a rotation differs from one after it. Types without a case are ignored.
    parse_box(property.box, [&](ByteReader& in) {
        switch (property.type) {
        case fourcc("ispe"):
            read_ispe(in, item);
            break;
        case fourcc("irot"):
            // The low two bits count quarter turns, from 0 to 3.
            item.transforms.push_back({ Transform::Kind::Rotate, in.read_u8() & 3, {} });
            break;
        case fourcc("imir"):
            item.transforms.push_back({ Transform::Kind::Mirror, 0, {} });
            break;
        case fourcc("clap"):
            item.transforms.push_back({ Transform::Kind::Crop, 0, read_clap(in) });
            break;
        case fourcc("colr"):
            read_colr(in, item);
            break;
        case fourcc("pixi"):
            read_version(in);
            // The deepest channel wins: depths of 8, 8 and 10 give 10.
            for (uint8_t channels = in.read_u8(); channels > 0; --channels)
                item.pixi_bits = std::max<int>(item.pixi_bits, in.read_u8());
            break;
        case fourcc("hvcC"):
            item.config = read_hvcc(in);
            break;
        case fourcc("av1C"):
            item.config = read_av1c(in);
            break;
        default:
            break;
        }
    });
}

// Boxes of unknown type are kept too, because `ipma` refers to properties by position and leaving
// one out would shift all that follow.
std::vector<Property> read_ipco(Box const& box)
{
    std::vector<Property> properties;
    BoxWalker walker(box.payload, box.offset, false);
    while (std::optional<Box> const child = walker.next()) {
        if (properties.size() >= MAX_PROPERTIES)
            throw Unsupported("more than " + std::to_string(MAX_PROPERTIES) + " properties");
        properties.push_back({ child->type, *child });
    }
    return properties;
}

// `ipma` (HEIF 9.3): each item's properties by their index in `ipco`, from 1, in order.
void read_ipma(Box const& box, std::vector<Property> const& properties, Container& container)
{
    // Ids that have had their entry, including those the file does not list.
    std::vector<uint32_t> seen;
    parse_box(box, [&](ByteReader& in) {
        uint32_t flags = 0;
        uint8_t const version = read_version(in, &flags);
        uint32_t const entries = in.read_u32();
        // The count needs no limit of its own: when it promises more entries than the box holds, a
        // read runs out and parse_box reports it.
        for (uint32_t e = 0; e < entries; ++e) {
            uint32_t const id = version < 1 ? in.read_u16() : in.read_u32();
            uint8_t const count = in.read_u8();
            // libheif reads the first entry of an item only.
            bool const first = std::ranges::find(seen, id) == seen.end();
            Item* const item = first ? find_item(container, id) : nullptr;
            if (first)
                seen.push_back(id);
            for (uint8_t a = 0; a < count; ++a) {
                // The top bit marks a property as essential and is masked off. An 8-bit value of
                // 0x83 is thus index 3, which is properties[2].
                uint16_t const index = (flags & 1) ? in.read_u16() & 0x7fff : in.read_u8() & 0x7f;
                // Index 0 means no property. Entries of unlisted or repeated items are still read
                // to the end, to stay in step with the next one.
                if (index == 0 || !item)
                    continue;
                if (index > properties.size())
                    throw NotValid("an item's property that 'ipco' does not hold");
                apply_property(properties[index - 1], *item);
            }
        }
    });
}

// The children are gathered before `ipma` is read, so the two may come in either order. Without an
// `ipco` the list is empty, and an index above 0 for a listed item is refused.
void read_iprp(Box const& box, Container& container)
{
    std::vector<Property> properties;
    std::optional<Box> ipma;
    BoxWalker walker(box.payload, box.offset, false);
    while (std::optional<Box> const child = walker.next()) {
        if (child->type == fourcc("ipco") && properties.empty())
            properties = read_ipco(*child);
        else if (child->type == fourcc("ipma") && !ipma)
            ipma = child;
    }
    if (!ipma)
        throw NotValid("no 'ipma' box");
    read_ipma(*ipma, properties, container);
}

void read_hdlr(Box const& box)
{
    parse_box(box, [&](ByteReader& in) {
        read_version(in);
        in.skip(4); // pre_defined
        if (in.read_u32() != fourcc("pict"))
            throw NotValid("its metadata is not a picture's");
    });
}

// The boxes of `meta` that make the picture, read in the order their contents depend on.
void read_meta(Box const& meta, Container& container)
{
    // `meta` starts with 4 bytes of version and flags. They must be there before subspan(4), which
    // is undefined past the end of a span.
    if (meta.payload.size() < 4)
        throw NotValid("the 'meta' box is shorter than its fields");
    std::optional<Box> hdlr, pitm, iinf, iloc, iref, iprp;
    BoxWalker walker(meta.payload.subspan(4), meta.offset + 4, false);
    while (std::optional<Box> const child = walker.next()) {
        // The first box of a type wins and later ones are ignored.
        auto keep = [&](std::optional<Box>& slot) {
            if (!slot)
                slot = child;
        };
        switch (child->type) {
        case fourcc("hdlr"):
            keep(hdlr);
            break;
        case fourcc("pitm"):
            keep(pitm);
            break;
        case fourcc("iinf"):
            keep(iinf);
            break;
        case fourcc("iloc"):
            keep(iloc);
            break;
        case fourcc("iref"):
            keep(iref);
            break;
        case fourcc("iprp"):
            keep(iprp);
            break;
        case fourcc("idat"):
            // The first `idat` with any content is used. Its place in the file is kept because
            // item extents of method 1 count from there.
            if (container.idat_size == 0) {
                container.idat_offset = child->offset;
                container.idat_size = child->payload.size();
            }
            break;
        default:
            break;
        }
    }
    // Refers to the slots above and does not copy them. The order of the table decides which
    // missing box is reported first. `iref` is not in it, as a picture without references is
    // valid.
    struct Needed {
        std::optional<Box>& box;
        char const* missing;
    };
    for (Needed const& needed : { Needed { hdlr, "no 'hdlr' box" }, Needed { pitm, "no primary picture" },
             Needed { iinf, "no 'iinf' box" }, Needed { iloc, "no 'iloc' box" }, Needed { iprp, "no 'iprp' box" } })
        if (!needed.box)
            throw NotValid(needed.missing);
    // The handler goes first, to turn away metadata of another kind before the rest is parsed.
    // `iloc`, `iref` and `iprp` must follow `iinf`: with no items listed they would silently find
    // nothing to fill.
    read_hdlr(*hdlr);
    read_pitm(*pitm, container);
    read_iinf(*iinf, container);
    read_iloc(*iloc, container);
    if (iref)
        read_iref(*iref, container);
    read_iprp(*iprp, container);
}

}

std::string fourcc_text(uint32_t code)
{
    if (printable(code)) {
        std::string text = "'";
        for (int shift = 24; shift >= 0; shift -= 8)
            text += char(code >> shift);
        return text + "'";
    }
    // Ten characters and the terminator, so 16 is enough.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", code);
    return hex;
}

// Tells the kind of file from its first box. The major brand decides if it names a codec;
// otherwise the compatible brands do, and there AV1 wins over HEVC wherever it stands in the list.
// A major `mif1` with a compatible `avif` is Avif, and `mif1` with no codec named is Heif.
Brand classify_brands(std::span<uint8_t const> bytes)
{
    if (bytes.size() < 16 || read_be32(bytes.data() + 4) != fourcc("ftyp"))
        return Brand::None;
    uint64_t box_size = read_be32(bytes.data());
    if (box_size == 0) // to the end of the file
        box_size = bytes.size();
    // A 64-bit size (1) or one too small to hold the major brand and version is no ftyp box
    // a HEIF writer makes.
    if (box_size < 16)
        return Brand::None;
    uint32_t const major = read_be32(bytes.data() + 8);
    if (is_one_of(major, AV1_BRANDS))
        return Brand::Avif;
    if (is_one_of(major, HEVC_BRANDS))
        return Brand::Heif;
    // The caller may hold only the beginning of a file, so the list ends at the box or at the
    // bytes given, whichever is shorter.
    size_t const end = size_t(std::min<uint64_t>(box_size, bytes.size()));
    bool generic = is_one_of(major, GENERIC_BRANDS);
    bool hevc = false;
    // The compatible brands start after size, type, major brand and minor version, 4 bytes each. A
    // last piece of under 4 bytes is ignored.
    for (size_t at = 16; at + 4 <= end; at += 4) {
        uint32_t const brand = read_be32(bytes.data() + at);
        if (is_one_of(brand, AV1_BRANDS))
            return Brand::Avif;
        hevc = hevc || is_one_of(brand, HEVC_BRANDS);
        generic = generic || is_one_of(brand, GENERIC_BRANDS);
    }
    return hevc || generic ? Brand::Heif : Brand::None;
}

bool Item::is_coded() const
{
    return type == fourcc("hvc1") || type == fourcc("av01");
}

// Items whose picture is built from those in `derived_from`, with at most a short description as
// data of their own.
bool Item::is_derived() const
{
    return type == fourcc("grid") || type == fourcc("iovl") || type == fourcc("iden");
}

// The counterpart of find_item for a finished Container, with the same need for items sorted by
// id.
Item const* Container::find(uint32_t id) const
{
    auto const found = std::ranges::lower_bound(items, id, {}, &Item::id);
    return found == items.end() || found->id != id ? nullptr : &*found;
}

Item const& Container::primary_item() const
{
    Item const* item = find(primary);
    if (!item)
        throw NotValid("the primary picture is no item of the file");
    return *item;
}

// Stops at the first `meta`, so a cut in a box after it goes unnoticed here and shows up when
// item_data_size checks the extents. A cut before or inside `meta` throws Truncated from the
// walker.
Container read_container(std::span<uint8_t const> bytes)
{
    Container container;
    container.brand = classify_brands(bytes);
    if (container.brand == Brand::None)
        throw NotValid("no HEIF brand");
    BoxWalker walker(bytes, 0, true);
    while (std::optional<Box> const box = walker.next()) {
        if (box->type == fourcc("meta")) {
            read_meta(*box, container);
            // The primary item must be one of the file's (pitm, 23008-12 9.3).
            container.primary_item();
            return container;
        }
    }
    throw NotValid("no 'meta' box");
}

// Adds up the extents after checking that each lies within its source. With a file of 1000 bytes,
// an extent at 900 of length 0 runs to the end and counts 100; one at 950 of length 100 exceeds
// the 50 left and throws Truncated.
uint64_t item_data_size(Item const& item, Container const& container, uint64_t file_size)
{
    uint64_t const end_of_data = item.construction_method == 1 ? container.idat_size : file_size;
    uint64_t total = 0;
    for (Extent const& extent : item.extents) {
        // The offset is compared first so that the subtraction cannot wrap; an offset past the end
        // keeps length 0 and fails the test below.
        uint64_t const length
            = extent.length == 0 && extent.offset <= end_of_data ? end_of_data - extent.offset : extent.length;
        if (extent.offset > end_of_data || length > end_of_data - extent.offset) {
            // The walker has found `idat` whole, so an extent beyond it is a fault of the file and
            // not a sign of missing bytes.
            if (item.construction_method == 1)
                throw NotValid("an item's data past the end of 'idat'");
            throw Truncated();
        }
        total += length;
    }
    return total;
}

// Joins an item's extents into one buffer. Meant for the small descriptions of derived pictures,
// not for coded data, hence the limit of 4096 bytes.
std::vector<uint8_t> item_data(Container const& container, Item const& item, std::span<uint8_t const> file)
{
    if (!item.located)
        throw NotValid("an item with no data");
    // Called for its checks and not for its result: they keep the subtraction and the iterators
    // below within range.
    item_data_size(item, container, file.size());
    std::vector<uint8_t> data;
    size_t const base = item.construction_method == 1 ? container.idat_offset : 0;
    for (Extent const& extent : item.extents) {
        size_t const end_of_data = item.construction_method == 1 ? container.idat_size : file.size();
        size_t const length = extent.length == 0 ? end_of_data - size_t(extent.offset) : size_t(extent.length);
        // Tested before each extent is copied, so the buffer does not grow past the limit.
        if (data.size() + length > 4096) // a descriptor holds a few dozen bytes
            throw NotValid("a derived picture's description of " + std::to_string(data.size() + length) + " bytes");
        auto const from = file.begin() + ptrdiff_t(base + extent.offset);
        data.insert(data.end(), from, from + ptrdiff_t(length));
    }
    return data;
}

}
