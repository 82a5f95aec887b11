#pragma once

// Small HEIF and AVIF files built from a description (ISO/IEC 23008-12): the items, their
// properties, their data and the references between them, around coded pictures taken from
// real files. For the container's cases that no encoder writes: grids and overlays that claim
// more than they hold, derivations that refer to themselves.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nijiori::test {

using HeifBytes = std::vector<uint8_t>;

// A box of `type` around `payload`, and a full box (version and flags first).
HeifBytes heif_box(char const* type, HeifBytes const& payload);
HeifBytes heif_full_box(char const* type, uint8_t version, uint32_t flags, HeifBytes const& payload);

// Properties.
HeifBytes ispe_box(uint32_t width, uint32_t height);
HeifBytes irot_box(int quarter_turns);
// A grid's description (HEIF 6.6.2.3), in 16-bit fields when the size fits them.
HeifBytes grid_description(int rows, int columns, uint32_t width, uint32_t height);
// An overlay's description (HEIF 6.6.2.2): a black canvas and each input's offset.
HeifBytes overlay_description(uint32_t width, uint32_t height, std::vector<std::pair<int32_t, int32_t>> const& offsets);

struct HeifItem {
    uint32_t id = 0;
    std::string type; // "hvc1", "av01", "grid", "iovl", "iden"
    std::vector<HeifBytes> properties; // whole boxes, associated in this order
    HeifBytes data;
    bool in_idat = false; // the data in `idat` rather than `mdat`
    bool hidden = false;
};

struct HeifReference {
    std::string type; // "dimg", "auxl", "thmb", ...
    uint32_t from = 0;
    std::vector<uint32_t> to;
};

struct HeifFile {
    std::string brand = "heic"; // the major brand; mif1 is listed beside it
    uint32_t primary = 1;
    std::vector<HeifItem> items;
    std::vector<HeifReference> references;
};

// ftyp, meta (hdlr, pitm, iinf, iloc, iref, iprp, idat) and mdat.
HeifBytes build_heif(HeifFile const& file);

// A file's primary picture as coded: its item type, its codec configuration box, its data and
// its size, to build other files around it.
struct CodedPicture {
    std::string type;
    HeifBytes config;
    HeifBytes data;
    uint32_t width = 0;
    uint32_t height = 0;
};
CodedPicture coded_picture_of(HeifBytes const& file);

// An item of that coded picture: its configuration and its size (or `width` x `height` stated
// instead), hidden as a grid's tiles are.
HeifItem coded_item(uint32_t id, CodedPicture const& picture, uint32_t width = 0, uint32_t height = 0);

}
