/*
 * Assembles HEIF files from nested boxes, and takes the coded picture out of an existing file so
 * that it can be used in new ones. build_heif writes ftyp, meta and mdat in this order. The item
 * locations inside meta are offsets from the start of the file and mdat comes after meta, so meta
 * is made once to be measured and again with the true offset. data_offsets alone decides where
 * item data goes, which keeps the written offsets and the written bytes in step. coded_picture_of
 * and coded_item work as a pair: the first fetches a picture, the second wraps it as an item.
 */
#include "support/heif_builder.h"

#include "formats/heif/heif_container.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace nijiori::test {

namespace {

// HEIF numbers are big-endian. Higher bits are dropped, and item ids are written through here, so
// ids must stay within 65535.
void put16(HeifBytes& out, uint32_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void put32(HeifBytes& out, uint32_t v)
{
    put16(out, v >> 16);
    put16(out, v & 0xffff);
}

void put_type(HeifBytes& out, std::string const& type)
{
    // A code of another length would shift each field after it.
    if (type.size() != 4)
        throw std::invalid_argument("a four-character code: " + type);
    out.insert(out.end(), type.begin(), type.end());
}

void append(HeifBytes& out, HeifBytes const& more)
{
    out.insert(out.end(), more.begin(), more.end());
}

HeifBytes iinf(HeifFile const& file)
{
    HeifBytes entries;
    put16(entries, uint32_t(file.items.size()));
    for (HeifItem const& item : file.items) {
        HeifBytes infe;
        put16(infe, item.id);
        put16(infe, 0); // item_protection_index
        put_type(infe, item.type);
        infe.push_back(0); // item_name: empty
        // Version 2 of infe has a 16-bit id and a four-character type; the lowest flag bit marks
        // the item as hidden.
        append(entries, heif_full_box("infe", 2, item.hidden ? 1 : 0, infe));
    }
    return heif_full_box("iinf", 0, 0, entries);
}

// Where each item's data lies: in mdat (from `mdat_start`) or idat, the same bytes once for
// every item that has them (a grid's tiles may all be one picture).
std::vector<uint32_t> data_offsets(
    HeifFile const& file, uint32_t mdat_start, HeifBytes* mdat = nullptr, HeifBytes* idat = nullptr)
{
    struct Placed {
        bool in_idat;
        HeifBytes const* data;
        uint32_t offset;
    };
    std::vector<Placed> placed;
    // Indexed by in_idat: the next free place in mdat, counted from the start of the file, and in
    // idat, counted from the start of its content.
    uint32_t ends[2] = { mdat_start, 0 };
    std::vector<uint32_t> offsets;
    for (HeifItem const& item : file.items) {
        // Contents are compared, not addresses, and the same bytes in mdat and in idat count as
        // two placements.
        auto const same = [&](Placed const& p) { return p.in_idat == item.in_idat && *p.data == item.data; };
        auto found = std::ranges::find_if(placed, same);
        if (found == placed.end()) {
            // With mdat_start 500, items of 100 bytes, the same 100 bytes and 50 other bytes get
            // offsets 500, 500 and 600.
            placed.push_back({ item.in_idat, &item.data, ends[item.in_idat] });
            // push_back may move the vector, which would leave the old iterator invalid.
            found = placed.end() - 1;
            ends[item.in_idat] += uint32_t(item.data.size());
            // A null target means that the caller wants the offsets, not the bytes.
            if (HeifBytes* box = item.in_idat ? idat : mdat)
                append(*box, item.data);
        }
        offsets.push_back(found->offset);
    }
    return offsets;
}

// Version 1, offsets and lengths of 32 bits, one extent an item: the same size whatever the
// offsets, so that it can be made once to learn where mdat begins and again with them.
HeifBytes iloc(HeifFile const& file, uint32_t mdat_start)
{
    HeifBytes out;
    out.push_back(0x44); // offset_size 4, length_size 4
    out.push_back(0x00); // base_offset_size 0, index_size 0
    put16(out, uint32_t(file.items.size()));
    std::vector<uint32_t> const offsets = data_offsets(file, mdat_start);
    for (size_t i = 0; i < file.items.size(); ++i) {
        HeifItem const& item = file.items[i];
        put16(out, item.id);
        // Method 0 counts offsets from the start of the file, method 1 from the content of idat,
        // matching the two counters in data_offsets.
        put16(out, item.in_idat ? 1 : 0); // construction_method
        put16(out, 0); // data_reference_index
        put16(out, 1); // extent_count
        put32(out, offsets[i]);
        put32(out, uint32_t(item.data.size()));
    }
    return heif_full_box("iloc", 1, 0, out);
}

HeifBytes iref(HeifFile const& file)
{
    HeifBytes entries;
    for (HeifReference const& reference : file.references) {
        // The order of `to` is kept because it has a meaning: a grid takes its tiles in this
        // order.
        HeifBytes entry;
        put16(entry, reference.from);
        put16(entry, uint32_t(reference.to.size()));
        for (uint32_t to : reference.to)
            put16(entry, to);
        append(entries, heif_box(reference.type.c_str(), entry));
    }
    return heif_full_box("iref", 0, 0, entries);
}

// ipco holds each distinct property once; ipma associates them by 16-bit indices (flags 1).
HeifBytes iprp(HeifFile const& file)
{
    std::vector<HeifBytes> distinct;
    HeifBytes ipco;
    HeifBytes ipma;
    put32(ipma, uint32_t(file.items.size()));
    for (HeifItem const& item : file.items) {
        put16(ipma, item.id);
        ipma.push_back(uint8_t(item.properties.size()));
        for (HeifBytes const& property : item.properties) {
            auto found = std::ranges::find(distinct, property);
            if (found == distinct.end()) {
                distinct.push_back(property);
                append(ipco, property);
                found = distinct.end() - 1;
            }
            // Indices count from 1, as 0 means no property. Items with properties A B and A C give
            // A B C in ipco and the indices 1 2 and 1 3. The top bit, which would mark a property
            // as essential, stays clear.
            put16(ipma, uint32_t(found - distinct.begin() + 1));
        }
    }
    HeifBytes payload = heif_box("ipco", ipco);
    append(payload, heif_full_box("ipma", 0, 1, ipma));
    return heif_box("iprp", payload);
}

HeifBytes meta(HeifFile const& file, uint32_t mdat_start)
{
    HeifBytes hdlr(4, 0); // pre_defined
    put_type(hdlr, "pict");
    // 12 reserved bytes and the null that ends the name.
    hdlr.insert(hdlr.end(), 13, 0); // reserved, an empty name
    HeifBytes pitm;
    put16(pitm, file.primary);
    HeifBytes idat;
    // The start of mdat does not affect idat, so 0 will do.
    data_offsets(file, 0, nullptr, &idat);
    HeifBytes payload = heif_full_box("hdlr", 0, 0, hdlr);
    append(payload, heif_full_box("pitm", 0, 0, pitm));
    append(payload, iinf(file));
    append(payload, iloc(file, mdat_start));
    append(payload, iref(file));
    append(payload, iprp(file));
    append(payload, heif_box("idat", idat));
    return heif_full_box("meta", 0, 0, payload);
}

// The box of `type` whose type lies first in `file` after `from`.
HeifBytes find_box(HeifBytes const& file, char const* type)
{
    // A plain byte search finds nested boxes without parsing their parents. The box's size stands
    // in the four bytes before its type, so a match closer to the start cannot be a box.
    auto const at = std::search(file.begin(), file.end(), type, type + 4);
    if (at == file.end() || at - file.begin() < 4)
        throw std::invalid_argument(std::string("no box ") + type);
    size_t const start = size_t(at - file.begin()) - 4;
    // The size includes the size and type fields, so counting from `start` covers the whole box.
    size_t const size
        = size_t(file[start]) << 24 | size_t(file[start + 1]) << 16 | size_t(file[start + 2]) << 8 | file[start + 3];
    return HeifBytes(file.begin() + ptrdiff_t(start), file.begin() + ptrdiff_t(start + size));
}

}

HeifBytes heif_box(char const* type, HeifBytes const& payload)
{
    HeifBytes out;
    // The size counts its own 8 bytes of header: an empty box has size 8.
    put32(out, uint32_t(payload.size() + 8));
    put_type(out, type);
    append(out, payload);
    return out;
}

HeifBytes heif_full_box(char const* type, uint8_t version, uint32_t flags, HeifBytes const& payload)
{
    HeifBytes body;
    // The version takes the top byte and the flags the lower 24 bits: version 2 with flags 1 is 02
    // 00 00 01.
    put32(body, uint32_t(version) << 24 | flags);
    append(body, payload);
    return heif_box(type, body);
}

HeifBytes ispe_box(uint32_t width, uint32_t height)
{
    HeifBytes out;
    put32(out, width);
    put32(out, height);
    return heif_full_box("ispe", 0, 0, out);
}

HeifBytes irot_box(int quarter_turns)
{
    // Keeps the turn in 0 to 3: 5 becomes 1 and -1 becomes 3.
    return heif_box("irot", { uint8_t(quarter_turns & 3) });
}

HeifBytes grid_description(int rows, int columns, uint32_t width, uint32_t height)
{
    // One side above 65535 makes both fields 32 bits wide, and the lowest flag bit says so.
    bool const wide = width > 0xffff || height > 0xffff;
    // Rows and columns are stored less one, so 2 by 3 is written as 1 and 2, and a byte covers 1
    // to 256.
    HeifBytes out { 0, uint8_t(wide ? 1 : 0), uint8_t(rows - 1), uint8_t(columns - 1) };
    if (wide) {
        put32(out, width);
        put32(out, height);
    } else {
        put16(out, width);
        put16(out, height);
    }
    return out;
}

HeifBytes overlay_description(uint32_t width, uint32_t height, std::vector<std::pair<int32_t, int32_t>> const& offsets)
{
    HeifBytes out { 0, 1 }; // version 0, 32-bit fields
    for (int i = 0; i < 4; ++i)
        put16(out, i == 3 ? 0xffff : 0); // opaque black
    put32(out, width);
    put32(out, height);
    for (auto const& [x, y] : offsets) {
        // Negative offsets keep their two's complement bits: -1 is written as FF FF FF FF.
        put32(out, uint32_t(x));
        put32(out, uint32_t(y));
    }
    return out;
}

HeifBytes build_heif(HeifFile const& file)
{
    HeifBytes ftyp;
    put_type(ftyp, file.brand);
    put32(ftyp, 0);
    put_type(ftyp, "mif1");
    put_type(ftyp, file.brand);
    HeifBytes out = heif_box("ftyp", ftyp);
    // iloc's fields have a fixed width, so a meta made with offset 0 has its final size. The 8 is
    // mdat's own header: a 24-byte ftyp and a 300-byte meta put the data at 332.
    uint32_t const mdat_start = uint32_t(out.size() + meta(file, 0).size() + 8);
    append(out, meta(file, mdat_start));
    HeifBytes mdat;
    // Only the bytes are wanted here. The items are walked in the same order as for iloc, so they
    // land where its offsets point.
    data_offsets(file, 0, &mdat, nullptr);
    append(out, heif_box("mdat", mdat));
    return out;
}

CodedPicture coded_picture_of(HeifBytes const& file)
{
    heif::Container const container = heif::read_container(file);
    heif::Item const* coded = &container.primary_item();
    while (coded->is_derived() && !coded->derived_from.empty()) // heif-enc writes a grid of one tile
        coded = container.find(coded->derived_from.front());
    // The extents are used below as positions in the file, which holds for construction method 0
    // only.
    if (!coded || !coded->is_coded() || coded->construction_method != 0)
        throw std::invalid_argument("no coded picture in the file's data");
    heif::Item const& item = *coded;
    CodedPicture picture;
    picture.type = item.type == heif::fourcc("av01") ? "av01" : "hvc1";
    // Takes the first configuration box in the file, which is the item's own when the file has a
    // single coded picture.
    picture.config = find_box(file, picture.type == "av01" ? "av1C" : "hvcC");
    // An item may be split over several extents; joined in order they give its data.
    for (heif::Extent const& extent : item.extents)
        picture.data.insert(picture.data.end(), file.begin() + ptrdiff_t(extent.offset),
            file.begin() + ptrdiff_t(extent.offset + extent.length));
    picture.width = item.width.value_or(0);
    picture.height = item.height.value_or(0);
    return picture;
}

HeifItem coded_item(uint32_t id, CodedPicture const& picture, uint32_t width, uint32_t height)
{
    HeifItem item;
    item.id = id;
    item.type = picture.type;
    // 0 keeps the picture's own side. Another value lets ispe state a size that differs from the
    // coded one.
    item.properties = { picture.config, ispe_box(width ? width : picture.width, height ? height : picture.height) };
    item.data = picture.data;
    // Hidden suits an input of a grid or overlay; a caller who wants the item shown by itself
    // clears it.
    item.hidden = true;
    return item;
}

}
