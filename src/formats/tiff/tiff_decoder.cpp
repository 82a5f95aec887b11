#include "formats/tiff/tiff_decoder.h"

#include "base/error.h"
#include "colour/colour_conversion.h"
#include "colour/icc_profile.h"
#include "formats/tiff/tiff_converter.h"
#include "formats/tiff/tiff_layout.h"
#include "formats/tiff/tiff_library.h"
#include "formats/tiff/tiff_plan.h"
#include "formats/tiff/tiff_rgba_reader.h"
#include "formats/tiff/tiff_stored_rows.h"
#include "formats/tiff/tiff_structure.h"
#include "imaging/raster.h"

#include <algorithm>
#include <vector>

// TIFF (classic and BigTIFF) through libtiff, to 8-bit RGB. The picture is the first page
// (IFD0) as stored; its Orientation tag (274) is returned for the caller to apply, once.
//
// The steps, each in a file of formats/tiff/:
// 1. the directory: our own walk of the first page's (tiff_structure), which finds a file cut
//    before its directory or its picture values and reads the page's layout (tiff_layout);
// 2. libtiff reads the same directory from the file in memory (tiff_library);
// 3. the plan: a page whose layout claims more than its file can hold is refused, and the
//    buffers of the decode and libtiff's own memory are known and reserved, before libtiff
//    reads a strip or a tile (tiff_plan);
// 4. the rows, converted by our own code where we have a conversion (tiff_stored_rows puts
//    strips, tiles and planes together into rows, tiff_converter makes them RGB), else by
//    libtiff's RGBA reader (tiff_rgba_reader). The sink is asked whether to stop before each
//    row and each strip or row of tiles; libtiff's decoding of one strip or tile cannot be
//    interrupted.
// Colour: the page's ICC profile (tag 34675, TIFF/EP and Adobe's ICC technical note), read with
// the page, goes to the sink with the rows of grey, palette and RGB pages; a CMYK page's samples
// are converted through it here. L*a*b* and LogLuv samples are colours already: a profile beside
// them is ignored.
// A photo's header (read_tiff_header) takes steps 1 and 3 from the file's first bytes.

namespace nijiori {

namespace {

using namespace tiff;

// The picture tags whose values must lie inside the file. libtiff ignores a tag whose values it
// cannot read, with a warning, and goes on: a file cut before its colour map would then be
// read as grey. (Strips and tiles past the end are found by check_pieces.)
bool picture_tags_inside(Ifd const& ifd)
{
    static constexpr uint16_t PICTURE_TAGS[] = {
        TIFFTAG_BITSPERSAMPLE,
        TIFFTAG_STRIPOFFSETS,
        TIFFTAG_STRIPBYTECOUNTS,
        TIFFTAG_WHITEPOINT,
        TIFFTAG_COLORMAP,
        TIFFTAG_TILEOFFSETS,
        TIFFTAG_TILEBYTECOUNTS,
        TIFFTAG_EXTRASAMPLES,
        TIFFTAG_SAMPLEFORMAT,
        TIFFTAG_JPEGTABLES,
        TIFFTAG_YCBCRCOEFFICIENTS,
        TIFFTAG_YCBCRSUBSAMPLING,
        TIFFTAG_REFERENCEBLACKWHITE,
    };
    for (uint64_t i = 0; i < ifd.size(); ++i) {
        IfdEntry const entry = ifd.entry(i);
        if (entry.known_type && std::ranges::find(PICTURE_TAGS, entry.tag) != std::end(PICTURE_TAGS)
            && !ifd.inside(entry))
            return false;
    }
    return true;
}

struct Directory {
    FileHeader header;
    Ifd ifd;
    Layout layout;
};

// The first page's directory by our own walk. A directory or a value past the end of `bytes`
// is a cut file when they are the whole file, else not known yet (nullopt).
std::optional<Directory> read_directory(std::span<uint8_t const> bytes, bool whole_file, std::string_view name)
{
    auto past_the_end = [&]() -> std::optional<Directory> {
        if (whole_file)
            fail_as(Fault::Truncated, name);
        return std::nullopt;
    };
    HeaderRead const read = read_file_header(bytes);
    if (!read.header) {
        if (read.fault == HeaderFault::Short)
            return past_the_end();
        fail_as(Fault::NotValid, name);
    }
    FileHeader const& header = *read.header;
    if (header.first_ifd < header.size())
        fail_as(Fault::NotValid, name, "no page directory");
    std::optional<Ifd> const ifd = Ifd::at(bytes, header, header.first_ifd);
    if (!ifd || !picture_tags_inside(*ifd))
        return past_the_end();
    if (ifd->size() == 0)
        fail_as(Fault::NotValid, name, "an empty page directory");
    std::optional<Layout> const layout = layout_of(*ifd, name);
    if (!layout)
        return past_the_end();
    return Directory { header, *ifd, *layout };
}

// libtiff's repair of the byte count of a page stored as one uncompressed strip, where that
// count cannot be right (none, past the end of the file, or less than the page's rows): it
// reads the page's rows from the strip's offset.
uint64_t repaired_byte_count(Layout const& layout, Piece const& strip, uint64_t file_size)
{
    if (layout.tiled || layout.compression != COMPRESSION_NONE || piece_count(layout) != 1 || strip.offset == 0)
        return strip.byte_count;
    uint64_t const rows = rows_bytes(layout, layout.width, layout.height);
    bool const past_the_end = file_size > 0 && strip.offset <= file_size && strip.byte_count > file_size - strip.offset;
    return strip.byte_count == 0 || past_the_end || strip.byte_count < rows ? rows : strip.byte_count;
}

// The strips or tiles as our walk of the directory lists them, as libtiff reads them.
Pieces pieces_of(Ifd const& ifd, Layout const& layout, uint64_t file_size)
{
    std::optional<IfdEntry> const offsets = ifd.find(layout.tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS);
    std::optional<IfdEntry> const counts = ifd.find(layout.tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS);
    if (!offsets || !counts)
        return {};
    uint64_t const listed = std::min({ offsets->count, counts->count, piece_count(layout) });
    return { listed,
        [&ifd, &layout, file_size, offsets = *offsets, counts = *counts](uint64_t i) -> std::optional<Piece> {
            auto const offset = ifd.number(offsets, i);
            auto const count = ifd.number(counts, i);
            if (!offset || !count)
                return std::nullopt;
            Piece const piece { *offset, *count };
            return Piece { piece.offset, repaired_byte_count(layout, piece, file_size) };
        } };
}

// The strips or tiles as libtiff has them (after its cutting of a single uncompressed strip).
Pieces pieces_of(TIFF* tiff)
{
    uint64_t const count = TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    return { count, [tiff](uint64_t i) -> std::optional<Piece> {
                return Piece { TIFFGetStrileOffset(tiff, uint32_t(i)), TIFFGetStrileByteCount(tiff, uint32_t(i)) };
            } };
}

// The white point of an L*a*b* page: without the tag, D50, as Adobe's TIFF notes and libtiff
// have it.
void read_white_point(TIFF* tiff, Page& page, std::string_view name)
{
    float* white = nullptr;
    if (!TIFFGetFieldDefaulted(tiff, TIFFTAG_WHITEPOINT, &white) || !white || !(white[1] > 0.01f) || !(white[0] > 0.01f)
        || !(white[0] + white[1] < 0.99f))
        fail_as(Fault::NotValid, name, "L*a*b* page with an impossible white point");
    page.white[0] = white[0];
    page.white[1] = white[1];
}

// The page's ICC profile, for pixels of its photometric interpretation.
EmbeddedColour read_colour(TIFF* tiff, uint16_t photometric)
{
    EmbeddedColour colour;
    uint32_t count = 0;
    void* data = nullptr;
    if (!TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &count, &data) || !data || count == 0)
        return colour;
    switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
        colour.model = ColourModel::Grey;
        break;
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_YCBCR:
    case PHOTOMETRIC_PALETTE:
    case PHOTOMETRIC_SEPARATED:
        break;
    default:
        drop_profile(colour, "a profile beside samples that are colours already");
        return colour;
    }
    keep_profile(colour, { static_cast<uint8_t const*>(data), count });
    return colour;
}

Page read_page(TIFF* tiff, MemoryFile& file, std::string_view name)
{
    uint32_t width = 0;
    uint32_t height = 0;
    if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height))
        fail_as(Fault::NotValid, name, "no page size");
    check_photo_size(name, width, height);
    uint16_t photometric = 0;
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric))
        fail_as(Fault::NotValid, name, "no photometric interpretation");
    Page page;
    page.layout = layout_of(tiff);
    page.orientation = orientation_from_tag(field_or<uint16_t>(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT));
    page.kind = kind_of(page.layout);
    page.channels = channels_of(page.kind);
    page.min_is_white = photometric == PHOTOMETRIC_MINISWHITE;
    file.forget_error();
    if (page.kind == Kind::Rgb && photometric == PHOTOMETRIC_YCBCR
        && !TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
        fail_as(Fault::Unsupported, name, file, "YCbCr that libjpeg cannot turn into RGB");
    if (page.kind == Kind::Lab)
        read_white_point(tiff, page, name);
    page.colour = read_colour(tiff, photometric);
    return page;
}

void decode_own(TIFF* tiff, Page const& page, std::shared_ptr<ColourTransform const> cmyk_profile, Plan const& plan,
    MemoryFile& file, std::string_view name, RowSink& sink)
{
    StoredRows rows(tiff, page, plan, file, name, sink);
    Converter converter(tiff, page, std::move(cmyk_profile));
    std::vector<uint8_t> rgb(size_t(page.layout.width) * 3);
    uint8_t const* planes[4] = {};
    sink.begin(decode_info(page));
    for (uint32_t y = 0; y < page.layout.height; ++y) {
        throw_if_stopped(sink);
        rows.read(y, planes);
        converter.convert(planes, rgb.data());
        sink.put_row(int(y), rgb.data());
    }
}

}

bool sniff_tiff(std::span<uint8_t const> bytes)
{
    if (bytes.size() < 4)
        return false;
    bool const little = bytes[0] == 'I' && bytes[1] == 'I' && (bytes[2] == 42 || bytes[2] == 43) && bytes[3] == 0;
    bool const big = bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && (bytes[3] == 42 || bytes[3] == 43);
    return little || big;
}

std::optional<PictureHeader> read_tiff_header(std::span<uint8_t const> bytes, bool whole_file, std::string_view name)
{
    std::optional<Directory> const directory = read_directory(bytes, whole_file, name);
    if (!directory)
        return std::nullopt;
    Layout const& layout = directory->layout;
    uint64_t const file_size = whole_file ? bytes.size() : 0;
    check_layout(layout, name, file_size);
    Pieces const pieces = pieces_of(directory->ifd, layout, file_size);
    if (whole_file)
        check_pieces(layout, name, file_size, pieces);
    Kind const kind = kind_of(layout);
    Plan const plan = plan_reading(layout, kind, codec_bytes_of_pieces(layout, bytes, pieces));
    return PictureHeader { ImageFormat::Tiff, int(layout.width), int(layout.height), plan.working_bytes(),
        decode_cost(layout, kind) };
}

DecodeInfo decode_tiff(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink)
{
    if (!sniff_tiff(bytes))
        fail_as(Fault::NotValid, name);
    read_directory(bytes, true, name);
    MemoryFile file { bytes, 0, {} };
    Tiff const tiff = open_tiff(file, name);
    Page page = read_page(tiff.get(), file, name);
    check_layout(page.layout, name, bytes.size());
    Pieces const pieces = pieces_of(tiff.get());
    check_pieces(page.layout, name, bytes.size(), pieces);
    Plan const plan = plan_reading(page.layout, page.kind, codec_bytes_of_pieces(page.layout, bytes, pieces));
    throw_if_stopped(sink);
    // Parsed only now, once the page has passed its checks.
    std::shared_ptr<ColourTransform const> cmyk_profile;
    if (page.kind == Kind::Cmyk)
        cmyk_profile = take_cmyk_conversion(page.colour, sink.colour_cache(), false);
    if (page.kind == Kind::Library)
        read_through_rgba(tiff.get(), page, plan, file, name, sink);
    else
        decode_own(tiff.get(), page, std::move(cmyk_profile), plan, file, name, sink);
    return decode_info(page);
}

}
