#pragma once

// The boxes of a HEIF or AVIF file that say what its primary picture is and what decoding it
// takes, read by us before libheif sees the file: ISO/IEC 14496-12 (the ISO base media file
// format: boxes, `ftyp`, `meta`, `hdlr`, `pitm`, `iinf`/`infe`, `iloc`, `iref`, `idat`) and
// ISO/IEC 23008-12 (HEIF: `iprp`/`ipco`/`ipma`, the image properties, and the derived
// pictures `grid`, `iovl` and `iden`), with the codecs' configuration boxes of ISO/IEC
// 14496-15 (`hvcC`) and of the AV1 codec ISO media file format binding (`av1C`).

#include "base/error.h"
#include "colour/embedded_colour.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nijiori::heif {

constexpr uint32_t fourcc(char const (&code)[5])
{
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8
        | uint32_t(uint8_t(code[3]));
}

// "'ipma'" for a printable code, its number in hexadecimal otherwise.
std::string fourcc_text(uint32_t code);

// What a container that breaks its format throws, saying what is wrong in a few words ("the
// 'pitm' box names no item"); the decoder puts "not a valid HEIF file (...)" around it. A box
// that runs past the end of the bytes throws Truncated (base/byte_order.h) instead.
class NotValid : public Error {
public:
    using Error::Error;
};

// What a container that uses a feature we do not read throws ("pictures coded as 'jpeg'").
class Unsupported : public Error {
public:
    using Error::Error;
};

// What a container throws for a picture larger than any photo we decode, whatever it is part
// of (a grid's tile, an overlay's input): the decoder reports it as check_photo_size does.
class TooLarge : public Error {
public:
    TooLarge(uint64_t width, uint64_t height)
        : Error("picture too large")
        , width(width)
        , height(height)
    { }
    uint64_t width;
    uint64_t height;
};

// The brands of the `ftyp` box (ISO/IEC 14496-12 4.3): which coding the file's pictures use.
enum class Brand {
    None,
    Heif, // HEVC pictures, or only the generic image brands
    Avif, // AV1 pictures
};

// Decided by the major brand where it names a coding, else by the compatible brands (a
// coding's brand first, then the generic image brands, which HEIF files list alone). Looks at
// the first box only, never past `bytes`.
Brand classify_brands(std::span<uint8_t const> bytes);

// A codec's configuration box: the coded picture's chroma format and bit depths.
struct CodecConfig {
    // chroma_format_idc of HEVC: 0 = 4:0:0 (monochrome), 1 = 4:2:0, 2 = 4:2:2, 3 = 4:4:4.
    int chroma_format = 1;
    int luma_bits = 8;
    int chroma_bits = 8;
};

// A clean aperture (`clap`, ISO/IEC 14496-12 12.1.4): a crop by fractions, centred.
struct CleanAperture {
    uint32_t width_n = 0, width_d = 1, height_n = 0, height_d = 1;
    int32_t horizontal_n = 0;
    uint32_t horizontal_d = 1;
    int32_t vertical_n = 0;
    uint32_t vertical_d = 1;
};

// One transformative property, applied to the decoded picture in the order the item lists it
// (HEIF 6.5.10 `irot`, 6.5.12 `imir`, ISO/IEC 14496-12 `clap`).
struct Transform {
    enum class Kind {
        Rotate, // `irot`: quarter turns anticlockwise
        Mirror, // `imir`
        Crop, // `clap`
    };
    Kind kind = Kind::Rotate;
    int quarter_turns = 0;
    CleanAperture aperture;
};

// Where an item's data lies (`iloc`, ISO/IEC 14496-12 8.11.3): extents of the file, or of the
// `idat` box's payload.
struct Extent {
    uint64_t offset = 0; // base_offset included
    uint64_t length = 0; // 0: to the end of the file
};

struct Item {
    uint32_t id = 0;
    uint32_t type = 0; // item_type: 'hvc1', 'av01', 'grid', 'iovl', 'iden', 'Exif', ...
    bool hidden = false;
    // Its properties, as `ipma` associates them:
    std::optional<uint32_t> width; // `ispe`
    std::optional<uint32_t> height;
    std::vector<Transform> transforms;
    std::optional<CodecConfig> config; // `hvcC` or `av1C`
    int pixi_bits = 0; // the deepest channel's bits (`pixi`, HEIF 6.5.6); 0: none stated
    // `colr` of type 'prof' or 'rICC', within the bytes read (a property many items share is
    // not copied for each).
    std::span<uint8_t const> icc;
    std::optional<CodePoints> nclx; // `colr` of type 'nclx'
    // The items it is derived from (its first `dimg` reference), in their order.
    std::vector<uint32_t> derived_from;
    // Where its data lies: nullopt when `iloc` does not list it.
    bool located = false;
    int construction_method = 0; // 0: in the file, 1: in `idat`
    std::vector<Extent> extents;

    bool is_coded() const;
    bool is_derived() const;
};

struct Container {
    Brand brand = Brand::None;
    uint32_t primary = 0; // `pitm`
    std::vector<Item> items; // by id, ascending
    size_t idat_offset = 0; // the `idat` payload's place in the file
    size_t idat_size = 0;
    // Where in the file the reference types of `iref` entries lie that the picture does not
    // need (alpha and depth `auxl`, `thmb`, `cdsc`, `prem`): libheif refuses a whole file for a
    // fault in any of them, and decodes an alpha picture that we drop.
    std::vector<size_t> unneeded_references;

    Item const* find(uint32_t id) const;
    Item const& primary_item() const;
};

// Reads the container from `bytes`: a whole file, or its first bytes; it refers to them, so
// they must outlive it. Throws Truncated when
// the boxes it needs run past the end of `bytes`, NotValid for a container that is not one,
// and Unsupported for one that needs what we do not read.
Container read_container(std::span<uint8_t const> bytes);

// The item's data, joined from its extents (small items only: grid and overlay descriptors).
// Throws Truncated when an extent lies past `file`, NotValid for one past `idat`.
std::vector<uint8_t> item_data(Container const& container, Item const& item, std::span<uint8_t const> file);

// The bytes of the item's extents, checked to lie within `file_size` (Truncated otherwise).
uint64_t item_data_size(Item const& item, Container const& container, uint64_t file_size);

}
