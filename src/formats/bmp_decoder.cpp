#include "formats/bmp_decoder.h"

#include "base/byte_order.h"
#include "base/error.h"
#include "colour/icc_profile.h"
#include "formats/samples.h"
#include "imaging/raster.h"
#include "memory/large_block.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <string>
#include <vector>

// BMP as written by Windows (BITMAPCOREHEADER, BITMAPINFOHEADER and its V2..V5 extensions)
// and by OS/2 (1.x core header, 2.x headers of 16 to 64 bytes). Every offset and length in
// the file is checked against the file before it is read; a header that lies about the
// data is an error, never a read outside `bytes`.
//
// Conventions chosen where the format leaves things open:
// - A palette index beyond the palette the file holds gives black (0, 0, 0).
// - Pixels an RLE stream never writes (skipped by a delta, an early end of line or an early
//   end of bitmap) are black as well, whatever palette entry 0 is.
// - Alpha (a fourth bit mask, BI_ALPHABITFIELDS, the top byte of 32-bit pixels) is dropped.
// - Colour: a BITMAPV5HEADER's embedded profile (bV5CSType PROFILE_EMBEDDED, its bytes at
//   bV5ProfileData from the start of the header, bV5ProfileSize long). A linked profile (a file
//   name), calibrated RGB (endpoints and gammas) and the sRGB types read as sRGB.
//
// The sink is asked whether to stop before every row it gets and, while an RLE stream is
// walked before the first row, every RLE_CODES_PER_POLL codes.

namespace nijiori {

namespace {

constexpr size_t FILE_HEADER_SIZE = 14;

// Each RLE code draws at most 255 pixels, so this many codes are about a millisecond of work
// at most, while asking the sink that often costs nothing measurable.
constexpr unsigned RLE_CODES_PER_POLL = 4096;

// Header sizes with a name (the header's own size field, not counting the file header).
constexpr uint32_t CORE_HEADER_SIZE = 12; // BITMAPCOREHEADER, OS/2 1.x
constexpr uint32_t INFO_HEADER_SIZE = 40; // BITMAPINFOHEADER
constexpr uint32_t V2_HEADER_SIZE = 52; // + red, green and blue masks
constexpr uint32_t V3_HEADER_SIZE = 56; // + alpha mask
constexpr uint32_t V4_HEADER_SIZE = 108; // BITMAPV4HEADER
constexpr uint32_t V5_HEADER_SIZE = 124; // BITMAPV5HEADER
constexpr uint32_t OS2_MIN_HEADER_SIZE = 16;
constexpr uint32_t OS2_MAX_HEADER_SIZE = 64;

// biCompression values.
constexpr uint32_t BI_RGB = 0;
constexpr uint32_t BI_RLE8 = 1;
constexpr uint32_t BI_RLE4 = 2;
constexpr uint32_t BI_BITFIELDS = 3; // OS/2 2.x: Huffman 1D
constexpr uint32_t BI_JPEG = 4; // OS/2 2.x: RLE24
constexpr uint32_t BI_PNG = 5;
constexpr uint32_t BI_ALPHABITFIELDS = 6;

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

enum class Coding {
    Rgb, // palette indices (1, 2, 4, 8 bits) or BGR bytes (24 bits)
    Bitfields, // 16 or 32-bit pixels split by masks (the BI_RGB defaults included)
    Rle8,
    Rle4,
    Rle24,
};

struct Header {
    uint32_t header_size = 0;
    int64_t width = 0;
    int64_t height = 0; // always positive; top_down tells the row order
    bool top_down = false;
    uint32_t bit_count = 0;
    uint32_t compression = BI_RGB;
    uint32_t colours_used = 0;
    bool core = false; // 12-byte header: 3-byte palette entries
    bool os2 = false; // OS/2 2.x header: compression 3 and 4 mean Huffman 1D and RLE24
    Coding coding = Coding::Rgb;
    std::array<uint32_t, 3> masks {}; // red, green, blue
    uint64_t palette_offset = 0; // where the colour table (if any) starts
    uint64_t pixel_offset = 0;
};

// One colour channel of a bit-field pixel: extracted by mask, scaled to 0..255 with
// rounding, v * 255 / max (narrow_to_8_bits). Narrow channels (all the usual ones) go
// through a table.
class Channel {
public:
    Channel() = default;
    explicit Channel(uint32_t mask)
    {
        if (mask == 0)
            return; // an absent channel reads as 0
        m_shift = unsigned(std::countr_zero(mask));
        m_max = mask >> m_shift;
        m_bits = unsigned(std::popcount(m_max));
        if (m_max < LUT_LIMIT) {
            m_table.resize(size_t(m_max) + 1);
            for (uint32_t v = 0; v <= m_max; ++v)
                m_table[v] = scale(v);
        }
    }

    uint8_t operator()(uint32_t pixel) const
    {
        uint32_t const v = (pixel >> m_shift) & m_max;
        return m_table.empty() ? scale(v) : m_table[v];
    }

private:
    static constexpr uint32_t LUT_LIMIT = 1 << 12;

    uint8_t scale(uint32_t v) const
    {
        if (m_max == 0)
            return 0;
        if (m_bits <= 16)
            return narrow_to_8_bits(v, m_bits);
        // Wider than narrow_to_8_bits goes (up to 32 bits in a 32-bit pixel): the same
        // rounding in 64 bits.
        return uint8_t((uint64_t(v) * 255 + m_max / 2) / m_max);
    }

    unsigned m_shift = 0;
    uint32_t m_max = 0;
    unsigned m_bits = 0; // of the mask, which is contiguous
    std::vector<uint8_t> m_table;
};

// Where a walk over an RLE stream stands. x and line run in 64 bits: deltas and long runs
// may push them far past the image (each code consumes input, so they stay bounded by the
// file size); whatever lands outside is dropped. `line` counts stored rows, bottom-up unless
// the height is negative (not allowed with RLE by the format, but unambiguous, so honoured).
struct RleWalk {
    Raster* raster; // drawn into; null when the walk only checks that the stream is whole
    size_t pos; // the next byte of the stream
    int64_t x = 0;
    int64_t line = 0;
};

// The columns [first, last) of a run that lie in the image, in `row`; none when nothing is
// drawn.
struct RunSpan {
    int64_t first;
    int64_t last;
    uint8_t* row;
};

void put_pixel(uint8_t* row, int64_t x, Rgb c)
{
    row[3 * x] = c.r;
    row[3 * x + 1] = c.g;
    row[3 * x + 2] = c.b;
}

// Compression 4 with 24-bit pixels is OS/2's RLE24 whatever the header (BI_JPEG carries no
// bit depth); in an OS/2 2.x header, 3 is Huffman 1D rather than bit fields.
bool is_rle24(Header const& h)
{
    return h.compression == BI_JPEG && (h.os2 || h.bit_count == 24);
}

// Reads and checks the file header, the bitmap header and the bit masks: everything about
// the picture that comes before its colour table. Throws Error naming the file for a header
// that lies or asks for what is not supported, and Truncated where the bytes end before the
// headers do.
class HeaderReader {
public:
    HeaderReader(std::span<uint8_t const> bytes, std::string_view name)
        : m_bytes(bytes)
        , m_name(name)
    { }

    // The headers, their sides checked as for any photo. What lies beyond them (the palette,
    // the pixels) is not looked at: `bytes` may be the first bytes of the file only.
    Header read();

private:
    [[noreturn]] void fail(std::string_view what) const { nijiori::fail(m_name, what); }
    // A header that no BMP writer makes, or that contradicts itself.
    [[noreturn]] void invalid(std::string_view detail) const
    {
        fail("not a valid BMP file (" + std::string(detail) + ")");
    }
    // A valid file of a kind we do not decode.
    [[noreturn]] void unsupported(std::string_view detail) const
    {
        fail("unsupported BMP feature (" + std::string(detail) + ")");
    }

    void read_bitmap_header(ByteReader& file);
    void check_kind() const;
    void choose_coding();
    void read_masks(ByteReader const& file);

    std::span<uint8_t const> m_bytes;
    std::string_view m_name;
    Header m_header;
};

Header HeaderReader::read()
{
    if (m_bytes.size() >= 2 && m_bytes[0] == 'B' && m_bytes[1] == 'A')
        unsupported("OS/2 bitmap array");
    if (m_bytes.empty() || (m_bytes.size() == 1 && m_bytes[0] == 'B'))
        throw Truncated(); // as far as they go, the bytes are the signature
    if (m_bytes[0] != 'B' || m_bytes[1] != 'M')
        fail("not a valid BMP file");
    ByteReader file(m_bytes, ByteOrder::Little);
    // bfSize (offset 2) is ignored: OS/2 writers often put the header size there.
    // The reserved words (6, 8) hold a hotspot in some OS/2 files; ignored too.
    file.seek(10);
    m_header.pixel_offset = file.read_u32();
    read_bitmap_header(file);
    m_header.palette_offset = FILE_HEADER_SIZE + m_header.header_size;
    choose_coding();
    if (m_header.coding == Coding::Bitfields)
        read_masks(file);

    Header const& h = m_header;
    if (h.pixel_offset < h.palette_offset)
        invalid("pixel data offset " + std::to_string(h.pixel_offset) + " inside the headers");
    // Here, where the sides are still 64 bits wide: a height of -2^31 stands upside down for 2^31.
    check_photo_size(m_name, h.width, h.height);
    return m_header;
}

// The bitmap header at the file's offset 14, which begins with its own size.
void HeaderReader::read_bitmap_header(ByteReader& file)
{
    Header& h = m_header;
    h.header_size = file.read_u32();
    uint32_t const hs = h.header_size;
    bool const windows = hs == INFO_HEADER_SIZE || hs == V2_HEADER_SIZE || hs == V3_HEADER_SIZE || hs == V4_HEADER_SIZE
        || hs == V5_HEADER_SIZE;
    // OS/2 2.x headers may stop after any field from the 16th byte on (the 40-byte one is
    // read as BITMAPINFOHEADER, which has the same layout); fields cut off are zero.
    bool const os2 = !windows && hs >= OS2_MIN_HEADER_SIZE && hs <= OS2_MAX_HEADER_SIZE && hs % 2 == 0;
    if (hs != CORE_HEADER_SIZE && !windows && !os2)
        invalid("header size " + std::to_string(hs));
    file.seek(FILE_HEADER_SIZE);
    ByteReader info(file.read_bytes(hs), ByteOrder::Little);
    info.seek(4);
    if (hs == CORE_HEADER_SIZE) {
        h.core = true;
        h.width = info.read_u16();
        h.height = info.read_u16();
        info.skip(2); // planes
        h.bit_count = info.read_u16();
        return;
    }
    h.os2 = os2;
    h.width = int32_t(info.read_u32());
    int64_t const height = int32_t(info.read_u32()); // 64 bits: -INT32_MIN must fit
    h.top_down = height < 0;
    h.height = height < 0 ? -height : height;
    info.skip(2); // planes
    h.bit_count = info.read_u16();
    h.compression = info.u32_at(16).value_or(0);
    h.colours_used = info.u32_at(32).value_or(0);
}

// Refuses compressions we do not decode and bit depths BMP does not have.
void HeaderReader::check_kind() const
{
    Header const& h = m_header;
    uint32_t const bits = h.bit_count;
    uint32_t const compression = h.compression;
    if (h.os2 && compression == BI_BITFIELDS)
        unsupported("Huffman 1D compression");
    if (h.os2 && compression > BI_JPEG)
        unsupported("compression " + std::to_string(compression));
    if (!is_rle24(h) && compression == BI_JPEG)
        unsupported("embedded JPEG image");
    if (compression == BI_PNG)
        unsupported("embedded PNG image");
    if (bits == 64)
        unsupported("64-bit pixels");
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        invalid("bit depth " + std::to_string(bits));
}

void HeaderReader::choose_coding()
{
    check_kind();
    Header& h = m_header;
    uint32_t const bits = h.bit_count;
    auto need_bits = [&](std::string_view what, std::initializer_list<uint32_t> allowed) {
        if (std::find(allowed.begin(), allowed.end(), bits) == allowed.end())
            invalid(std::string(what) + " with " + std::to_string(bits) + "-bit pixels");
    };
    if (is_rle24(h)) {
        need_bits("RLE24 compression", { 24 });
        h.coding = Coding::Rle24;
        return;
    }
    switch (h.compression) {
    case BI_RGB:
        if (bits == 16) {
            h.masks = { 0x7c00, 0x03e0, 0x001f }; // 5-5-5, the top bit unused
            h.coding = Coding::Bitfields;
        } else if (bits == 32) {
            h.masks = { 0xff0000, 0x00ff00, 0x0000ff };
            h.coding = Coding::Bitfields;
        } else {
            h.coding = Coding::Rgb;
        }
        return;
    case BI_RLE8:
        need_bits("RLE8 compression", { 8 });
        h.coding = Coding::Rle8;
        return;
    case BI_RLE4:
        need_bits("RLE4 compression", { 4 });
        h.coding = Coding::Rle4;
        return;
    case BI_BITFIELDS:
    case BI_ALPHABITFIELDS:
        need_bits("bit-field compression", { 16, 32 });
        h.coding = Coding::Bitfields;
        return;
    default:
        unsupported("compression " + std::to_string(h.compression));
    }
}

void HeaderReader::read_masks(ByteReader const& file)
{
    Header& h = m_header;
    if (h.compression != BI_BITFIELDS && h.compression != BI_ALPHABITFIELDS)
        return; // BI_RGB defaults, already set
    if (h.header_size == INFO_HEADER_SIZE) {
        // BITMAPINFOHEADER: the masks follow the header (a fourth, alpha, with
        // BI_ALPHABITFIELDS) and the palette, if any, follows them.
        uint32_t const count = h.compression == BI_ALPHABITFIELDS ? 4 : 3;
        if (!file.bytes_at(h.palette_offset, count * 4))
            throw Truncated();
        h.palette_offset += count * 4;
    }
    // V2 and later headers carry the masks at the same place, inside the header.
    for (size_t i = 0; i < 3; ++i)
        h.masks[i] = *file.u32_at(FILE_HEADER_SIZE + INFO_HEADER_SIZE + 4 * i);

    if (h.masks[0] == 0 && h.masks[1] == 0 && h.masks[2] == 0)
        invalid("the red, green and blue bit masks are all zero");
    for (uint32_t mask : h.masks) {
        if (mask == 0)
            continue; // a channel the file does not have: reads as 0
        uint64_t const run = uint64_t(mask >> std::countr_zero(mask));
        if ((run & (run + 1)) != 0)
            invalid("bit mask " + hex(mask) + " is not contiguous");
        if (h.bit_count < 32 && (mask >> h.bit_count) != 0)
            invalid("bit mask " + hex(mask) + " does not fit in " + std::to_string(h.bit_count) + "-bit pixels");
    }
    // Overlapping masks are allowed: each channel is extracted on its own (R = G = B
    // gives a grey picture), so nothing is ever ambiguous.
}

// What a decode costs, in nanoseconds on one core: measured on 12-megapixel BMPs of 24-bit
// pixels and of RLE8 (ImageMagick's), decoded into a sink that drops the rows, and scaled by
// 1.6 to the units of the JPEG estimate (see png_decoder.cpp). Uncompressed rows are converted
// as they are read; an RLE stream is walked twice and drawn into a whole raster first.
constexpr double NS_PER_PIXEL = 0.65 * 1.6;
constexpr double NS_PER_RLE_PIXEL = 5.1 * 1.6;

bool is_rle(Header const& h)
{
    return h.coding == Coding::Rle8 || h.coding == Coding::Rle4 || h.coding == Coding::Rle24;
}

// The headers as HeaderReader reads them from the whole file; a file that ends inside them,
// or before its pixels begin, is truncated.
Header read_headers(std::span<uint8_t const> bytes, std::string_view name)
{
    try {
        Header const header = HeaderReader(bytes, name).read();
        if (header.pixel_offset > bytes.size())
            throw Truncated();
        return header;
    } catch (Truncated const&) {
        fail(name, "truncated file");
    }
}

// The pixels of a file whose headers have been read.
class BmpDecoder {
public:
    BmpDecoder(std::span<uint8_t const> bytes, std::string_view name, Header const& header)
        : m_bytes(bytes)
        , m_name(name)
        , m_header(header)
    { }

    DecodeInfo decode(RowSink& sink)
    {
        read_profile();
        read_palette();
        if (m_header.coding == Coding::Bitfields)
            setup_channels();
        int const width = int(m_header.width);
        int const height = int(m_header.height);
        switch (m_header.coding) {
        case Coding::Rgb:
        case Coding::Bitfields:
            decode_uncompressed(sink);
            break;
        case Coding::Rle8:
        case Coding::Rle4:
        case Coding::Rle24:
            decode_rle(sink);
            break;
        }
        return info(width, height);
    }

private:
    [[noreturn]] void fail(std::string_view what) const { nijiori::fail(m_name, what); }
    // BMP carries no orientation: always as stored.
    DecodeInfo info(int width, int height) const
    {
        return { ImageFormat::Bmp, width, height, Orientation::Normal, m_colour };
    }

    void read_profile();
    void read_palette();
    void setup_channels();
    void decode_uncompressed(RowSink& sink);
    void convert_row(uint8_t const* in, uint8_t* out) const;
    void decode_rle(RowSink& sink);
    void walk_rle(RowSink const& sink, Raster* raster) const;
    void need(RleWalk const& walk, size_t count) const;
    RunSpan clip(RleWalk const& walk, int64_t count) const;
    void encoded_run(RleWalk& walk, uint8_t count, uint8_t code) const;
    void absolute_run(RleWalk& walk, uint8_t count) const;

    std::span<uint8_t const> m_bytes;
    std::string_view m_name;
    Header m_header;
    // Always 256 entries: what the file lacks stays black, so any 8-bit index is safe.
    Palette m_palette;
    std::array<Channel, 3> m_channels;
    EmbeddedColour m_colour;
};

// bV5CSType of a BITMAPV5HEADER (offset 56), and where the profile is told (offsets 112, 116).
constexpr uint32_t PROFILE_EMBEDDED = 0x4d424544; // 'MBED'
constexpr uint32_t V5_CS_TYPE = 56;
constexpr uint32_t V5_PROFILE_DATA = 112;
constexpr uint32_t V5_PROFILE_SIZE = 116;

// The headers' sizes are checked by now (HeaderReader), so the V5 header lies in the file.
void BmpDecoder::read_profile()
{
    if (m_header.header_size != V5_HEADER_SIZE)
        return;
    uint8_t const* const info = m_bytes.data() + FILE_HEADER_SIZE;
    if (read_le32(info + V5_CS_TYPE) != PROFILE_EMBEDDED)
        return;
    uint64_t const offset = FILE_HEADER_SIZE + uint64_t(read_le32(info + V5_PROFILE_DATA));
    uint64_t const size = read_le32(info + V5_PROFILE_SIZE);
    if (offset > m_bytes.size() || size > m_bytes.size() - offset)
        return drop_profile(m_colour, "profile beyond the end of the file");
    keep_profile(m_colour, m_bytes.subspan(size_t(offset), size_t(size)));
}

void BmpDecoder::read_palette()
{
    Header const& h = m_header;
    if (h.bit_count > 8)
        return; // a colour table beside true-colour pixels is only a display hint
    size_t const entry_size = h.core ? 3 : 4;
    uint64_t const max_entries = uint64_t(1) << h.bit_count;
    uint64_t const available = m_bytes.size() - h.palette_offset;
    uint64_t entries = max_entries;
    if (h.colours_used != 0) {
        if (uint64_t(h.colours_used) * entry_size > available)
            fail("truncated file"); // the file ends inside the palette it declares
        // More entries than the depth can index (bmpsuite q/pal8oversizepal.bmp) are unused.
        entries = std::min<uint64_t>(h.colours_used, max_entries);
    }
    // The table cannot reach into the pixels: OS/2 1.x files with a short palette
    // (no colours-used field) show its true length only by the pixel offset.
    entries = std::min<uint64_t>(entries, (h.pixel_offset - h.palette_offset) / entry_size);
    uint8_t const* table = m_bytes.data() + h.palette_offset;
    for (size_t i = 0; i < entries; ++i) {
        uint8_t const* entry = table + i * entry_size;
        m_palette[i] = Rgb { entry[2], entry[1], entry[0] };
    }
}

void BmpDecoder::setup_channels()
{
    for (size_t i = 0; i < 3; ++i)
        m_channels[i] = Channel(m_header.masks[i]);
}

void BmpDecoder::convert_row(uint8_t const* in, uint8_t* out) const
{
    size_t const width = size_t(m_header.width);
    switch (m_header.bit_count) {
    case 1:
    case 2:
    case 4:
        for (size_t x = 0; x < width; ++x)
            put_pixel(out, int64_t(x), m_palette[packed_sample(in, x, m_header.bit_count)]);
        break;
    case 8:
        m_palette.look_up(in, width, out);
        break;
    case 16:
        for (size_t x = 0; x < width; ++x) {
            uint32_t const pixel = read_le16(in + 2 * x);
            out[3 * x] = m_channels[0](pixel);
            out[3 * x + 1] = m_channels[1](pixel);
            out[3 * x + 2] = m_channels[2](pixel);
        }
        break;
    case 24:
        for (size_t x = 0; x < width; ++x) {
            out[3 * x] = in[3 * x + 2];
            out[3 * x + 1] = in[3 * x + 1];
            out[3 * x + 2] = in[3 * x];
        }
        break;
    case 32:
        for (size_t x = 0; x < width; ++x) {
            uint32_t const pixel = read_le32(in + 4 * x);
            out[3 * x] = m_channels[0](pixel);
            out[3 * x + 1] = m_channels[1](pixel);
            out[3 * x + 2] = m_channels[2](pixel);
        }
        break;
    }
}

void BmpDecoder::decode_uncompressed(RowSink& sink)
{
    Header const& h = m_header;
    // Sizes are within MAX_RASTER_SIDE here, so none of this can overflow 64 bits.
    uint64_t const row_bytes = (uint64_t(h.width) * h.bit_count + 7) / 8;
    uint64_t const stride = (uint64_t(h.width) * h.bit_count + 31) / 32 * 4;
    // The padding after the last stored row may be missing: some writers stop at the last
    // pixel byte. A pixel byte missing is truncation, not something to make up.
    uint64_t const needed = stride * uint64_t(h.height - 1) + row_bytes;
    if (m_bytes.size() - h.pixel_offset < needed)
        fail("truncated file");

    int const width = int(h.width);
    int const height = int(h.height);
    std::vector<uint8_t> row(size_t(width) * 3);
    uint8_t const* const pixels = m_bytes.data() + h.pixel_offset;
    sink.begin(info(width, height));
    for (int y = 0; y < height; ++y) {
        throw_if_stopped(sink);
        uint64_t const stored = h.top_down ? uint64_t(y) : uint64_t(height - 1 - y);
        convert_row(pixels + stored * stride, row.data());
        sink.put_row(y, row.data());
    }
}

void BmpDecoder::decode_rle(RowSink& sink)
{
    int const width = int(m_header.width);
    int const height = int(m_header.height);
    // A few bytes of RLE can stand for hundreds of megapixels, and the picture must be whole
    // before its first row goes out (bottom-up, deltas skip around). The stream is therefore
    // read twice: first only to see that it is whole, so that a file cut short is refused
    // before any pixel memory is taken, then to draw it.
    walk_rle(sink, nullptr);
    Raster raster = Raster::create(width, height);
    raster.fill(Rgb {});
    walk_rle(sink, &raster);

    sink.begin(info(width, height));
    for (int y = 0; y < height; ++y) {
        throw_if_stopped(sink);
        sink.put_row(y, raster.row(y));
    }
}

// Runs the RLE stream to its end, drawing into `raster` unless it is null; fails where the
// stream is cut short, whether drawing or not. Asks `sink` whether to stop at the start and
// every RLE_CODES_PER_POLL codes.
void BmpDecoder::walk_rle(RowSink const& sink, Raster* raster) const
{
    int64_t const height = m_header.height;
    uint8_t const* const data = m_bytes.data();
    RleWalk walk { raster, size_t(m_header.pixel_offset) };
    unsigned codes = 0;
    while (walk.line < height) {
        if (codes++ % RLE_CODES_PER_POLL == 0)
            throw_if_stopped(sink);
        // A stream that ends before its end-of-bitmap code while rows remain is cut short.
        need(walk, 2);
        uint8_t const count = data[walk.pos];
        uint8_t const code = data[walk.pos + 1];
        walk.pos += 2;
        if (count != 0) {
            encoded_run(walk, count, code);
            continue;
        }
        switch (code) {
        case 0: // end of line
            walk.x = 0;
            ++walk.line;
            break;
        case 1: // end of bitmap
            walk.line = height;
            break;
        case 2: // delta: move right and up (in stored order)
            need(walk, 2);
            walk.x += data[walk.pos];
            walk.line += data[walk.pos + 1];
            walk.pos += 2;
            break;
        default:
            absolute_run(walk, code);
            break;
        }
    }
}

void BmpDecoder::need(RleWalk const& walk, size_t count) const
{
    if (m_bytes.size() - walk.pos < count)
        fail("truncated file");
}

// The part of a run of `count` pixels from walk.x that lies in the image (x < width on a row
// within the picture, which the walk's loop sees to).
RunSpan BmpDecoder::clip(RleWalk const& walk, int64_t count) const
{
    if (!walk.raster || walk.x >= m_header.width)
        return { walk.x, walk.x, nullptr };
    int const y = m_header.top_down ? int(walk.line) : int(m_header.height) - 1 - int(walk.line);
    return { walk.x, std::min<int64_t>(walk.x + count, m_header.width), walk.raster->row(y) };
}

// Encoded run: `count` pixels of one colour (RLE4: two alternating colours).
void BmpDecoder::encoded_run(RleWalk& walk, uint8_t count, uint8_t code) const
{
    Rgb colours[2];
    if (m_header.coding == Coding::Rle24) {
        // The colour is three bytes B, G, R; the code byte is its blue.
        need(walk, 2);
        colours[0] = colours[1] = Rgb { m_bytes[walk.pos + 1], m_bytes[walk.pos], code };
        walk.pos += 2;
    } else if (m_header.coding == Coding::Rle8) {
        colours[0] = colours[1] = m_palette[code];
    } else {
        colours[0] = m_palette[code >> 4];
        colours[1] = m_palette[code & 0x0f];
    }
    RunSpan const run = clip(walk, count);
    for (int64_t i = run.first; i < run.last; ++i)
        put_pixel(run.row, i, colours[(i - walk.x) & 1]);
    walk.x += count;
}

// Absolute run of `count` pixels, stored as they are, padded to 16 bits.
void BmpDecoder::absolute_run(RleWalk& walk, uint8_t count) const
{
    Coding const coding = m_header.coding;
    size_t const length = coding == Coding::Rle24 ? size_t(count) * 3
        : coding == Coding::Rle8                  ? size_t(count)
                                                  : (size_t(count) + 1) / 2;
    need(walk, length);
    uint8_t const* stored = m_bytes.data() + walk.pos;
    RunSpan const run = clip(walk, count);
    for (int64_t i = run.first; i < run.last; ++i) {
        size_t const k = size_t(i - walk.x);
        Rgb c;
        if (coding == Coding::Rle24)
            c = Rgb { stored[3 * k + 2], stored[3 * k + 1], stored[3 * k] };
        else if (coding == Coding::Rle8)
            c = m_palette[stored[k]];
        else
            c = m_palette[packed_sample(stored, k, 4)];
        put_pixel(run.row, i, c);
    }
    walk.x += count;
    // The pad byte may be missing at the very end of the file.
    walk.pos += std::min(length + (length & 1), m_bytes.size() - walk.pos);
}

}

bool sniff_bmp(std::span<uint8_t const> bytes)
{
    // "BM" then, after the file size and reserved words, the pixel offset; the DIB header
    // size that follows tells the variant.
    return bytes.size() >= 18 && bytes[0] == 'B' && bytes[1] == 'M';
}

DecodeInfo decode_bmp(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink)
{
    return BmpDecoder(bytes, name, read_headers(bytes, name)).decode(sink);
}

std::optional<PictureHeader> read_bmp_header(std::span<uint8_t const> bytes, bool whole_file, std::string_view name)
{
    Header header;
    try {
        header = whole_file ? read_headers(bytes, name) : HeaderReader(bytes, name).read();
    } catch (Truncated const&) {
        return std::nullopt;
    }
    double const pixels = double(header.width) * double(header.height);
    // An RLE picture is drawn whole before its first row: its raster is all the decode holds.
    uint64_t const working = is_rle(header) ? large_block_size(size_t(pixels) * 3) : 0;
    double const cost = pixels * (is_rle(header) ? NS_PER_RLE_PIXEL : NS_PER_PIXEL);
    return PictureHeader { ImageFormat::Bmp, int(header.width), int(header.height), working, uint64_t(cost) };
}

}
