#include "formats/tiff/tiff_plan.h"

#include "base/byte_order.h"
#include "formats/tiff/tiff_library.h"
#include "memory/large_block.h"

#include <algorithm>
#include <string>

// The figures below were measured with heaptrack on 24-megapixel pages of every layout and codec
// (libtiff 4.5, libjpeg-turbo 2.1, zlib/libdeflate, zstd 1.5, liblzma 5.4, libwebp 1.2): each is
// at least what the library took and as little more as a round figure allows.

namespace nijiori::tiff {

namespace {

// Strips up to this size are decoded whole, larger ones (a page stored as one compressed
// strip) a scanline at a time. Whole strips are faster: libtiff inflates a whole Deflate strip
// with libdeflate, a scanline with zlib (24 MP, Deflate with a predictor: 0.51 s whole, 1.17 s
// by scanlines).
constexpr uint64_t MAX_STRIP_BYTES = uint64_t(16) << 20;

// libtiff's page and directory, our palette and conversion: what every decode holds besides a
// row of RGB.
constexpr uint64_t FIXED_BYTES = uint64_t(16) << 10;
// libtiff's arrays of strip or tile offsets and byte counts, 64-bit each.
constexpr uint64_t BYTES_PER_PIECE = 16;

// A tile may be wider or longer than its page (a thumbnail in tiles of 256 or 512 is common),
// but by no more than twice the page's side or this many pixels, whichever is more.
constexpr uint64_t MAX_TILE_SIDE_PAST_PAGE = 4096;

// Unknown pieces of a Zstandard or LZMA page: the window and dictionary of libtiff's own writer
// at its default levels.
constexpr uint64_t USUAL_ZSTD_WINDOW = uint64_t(4) << 20;
constexpr uint64_t USUAL_LZMA_DICTIONARY = uint64_t(8) << 20;
// The largest window zstd decodes without being told it may (ZSTD_WINDOWLOG_LIMIT_DEFAULT).
constexpr uint64_t MAX_ZSTD_WINDOW = uint64_t(1) << 27;

uint64_t product(uint64_t a, uint64_t b)
{
    uint64_t result = 0;
    return __builtin_mul_overflow(a, b, &result) ? UINT64_MAX : result;
}

uint64_t sum(uint64_t a, uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool is_deflate(uint16_t compression)
{
    return compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE;
}

// The most bytes a coded byte can stand for, where the codec bounds it; 0 where it does not.
// PackBits: 2 bytes give a run of 128. LZW: a code of at least 9 bits gives at most one entry of
// libtiff's table of 5119 (old-style LZW included). Deflate: 258 bytes from a length and a
// distance code of one bit each.
uint64_t max_expansion(uint16_t compression)
{
    if (compression == COMPRESSION_NONE)
        return 1;
    if (compression == COMPRESSION_PACKBITS)
        return 64;
    if (compression == COMPRESSION_LZW)
        return 4551;
    if (is_deflate(compression))
        return 1033;
    return 0;
}

// A progressive JPEG's coefficients, which libjpeg holds for the whole piece: 64 of 2 bytes a
// block, every component's blocks padded to its sampling factors (libjpeg's jdcoefct.c), read
// from its frame header (ITU T.81 B.2.2). 0 for a sequential JPEG.
uint64_t coefficient_bytes(ByteReader const& jpeg, size_t frame)
{
    auto const height = jpeg.u16_at(frame + 5);
    auto const width = jpeg.u16_at(frame + 7);
    auto const components = jpeg.u8_at(frame + 9);
    if (!height || !width || !components)
        return 0;
    unsigned most_across = 1;
    unsigned most_down = 1;
    for (unsigned c = 0; c < *components; ++c) {
        uint8_t const factors = jpeg.u8_at(frame + 11 + 3 * c).value_or(0x11);
        most_across = std::max(most_across, unsigned(factors >> 4));
        most_down = std::max(most_down, unsigned(factors & 15));
    }
    auto blocks = [](uint64_t side, unsigned factor, unsigned most) {
        uint64_t const samples = (side * std::max(factor, 1u) + most - 1) / most;
        uint64_t const count = (samples + 7) / 8;
        return (count + factor - 1) / std::max(factor, 1u) * std::max(factor, 1u);
    };
    uint64_t bytes = uint64_t(128) << 10; // and the state of its progressive scans
    for (unsigned c = 0; c < *components; ++c) {
        uint8_t const factors = jpeg.u8_at(frame + 11 + 3 * c).value_or(0x11);
        bytes += blocks(*width, factors >> 4, most_across) * blocks(*height, factors & 15, most_down) * 128;
    }
    return bytes;
}

uint64_t jpeg_coefficient_bytes(std::span<uint8_t const> coded)
{
    ByteReader jpeg(coded, ByteOrder::Big);
    size_t at = 2; // after SOI
    while (true) {
        auto const mark = jpeg.u8_at(at);
        auto const marker = jpeg.u8_at(at + 1);
        if (!mark || !marker || *mark != 0xff)
            return 0;
        if (*marker == 0xff) {
            ++at; // fill byte
            continue;
        }
        bool const frame = *marker >= 0xc0 && *marker <= 0xcf && *marker != 0xc4 && *marker != 0xc8 && *marker != 0xcc;
        if (frame)
            return (*marker & 0x03) == 0x02 ? coefficient_bytes(jpeg, at) : 0; // SOF2, 6, 10, 14: progressive
        if (*marker == 0xda || *marker == 0xd9)
            return 0; // a scan, or the end, before any frame header
        auto const length = jpeg.u16_at(at + 2);
        if (!length)
            return 0;
        at += 2 + *length;
    }
}

// A Zstandard frame's window (RFC 8878 section 3.1.1.1.2), which zstd allocates to decode it.
uint64_t zstd_window_bytes(std::span<uint8_t const> coded)
{
    ByteReader zstd(coded, ByteOrder::Little);
    if (zstd.u32_at(0) != 0xfd2fb528u)
        return 0;
    auto const descriptor = zstd.u8_at(4);
    if (!descriptor)
        return 0;
    uint64_t window = 0;
    if (*descriptor & 0x20) {
        // Single segment: the window is the frame's content size, after the dictionary ID.
        static constexpr unsigned DICTIONARY_ID_BYTES[] = { 0, 1, 2, 4 };
        static constexpr unsigned CONTENT_SIZE_BYTES[] = { 1, 2, 4, 8 };
        size_t const at = 5 + DICTIONARY_ID_BYTES[*descriptor & 3];
        unsigned const bytes = CONTENT_SIZE_BYTES[*descriptor >> 6];
        for (unsigned i = 0; i < bytes; ++i)
            window |= uint64_t(zstd.u8_at(at + i).value_or(0)) << (8 * i);
        if (bytes == 2)
            window += 256;
    } else {
        auto const window_descriptor = zstd.u8_at(5);
        if (!window_descriptor)
            return 0;
        uint64_t const base = uint64_t(1) << (10 + (*window_descriptor >> 3));
        window = base + base / 8 * (*window_descriptor & 7);
    }
    return std::min(window, MAX_ZSTD_WINDOW);
}

// An .xz stream's LZMA2 dictionary (the .xz file format 1.1.0, sections 2.1, 3.1 and 5.3.1),
// which liblzma allocates to decode it.
uint64_t lzma_dictionary_bytes(std::span<uint8_t const> coded)
{
    ByteReader xz(coded, ByteOrder::Little);
    static constexpr uint8_t MAGIC[] = { 0xfd, '7', 'z', 'X', 'Z', 0 };
    auto const magic = xz.bytes_at(0, sizeof MAGIC);
    auto const flags = xz.u8_at(12 + 1);
    if (!magic || !std::ranges::equal(*magic, MAGIC) || !flags)
        return 0;
    size_t at = 12 + 2; // after the stream header, the block header's size and flags
    auto skip_number = [&] {
        for (int i = 0; i < 9; ++i)
            if (!(xz.u8_at(at++).value_or(0) & 0x80))
                return;
    };
    if (*flags & 0x40)
        skip_number(); // compressed size
    if (*flags & 0x80)
        skip_number(); // uncompressed size
    uint64_t dictionary = 0;
    for (int filter = 0; filter <= (*flags & 3); ++filter) {
        auto const id = xz.u8_at(at);
        auto const size = xz.u8_at(at + 1);
        if (!id || !size || *size > 0x7f)
            return dictionary;
        if (*id == 0x21 && *size == 1) {
            // LZMA2: 2 or 3 times a power of two, from 4 KiB.
            unsigned const bits = xz.u8_at(at + 2).value_or(0) & 0x3f;
            dictionary = bits >= 40 ? UINT32_MAX : uint64_t(2 | (bits & 1)) << (bits / 2 + 11);
        }
        at += 2 + *size;
    }
    return dictionary;
}

// What a codec works in beside its output, for pieces `width` wide and `rows` long of
// `piece_bytes` decoded.
uint64_t codec_working_bytes(Layout const& layout, uint64_t width, uint64_t rows, uint64_t piece_bytes)
{
    uint64_t const pixels = product(width, rows);
    switch (layout.compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_PACKBITS:
        return 0;
    case COMPRESSION_LZW:
        return uint64_t(96) << 10;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        return uint64_t(56) << 10; // zlib's state and window, libdeflate's decompressor
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG:
        // libjpeg's tables and a few rows of every component, in and out of its colour
        // conversion.
        return sum(uint64_t(48) << 10, product(32, width));
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
        // Runs of the row and of the one above it, 4 bytes each.
        return sum(uint64_t(16) << 10, product(16, sum(width, 32)));
    case COMPRESSION_LZMA:
        return uint64_t(64) << 10;
    case COMPRESSION_ZSTD:
        return uint64_t(512) << 10; // its context and a block in and out, beside the window
    case COMPRESSION_WEBP:
        return sum(uint64_t(256) << 10, product(4, pixels)); // the piece decoded as RGBA
    case COMPRESSION_LERC:
        return sum(uint64_t(128) << 10, sum(piece_bytes, pixels)); // the piece and its mask
    default:
        // JBIG, PixarLog, SGI Log, NeXT, ThunderScan...: a copy of the piece at most, as
        // floats for the log codecs.
        return sum(uint64_t(128) << 10, product(product(4, pixels), layout.samples));
    }
}

// The RGBA reader's tables: maps of grey and palette samples to pixels, 16-bit samples to 8
// bits (64 KiB, and 64 KiB of map), unassociated alpha to associated (64 KiB), YCbCr and
// L*a*b* conversion.
uint64_t rgba_table_bytes(Layout const& layout)
{
    uint64_t bytes = uint64_t(32) << 10;
    if (layout.bits > 8)
        bytes += uint64_t(128) << 10;
    if (layout.samples == 2 || layout.samples > 3)
        bytes += uint64_t(64) << 10;
    return bytes;
}

}

void check_layout(Layout const& layout, std::string_view name, uint64_t file_size)
{
    if (layout.tiled) {
        if (layout.tile_width == 0 || layout.tile_length == 0)
            fail_as(Fault::NotValid, name, "tiles without a size");
        if (layout.tile_width > std::max<uint64_t>(2 * uint64_t(layout.width), MAX_TILE_SIDE_PAST_PAGE)
            || layout.tile_length > std::max<uint64_t>(2 * uint64_t(layout.height), MAX_TILE_SIDE_PAST_PAGE))
            fail_as(Fault::NotValid, name,
                "tiles of " + std::to_string(layout.tile_width) + " x " + std::to_string(layout.tile_length)
                    + " for a page of " + std::to_string(layout.width) + " x " + std::to_string(layout.height));
    }
    uint64_t const planes = layout.separate ? layout.samples : 1;
    uint64_t const page_bytes = product(rows_bytes(layout, layout.width, layout.height), planes);
    if (row_bytes(layout, layout.width) == 0 || page_bytes == 0 || page_bytes == UINT64_MAX)
        fail_as(Fault::NotValid, name, "rows of impossible size");
    uint64_t const expansion = max_expansion(layout.compression);
    if (file_size > 0 && expansion > 0 && page_bytes / expansion > file_size)
        fail_as(Fault::Truncated, name);
}

void check_pieces(Layout const& layout, std::string_view name, uint64_t file_size, Pieces const& pieces)
{
    // Old-style JPEG finds its data by tags of its own.
    if (layout.compression == COMPRESSION_OJPEG)
        return;
    for (uint64_t i = 0; i < pieces.count; ++i) {
        std::optional<Piece> const piece = pieces.at(i);
        if (piece && piece->byte_count > 0
            && (piece->offset > file_size || piece->byte_count > file_size - piece->offset))
            fail_as(Fault::Truncated, name);
    }
}

uint64_t piece_codec_bytes(Layout const& layout, std::span<uint8_t const> coded)
{
    // libtiff reverses the bits of such data in a copy of its own (of a chopped strip's rows
    // only, for uncompressed data: see layout_of).
    uint64_t reversed = layout.fill_order == FILLORDER_LSB2MSB ? coded.size() : 0;
    if (layout.compression == COMPRESSION_NONE && !layout.tiled)
        reversed = std::min(reversed, rows_bytes(layout, layout.width, piece_rows(layout)));
    switch (layout.compression) {
    case COMPRESSION_JPEG:
        return reversed + jpeg_coefficient_bytes(coded);
    case COMPRESSION_ZSTD:
        return reversed + zstd_window_bytes(coded);
    case COMPRESSION_LZMA:
        return reversed + lzma_dictionary_bytes(coded);
    default:
        return reversed;
    }
}

uint64_t codec_bytes_of_pieces(Layout const& layout, std::span<uint8_t const> file, Pieces const& pieces)
{
    uint64_t most = 0;
    bool any = false;
    for (uint64_t i = 0; i < pieces.count; ++i) {
        std::optional<Piece> const piece = pieces.at(i);
        if (!piece || piece->offset > file.size() || piece->byte_count > file.size() - piece->offset)
            continue;
        any = true;
        most
            = std::max(most, piece_codec_bytes(layout, file.subspan(size_t(piece->offset), size_t(piece->byte_count))));
    }
    if (any)
        return most;
    if (layout.compression == COMPRESSION_ZSTD)
        return USUAL_ZSTD_WINDOW;
    if (layout.compression == COMPRESSION_LZMA)
        return USUAL_LZMA_DICTIONARY;
    return 0;
}

uint64_t Plan::working_bytes() const
{
    return sum(reserved(), large_block_size(band_bytes));
}

uint32_t rgba_band_rows(Layout const& layout)
{
    // A band that begins inside a strip makes libtiff decode that strip again from its start,
    // but a page stored as one large strip is rare among the layouts that come this way (libtiff
    // cuts an uncompressed one into small strips itself), and a few bytes claiming a large page
    // must not make us allocate for all of it. A multiple of 16 rows, so that no band starts
    // inside a block of subsampled chroma.
    uint32_t const rows = std::max<uint32_t>(1, std::min(piece_rows(layout), layout.height));
    if (rows <= 16)
        return rows;
    uint64_t const fitting = MAX_STRIP_BYTES / std::max<uint64_t>(1, uint64_t(layout.width) * 4) / 16 * 16;
    return std::min(rows, uint32_t(std::max<uint64_t>(16, std::min<uint64_t>(fitting, UINT32_MAX))));
}

Plan plan_reading(Layout const& layout, Kind kind, uint64_t codec_bytes)
{
    Plan plan;
    uint32_t const rows = std::max<uint32_t>(1, std::min(piece_rows(layout), layout.height));
    uint64_t const piece_width = layout.tiled ? layout.tile_width : layout.width;
    uint64_t const coded_rows = layout.tiled ? layout.tile_length : rows;
    uint64_t const coded_bytes = rows_bytes(layout, uint32_t(piece_width), uint32_t(coded_rows));
    // Our rows of RGB, and of CMYK before it becomes RGB.
    uint64_t library = sum(FIXED_BYTES, product(kind == Kind::Cmyk ? 7 : 3, layout.width));
    library = sum(library, product(BYTES_PER_PIECE, piece_count(layout)));
    library = sum(library, codec_working_bytes(layout, piece_width, coded_rows, coded_bytes));
    library = sum(library, codec_bytes);
    if (layout.predictor == PREDICTOR_FLOATINGPOINT)
        library = sum(library, coded_bytes); // libtiff undoes it in a copy of the piece
    if (kind == Kind::Library) {
        // libtiff's RGBA reader decodes whole strips or tiles into a buffer of its own, one
        // for each of the (at most 4) planes it reads.
        uint64_t const planes = layout.separate && layout.samples > 1 ? (layout.samples > 3 ? 4 : 3) : 1;
        plan.band_rows = rgba_band_rows(layout);
        plan.band_bytes = product(uint64_t(layout.width) * 4, plan.band_rows);
        plan.library_bytes = sum(sum(library, rgba_table_bytes(layout)), product(coded_bytes, planes));
        return plan;
    }
    plan.planes = layout.separate ? channels_of(kind) : 1;
    plan.row_bytes = row_bytes(layout, layout.width);
    if (layout.tiled) {
        plan.band_rows = rows;
        // Only the rows of a tile that lie in the page are decoded.
        plan.piece_bytes = product(row_bytes(layout, layout.tile_width), rows);
    } else {
        plan.by_scanline = !layout.separate && product(rows, plan.row_bytes) > MAX_STRIP_BYTES;
        plan.band_rows = plan.by_scanline ? 1 : rows;
    }
    plan.band_bytes = product(product(plan.row_bytes, plan.band_rows), uint64_t(plan.planes));
    plan.library_bytes = library;
    return plan;
}

uint64_t decode_cost(Layout const& layout, Kind kind)
{
    // Picoseconds: a decoded byte's share of the codec, and a pixel's of the conversion to RGB,
    // measured on 24-megapixel pages against a 12-megapixel baseline JPEG (4:2:0) in the same
    // runs, on the scale where that JPEG costs 70 ms (5.8 ns a pixel).
    uint64_t per_byte = 7300; // JBIG, PixarLog, SGI Log...
    switch (layout.compression) {
    case COMPRESSION_NONE:
        per_byte = 150;
        break;
    case COMPRESSION_PACKBITS:
        per_byte = 300;
        break;
    case COMPRESSION_LZW:
        per_byte = 5100;
        break;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        // By scanlines, libtiff inflates with zlib instead of libdeflate.
        per_byte = plan_reading(layout, kind, 0).by_scanline ? 5200 : 2600;
        break;
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG:
        per_byte = 2200;
        break;
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
        per_byte = 43500; // of 1-bit samples: 8 pixels a byte
        break;
    case COMPRESSION_ZSTD:
        per_byte = 1450;
        break;
    case COMPRESSION_LZMA:
        per_byte = 39000;
        break;
    case COMPRESSION_WEBP:
    case COMPRESSION_LERC:
        per_byte = 6800;
        break;
    }
    uint64_t per_pixel = 2900 + 2200 * uint64_t(channels_of(kind)); // grey, palette, CMYK, 16 bits
    if (kind == Kind::Rgb && layout.bits == 8)
        per_pixel = 450; // copied
    else if (kind == Kind::Lab)
        per_pixel = 80000;
    else if (kind == Kind::Library)
        per_pixel = 5800;
    uint64_t const pixels = uint64_t(layout.width) * layout.height;
    uint64_t const planes = layout.separate ? layout.samples : 1;
    uint64_t const bytes = product(rows_bytes(layout, layout.width, layout.height), planes);
    return sum(product(pixels, per_pixel), product(bytes, per_byte)) / 1000;
}

}
