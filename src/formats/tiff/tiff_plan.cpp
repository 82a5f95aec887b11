#include "formats/tiff/tiff_plan.h"

#include "formats/tiff/tiff_codec_memory.h"
#include "formats/tiff/tiff_library.h"
#include "memory/large_block.h"

#include <algorithm>
#include <string>

// The figures below were measured with heaptrack on 24-megapixel pages of every layout (libtiff
// 4.5): each is at least what the library took and as little more as a round figure allows.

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
    return any ? most : usual_codec_bytes(layout);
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
