#include "formats/png/png_decoder.h"

#include "base/error.h"
#include "formats/png/png_chunks.h"
#include "formats/png/png_colour.h"
#include "formats/png/png_errors.h"
#include "formats/png/png_image_data.h"
#include "formats/png/png_metadata.h"
#include "formats/png/png_shared.h"
#include "formats/samples.h"
#include "imaging/raster.h"
#include "memory/large_block.h"

#include <spng.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// PNG to 8-bit RGB in the stored colours:
// - 8 bits and below as libspng's SPNG_FMT_RGB8: palette looked up, grey expanded by bit
//   replication, alpha dropped (never blended), tRNS ignored, no gamma correction.
// - 16 bits: each sample rounded to 8 bits, (v * 255 + 32767) / 65535. Keeping just the
//   high byte would darken every value by up to one level.
// - Bad CRCs in critical chunks (IHDR, PLTE, IDAT, IEND), bad zlib data, too little image
//   data and a file that ends before IEND are errors. An ancillary chunk with a bad CRC is
//   dropped (PNG 1.2 chapter 13, error checking, leaves ancillary chunks to the decoder).
//   pngsuite/xcsn0g01.png (bad IDAT CRC) is therefore refused, the way the suite marks it.
//   The zlib stream's own Adler-32 is not checked: the IDAT CRCs already cover every byte
//   of it as stored, and on screenshots, which inflate to many times their size, summing
//   the inflated bytes took about a tenth of the decode. Nor is the stream read past the
//   end of the image: what follows the last scanline is ignored, as libspng ignores it.
// - Refusals are told in the words of every format (png_errors.h), libspng's text as their
//   detail.
//
// Two ways to the pixels, one verdict. libspng parses and checks every chunk: the header,
// the palette, the order, sizes, duplicates and limits of the ancillary chunks, the CRCs.
// Its own decoding, though, inflates through zlib and unfilters a byte at a time, which on
// screenshots and photos took nine tenths of a generation's time. So a non-interlaced image
// (nearly every photo and screenshot) is decoded whole (png_image_data.h: libdeflate into
// one buffer of scanlines, unfiltered a pixel at a time), and libspng checks everything
// else on a stand-in for the file: the same bytes with the image data replaced by that of
// one pixel, which it decodes in microseconds. Wherever the whole decode cannot stand for
// libspng's, or the stand-in is refused, the file is decoded by libspng after all, which
// then gives the pixels or the error it always has (and in the order it finds them):
// - Adam7 images, which need all seven passes before any row is whole: decoded into a
//   whole-image buffer first, one pass row at a time (libspng's progressive decoding),
//   asking the sink between rows whether to stop.
// - Damaged files, and image data that only libspng reads to the image's end (a stream
//   damaged past it, or going on past it) or a header it refuses.
// - Images whose scanline buffer the memory budget refuses: libspng streams them row by row
//   through a buffer of two rows.
//   Rows from libspng stream into the sink as they are decoded.
// One difference remains, in streams no encoder writes: libdeflate decodes a few deflate
// codes that zlib refuses as invalid, litlen codes 286 and 287 (as length 258) and
// distance codes 30 and 31 (RFC 1951 section 3.2.6 says they never occur). A file whose
// image data uses them decodes here where libspng refuses it.
//
// Orientation: read_png_orientation (png_metadata.h) finds it in the file's chunks before
// the pixels are decoded, wherever the metadata stands. Colour: read_png_colour (png_colour.h),
// from iCCP or sRGB, once the header has passed its checks.
// Text chunks are held by libspng while the image decodes, so their size is capped
// (MAX_CHUNK_BYTES each after decompression, MAX_CHUNK_CACHE in all); a file beyond that is
// refused rather than allowed to take unbounded memory. Below the caps a large text chunk
// costs nothing but its memory: pillow-images/png_decompression_dos.png (three zTXt chunks
// of 2 MiB each once inflated) decodes.

namespace nijiori {

namespace {

// Bounds on what libspng keeps of ancillary chunks (text, eXIf, iCCP). XMP packets with
// editing history and embedded thumbnails reach a few megabytes; 16 MiB per chunk leaves
// room for those while a decompression bomb stops early.
constexpr size_t MAX_CHUNK_BYTES = MAX_PNG_TEXT_BYTES;
constexpr size_t MAX_CHUNK_CACHE = size_t(64) << 20;

struct SpngFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngContext = std::unique_ptr<spng_ctx, SpngFree>;

// The file a decode through libspng reads, and its reports.
struct PngFile {
    std::span<uint8_t const> bytes;
    std::string_view name;

    [[noreturn]] void refuse(int code) const { fail(name, describe_spng_error(code, bytes)); }
    void check(int code) const
    {
        if (code != 0)
            refuse(code);
    }
};

// A libspng context reading `bytes`, with the limits every PNG is read under. nullptr when
// libspng has no memory for it or refuses a setting.
SpngContext open_context(std::span<uint8_t const> bytes)
{
    SpngContext ctx(spng_ctx_new(SPNG_CTX_IGNORE_ADLER32));
    if (!ctx)
        return nullptr;
    // libspng works out its row sizes when it reads IHDR and reports rows over 4 GiB as an
    // "arithmetic overflow"; with our own bound on the sides it refuses those first.
    if (spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()) != 0
        || spng_set_chunk_limits(ctx.get(), MAX_CHUNK_BYTES, MAX_CHUNK_CACHE) != 0
        || spng_set_image_limits(ctx.get(), MAX_RASTER_SIDE, MAX_RASTER_SIDE) != 0)
        return nullptr;
    return ctx;
}

// 16-bit images are decoded in the file's own sample layout (SPNG_FMT_PNG, host byte
// order) and rounded here; the rest straight to RGB.
int spng_format(uint8_t bit_depth)
{
    return bit_depth == 16 ? SPNG_FMT_PNG : SPNG_FMT_RGB8;
}

// libspng takes a file that ends inside IEND's CRC for whole: the code its reader returns at
// the end of the data is the one it uses for "drop this chunk". IEND is always the same 12
// bytes, so a whole file holds them.
bool has_complete_iend(std::span<uint8_t const> bytes)
{
    static constexpr char IEND[] = { 0, 0, 0, 0, 'I', 'E', 'N', 'D', '\xae', '\x42', '\x60', '\x82' };
    std::string_view file(reinterpret_cast<char const*>(bytes.data()), bytes.size());
    return file.rfind(std::string_view(IEND, sizeof IEND)) != std::string_view::npos;
}

// Wherever the metadata stands, before or after the image data, the orientation is known
// before the first pixel.
Orientation png_orientation(std::span<uint8_t const> bytes)
{
    return orientation_from_tag(read_png_orientation(bytes));
}

// ---------------------------------------------------------------------------------------
// The whole decode, and libspng's checks on a stand-in

void append_chunk(std::vector<uint8_t>& file, std::string_view type, std::span<uint8_t const> data)
{
    size_t const at = file.size();
    file.resize(at + 12 + data.size());
    std::copy(data.begin(), data.end(), file.begin() + ptrdiff_t(at + 8));
    seal_png_chunk(file.data() + at, type, uint32_t(data.size()));
}

// The zlib stream of one scanline of zeros with filter type None, `bytes` long with the
// filter type: one stored deflate block (RFC 1951 section 3.2.4) and its Adler-32.
std::vector<uint8_t> zero_scanline_stream(size_t bytes)
{
    std::vector<uint8_t> stream
        = { 0x78, 0x01, 0x01, uint8_t(bytes), uint8_t(bytes >> 8), uint8_t(~bytes), uint8_t(~bytes >> 8) };
    stream.insert(stream.end(), bytes, 0);
    uint32_t const adler = uint32_t(bytes) << 16 | 1;
    stream.insert(stream.end(), { uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler) });
    return stream;
}

// `png` with its image made 1 x 1: IHDR with width and height 1 (its other fields kept, and
// so what libspng checks of them), the run of IDAT chunks replaced by one holding a
// scanline of zeros; every other byte as it was. Nothing libspng checks of the chunks
// depends on the width or height, so it checks this file's chunks as the original's, and
// decodes its image data in microseconds.
std::vector<uint8_t> stand_in_for(std::span<uint8_t const> png, PngImageLayout const& layout)
{
    std::vector<uint8_t> file(png.begin(), png.begin() + ptrdiff_t(layout.header.offset));
    std::vector<uint8_t> header(layout.header.data.begin(), layout.header.data.end());
    header[3] = 1; // width and height, big-endian
    std::fill_n(header.begin(), 3, 0);
    std::fill_n(header.begin() + 4, 3, 0);
    header[7] = 1;
    append_chunk(file, "IHDR", header);
    file.insert(
        file.end(), png.begin() + ptrdiff_t(layout.header.end()), png.begin() + ptrdiff_t(layout.image_data_begin));
    size_t const scanline = 1 + (size_t(png_channel_count(layout.colour_type)) * layout.bit_depth + 7) / 8;
    append_chunk(file, "IDAT", zero_scanline_stream(scanline));
    file.insert(file.end(), png.begin() + ptrdiff_t(layout.image_data_end), png.end());
    return file;
}

// libspng's verdict on everything in `png` but the image data, reached by decoding the
// stand-in as decode_with_libspng decodes a file. The palette libspng would look indices up
// in when the stand-in passes; nullopt when anything fails.
std::optional<Palette> check_around_image_data(std::span<uint8_t const> png, PngImageLayout const& layout)
{
    // The stand-in copies everything but the image data: for a photo, some kilobytes of
    // metadata. A file with more than libspng would keep of its chunks is left to libspng,
    // which reads it in place, rather than copied.
    if (png.size() - (layout.image_data_end - layout.image_data_begin) > MAX_CHUNK_CACHE)
        return std::nullopt;
    std::vector<uint8_t> const stand_in = stand_in_for(png, layout);
    SpngContext const ctx = open_context(stand_in);
    if (!ctx)
        return std::nullopt;
    uint8_t pixel[8];
    if (spng_decode_image(ctx.get(), nullptr, 0, spng_format(layout.bit_depth), SPNG_DECODE_PROGRESSIVE) != 0
        || spng_decode_row(ctx.get(), pixel, sizeof pixel) != SPNG_EOI)
        return std::nullopt;
    Palette palette;
    if (layout.colour_type == 3) {
        // The palette as decoding found it: a PLTE after the image data (which libspng does
        // not refuse) changes what it keeps, not what it looked up.
        spng_plte plte {};
        if (spng_get_plte(ctx.get(), &plte) != 0)
            return std::nullopt;
        for (size_t i = 0; i < palette.colours.size(); ++i)
            palette[i] = { plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue };
    }
    if (spng_decode_chunks(ctx.get()) != 0 || !has_complete_iend(png))
        return std::nullopt;
    return palette;
}

// Decodes `png` by the whole decode when it can stand for libspng's (see above). nullopt,
// before the sink has had anything, when libspng is to decode it after all; then `told` holds
// the orientation if it was read.
std::optional<DecodeInfo> decode_whole(
    std::span<uint8_t const> png, std::string_view name, RowSink& sink, std::optional<Orientation>& told)
{
    auto const layout = find_png_image_data(png);
    if (!layout || layout->interlace != 0 || layout->width == 0 || layout->height == 0
        || layout->width > uint32_t(MAX_RASTER_SIDE) || layout->height > uint32_t(MAX_RASTER_SIDE))
        return std::nullopt;
    auto const palette = check_around_image_data(png, *layout);
    if (!palette)
        return std::nullopt;
    // Here as libspng's path refuses it: after the header and the chunks before the image.
    check_photo_size(name, layout->width, layout->height);
    told = png_orientation(png);
    DecodeInfo const info { ImageFormat::Png, int(layout->width), int(layout->height), *told,
        read_png_colour(png, layout->colour_type) };
    if (!decode_png_image_data(png, *layout, *palette, info, sink))
        return std::nullopt;
    return info;
}

// ---------------------------------------------------------------------------------------
// libspng's own decode

// Hands libspng's rows to the sink: 8-bit RGB as they come, 16-bit samples in the PNG's own
// layout (1 to 4 channels, host byte order) rounded to packed 8-bit RGB first.
class RowEmitter {
public:
    RowEmitter(spng_ihdr const& ihdr, Orientation orientation, EmbeddedColour colour, RowSink& sink)
        : m_sink(sink)
        , m_orientation(orientation)
        , m_colour(std::move(colour))
        , m_width(ihdr.width)
        , m_height(ihdr.height)
        , m_channels(png_channel_count(ihdr.color_type))
        , m_deep(ihdr.bit_depth == 16)
        , m_reduced(m_deep ? size_t(m_width) * 3 : 0)
    { }

    DecodeInfo info() const { return { ImageFormat::Png, int(m_width), int(m_height), m_orientation, m_colour }; }
    void begin() { m_sink.begin(info()); }

    // Bytes of one decoded row.
    size_t row_bytes() const { return size_t(m_width) * (m_deep ? m_channels * 2 : 3); }

    void emit(int y, uint8_t const* row)
    {
        if (m_deep) {
            reduce(row);
            row = m_reduced.data();
        }
        m_sink.put_row(y, row);
    }

    void poll() const { throw_if_stopped(m_sink); }

private:
    void reduce(uint8_t const* samples)
    {
        uint8_t* rgb = m_reduced.data();
        for (uint32_t x = 0; x < m_width; ++x, rgb += 3) {
            uint16_t v[4];
            std::memcpy(v, samples + size_t(x) * m_channels * 2, m_channels * 2);
            if (m_channels < 3) { // grey, grey + alpha
                uint8_t const grey = narrow_to_8_bits(v[0], 16);
                rgb[0] = grey;
                rgb[1] = grey;
                rgb[2] = grey;
            } else { // RGB, RGBA
                rgb[0] = narrow_to_8_bits(v[0], 16);
                rgb[1] = narrow_to_8_bits(v[1], 16);
                rgb[2] = narrow_to_8_bits(v[2], 16);
            }
        }
    }

    RowSink& m_sink;
    Orientation m_orientation;
    EmbeddedColour m_colour;
    uint32_t m_width;
    uint32_t m_height;
    unsigned m_channels;
    bool m_deep;
    std::vector<uint8_t> m_reduced;
};

// IHDR, and every chunk before the image data, checked; the size checked as for any photo.
spng_ihdr read_header(spng_ctx* ctx, PngFile const& file)
{
    spng_ihdr ihdr {};
    int const header = spng_get_ihdr(ctx, &ihdr);
    if ((header == SPNG_EUSER_WIDTH || header == SPNG_EUSER_HEIGHT) && file.bytes.size() >= 24) {
        // IHDR is the first chunk (libspng has checked that), so the sides are at bytes 16
        // and 20; report them as for any other photo too large.
        check_photo_size(file.name, read_be32(file.bytes.data() + 16), read_be32(file.bytes.data() + 20));
    }
    file.check(header);
    check_photo_size(file.name, ihdr.width, ihdr.height);
    return ihdr;
}

// Non-interlaced rows stream into the sink as libspng decodes them.
void stream_rows(spng_ctx* ctx, spng_ihdr const& ihdr, PngFile const& file, RowEmitter& rows)
{
    std::vector<uint8_t> row(rows.row_bytes());
    int const height = int(ihdr.height);
    rows.begin();
    for (int y = 0; y < height; ++y) {
        rows.poll();
        int const code = spng_decode_row(ctx, row.data(), row.size());
        // The last row comes with SPNG_EOI.
        if (code != 0 && !(code == SPNG_EOI && y == height - 1))
            file.refuse(code);
        rows.emit(y, row.data());
    }
}

// Each row of each Adam7 pass lands in its image row (row_num), filling that pass's columns;
// after the seventh pass every pixel has been written and the rows go to the sink.
void interlaced_rows(spng_ctx* ctx, spng_ihdr const& ihdr, PngFile const& file, RowEmitter& rows)
{
    size_t image_bytes = 0;
    file.check(spng_decoded_image_size(ctx, spng_format(ihdr.bit_depth), &image_bytes));
    MemoryReservation const reservation = reserve_memory(file.name, image_bytes);
    auto image = std::make_unique_for_overwrite<uint8_t[]>(image_bytes);
    size_t const row_bytes = rows.row_bytes();
    // The last pass row usually comes with SPNG_EOI; for some sizes (1 x 1) only the next
    // question does.
    for (;;) {
        rows.poll();
        spng_row_info row {};
        int code = spng_get_row_info(ctx, &row);
        if (code == SPNG_EOI)
            break;
        file.check(code);
        code = spng_decode_row(ctx, image.get() + size_t(row.row_num) * row_bytes, row_bytes);
        if (code == SPNG_EOI)
            break;
        file.check(code);
    }
    rows.begin();
    for (int y = 0; y < int(ihdr.height); ++y) {
        rows.poll();
        rows.emit(y, image.get() + size_t(y) * row_bytes);
    }
}

// The whole file through libspng. `told`: the orientation, when it has been read already.
DecodeInfo decode_with_libspng(
    std::span<uint8_t const> bytes, std::string_view name, RowSink& sink, std::optional<Orientation> told)
{
    PngFile const file { bytes, name };
    SpngContext const ctx = open_context(bytes);
    if (!ctx)
        fail(name, "out of memory");
    spng_ihdr const ihdr = read_header(ctx.get(), file);
    Orientation const orientation = told ? *told : png_orientation(bytes);

    RowEmitter rows(ihdr, orientation, read_png_colour(bytes, ihdr.color_type), sink);
    file.check(spng_decode_image(ctx.get(), nullptr, 0, spng_format(ihdr.bit_depth), SPNG_DECODE_PROGRESSIVE));
    if (ihdr.interlace_method == SPNG_INTERLACE_NONE)
        stream_rows(ctx.get(), ihdr, file, rows);
    else
        interlaced_rows(ctx.get(), ihdr, file, rows);

    // The chunks after the image data, up to IEND: a file cut short there is still
    // truncated, and a damaged one is refused as if it stood before the image data.
    file.check(spng_decode_chunks(ctx.get()));
    if (!has_complete_iend(bytes))
        file.refuse(SPNG_IO_EOF);

    return rows.info();
}

// ---------------------------------------------------------------------------------------
// The header look

// What a decode costs, in nanoseconds on one core: measured on 12-megapixel photos saved by
// ImageMagick in every colour type and bit depth, at zlib levels 1 to 9, interlaced or not,
// and on 2560 x 1440 screenshots (bench/make_screenshots.py), each decoded into a sink that
// drops the rows, then scaled by 1.6 to the units of the JPEG estimate: a 12-megapixel
// baseline 4:2:0 JPEG, which measured 43-45 ms the same way, counts 70 ms. Inflating costs
// by the compressed byte; unfiltering and converting by the pixel, in SSE2 registers a whole
// pixel at a time for 3 and 4 bytes, a byte at a time (a chain of additions along the row)
// for 1 and 2. Interlaced images go through libspng, which unfilters byte by byte.
constexpr double COST_SCALE = 1.6;
constexpr double NS_PER_COMPRESSED_BYTE = 3.5 * COST_SCALE;
constexpr double NS_PER_INTERLACED_BYTE = 2.9 * COST_SCALE; // of the filtered scanlines
constexpr double NS_PER_SUB_BYTE_PIXEL = 1.2 * COST_SCALE;
constexpr double NS_PER_PIXEL_BYTE = 0.75 * COST_SCALE;
constexpr double NS_PER_NARROW_PIXEL = 3.0 * COST_SCALE; // extra, for pixels of 1 or 2 bytes
// The share of the scanlines' bytes that the image data of a photo takes once compressed
// (0.59 for a 12-megapixel photo at zlib level 1, 0.61 at level 9), for an image data whose
// end lies beyond the bytes the header look has.
constexpr double PHOTO_COMPRESSION = 0.6;

// The run of IDAT chunks as far as the first bytes of a file show it: their data's bytes and
// how many hold any, and whether the run ends within these bytes. Only the chunks' lengths
// and types are read.
struct ImageDataExtent {
    uint64_t compressed = 0;
    size_t chunks = 0;
    bool complete = false;
};

ImageDataExtent measure_image_data(std::span<uint8_t const> bytes)
{
    ImageDataExtent extent;
    bool in_run = false;
    for (uint64_t at = PNG_FIRST_CHUNK; at + 8 <= bytes.size();) {
        uint32_t const length = read_be32(bytes.data() + at);
        std::string_view const type(reinterpret_cast<char const*>(bytes.data() + at + 4), 4);
        if (type == "IDAT") {
            in_run = true;
            extent.compressed += length;
            extent.chunks += length > 0 ? 1 : 0;
        } else if (in_run || type == "IEND") {
            extent.complete = in_run;
            break;
        }
        at += 12 + uint64_t(length);
    }
    return extent;
}

// What decode_png reserves for the image: the buffer of every scanline and, where the image
// data spans several chunks, the copy that gathers it; for an interlaced image, libspng's
// whole decoded image instead. Where the header look cannot see the end of the image data,
// its size is taken as zlib's bound on what it writes for the scanlines (deflateBound: the
// scanlines, 5 bytes for every stored block, its header and trailer) with room to spare;
// image data from an encoder that writes more, or that goes on past the image, costs the
// decode more than this.
uint64_t working_bytes(spng_ihdr const& ihdr, ImageDataExtent const& data)
{
    unsigned const channels = png_channel_count(ihdr.color_type);
    uint64_t const scanlines = ((uint64_t(ihdr.width) * channels * ihdr.bit_depth + 7) / 8 + 1) * ihdr.height;
    if (ihdr.interlace_method != SPNG_INTERLACE_NONE) {
        uint64_t const pixel_bytes = ihdr.bit_depth == 16 ? channels * 2 : 3; // as spng_format() asks
        return uint64_t(ihdr.width) * ihdr.height * pixel_bytes;
    }
    uint64_t bytes = large_block_size(size_t(scanlines));
    if (!data.complete)
        bytes += large_block_size(size_t(scanlines + scanlines / 2048 + 1024));
    else if (data.chunks > 1)
        bytes += large_block_size(size_t(data.compressed));
    return bytes;
}

uint64_t decode_cost(spng_ihdr const& ihdr, ImageDataExtent const& data)
{
    unsigned const bits_per_pixel = png_channel_count(ihdr.color_type) * ihdr.bit_depth;
    double const pixels = double(ihdr.width) * ihdr.height;
    double const scanlines = (double(ihdr.width) * bits_per_pixel / 8 + 1) * ihdr.height;
    double const compressed = data.complete ? double(data.compressed) : scanlines * PHOTO_COMPRESSION;
    double cost = compressed * NS_PER_COMPRESSED_BYTE;
    if (ihdr.interlace_method != SPNG_INTERLACE_NONE)
        cost += scanlines * NS_PER_INTERLACED_BYTE;
    else if (bits_per_pixel < 8)
        cost += pixels * NS_PER_SUB_BYTE_PIXEL;
    else
        cost += pixels * (bits_per_pixel / 8 * NS_PER_PIXEL_BYTE + (bits_per_pixel <= 16 ? NS_PER_NARROW_PIXEL : 0));
    return uint64_t(cost);
}

}

bool sniff_png(std::span<uint8_t const> bytes)
{
    return bytes.size() >= sizeof PNG_SIGNATURE && std::memcmp(bytes.data(), PNG_SIGNATURE, sizeof PNG_SIGNATURE) == 0;
}

DecodeInfo decode_png(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink)
{
    std::optional<Orientation> told;
    if (auto const info = decode_whole(bytes, name, sink, told))
        return *info;
    return decode_with_libspng(bytes, name, sink, told);
}

DecodeInfo decode_png_with_libspng(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink)
{
    return decode_with_libspng(bytes, name, sink, std::nullopt);
}

std::optional<PictureHeader> read_png_header(std::span<uint8_t const> bytes, bool whole_file, std::string_view name)
{
    // IHDR through libspng, which checks it as the decode's first step does (and so refuses
    // it in the same words), reading the signature and IHDR alone.
    PngFile const file { bytes, name };
    SpngContext const ctx = open_context(bytes);
    if (!ctx)
        fail(name, "out of memory");
    spng_ihdr ihdr {};
    int const code = spng_get_ihdr(ctx.get(), &ihdr);
    if ((code == SPNG_IO_EOF || code == SPNG_EOF) && !whole_file)
        return std::nullopt;
    if ((code == SPNG_EUSER_WIDTH || code == SPNG_EUSER_HEIGHT) && bytes.size() >= 24) {
        // Beyond our bound on the sides: the front door refuses it as too large, as the decode does.
        return PictureHeader { ImageFormat::Png, int(read_be32(bytes.data() + 16)), int(read_be32(bytes.data() + 20)) };
    }
    file.check(code);
    ImageDataExtent const data = measure_image_data(bytes);
    return PictureHeader { ImageFormat::Png, int(ihdr.width), int(ihdr.height), working_bytes(ihdr, data),
        decode_cost(ihdr, data) };
}

}
