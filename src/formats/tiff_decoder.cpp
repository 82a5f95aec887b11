#include "formats/tiff_decoder.h"

#include "base/error.h"
#include "colour/colour_conversion.h"
#include "colour/icc_profile.h"
#include "imaging/raster.h"
#include "memory/block_pool.h"
#include "memory/memory_budget.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// TIFF (classic and BigTIFF) through libtiff, to 8-bit RGB. The picture is the first page
// (IFD0) as stored; its Orientation tag (274) is returned for the caller to apply, once.
// libtiff's RGBA reader would turn a page by its tag itself, and only half-way (it flips, it
// never transposes), so it is only ever asked for the rows as they are stored.
//
// Our own conversion, from the samples libtiff decodes (any compression it knows; strips or
// tiles; contiguous or separate planes; fill order and predictors undone by libtiff):
// - grey, black or white is zero, 1, 2, 4, 8 or 16 bits: scaled to 0..255 (1 bit to 0 and
//   255, 4 bits to multiples of 17);
// - palette, 1 to 8 bits: the colour map's 16-bit entries rounded to 8 bits, unless every
//   entry is below 256 (a writer that stored 8-bit values), which are taken as they are, as
//   libtiff's RGBA reader does;
// - RGB, 8 or 16 bits; JPEG-compressed YCbCr, which libjpeg turns into RGB;
// - CMYK (separated, ink set CMYK), 8 or 16 bits: through the page's CMYK profile (tag 34675)
//   where it has one, as Little CMS's tificc converts it; else R = (255 - C)(255 - K) / 255 and
//   so on, as general-purpose image libraries convert it;
// - CIE L*a*b* (CIELab and ICCLab), 8 or 16 bits: to sRGB from the page's white point (see
//   LabToSrgb).
// 16-bit samples are rounded to 8 bits: (v * 255 + 32767) / 65535. Extra samples (alpha,
// associated or not) are dropped, never blended: every pixel keeps the colour it stores.
// The ICC profile (tag 34675, TIFF/EP and Adobe's ICC technical note) goes to the sink with the
// rows of grey, palette and RGB pages; CMYK pages are converted through it here.
// Everything else libtiff's RGBA reader can read (subsampled YCbCr without JPEG, LogLuv,
// old-style JPEG) comes through that reader, unturned; what it cannot is refused
// with its reason.
//
// Rows flow to the sink as libtiff decodes them: a strip at a time (of every plane we
// convert), or a scanline at a time where a strip is very large (libtiff decodes every codec
// a row at a time there), tiles a row of tiles at a time, the RGBA reader a strip or a row of
// tiles at a time. The
// sink is asked whether to stop before each row and each strip or row of tiles; libtiff's
// decoding of one strip or tile cannot be interrupted.
//
// Memory: libtiff reads the file in place (it is mapped from our buffer), so beside the
// page's directory it holds only a codec's state; our buffers (a scanline, or a band of a
// strip or a row of tiles per plane, and libtiff's RGBA band) are reserved in the memory
// budget before the first row. A JPEG-compressed strip or tile that is progressive makes
// libjpeg hold its coefficients, 2 bytes a sample of that strip or tile: reserved too.
// Any single allocation libtiff makes is capped, so that a page whose directory claims
// absurd counts is refused instead of being allocated.

namespace nijiori {

namespace {

constexpr tmsize_t MAX_LIBRARY_ALLOCATION = tmsize_t(256) << 20;
constexpr uint64_t FIXED_BYTES = uint64_t(1) << 20;
constexpr uint64_t JPEG_COEFFICIENT_BYTES_PER_PIXEL = 6;
// Strips up to this size are decoded whole, larger ones (a page stored as one compressed
// strip) a scanline at a time. Whole strips are faster: libtiff inflates a whole Deflate strip
// with libdeflate, a scanline with zlib (24 MP, Deflate with a predictor: 0.51 s whole, 1.17 s
// by scanlines).
constexpr uint64_t MAX_STRIP_BYTES = uint64_t(16) << 20;

// libtiff reads the file from memory through these. Mapping hands it the bytes themselves,
// so that it copies no strip it can decode where it lies.
struct MemoryFile {
    std::span<uint8_t const> bytes;
    uint64_t at = 0;
    std::string error; // libtiff's first error message, for the report
};

tmsize_t read_proc(thandle_t handle, void* to, tmsize_t size)
{
    auto* file = static_cast<MemoryFile*>(handle);
    if (size <= 0 || file->at >= file->bytes.size())
        return 0;
    size_t const count = size_t(std::min<uint64_t>(uint64_t(size), file->bytes.size() - file->at));
    std::memcpy(to, file->bytes.data() + file->at, count);
    file->at += count;
    return tmsize_t(count);
}

tmsize_t write_proc(thandle_t, void*, tmsize_t)
{
    return -1;
}

toff_t seek_proc(thandle_t handle, toff_t offset, int whence)
{
    auto* file = static_cast<MemoryFile*>(handle);
    uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = file->at;
    else if (whence == SEEK_END)
        base = file->bytes.size();
    else if (whence != SEEK_SET)
        return toff_t(-1);
    // A negative offset comes as its two's complement; a position before the start wraps
    // around past INT64_MAX.
    uint64_t const position = base + offset;
    if (position > uint64_t(INT64_MAX))
        return toff_t(-1);
    file->at = position;
    return position;
}

int close_proc(thandle_t)
{
    return 0;
}

toff_t size_proc(thandle_t handle)
{
    return static_cast<MemoryFile*>(handle)->bytes.size();
}

int map_proc(thandle_t handle, void** base, toff_t* size)
{
    auto* file = static_cast<MemoryFile*>(handle);
    // libtiff only reads through the mapping of a file opened for reading.
    *base = const_cast<uint8_t*>(file->bytes.data());
    *size = file->bytes.size();
    return 1;
}

void unmap_proc(thandle_t, void*, toff_t)
{ }

int keep_first_error(TIFF*, void* user_data, char const*, char const* format, va_list args)
{
    auto* file = static_cast<MemoryFile*>(user_data);
    if (file->error.empty()) {
        char text[256];
        std::vsnprintf(text, sizeof text, format, args);
        file->error = text;
    }
    return 1; // handled: libtiff's process-wide handler (standard error) stays quiet
}

int ignore_warning(TIFF*, void*, char const*, char const*, va_list)
{
    return 1;
}

struct TiffClose {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using Tiff = std::unique_ptr<TIFF, TiffClose>;

struct OptionsFree {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

[[noreturn]] void fail_with(MemoryFile const& file, std::string_view name, std::string_view what)
{
    if (file.error.empty())
        fail(name, what);
    fail(name, std::string(what) + " (" + file.error + ")");
}

Tiff open_tiff(MemoryFile& file, std::string_view name)
{
    std::unique_ptr<TIFFOpenOptions, OptionsFree> const options(TIFFOpenOptionsAlloc());
    if (!options)
        fail(name, "out of memory");
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), MAX_LIBRARY_ALLOCATION);
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keep_first_error, &file);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignore_warning, &file);
    std::string const label(name);
    Tiff tiff(TIFFClientOpenExt(label.c_str(), "r", &file, read_proc, write_proc, seek_proc, close_proc, size_proc,
        map_proc, unmap_proc, options.get()));
    if (!tiff)
        fail_with(file, name, "not a valid TIFF file");
    return tiff;
}

// Reads an unsigned integer of `size` bytes at `at` in the file's byte order.
uint64_t read_uint(std::span<uint8_t const> bytes, uint64_t at, int size, bool big_endian)
{
    uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
        uint64_t const byte = bytes[size_t(at) + size_t(big_endian ? i : size - 1 - i)];
        value = value << 8 | byte;
    }
    return value;
}

// True when the values of the first page's picture tags lie inside the file. libtiff ignores
// a tag whose values it cannot read, with a warning, and goes on: a file cut before its colour
// map would then be read as grey. (Strips and tiles past the end are refused by libtiff.)
bool picture_tags_inside(std::span<uint8_t const> bytes)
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
    static constexpr uint8_t TYPE_SIZES[] = { 0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8 };
    bool const big_endian = bytes[0] == 'M';
    bool const big_tiff = read_uint(bytes, 2, 2, big_endian) == 43;
    int const offset_size = big_tiff ? 8 : 4;
    uint64_t const size = bytes.size();
    auto inside = [&](uint64_t at, uint64_t length) { return at <= size && length <= size - at; };
    uint64_t const header = big_tiff ? 16 : 8;
    if (!inside(0, header))
        return false;
    uint64_t const ifd = read_uint(bytes, big_tiff ? 8 : 4, offset_size, big_endian);
    int const count_size = big_tiff ? 8 : 2;
    if (!inside(ifd, uint64_t(count_size)))
        return false; // libtiff refuses it with its own words
    uint64_t const entries = read_uint(bytes, ifd, count_size, big_endian);
    uint64_t const entry_size = big_tiff ? 20 : 12;
    for (uint64_t i = 0; i < entries; ++i) {
        uint64_t const entry = ifd + uint64_t(count_size) + i * entry_size;
        if (!inside(entry, entry_size))
            return false;
        uint16_t const tag = uint16_t(read_uint(bytes, entry, 2, big_endian));
        uint16_t const type = uint16_t(read_uint(bytes, entry + 2, 2, big_endian));
        if (std::ranges::find(PICTURE_TAGS, tag) == std::end(PICTURE_TAGS) || type >= std::size(TYPE_SIZES)
            || TYPE_SIZES[type] == 0)
            continue;
        uint64_t const count = read_uint(bytes, entry + 4, offset_size, big_endian);
        if (count > size) // more values than the file has bytes
            return false;
        uint64_t const length = count * TYPE_SIZES[type];
        if (length > uint64_t(offset_size)
            && !inside(read_uint(bytes, entry + 4 + uint64_t(offset_size), offset_size, big_endian), length))
            return false;
    }
    return true;
}

// How the page's samples become RGB: by our own conversion, or by libtiff's RGBA reader.
enum class Kind {
    Grey,
    Palette,
    Rgb,
    Cmyk,
    Lab,
    Library
};

struct Page {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bits = 1;
    uint16_t samples = 1; // per pixel, extra samples included
    uint16_t photometric = 0;
    uint16_t compression = COMPRESSION_NONE;
    bool separate = false; // one plane per sample
    bool tiled = false;
    uint32_t band_rows = 1; // rows per strip, or tile height
    uint32_t tile_width = 0;
    Orientation orientation = Orientation::Normal;
    float white[2] = {}; // chromaticity of the white point, for L*a*b*
    Kind kind = Kind::Library;
    int channels = 0; // samples we convert: 1, 3 or 4
    bool min_is_white = false;
};

template <typename T>
T field_or(TIFF* tiff, uint32_t tag, T otherwise)
{
    T value {};
    return TIFFGetFieldDefaulted(tiff, tag, &value) ? value : otherwise;
}

bool one_of(uint16_t value, std::initializer_list<uint16_t> values)
{
    return std::ranges::find(values, value) != values.end();
}

Kind kind_of(TIFF* tiff, Page const& page)
{
    uint16_t const format = field_or<uint16_t>(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    if ((format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID) || page.compression == COMPRESSION_OJPEG)
        return Kind::Library;
    switch (page.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
        return one_of(page.bits, { 1, 2, 4, 8, 16 }) ? Kind::Grey : Kind::Library;
    case PHOTOMETRIC_PALETTE: {
        uint16_t* red = nullptr;
        uint16_t* green = nullptr;
        uint16_t* blue = nullptr;
        bool const has_map = TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue) && red && green && blue;
        return has_map && one_of(page.bits, { 1, 2, 4, 8 }) ? Kind::Palette : Kind::Library;
    }
    case PHOTOMETRIC_RGB:
        return page.samples >= 3 && one_of(page.bits, { 8, 16 }) ? Kind::Rgb : Kind::Library;
    case PHOTOMETRIC_SEPARATED:
        return page.samples >= 4 && one_of(page.bits, { 8, 16 })
                && field_or<uint16_t>(tiff, TIFFTAG_INKSET, INKSET_CMYK) == INKSET_CMYK
            ? Kind::Cmyk
            : Kind::Library;
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
        return page.samples >= 3 && one_of(page.bits, { 8, 16 }) ? Kind::Lab : Kind::Library;
    case PHOTOMETRIC_YCBCR:
        // libjpeg turns the YCbCr of a JPEG-compressed page into RGB (set in read_page).
        return page.compression == COMPRESSION_JPEG && !page.separate && page.bits == 8 ? Kind::Rgb : Kind::Library;
    default:
        return Kind::Library;
    }
}

Page read_page(TIFF* tiff, MemoryFile const& file, std::string_view name)
{
    Page page;
    if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &page.width) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &page.height))
        fail_with(file, name, "TIFF page without a size");
    check_photo_size(name, page.width, page.height);
    page.bits = field_or<uint16_t>(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    page.samples = field_or<uint16_t>(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    page.compression = field_or<uint16_t>(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    page.separate = field_or<uint16_t>(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == PLANARCONFIG_SEPARATE;
    page.tiled = TIFFIsTiled(tiff) != 0;
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &page.photometric))
        fail_with(file, name, "TIFF page without a photometric interpretation");
    page.orientation = orientation_from_tag(field_or<uint16_t>(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT));
    if (page.tiled) {
        uint32_t tile_height = 0;
        if (!TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &page.tile_width)
            || !TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_height) || page.tile_width == 0 || tile_height == 0)
            fail_with(file, name, "TIFF tiles without a size");
        page.band_rows = tile_height;
    } else {
        page.band_rows = field_or<uint32_t>(tiff, TIFFTAG_ROWSPERSTRIP, page.height);
    }
    page.band_rows = std::clamp<uint32_t>(page.band_rows, 1, page.height);
    page.kind = kind_of(tiff, page);
    if (page.kind == Kind::Rgb && page.photometric == PHOTOMETRIC_YCBCR
        && !TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
        fail_with(file, name, "cannot convert the TIFF page's YCbCr to RGB");
    page.min_is_white = page.photometric == PHOTOMETRIC_MINISWHITE;
    page.channels = page.kind == Kind::Rgb || page.kind == Kind::Lab ? 3 : page.kind == Kind::Cmyk ? 4 : 1;
    if (page.kind == Kind::Lab) {
        // Without the tag, D50, as Adobe's TIFF notes and libtiff have it.
        float* white = nullptr;
        if (!TIFFGetFieldDefaulted(tiff, TIFFTAG_WHITEPOINT, &white) || !white || !(white[1] > 0.01f)
            || !(white[0] > 0.01f) || !(white[0] + white[1] < 0.99f))
            fail_with(file, name, "TIFF L*a*b* page with an impossible white point");
        page.white[0] = white[0];
        page.white[1] = white[1];
    }
    return page;
}

// The page's ICC profile, read once read_page has checked its size. L*a*b* and LogLuv samples
// are colours already: a profile beside them is ignored.
EmbeddedColour read_colour(TIFF* tiff, Page const& page)
{
    EmbeddedColour colour;
    uint32_t count = 0;
    void* data = nullptr;
    if (!TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &count, &data) || !data || count == 0)
        return colour;
    switch (page.photometric) {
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

// The page's stored rows, one at a time and in order, as libtiff decodes them: one pointer
// to the row of each plane we convert (contiguous samples: one plane holding all of them).
class StoredRows {
public:
    StoredRows(TIFF* tiff, Page const& page, MemoryFile const& file, std::string_view name, RowSink& sink)
        : m_tiff(tiff)
        , m_page(page)
        , m_file(file)
        , m_name(name)
        , m_planes(page.separate ? page.channels : 1)
        , m_row_bytes(uint64_t(TIFFScanlineSize64(tiff)))
        , m_whole_rows(!page.separate && !page.tiled && uint64_t(TIFFStripSize64(tiff)) > MAX_STRIP_BYTES)
        , m_rows_held(m_whole_rows ? 1 : page.band_rows)
        , m_piece_bytes(page.tiled ? uint64_t(TIFFTileSize64(tiff)) : 0)
        , m_reservation(reserve_memory(name, m_piece_bytes + jpeg_bytes(page) + FIXED_BYTES))
        , m_band(sink.block_pool(), band_bytes(name), name)
        , m_piece(page.tiled ? m_piece_bytes : 0)
    { }

    // Row y's planes; y goes 0, 1, ..., height - 1.
    void read(uint32_t y, uint8_t const** planes)
    {
        if (m_whole_rows) {
            if (TIFFReadScanline(m_tiff, m_band.data(), y, 0) < 0)
                fail_with(m_file, m_name, "damaged TIFF image data");
            planes[0] = m_band.data();
            return;
        }
        if (y % m_page.band_rows == 0)
            read_band(y);
        uint32_t const row = y % m_page.band_rows;
        for (int p = 0; p < m_planes; ++p)
            planes[p] = plane(p) + size_t(row) * m_row_bytes;
    }

private:
    static uint64_t jpeg_bytes(Page const& page)
    {
        if (page.compression != COMPRESSION_JPEG)
            return 0;
        uint64_t const piece_width = page.tiled ? page.tile_width : page.width;
        return JPEG_COEFFICIENT_BYTES_PER_PIXEL * piece_width * page.band_rows;
    }

    uint64_t band_bytes(std::string_view name) const
    {
        if (m_row_bytes == 0 || (m_page.tiled && m_piece_bytes == 0))
            fail_with(m_file, name, "TIFF rows of impossible size");
        return m_row_bytes * m_rows_held * uint64_t(m_planes);
    }

    uint8_t* plane(int p) const { return m_band.data() + size_t(p) * m_rows_held * m_row_bytes; }

    void read_band(uint32_t top)
    {
        uint32_t const rows = std::min(m_page.band_rows, m_page.height - top);
        for (int p = 0; p < m_planes; ++p) {
            if (m_page.tiled)
                read_tiles(top, rows, p);
            else if (TIFFReadEncodedStrip(
                         m_tiff, TIFFComputeStrip(m_tiff, top, uint16_t(p)), plane(p), tmsize_t(rows * m_row_bytes))
                < tmsize_t(rows * m_row_bytes))
                fail_with(m_file, m_name, "damaged TIFF image data");
        }
    }

    // The tiles across the page at row `top`, of plane `p`, laid side by side.
    void read_tiles(uint32_t top, uint32_t rows, int p)
    {
        uint64_t const tile_row_bytes = uint64_t(TIFFTileRowSize64(m_tiff));
        uint64_t const pixel_bits = uint64_t(m_page.bits) * (m_page.separate ? 1 : m_page.samples);
        for (uint32_t x = 0; x < m_page.width; x += m_page.tile_width) {
            if (TIFFReadTile(m_tiff, m_piece.data(), x, top, 0, uint16_t(p)) < 0)
                fail_with(m_file, m_name, "damaged TIFF image data");
            // Tile widths are multiples of 16, so every tile starts on a whole byte.
            uint64_t const at = uint64_t(x) * pixel_bits / 8;
            uint64_t const count = std::min(tile_row_bytes, m_row_bytes - at);
            for (uint32_t r = 0; r < rows; ++r)
                std::memcpy(plane(p) + r * m_row_bytes + at, m_piece.data() + r * tile_row_bytes, count);
        }
    }

    TIFF* const m_tiff;
    Page const& m_page;
    MemoryFile const& m_file;
    std::string_view const m_name;
    int const m_planes;
    uint64_t const m_row_bytes; // of one plane
    bool const m_whole_rows; // large contiguous strips: read a scanline at a time
    uint64_t const m_rows_held;
    uint64_t const m_piece_bytes;
    MemoryReservation const m_reservation;
    ScratchBlock const m_band;
    std::vector<uint8_t> m_piece; // one tile
};

// Sample `index` of a row of `bits`-bit samples, packed from the most significant bit.
uint32_t sample_at(uint8_t const* row, size_t index, int bits)
{
    if (bits == 8)
        return row[index];
    if (bits == 16) {
        uint16_t value;
        std::memcpy(&value, row + 2 * index, 2); // libtiff has put it in our byte order
        return value;
    }
    size_t const bit = index * size_t(bits);
    return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

uint8_t to_8_bits(uint32_t value, int bits)
{
    uint32_t const max = (1u << bits) - 1;
    return uint8_t((value * 255 + max / 2) / max);
}

// CIE L*a*b* samples (CIELab: a* and b* signed; ICCLab: offset by half their range) to sRGB:
// L*a*b* to XYZ relative to the page's white point, adapted to D65 by the Bradford transform
// where that white point is another, then sRGB's matrix and transfer curve, rounded.
// (libtiff's RGBA reader uses a plain 2.4 power and no adaptation: up to 40 levels off in
// dark saturated colours.)
class LabToSrgb {
public:
    explicit LabToSrgb(Page const& page)
        : m_bits(page.bits)
        , m_icc(page.photometric == PHOTOMETRIC_ICCLAB)
    {
        double const white[3]
            = { page.white[0] / page.white[1], 1.0, (1.0 - page.white[0] - page.white[1]) / page.white[1] };
        double const d65[3] = { 0.3127 / 0.3290, 1.0, (1.0 - 0.3127 - 0.3290) / 0.3290 };
        static constexpr double BRADFORD[3][3]
            = { { 0.8951, 0.2664, -0.1614 }, { -0.7502, 1.7135, 0.0367 }, { 0.0389, -0.0685, 1.0296 } };
        static constexpr double BRADFORD_INVERSE[3][3] = { { 0.9869929, -0.1470543, 0.1599627 },
            { 0.4323053, 0.5183603, 0.0492912 }, { -0.0085287, 0.0400428, 0.9684867 } };
        static constexpr double XYZ_TO_SRGB[3][3] = { { 3.2404542, -1.5371385, -0.4985314 },
            { -0.9692660, 1.8760108, 0.0415560 }, { 0.0556434, -0.2040259, 1.0572252 } };
        double cone_white[3];
        double cone_d65[3];
        for (int i = 0; i < 3; ++i) {
            cone_white[i] = cone_d65[i] = 0;
            for (int k = 0; k < 3; ++k) {
                cone_white[i] += BRADFORD[i][k] * white[k];
                cone_d65[i] += BRADFORD[i][k] * d65[k];
            }
        }
        // XYZ relative to the page's white (Y of white = 1) to linear sRGB: the sRGB matrix,
        // after the adaptation, with the white's own XYZ folded in.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                double adapted = 0; // row i, column j of XYZ_TO_SRGB * BRADFORD^-1 * scale * BRADFORD
                for (int k = 0; k < 3; ++k) {
                    double inner = 0;
                    for (int l = 0; l < 3; ++l)
                        inner += BRADFORD_INVERSE[k][l] * cone_d65[l] / cone_white[l] * BRADFORD[l][j];
                    adapted += XYZ_TO_SRGB[i][k] * inner;
                }
                m_matrix[i][j] = adapted * white[j];
            }
    }

    void to_rgb(uint32_t const* raw, uint8_t* rgb) const
    {
        double const full = m_bits == 16 ? 65535.0 : 255.0;
        double const lightness = raw[0] * 100.0 / full;
        double a;
        double b;
        if (m_icc) {
            a = m_bits == 16 ? raw[1] / 256.0 - 128.0 : double(raw[1]) - 128.0;
            b = m_bits == 16 ? raw[2] / 256.0 - 128.0 : double(raw[2]) - 128.0;
        } else if (m_bits == 16) {
            a = int16_t(uint16_t(raw[1])) / 256.0;
            b = int16_t(uint16_t(raw[2])) / 256.0;
        } else {
            a = int8_t(uint8_t(raw[1]));
            b = int8_t(uint8_t(raw[2]));
        }
        double const fy = (lightness + 16.0) / 116.0;
        double const f[3] = { fy + a / 500.0, fy, fy - b / 200.0 };
        double relative[3]; // X / Xw, Y / Yw, Z / Zw
        for (int i = 0; i < 3; ++i)
            relative[i]
                = f[i] > 6.0 / 29.0 ? f[i] * f[i] * f[i] : 3.0 * (6.0 / 29.0) * (6.0 / 29.0) * (f[i] - 4.0 / 29.0);
        for (int i = 0; i < 3; ++i) {
            double const linear
                = m_matrix[i][0] * relative[0] + m_matrix[i][1] * relative[1] + m_matrix[i][2] * relative[2];
            double const clamped = std::clamp(linear, 0.0, 1.0);
            double const encoded
                = clamped <= 0.0031308 ? 12.92 * clamped : 1.055 * std::pow(clamped, 1.0 / 2.4) - 0.055;
            rgb[i] = uint8_t(std::lround(encoded * 255.0));
        }
    }

private:
    int const m_bits;
    bool const m_icc;
    double m_matrix[3][3] = {};
};

// The page's samples turned into RGB rows.
class Converter {
public:
    // `cmyk_profile`: the conversion of CMYK samples, null for the formula.
    Converter(TIFF* tiff, Page const& page, std::shared_ptr<ColourTransform const> cmyk_profile)
        : m_page(page)
        , m_cmyk_profile(std::move(cmyk_profile))
        , m_cmyk(m_cmyk_profile ? size_t(page.width) * 4 : 0)
    {
        if (page.kind == Kind::Palette)
            m_palette = read_palette(tiff, page.bits);
        if (page.kind == Kind::Lab)
            m_lab.emplace(page);
    }

    void convert(uint8_t const* const* planes, uint8_t* rgb) const
    {
        int const bits = m_page.bits;
        // The common cases, without looking at each sample's bits: 8-bit RGB, with or
        // without samples beside it, in one plane or three.
        if (m_page.kind == Kind::Rgb && bits == 8) {
            if (!m_page.separate && m_page.samples == 3) {
                std::memcpy(rgb, planes[0], size_t(m_page.width) * 3);
                return;
            }
            size_t const step = m_page.separate ? 1 : m_page.samples;
            uint8_t const* red = planes[0];
            uint8_t const* green = m_page.separate ? planes[1] : planes[0] + 1;
            uint8_t const* blue = m_page.separate ? planes[2] : planes[0] + 2;
            for (size_t x = 0, at = 0; x < m_page.width; ++x, at += step) {
                rgb[3 * x] = red[at];
                rgb[3 * x + 1] = green[at];
                rgb[3 * x + 2] = blue[at];
            }
            return;
        }
        uint8_t value[4] = {};
        uint32_t raw[4] = {};
        uint8_t* const first = rgb;
        for (uint32_t x = 0; x < m_page.width; ++x, rgb += 3) {
            for (int c = 0; c < m_page.channels; ++c) {
                raw[c] = m_page.separate ? sample_at(planes[c], x, bits)
                                         : sample_at(planes[0], size_t(x) * m_page.samples + size_t(c), bits);
                value[c] = m_page.kind == Kind::Palette ? uint8_t(raw[c]) : to_8_bits(raw[c], bits);
            }
            switch (m_page.kind) {
            case Kind::Grey: {
                uint8_t const grey = m_page.min_is_white ? uint8_t(255 - value[0]) : value[0];
                rgb[0] = rgb[1] = rgb[2] = grey;
                break;
            }
            case Kind::Palette:
                std::memcpy(rgb, &m_palette[size_t(value[0]) * 3], 3);
                break;
            case Kind::Rgb:
                std::memcpy(rgb, value, 3);
                break;
            case Kind::Cmyk:
                if (m_cmyk_profile) {
                    std::memcpy(&m_cmyk[size_t(x) * 4], value, 4);
                    break;
                }
                for (int c = 0; c < 3; ++c)
                    rgb[c] = uint8_t(((255 - value[c]) * (255 - value[3]) + 127) / 255);
                break;
            case Kind::Lab:
                m_lab->to_rgb(raw, rgb);
                break;
            case Kind::Library:
                break;
            }
        }
        if (m_cmyk_profile)
            m_cmyk_profile->convert(m_cmyk.data(), first, m_page.width);
    }

private:
    static std::vector<uint8_t> read_palette(TIFF* tiff, int bits)
    {
        uint16_t* map[3] = {};
        TIFFGetField(tiff, TIFFTAG_COLORMAP, &map[0], &map[1], &map[2]); // checked by kind_of
        size_t const entries = size_t(1) << bits;
        bool eight_bit = true;
        for (auto const* channel : map)
            eight_bit = eight_bit && std::all_of(channel, channel + entries, [](uint16_t v) { return v < 256; });
        std::vector<uint8_t> palette(entries * 3);
        for (size_t i = 0; i < entries; ++i)
            for (int c = 0; c < 3; ++c)
                palette[i * 3 + size_t(c)] = eight_bit ? uint8_t(map[c][i]) : to_8_bits(map[c][i], 16);
        return palette;
    }

    Page const& m_page;
    std::vector<uint8_t> m_palette; // 3 bytes an entry
    std::optional<LabToSrgb> m_lab;
    std::shared_ptr<ColourTransform const> m_cmyk_profile;
    mutable std::vector<uint8_t> m_cmyk; // a row's CMYK samples on their way through the profile
};

DecodeInfo decode_own(
    TIFF* tiff, Page const& page, EmbeddedColour colour, MemoryFile const& file, std::string_view name, RowSink& sink)
{
    StoredRows rows(tiff, page, file, name, sink);
    std::shared_ptr<ColourTransform const> cmyk_profile;
    if (page.kind == Kind::Cmyk)
        cmyk_profile = take_cmyk_conversion(colour, sink.colour_cache(), false);
    Converter const converter(tiff, page, std::move(cmyk_profile));
    std::vector<uint8_t> rgb(size_t(page.width) * 3);
    uint8_t const* planes[4] = {};
    DecodeInfo const info { ImageFormat::Tiff, int(page.width), int(page.height), page.orientation, colour };
    sink.begin(info);
    for (uint32_t y = 0; y < page.height; ++y) {
        throw_if_stopped(sink);
        rows.read(y, planes);
        converter.convert(planes, rgb.data());
        sink.put_row(int(y), rgb.data());
    }
    return info;
}

struct RgbaImageEnd {
    void operator()(TIFFRGBAImage* image) const { TIFFRGBAImageEnd(image); }
};

// libtiff's RGBA reader, a strip or a row of tiles at a time, rows as stored.
DecodeInfo decode_through_library(
    TIFF* tiff, Page const& page, EmbeddedColour colour, MemoryFile const& file, std::string_view name, RowSink& sink)
{
    char message[1024] = "";
    if (!TIFFRGBAImageOK(tiff, message))
        fail(name, std::string("unsupported TIFF image (") + message + ")");
    uint64_t const piece_bytes = page.tiled ? uint64_t(TIFFTileSize64(tiff)) : uint64_t(TIFFStripSize64(tiff));
    MemoryReservation const reservation = reserve_memory(name, piece_bytes * page.samples + FIXED_BYTES);
    // A strip or a row of tiles at a time, and at most MAX_STRIP_BYTES of RGBA: a band that
    // begins inside a strip makes libtiff decode that strip again from its start, but a page
    // stored as one large strip is rare among the layouts that come this way (libtiff cuts an
    // uncompressed one into small strips itself), and a few bytes claiming a large page must
    // not make us allocate for all of it. A multiple of 16 rows, so that no band starts
    // inside a block of subsampled chroma.
    uint32_t const band_rows = page.band_rows <= 16
        ? page.band_rows
        : std::min(
            page.band_rows, std::max<uint32_t>(16, uint32_t(MAX_STRIP_BYTES / (uint64_t(page.width) * 4)) / 16 * 16));
    ScratchBlock const band(sink.block_pool(), uint64_t(page.width) * band_rows * 4, name);
    TIFFRGBAImage image {};
    if (!TIFFRGBAImageBegin(&image, tiff, 1, message))
        fail(name, std::string("unsupported TIFF image (") + message + ")");
    std::unique_ptr<TIFFRGBAImage, RgbaImageEnd> const end(&image);
    // The same orientation as the page's: no flip, the rows as stored.
    image.req_orientation = image.orientation;
    auto* const pixels = reinterpret_cast<uint32_t*>(band.data());
    std::vector<uint8_t> rgb(size_t(page.width) * 3);
    DecodeInfo const info { ImageFormat::Tiff, int(page.width), int(page.height), page.orientation, std::move(colour) };
    sink.begin(info);
    for (uint32_t top = 0; top < page.height; top += band_rows) {
        throw_if_stopped(sink);
        uint32_t const rows = std::min(band_rows, page.height - top);
        image.row_offset = int(top);
        image.col_offset = 0;
        if (!TIFFRGBAImageGet(&image, pixels, page.width, rows))
            fail_with(file, name, "damaged TIFF image data");
        for (uint32_t r = 0; r < rows; ++r) {
            throw_if_stopped(sink);
            uint32_t const* from = pixels + size_t(r) * page.width;
            for (uint32_t x = 0; x < page.width; ++x) {
                rgb[size_t(x) * 3] = uint8_t(TIFFGetR(from[x]));
                rgb[size_t(x) * 3 + 1] = uint8_t(TIFFGetG(from[x]));
                rgb[size_t(x) * 3 + 2] = uint8_t(TIFFGetB(from[x]));
            }
            sink.put_row(int(top + r), rgb.data());
        }
    }
    return info;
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

DecodeInfo decode_tiff(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink)
{
    if (!sniff_tiff(bytes))
        fail(name, "not a TIFF file");
    MemoryFile file { bytes, 0, {} };
    Tiff const tiff = open_tiff(file, name);
    if (!picture_tags_inside(bytes))
        fail(name, "truncated file");
    Page const page = read_page(tiff.get(), file, name);
    EmbeddedColour colour = read_colour(tiff.get(), page);
    throw_if_stopped(sink);
    if (page.kind == Kind::Library)
        return decode_through_library(tiff.get(), page, std::move(colour), file, name, sink);
    return decode_own(tiff.get(), page, std::move(colour), file, name, sink);
}

}
