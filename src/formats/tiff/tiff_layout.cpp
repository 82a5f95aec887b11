#include "formats/tiff/tiff_layout.h"

#include "formats/tiff/tiff_library.h"
#include "imaging/raster.h"

#include <algorithm>
#include <initializer_list>

namespace nijiori::tiff {

namespace {

// libtiff cuts a page stored as one uncompressed strip into strips of about this many bytes
// (its STRIP_SIZE_DEFAULT), and reads those.
constexpr uint64_t CHOPPED_STRIP_BYTES = 8192;

uint64_t product(uint64_t a, uint64_t b)
{
    uint64_t result = 0;
    return __builtin_mul_overflow(a, b, &result) ? 0 : result;
}

uint64_t whole_bytes(uint64_t bits)
{
    return bits / 8 + (bits % 8 != 0);
}

uint64_t ceiling_division(uint64_t a, uint64_t b)
{
    return a / b + (a % b != 0);
}

bool one_of(uint16_t value, std::initializer_list<uint16_t> values)
{
    return std::ranges::find(values, value) != values.end();
}

// Chroma stored subsampled in blocks, as libtiff sizes it: YCbCr in one plane that no JPEG
// codec upsamples (libjpeg turns JPEG-compressed YCbCr into RGB, for our conversion and for
// libtiff's RGBA reader alike).
bool packed_chroma(Layout const& layout)
{
    return !layout.separate && layout.photometric == PHOTOMETRIC_YCBCR && layout.compression != COMPRESSION_JPEG;
}

// libtiff's reading of a page stored as one uncompressed strip in one plane: strips of
// CHOPPED_STRIP_BYTES, of at least one row (or one block of rows of subsampled chroma).
uint32_t chopped_rows_per_strip(Layout const& layout)
{
    if (layout.tiled || layout.separate || layout.compression != COMPRESSION_NONE
        || layout.rows_per_strip < layout.height)
        return layout.rows_per_strip;
    uint32_t const block = packed_chroma(layout) ? layout.subsampling[1] : 1;
    uint64_t const block_bytes = rows_bytes(layout, layout.width, block);
    if (block_bytes == 0)
        return layout.rows_per_strip;
    uint64_t const rows
        = block_bytes > CHOPPED_STRIP_BYTES ? block : uint64_t(CHOPPED_STRIP_BYTES / block_bytes) * block;
    return rows < layout.rows_per_strip ? uint32_t(rows) : layout.rows_per_strip;
}

// The first number of the entry with `tag` (or `otherwise` without one) into `into`; false when
// it lies past the end of the bytes.
template <typename T>
bool read_number(Ifd const& ifd, uint16_t tag, uint64_t otherwise, T& into)
{
    std::optional<uint64_t> const value = ifd.number_or(tag, otherwise);
    if (value)
        into = T(*value);
    return value.has_value();
}

bool read_subsampling(Ifd const& ifd, Layout& page)
{
    std::optional<IfdEntry> const subsampling = ifd.find(TIFFTAG_YCBCRSUBSAMPLING);
    if (!subsampling)
        return true;
    auto const across = ifd.number(*subsampling, 0);
    auto const down = ifd.number(*subsampling, 1);
    if (!across || !down)
        return false;
    page.subsampling[0] = uint16_t(*across);
    page.subsampling[1] = uint16_t(*down);
    return true;
}

// A page is tiled as soon as it has either tag (libtiff's reading); a missing side is 0.
bool read_tiles(Ifd const& ifd, Layout& page)
{
    if (!ifd.find(TIFFTAG_TILEWIDTH) && !ifd.find(TIFFTAG_TILELENGTH))
        return true;
    page.tiled = true;
    page.rows_per_strip = UINT32_MAX;
    return read_number(ifd, TIFFTAG_TILEWIDTH, 0, page.tile_width)
        && read_number(ifd, TIFFTAG_TILELENGTH, 0, page.tile_length);
}

}

Kind kind_of(Layout const& page)
{
    if ((page.sample_format != SAMPLEFORMAT_UINT && page.sample_format != SAMPLEFORMAT_VOID)
        || page.compression == COMPRESSION_OJPEG)
        return Kind::Library;
    switch (page.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
        return one_of(page.bits, { 1, 2, 4, 8, 16 }) ? Kind::Grey : Kind::Library;
    case PHOTOMETRIC_PALETTE:
        return page.has_colour_map && one_of(page.bits, { 1, 2, 4, 8 }) ? Kind::Palette : Kind::Library;
    case PHOTOMETRIC_RGB:
        return page.samples >= 3 && one_of(page.bits, { 8, 16 }) ? Kind::Rgb : Kind::Library;
    case PHOTOMETRIC_SEPARATED:
        return page.samples >= 4 && one_of(page.bits, { 8, 16 }) && page.ink_set == INKSET_CMYK ? Kind::Cmyk
                                                                                                : Kind::Library;
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
        return page.samples >= 3 && one_of(page.bits, { 8, 16 }) ? Kind::Lab : Kind::Library;
    case PHOTOMETRIC_YCBCR:
        // libjpeg turns the YCbCr of a JPEG-compressed page into RGB.
        return page.compression == COMPRESSION_JPEG && !page.separate && page.bits == 8 ? Kind::Rgb : Kind::Library;
    default:
        return Kind::Library;
    }
}

int channels_of(Kind kind)
{
    switch (kind) {
    case Kind::Grey:
    case Kind::Palette:
        return 1;
    case Kind::Rgb:
    case Kind::Lab:
        return 3;
    case Kind::Cmyk:
        return 4;
    case Kind::Library:
        return 0;
    }
    return 0;
}

Layout layout_of(TIFF* tiff)
{
    Layout page;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &page.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &page.height);
    page.bits = field_or<uint16_t>(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    page.samples = field_or<uint16_t>(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &page.photometric);
    page.compression = field_or<uint16_t>(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    page.sample_format = field_or<uint16_t>(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    page.ink_set = field_or<uint16_t>(tiff, TIFFTAG_INKSET, INKSET_CMYK);
    page.fill_order = field_or<uint16_t>(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    // Only the codecs with a predictor know the tag.
    page.predictor = field_or<uint16_t>(tiff, TIFFTAG_PREDICTOR, PREDICTOR_NONE);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_YCBCRSUBSAMPLING, &page.subsampling[0], &page.subsampling[1]);
    uint16_t* map[3] = {};
    page.has_colour_map = TIFFGetField(tiff, TIFFTAG_COLORMAP, &map[0], &map[1], &map[2]) && map[0] && map[1] && map[2];
    page.separate = field_or<uint16_t>(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == PLANARCONFIG_SEPARATE;
    page.tiled = TIFFIsTiled(tiff) != 0;
    if (page.tiled) {
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &page.tile_width);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &page.tile_length);
    } else {
        page.rows_per_strip = field_or<uint32_t>(tiff, TIFFTAG_ROWSPERSTRIP, UINT32_MAX);
    }
    return page;
}

std::optional<Layout> layout_of(Ifd const& ifd, std::string_view name)
{
    if (!ifd.find(TIFFTAG_IMAGEWIDTH) || !ifd.find(TIFFTAG_IMAGELENGTH))
        fail_as(Fault::NotValid, name, "no page size");
    // The defaults of TIFF 6.0 section 8 and libtiff's. Of per-sample values, the first.
    Layout page;
    uint64_t width = 0;
    uint64_t height = 0;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint64_t rows_per_strip = UINT32_MAX;
    bool const read = read_number(ifd, TIFFTAG_IMAGEWIDTH, 0, width) && read_number(ifd, TIFFTAG_IMAGELENGTH, 0, height)
        && read_number(ifd, TIFFTAG_BITSPERSAMPLE, 1, page.bits)
        && read_number(ifd, TIFFTAG_SAMPLESPERPIXEL, 1, page.samples)
        && read_number(ifd, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR, page.photometric)
        && read_number(ifd, TIFFTAG_COMPRESSION, COMPRESSION_NONE, page.compression)
        && read_number(ifd, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT, page.sample_format)
        && read_number(ifd, TIFFTAG_INKSET, INKSET_CMYK, page.ink_set)
        && read_number(ifd, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB, page.fill_order)
        && read_number(ifd, TIFFTAG_PREDICTOR, PREDICTOR_NONE, page.predictor)
        && read_number(ifd, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG, planar)
        && read_number(ifd, TIFFTAG_ROWSPERSTRIP, UINT32_MAX, rows_per_strip);
    if (!read)
        return std::nullopt;
    // In the order the decoder finds them: the size, then the photometric interpretation, which
    // libtiff supplies only for old-style JPEG (YCbCr).
    check_photo_size(name, int64_t(width), int64_t(height));
    if (!ifd.find(TIFFTAG_PHOTOMETRIC) && page.compression != COMPRESSION_OJPEG)
        fail_as(Fault::NotValid, name, "no photometric interpretation");
    page.width = uint32_t(width);
    page.height = uint32_t(height);
    page.separate = planar == PLANARCONFIG_SEPARATE;
    // libtiff ignores a RowsPerStrip of 0.
    page.rows_per_strip = rows_per_strip == 0 ? UINT32_MAX : uint32_t(std::min<uint64_t>(rows_per_strip, UINT32_MAX));
    // libtiff ignores a colour map of another count than 3 x 2^bits.
    std::optional<IfdEntry> const colour_map = ifd.find(TIFFTAG_COLORMAP);
    page.has_colour_map = colour_map && page.bits <= 16 && colour_map->count == uint64_t(3) << page.bits;
    if (!read_subsampling(ifd, page) || !read_tiles(ifd, page))
        return std::nullopt;
    page.rows_per_strip = chopped_rows_per_strip(page);
    return page;
}

DecodeInfo decode_info(Page const& page)
{
    return DecodeInfo { ImageFormat::Tiff, int(page.layout.width), int(page.layout.height), page.orientation,
        page.colour };
}

uint64_t row_bytes(Layout const& layout, uint32_t width)
{
    uint64_t const samples = layout.separate ? 1 : layout.samples;
    return whole_bytes(product(product(width, samples), layout.bits));
}

uint64_t rows_bytes(Layout const& layout, uint32_t width, uint32_t rows)
{
    if (!packed_chroma(layout))
        return product(rows, row_bytes(layout, width));
    uint16_t const across = layout.subsampling[0];
    uint16_t const down = layout.subsampling[1];
    if (layout.samples != 3 || !one_of(across, { 1, 2, 4 }) || !one_of(down, { 1, 2, 4 }))
        return 0; // libtiff refuses to size it
    uint64_t const block_samples = uint64_t(across) * down + 2;
    uint64_t const block_row_bytes
        = whole_bytes(product(product(ceiling_division(width, across), block_samples), layout.bits));
    return product(block_row_bytes, ceiling_division(rows, down));
}

uint32_t piece_rows(Layout const& layout)
{
    return layout.tiled ? layout.tile_length : std::min(layout.rows_per_strip, layout.height);
}

uint64_t piece_count(Layout const& layout)
{
    uint64_t const planes = layout.separate ? layout.samples : 1;
    if (layout.tiled) {
        if (layout.tile_width == 0 || layout.tile_length == 0)
            return 0;
        return product(product(ceiling_division(layout.width, layout.tile_width),
                           ceiling_division(layout.height, layout.tile_length)),
            planes);
    }
    uint32_t const rows = piece_rows(layout);
    return rows == 0 ? 0 : product(ceiling_division(layout.height, rows), planes);
}

}
