#include "formats/bmp_decoder.h"
#include "formats/decode.h"

#include "base/error.h"
#include "support/bmp_builder.h"
#include "support/checking_sink.h"
#include "support/pixel_assert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace nijiori {
namespace {

using test::BmpFields;
using test::build_bmp;
using test::CheckingSink;
using test::pack_indices;
using test::pack_le16;
using test::pack_le32;
using test::raster_of;
using test::same_pixels;
using test::stored_rows;

constexpr uint32_t BI_RGB = 0;
constexpr uint32_t BI_RLE8 = 1;
constexpr uint32_t BI_RLE4 = 2;
constexpr uint32_t BI_BITFIELDS = 3;
constexpr uint32_t BI_JPEG = 4;
constexpr uint32_t BI_PNG = 5;
constexpr uint32_t BI_ALPHABITFIELDS = 6;

constexpr Rgb BLACK { 0, 0, 0 };
constexpr Rgb WHITE { 255, 255, 255 };

// A distinct, never black colour for every palette index.
Rgb colour(unsigned index)
{
    return Rgb { uint8_t(index * 37 + 11), uint8_t(250 - index * 3), uint8_t(index ^ 0x5a) };
}

std::vector<Rgb> palette_of(unsigned entries)
{
    std::vector<Rgb> palette;
    for (unsigned i = 0; i < entries; ++i)
        palette.push_back(colour(i));
    return palette;
}

Raster decode(std::vector<uint8_t> const& bytes, std::string_view name = "test.bmp")
{
    CheckingSink sink;
    DecodeInfo const info = decode_bmp(bytes, name, sink);
    EXPECT_EQ(info.format, ImageFormat::Bmp);
    EXPECT_EQ(info.orientation, Orientation::Normal);
    EXPECT_TRUE(sink.complete()) << "begin() " << sink.begins() << " times, " << sink.rows_received()
                                 << " rows in order";
    Raster raster = sink.take();
    EXPECT_EQ(info.width, raster.width());
    EXPECT_EQ(info.height, raster.height());
    return raster;
}

// ---------------------------------------------------------------------------------------
// Palette images

struct PaletteCase {
    unsigned bits;
    std::vector<unsigned> top; // indices, top row
    std::vector<unsigned> bottom;
};

class PaletteDepth : public testing::TestWithParam<PaletteCase> { };

TEST_P(PaletteDepth, PacksIndicesMostSignificantBitsFirst)
{
    PaletteCase const& c = GetParam();
    BmpFields f;
    f.bit_count = uint16_t(c.bits);
    f.width = int32_t(c.top.size());
    f.height = 2;
    f.palette = palette_of(1u << c.bits);
    f.pixels = stored_rows({ pack_indices(c.bottom, c.bits), pack_indices(c.top, c.bits) });
    std::vector<Rgb> want;
    for (unsigned i : c.top)
        want.push_back(colour(i));
    for (unsigned i : c.bottom)
        want.push_back(colour(i));
    EXPECT_TRUE(same_pixels(decode(build_bmp(f)), raster_of(f.width, 2, want)));
}

// Widths that end mid-byte and need row padding.
INSTANTIATE_TEST_SUITE_P(Bmp, PaletteDepth,
    testing::Values(PaletteCase { 1, { 1, 0, 0, 1, 1, 1, 0, 1, 0 }, { 0, 1, 1, 0, 0, 0, 1, 0, 1 } },
        PaletteCase { 2, { 0, 1, 2, 3, 3 }, { 3, 2, 1, 0, 2 } }, PaletteCase { 4, { 15, 0, 9 }, { 1, 14, 6 } },
        PaletteCase { 8, { 255, 0, 128 }, { 7, 200, 1 } }),
    [](auto const& info) { return std::to_string(info.param.bits) + "bit"; });

TEST(BmpDecoder, Reads24BitPixelsAsBgrWithPaddedRows)
{
    BmpFields f;
    f.width = 3;
    f.height = 2;
    f.pixels = stored_rows({
        { 1, 2, 3, 4, 5, 6, 7, 8, 9 }, // bottom row
        { 10, 20, 30, 40, 50, 60, 70, 80, 90 }, // top row
    });
    EXPECT_TRUE(same_pixels(decode(build_bmp(f)),
        raster_of(3, 2, { { 30, 20, 10 }, { 60, 50, 40 }, { 90, 80, 70 }, { 3, 2, 1 }, { 6, 5, 4 }, { 9, 8, 7 } })));
}

struct PaletteEdgeCase {
    char const* label;
    BmpFields fields; // an 8-bit, one-row image unless said otherwise
    std::vector<Rgb> want;
};

class PaletteEdges : public testing::TestWithParam<PaletteEdgeCase> { };

TEST_P(PaletteEdges, UsesOnlyTheEntriesTheFileHolds)
{
    PaletteEdgeCase const& c = GetParam();
    EXPECT_TRUE(same_pixels(decode(build_bmp(c.fields)), raster_of(c.fields.width, 1, c.want)));
}

BmpFields one_row(
    uint32_t header_size, uint16_t bits, std::vector<unsigned> indices, unsigned palette_entries, uint32_t colours_used)
{
    BmpFields f;
    f.header_size = header_size;
    f.bit_count = bits;
    f.width = int32_t(indices.size());
    f.palette = palette_of(palette_entries);
    f.colours_used = colours_used;
    f.pixels = stored_rows({ pack_indices(indices, bits) });
    return f;
}

INSTANTIATE_TEST_SUITE_P(Bmp, PaletteEdges,
    testing::Values(
        // An index past the palette is black (bmpsuite b/pal8badindex.bmp).
        PaletteEdgeCase { "ShortPaletteGivesBlackBeyondIt", one_row(40, 8, { 0, 1, 2, 255 }, 2, 2),
            { colour(0), colour(1), BLACK, BLACK } },
        PaletteEdgeCase {
            "ColoursUsedZeroMeansFullTable", one_row(40, 4, { 15, 0 }, 16, 0), { colour(15), colour(0) } },
        // Entries written beyond biClrUsed are not part of the palette.
        PaletteEdgeCase {
            "ColoursUsedLimitsTheTable", one_row(40, 4, { 2, 3, 15 }, 16, 3), { colour(2), BLACK, BLACK } },
        // 300 entries for 8 bits (bmpsuite q/pal8oversizepal.bmp): the first 256 count.
        PaletteEdgeCase {
            "MoreEntriesThanTheDepthIndexes", one_row(40, 8, { 255, 0 }, 300, 300), { colour(255), colour(0) } },
        PaletteEdgeCase { "OneEntryOneBitPalette", one_row(40, 1, { 0, 1 }, 1, 1), { colour(0), BLACK } },
        // OS/2 1.x: 3-byte entries and no count; the pixel offset tells how many.
        PaletteEdgeCase {
            "CoreHeaderShortPalette", one_row(12, 8, { 2, 3, 0 }, 3, 0), { colour(2), BLACK, colour(0) } },
        // OS/2 2.x header cut to 16 bytes: 4-byte entries, no count field.
        PaletteEdgeCase {
            "Os2ShortHeaderPalette", one_row(16, 4, { 3, 4, 1 }, 4, 0), { colour(3), BLACK, colour(1) } }),
    [](auto const& info) { return std::string(info.param.label); });

// The same 3 x 2 picture behind every header the decoder knows.
TEST(BmpDecoder, EveryHeaderVariantGivesTheSamePicture)
{
    for (uint32_t header_size : { 12u, 16u, 20u, 24u, 36u, 40u, 44u, 52u, 56u, 60u, 64u, 108u, 124u }) {
        SCOPED_TRACE("header size " + std::to_string(header_size));
        BmpFields f;
        f.header_size = header_size;
        f.bit_count = 8;
        f.width = 3;
        f.height = 2;
        f.palette = palette_of(6);
        f.pixels = stored_rows({ { 3, 4, 5 }, { 0, 1, 2 } });
        EXPECT_TRUE(same_pixels(decode(build_bmp(f)),
            raster_of(3, 2, { colour(0), colour(1), colour(2), colour(3), colour(4), colour(5) })));
    }
}

TEST(BmpDecoder, UnusedBytesBeforeThePixelsAreSkipped)
{
    BmpFields f = one_row(40, 8, { 1, 2 }, 4, 4);
    f.gap = 13;
    EXPECT_TRUE(same_pixels(decode(build_bmp(f)), raster_of(2, 1, { colour(1), colour(2) })));
}

// ---------------------------------------------------------------------------------------
// Bit fields

struct FieldCase {
    char const* label;
    uint16_t bits;
    uint32_t compression;
    uint32_t header_size;
    std::vector<uint32_t> masks;
    std::vector<uint32_t> pixels; // one row
    std::vector<Rgb> want;
};

class BitFields : public testing::TestWithParam<FieldCase> { };

TEST_P(BitFields, ScaleEachChannelToEightBitsWithRounding)
{
    FieldCase const& c = GetParam();
    BmpFields f;
    f.header_size = c.header_size;
    f.bit_count = c.bits;
    f.compression = c.compression;
    f.masks = c.masks;
    f.width = int32_t(c.pixels.size());
    std::vector<uint8_t> row;
    for (uint32_t p : c.pixels) {
        auto bytes = c.bits == 16 ? pack_le16({ uint16_t(p) }) : pack_le32({ p });
        row.insert(row.end(), bytes.begin(), bytes.end());
    }
    f.pixels = stored_rows({ row });
    EXPECT_TRUE(same_pixels(decode(build_bmp(f)), raster_of(f.width, 1, c.want)));
}

INSTANTIATE_TEST_SUITE_P(Bmp, BitFields,
    testing::Values(
        // 5-5-5 by default; the top bit is unused. 16 / 31 of 255 is 131.6.
        FieldCase { "Default555", 16, BI_RGB, 40, {}, { 0x7fff, 0xffff, 0x7c00, 0x0010, 0x8000 },
            { WHITE, WHITE, { 255, 0, 0 }, { 0, 0, 132 }, BLACK } },
        // 32 / 63 of 255 is 129.5; 1 / 31 is 8.2.
        FieldCase { "Masks565", 16, BI_BITFIELDS, 40, { 0xf800, 0x07e0, 0x001f }, { 0xffff, 0x0400, 0x0001, 0x8000 },
            { WHITE, { 0, 130, 0 }, { 0, 0, 8 }, { 132, 0, 0 } } },
        FieldCase { "Default888IgnoresTopByte", 32, BI_RGB, 40, {}, { 0xff123456, 0x00abcdef },
            { { 0x12, 0x34, 0x56 }, { 0xab, 0xcd, 0xef } } },
        // 512 / 1023 of 255 is 127.6 and 3 / 1023 is 0.75: shifting would give 127 and 0.
        FieldCase { "TenBitChannels", 32, BI_BITFIELDS, 40, { 0x3ff00000, 0x000ffc00, 0x000003ff },
            { (1023u << 20) | (512u << 10) | 1u, 3u << 20 }, { { 255, 128, 0 }, { 1, 0, 0 } } },
        FieldCase { "OneBitChannels", 16, BI_BITFIELDS, 40, { 0x4, 0x2, 0x1 }, { 0x5, 0x2, 0x0 },
            { { 255, 0, 255 }, { 0, 255, 0 }, BLACK } },
        // 2-3-1 bits (bmpsuite q/rgb16-231.bmp): 1 / 3 and 3 / 7 of 255 are 85 and 109.3.
        FieldCase { "Odd231Channels", 16, BI_BITFIELDS, 40, { 0x30, 0x0e, 0x01 }, { (1u << 4) | (3u << 1) | 1u },
            { { 85, 109, 255 } } },
        // 2^31 / (2^32 - 1) of 255 is 127.50000003.
        FieldCase { "FullWidthMask", 32, BI_BITFIELDS, 40, { 0xffffffff, 0, 0 }, { 0x80000000, 0xffffffff },
            { { 128, 0, 0 }, { 255, 0, 0 } } },
        // A zero mask is a channel the file does not have (bmpsuite b/rgb16-880.bmp).
        FieldCase { "AbsentChannelIsZero", 16, BI_BITFIELDS, 40, { 0xff00, 0x00ff, 0 }, { 0xffff, 0x1280 },
            { { 255, 255, 0 }, { 0x12, 0x80, 0 } } },
        // R = G = B: each channel read on its own.
        FieldCase {
            "OverlappingMasksGiveGrey", 32, BI_BITFIELDS, 40, { 0xff, 0xff, 0xff }, { 0x80 }, { { 128, 128, 128 } } },
        FieldCase { "MasksInsideV2Header", 32, BI_BITFIELDS, 52, { 0xff, 0xff00, 0xff0000 }, { 0x00332211 },
            { { 0x11, 0x22, 0x33 } } },
        FieldCase { "MasksInsideV4HeaderAlphaDropped", 32, BI_BITFIELDS, 108,
            { 0x0000ff00, 0x00ff0000, 0xff000000, 0x000000ff }, { 0x11223300, 0x445566ff },
            { { 0x33, 0x22, 0x11 }, { 0x66, 0x55, 0x44 } } },
        // BI_ALPHABITFIELDS after a 40-byte header: four masks, the alpha one ignored.
        FieldCase { "AlphaBitfieldsAfterInfoHeader", 32, BI_ALPHABITFIELDS, 40,
            { 0x0000ff00, 0x00ff0000, 0xff000000, 0x000000ff }, { 0x112233ff }, { { 0x33, 0x22, 0x11 } } },
        FieldCase { "Rgba4444In16Bits", 16, BI_BITFIELDS, 124, { 0x0f00, 0x00f0, 0x000f, 0xf000 }, { 0x0f5a },
            { { 255, 85, 170 } } },
        // Masks in a V5 header mean nothing without BI_BITFIELDS: the defaults apply.
        FieldCase { "V5MasksIgnoredForBiRgb", 32, BI_RGB, 124, { 0xff, 0xff00, 0xff0000 }, { 0x00112233 },
            { { 0x11, 0x22, 0x33 } } }),
    [](auto const& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------
// Row order

// Rows of 3 pixels in every depth, from a fixed byte pattern.
TEST(BmpDecoder, TopDownAndBottomUpGiveTheSamePicture)
{
    for (uint16_t bits : { 1, 2, 4, 8, 16, 24, 32 }) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        size_t const row_bytes = (3 * bits + 7) / 8;
        std::vector<std::vector<uint8_t>> rows(3);
        for (size_t r = 0; r < rows.size(); ++r)
            for (size_t i = 0; i < row_bytes; ++i)
                rows[r].push_back(uint8_t(r * 91 + i * 37 + 5));
        BmpFields bottom_up;
        bottom_up.bit_count = bits;
        bottom_up.width = 3;
        bottom_up.height = 3;
        if (bits <= 8)
            bottom_up.palette = palette_of(1u << bits);
        bottom_up.pixels = stored_rows(rows);
        BmpFields top_down = bottom_up;
        top_down.height = -3;
        std::reverse(rows.begin(), rows.end());
        top_down.pixels = stored_rows(rows);

        Raster a = decode(build_bmp(bottom_up));
        Raster b = decode(build_bmp(top_down));
        EXPECT_TRUE(same_pixels(a, b));
        // And the rows are not all alike, so the comparison means something.
        EXPECT_NE(std::memcmp(a.row(0), a.row(2), a.stride()), 0);
    }
}

// Some writers stop after the last pixel byte, leaving out the last row's padding.
TEST(BmpDecoder, LastRowMayLackItsPadding)
{
    BmpFields f;
    f.width = 1;
    f.height = 2;
    f.pixels = stored_rows({ { 1, 2, 3 }, { 4, 5, 6 } });
    f.pixels.pop_back(); // the pad byte of the last stored row
    EXPECT_TRUE(same_pixels(decode(build_bmp(f)), raster_of(1, 2, { { 6, 5, 4 }, { 3, 2, 1 } })));
}

// ---------------------------------------------------------------------------------------
// Run-length encoding

struct RleCase {
    char const* label;
    uint32_t compression;
    uint16_t bits;
    uint32_t header_size;
    int32_t width;
    int32_t height;
    std::vector<uint8_t> stream;
    std::vector<Rgb> want; // top row first
};

class Rle : public testing::TestWithParam<RleCase> { };

TEST_P(Rle, DecodesRunsEscapesAndClips)
{
    RleCase const& c = GetParam();
    BmpFields f;
    f.header_size = c.header_size;
    f.compression = c.compression;
    f.bit_count = c.bits;
    f.width = c.width;
    f.height = c.height;
    if (c.bits <= 8)
        f.palette = palette_of(1u << c.bits); // entry 0 is not black: holes must not use it
    f.pixels = c.stream;
    EXPECT_TRUE(same_pixels(decode(build_bmp(f)), raster_of(c.width, std::abs(c.height), c.want)));
}

Rgb const P0 = colour(0);
Rgb const P1 = colour(1);
Rgb const P2 = colour(2);
Rgb const P3 = colour(3);
Rgb const P4 = colour(4);
Rgb const P5 = colour(5);
Rgb const P6 = colour(6);
Rgb const P7 = colour(7);

INSTANTIATE_TEST_SUITE_P(Bmp, Rle,
    testing::Values(RleCase { "Rle8RunsAbsoluteDeltaEol", BI_RLE8, 8, 40, 4, 3,
                        {
                            3, 1, 0, 0, // bottom row: three of index 1, end of line
                            0, 3, 2, 3, 4, 0, 1, 0, 0, 0, // absolute 2 3 4 (+ pad), one of 0, end of line
                            0, 2, 1, 0, 1, 5, 0, 1, // delta one right, one of 5, end of bitmap
                        },
                        { BLACK, P5, BLACK, BLACK, P2, P3, P4, P0, P1, P1, P1, BLACK } },
        // A run longer than the row is cut at the edge, not wrapped into the next row.
        RleCase { "Rle8RunOverflowIsClipped", BI_RLE8, 8, 40, 2, 2, { 5, 1, 0, 0, 1, 2, 0, 1 }, { P2, BLACK, P1, P1 } },
        RleCase { "Rle8AbsoluteOverflowIsClipped", BI_RLE8, 8, 40, 2, 2, { 0, 4, 1, 2, 3, 4, 0, 0, 1, 5, 0, 1 },
            { P5, BLACK, P1, P2 } },
        // Deltas past the right edge or the top end the visible part; no wrap-around.
        RleCase { "Rle8DeltaPastRightEdge", BI_RLE8, 8, 40, 2, 2, { 0, 2, 9, 0, 2, 3, 0, 0, 1, 4, 0, 1 },
            { P4, BLACK, BLACK, BLACK } },
        RleCase { "Rle8DeltaPastTopEndsDecoding", BI_RLE8, 8, 40, 2, 2, { 1, 6, 0, 2, 0, 200, 2, 3 },
            { BLACK, BLACK, P6, BLACK } },
        // The last row's end of line finishes the picture; no end-of-bitmap code needed.
        RleCase { "Rle8WithoutEndOfBitmap", BI_RLE8, 8, 40, 1, 2, { 1, 1, 0, 0, 1, 2, 0, 0 }, { P2, P1 } },
        // Top-down RLE is outside the format, but its meaning is plain: first row on top.
        RleCase { "Rle8TopDown", BI_RLE8, 8, 40, 2, -2, { 2, 1, 0, 0, 1, 2, 0, 1 }, { P1, P1, P2, BLACK } },
        // Encoded runs alternate the two nibbles; absolute runs use n nibbles padded to 16 bits.
        RleCase { "Rle4RunsAndAbsolute", BI_RLE4, 4, 40, 5, 2, { 5, 0x12, 0, 0, 0, 5, 0x34, 0x56, 0x70, 0, 0, 1 },
            { P3, P4, P5, P6, P7, P1, P2, P1, P2, P1 } },
        RleCase { "Rle4OddRunAndDelta", BI_RLE4, 4, 40, 4, 1, { 0, 2, 1, 0, 3, 0x45, 0, 1 }, { BLACK, P4, P5, P4 } },
        RleCase { "Rle4AbsoluteOverflowIsClipped", BI_RLE4, 4, 40, 2, 1, { 0, 3, 0x12, 0x30, 0, 1 }, { P1, P2 } },
        // OS/2 RLE24: runs carry B, G, R; absolute runs three bytes a pixel, padded to 16 bits.
        RleCase { "Rle24Os2Header", BI_JPEG, 24, 64, 3, 2,
            { 2, 10, 20, 30, 0, 0, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 1 },
            { { 3, 2, 1 }, { 6, 5, 4 }, { 9, 8, 7 }, { 30, 20, 10 }, { 30, 20, 10 }, BLACK } },
        RleCase { "Rle24InfoHeader", BI_JPEG, 24, 40, 2, 1, { 1, 10, 20, 30, 0, 1 }, { { 30, 20, 10 }, BLACK } }),
    [](auto const& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------
// Bad input

BmpFields small_pal8()
{
    BmpFields f;
    f.bit_count = 8;
    f.width = 2;
    f.height = 2;
    f.palette = palette_of(4);
    f.colours_used = 4;
    f.pixels = stored_rows({ { 0, 1 }, { 2, 3 } });
    return f;
}

BmpFields small_rle8(std::vector<uint8_t> stream)
{
    BmpFields f = small_pal8();
    f.compression = BI_RLE8;
    f.pixels = std::move(stream);
    return f;
}

BmpFields with(BmpFields f, std::function<void(BmpFields&)> const& change)
{
    change(f);
    return f;
}

std::vector<uint8_t> patched32(std::vector<uint8_t> bytes, size_t at, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
        bytes[at + i] = uint8_t(value >> (8 * i));
    return bytes;
}

std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t drop)
{
    bytes.resize(bytes.size() - drop);
    return bytes;
}

struct BadCase {
    char const* label;
    std::vector<uint8_t> bytes;
    std::string message; // the whole error message after "bad.bmp: "
};

class BadInput : public testing::TestWithParam<BadCase> { };

TEST_P(BadInput, IsRejectedBeforeAnyRow)
{
    BadCase const& c = GetParam();
    CheckingSink sink;
    try {
        decode_bmp(c.bytes, "bad.bmp", sink);
        ADD_FAILURE() << "decoded";
    } catch (Error const& e) {
        EXPECT_EQ(std::string(e.what()), "bad.bmp: " + c.message);
    }
    EXPECT_EQ(sink.begins(), 0);
}

std::vector<uint8_t> text(std::string const& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<BadCase> bad_cases()
{
    auto const pal8 = build_bmp(small_pal8());
    auto const header_size = [&](uint32_t size) { return patched32(pal8, 14, size); };
    auto const bits = [](uint16_t b) { return build_bmp(with(small_pal8(), [&](BmpFields& f) { f.bit_count = b; })); };
    auto const size = [](int32_t w, int32_t h) {
        return build_bmp(with(small_pal8(), [&](BmpFields& f) {
            f.width = w;
            f.height = h;
        }));
    };
    auto const fields = [](uint16_t bit_count, uint32_t compression, std::vector<uint32_t> masks) {
        return build_bmp(with(small_pal8(), [&](BmpFields& f) {
            f.bit_count = bit_count;
            f.compression = compression;
            f.masks = std::move(masks);
        }));
    };
    return {
        { "Empty", {}, "truncated file" },
        { "OnlySignature", text("BM"), "truncated file" },
        { "NoHeaderSize", cut(pal8, pal8.size() - 16), "truncated file" },
        { "NotBmp", text("GIF89a and more bytes"), "not a valid BMP file" },
        { "BitmapArray", { 'B', 'A', 0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'B', 'M' },
            "unsupported BMP feature (OS/2 bitmap array)" },
        { "HeaderSize66", header_size(66), "not a valid BMP file (header size 66)" },
        { "HeaderSize0", header_size(0), "not a valid BMP file (header size 0)" },
        { "HeaderSize41", header_size(41), "not a valid BMP file (header size 41)" },
        { "HeaderSizeHuge", header_size(0xffffffff), "not a valid BMP file (header size 4294967295)" },
        { "HeaderLongerThanFile",
            cut(build_bmp(with(small_pal8(),
                    [](BmpFields& f) {
                        f.header_size = 124;
                        f.palette.clear();
                        f.pixels.clear();
                    })),
                1),
            "truncated file" },
        { "MasksMissing",
            build_bmp(with(small_pal8(),
                [](BmpFields& f) {
                    f.bit_count = 16;
                    f.compression = BI_BITFIELDS;
                    f.masks = { 0xf800, 0x07e0 }; // the blue one is missing, and all after it
                    f.palette.clear();
                    f.pixels.clear();
                })),
            "truncated file" },
        { "PixelOffsetBeyondFile", patched32(pal8, 10, uint32_t(pal8.size()) + 1), "truncated file" },
        { "PixelOffsetInHeader", patched32(pal8, 10, 20),
            "not a valid BMP file (pixel data offset 20 inside the headers)" },
        { "PixelOffsetHuge", patched32(pal8, 10, 0xfffffff0), "truncated file" },
        { "BitDepth0", bits(0), "not a valid BMP file (bit depth 0)" },
        { "BitDepth3", bits(3), "not a valid BMP file (bit depth 3)" },
        { "BitDepth64", bits(64), "unsupported BMP feature (64-bit pixels)" },
        { "BitDepth30000", bits(30000), "not a valid BMP file (bit depth 30000)" },
        { "Compression7", fields(8, 7, {}), "unsupported BMP feature (compression 7)" },
        { "EmbeddedJpeg", fields(0, BI_JPEG, {}), "unsupported BMP feature (embedded JPEG image)" },
        { "EmbeddedPng", fields(0, BI_PNG, {}), "unsupported BMP feature (embedded PNG image)" },
        { "Huffman1d",
            build_bmp(with(small_pal8(),
                [](BmpFields& f) {
                    f.header_size = 64;
                    f.bit_count = 1;
                    f.compression = BI_BITFIELDS;
                })),
            "unsupported BMP feature (Huffman 1D compression)" },
        { "Rle8With4Bits", fields(4, BI_RLE8, {}), "not a valid BMP file (RLE8 compression with 4-bit pixels)" },
        { "Rle4With8Bits", fields(8, BI_RLE4, {}), "not a valid BMP file (RLE4 compression with 8-bit pixels)" },
        { "BitfieldsWith24Bits", fields(24, BI_BITFIELDS, { 0xff, 0xff00, 0xff0000 }),
            "not a valid BMP file (bit-field compression with 24-bit pixels)" },
        { "MaskNotContiguous", fields(16, BI_BITFIELDS, { 0xf0f0, 0x0f00, 0x000f }),
            "not a valid BMP file (bit mask 0x0000f0f0 is not contiguous)" },
        { "MaskWiderThanPixel", fields(16, BI_BITFIELDS, { 0x1f0000, 0x07e0, 0x001f }),
            "not a valid BMP file (bit mask 0x001f0000 does not fit in 16-bit pixels)" },
        { "MasksAllZero", fields(32, BI_BITFIELDS, { 0, 0, 0 }),
            "not a valid BMP file (the red, green and blue bit masks are all zero)" },
        { "WidthZero", size(0, 2), "invalid image size (0 x 2)" },
        { "HeightZero", size(2, 0), "invalid image size (2 x 0)" },
        { "NegativeWidth", size(-2, 2), "invalid image size (-2 x 2)" },
        // Refused from the header alone: nothing of this size is ever allocated.
        { "Huge", size(100000, 100000), "image too large (100000 x 100000)" },
        { "HugeTopDown", size(100000, -100000), "image too large (100000 x 100000)" },
        { "HeightInt32Min", size(2, INT32_MIN), "image too large (2 x 2147483648)" },
        { "WideAndShort", size(INT32_MAX, 1), "image too large (2147483647 x 1)" },
        { "CoreHeaderWidthZero",
            build_bmp(with(small_pal8(),
                [](BmpFields& f) {
                    f.header_size = 12;
                    f.width = 0;
                })),
            "invalid image size (0 x 2)" },
        { "PaletteLargerThanFile", build_bmp(with(small_pal8(), [](BmpFields& f) { f.colours_used = 305402420; })),
            "truncated file" },
        { "PaletteCountMax", build_bmp(with(small_pal8(), [](BmpFields& f) { f.colours_used = 0xffffffff; })),
            "truncated file" },
        // 2 x 2, 8 bits: rows of 2 bytes + 2 padding; the last row's padding may go, no more.
        { "OnePixelByteShort", cut(pal8, 3), "truncated file" },
        { "NoPixels", cut(pal8, 8), "truncated file" },
        { "TallerThanItsPixels", size(2, 3), "truncated file" },
        { "Rle8StreamEndsMidImage", build_bmp(small_rle8({ 2, 1, 0, 0 })), "truncated file" },
        { "Rle8AbsoluteRunCut", build_bmp(small_rle8({ 0, 6, 1, 2 })), "truncated file" },
        { "Rle8DeltaCut", build_bmp(small_rle8({ 0, 2, 1 })), "truncated file" },
        { "Rle8HalfCode", build_bmp(small_rle8({ 2, 1, 0 })), "truncated file" },
        { "Rle8Empty", build_bmp(small_rle8({})), "truncated file" },
        { "Rle24RunCut",
            build_bmp(with(small_rle8({ 2, 10, 20 }),
                [](BmpFields& f) {
                    f.compression = BI_JPEG;
                    f.bit_count = 24;
                    f.palette.clear();
                })),
            "truncated file" },
    };
}

INSTANTIATE_TEST_SUITE_P(
    Bmp, BadInput, testing::ValuesIn(bad_cases()), [](auto const& info) { return std::string(info.param.label); });

// A delta with no movement and runs that land outside consume input on every step:
// a stream of them ends at the end of the file rather than looping.
TEST(BmpDecoder, RleStreamOfIdleCodesEnds)
{
    std::vector<uint8_t> stream;
    for (int i = 0; i < 10000; ++i) {
        stream.insert(stream.end(), { 0, 2, 0, 0 }); // delta (0, 0)
        stream.insert(stream.end(), { 0, 2, 255, 0 }); // far to the right
        stream.insert(stream.end(), { 255, 1 }); // a run beyond the row
    }
    EXPECT_THROW(decode(build_bmp(small_rle8(stream))), Error);
    stream.insert(stream.end(), { 0, 1 });
    EXPECT_TRUE(same_pixels(decode(build_bmp(small_rle8(stream))), raster_of(2, 2, { BLACK, BLACK, BLACK, BLACK })));
}

// The program's entry point finds BMP by its signature and hands back the same picture.
TEST(BmpDecoder, DecodeImageDispatchesToIt)
{
    BmpFields f = one_row(40, 4, { 1, 2, 3 }, 16, 0);
    DecodedImage const decoded = decode_image(build_bmp(f), "photo.png");
    EXPECT_EQ(decoded.info.format, ImageFormat::Bmp);
    EXPECT_EQ(decoded.info.orientation, Orientation::Normal);
    EXPECT_TRUE(same_pixels(decoded.raster, raster_of(3, 1, { colour(1), colour(2), colour(3) })));
    try {
        decode_image(build_bmp(with(f, [](BmpFields& g) { g.bit_count = 7; })), "photo.png");
        ADD_FAILURE() << "decoded";
    } catch (Error const& e) {
        EXPECT_STREQ(e.what(), "photo.png: not a valid BMP file (bit depth 7)");
    }
}

// ---------------------------------------------------------------------------------------
// Corpora

std::string const CORPORA = NIJIORI_CORPORA_DIR;

std::vector<uint8_t> read_corpus(std::string const& path)
{
    std::ifstream in(CORPORA + "/" + path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Raster decode_corpus(std::string const& path)
{
    return decode(read_corpus(path), path);
}

// Files the suite describes as the same picture in other encodings decode pixel for pixel
// alike: palettes, row orders, headers, RLE, masks in every place.
TEST(BmpCorpus, EncodingsOfOnePictureAgree)
{
    std::vector<std::vector<std::string>> const groups = {
        { "g/pal8.bmp", "g/pal8-0.bmp", "g/pal8topdown.bmp", "g/pal8rle.bmp", "g/pal8v4.bmp", "g/pal8v5.bmp",
            "g/pal8os2.bmp", "q/pal8os2sp.bmp", "q/pal8os2v2.bmp", "q/pal8os2v2-16.bmp", "q/pal8os2v2-sz.bmp",
            "q/pal8os2v2-40sz.bmp", "q/pal8os2-hs.bmp", "q/pal8os2-sz.bmp", "q/pal8offs.bmp", "q/pal8oversizepal.bmp",
            "q/rgb24rle24.bmp", "b/rletopdown.bmp" },
        { "g/rgb24.bmp", "g/rgb24pal.bmp", "q/rgb24largepal.bmp", "g/rgb32.bmp", "g/rgb32bf.bmp", "g/rgb32bfdef.bmp",
            "q/rgb32-xbgr.bmp", "q/rgb32h52.bmp", "q/rgb32fakealpha.bmp", "q/rgb24prof.bmp", "q/rgb24lprof.bmp",
            "pillow-images/rgb32bf-abgr.bmp" },
        { "g/rgb16.bmp", "g/rgb16bfdef.bmp", "q/rgb16faketrns.bmp" },
        { "g/rgb16-565.bmp", "g/rgb16-565pal.bmp" },
        { "g/pal4.bmp", "g/pal4rle.bmp" },
        { "g/pal1.bmp", "g/pal1wb.bmp" },
        // Alpha dropped: the colour channels are the same in every layout.
        { "q/rgba32-1.bmp", "q/rgba32-2.bmp", "q/rgba32abf.bmp", "q/rgba32h56.bmp", "q/rgba32-81284.bmp",
            "q/rgba32-1010102.bmp" },
    };
    for (auto const& group : groups) {
        Raster const first = decode_corpus(group[0].find('/') == 1 ? "bmpsuite/" + group[0] : group[0]);
        for (size_t i = 1; i < group.size(); ++i) {
            std::string const path = group[i].find('/') == 1 ? "bmpsuite/" + group[i] : group[i];
            SCOPED_TRACE(group[0] + " vs " + path);
            EXPECT_TRUE(same_pixels(first, decode_corpus(path)));
        }
    }
}

// Pillow's rgb32bf-rgba.bmp is the suite's xbgr picture with its masks rewritten to R, G, B
// in the low three bytes: read by those masks, red is the unused byte (0), green the old
// blue and blue the old green.
TEST(BmpCorpus, MasksDecideTheChannels)
{
    Raster const reference = decode_corpus("bmpsuite/g/rgb24.bmp");
    Raster const image = decode_corpus("pillow-images/rgb32bf-rgba.bmp");
    ASSERT_EQ(image.width(), reference.width());
    ASSERT_EQ(image.height(), reference.height());
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            Rgb const r = reference.pixel(x, y);
            ASSERT_EQ(image.pixel(x, y), (Rgb { 0, r.b, r.g })) << x << ", " << y;
        }
}

// Lower-precision encodings of the 24-bit picture differ from it by rounding only, and
// full scale is pure white, not 248 (the shift-only mistake the suite warns about).
TEST(BmpCorpus, NarrowChannelsScaleToFullRange)
{
    Raster const reference = decode_corpus("bmpsuite/g/rgb24.bmp");
    struct Narrow {
        char const* path;
        int tolerance; // half a step of the coarsest channel, rounded down
    };
    for (Narrow n : { Narrow { "bmpsuite/g/rgb16.bmp", 4 }, Narrow { "bmpsuite/g/rgb16-565.bmp", 4 },
             Narrow { "bmpsuite/q/rgb32-111110.bmp", 1 }, Narrow { "bmpsuite/q/rgb32-7187.bmp", 1 } }) {
        SCOPED_TRACE(n.path);
        Raster const image = decode_corpus(n.path);
        ASSERT_EQ(image.width(), reference.width());
        ASSERT_EQ(image.height(), reference.height());
        EXPECT_TRUE(same_pixels(image, reference, n.tolerance));
        size_t white = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (reference.pixel(x, y) == WHITE) {
                    EXPECT_EQ(image.pixel(x, y), WHITE) << x << ", " << y;
                    ++white;
                }
        EXPECT_GT(white, 0u);
    }
}

// Pixels an RLE stream skips are black, not palette entry 0 (purple in these files);
// everything it writes matches the uncompressed picture.
TEST(BmpCorpus, RleHolesAreBlack)
{
    struct Holey {
        char const* path;
        char const* full;
    };
    for (Holey h : { Holey { "q/pal4rletrns.bmp", "g/pal4.bmp" }, Holey { "q/pal4rlecut.bmp", "g/pal4.bmp" },
             Holey { "q/pal8rletrns.bmp", "g/pal8.bmp" }, Holey { "q/pal8rlecut.bmp", "g/pal8.bmp" } }) {
        SCOPED_TRACE(h.path);
        Raster const image = decode_corpus(std::string("bmpsuite/") + h.path);
        Raster const full = decode_corpus(std::string("bmpsuite/") + h.full);
        ASSERT_EQ(image.width(), full.width());
        ASSERT_EQ(image.height(), full.height());
        size_t holes = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (image.pixel(x, y) == full.pixel(x, y))
                    continue;
                EXPECT_EQ(image.pixel(x, y), BLACK) << x << ", " << y;
                ++holes;
            }
        }
        EXPECT_GT(holes, 400u);
    }
}

// Every prefix of a few corpus files is refused as a truncated file, or decoded, never read
// past (the sanitizer build watches). Cuts into an uncompressed pixel array must be refused;
// an RLE stream may end without its end-of-bitmap code once the last row is done, and such a
// cut must then give the whole picture. This is the one place BMP files are cut at every
// length (refusals_test.cpp cuts them at a few, through the front door).
TEST(BmpCorpus, TruncatedFilesAreRefusedOrWhole)
{
    struct Sample {
        char const* path;
        bool compressed;
    };
    for (Sample s : { Sample { "bmpsuite/g/pal1.bmp", false }, Sample { "bmpsuite/g/pal4.bmp", false },
             Sample { "bmpsuite/g/pal8os2.bmp", false }, Sample { "bmpsuite/q/pal8os2v2-16.bmp", false },
             Sample { "bmpsuite/g/rgb16-565pal.bmp", false }, Sample { "bmpsuite/g/rgb24.bmp", false },
             Sample { "bmpsuite/g/rgb32.bmp", false }, // rows without padding: every byte counts
             Sample { "bmpsuite/q/rgba32abf.bmp", false }, Sample { "pillow-images/hopper.bmp", false },
             Sample { "bmpsuite/g/pal4rle.bmp", true }, Sample { "bmpsuite/g/pal8rle.bmp", true },
             Sample { "bmpsuite/q/rgb24rle24.bmp", true }, Sample { "bmpsuite/b/badrle4bis.bmp", true } }) {
        SCOPED_TRACE(s.path);
        auto const whole = read_corpus(s.path);
        std::optional<Raster> whole_picture;
        try {
            whole_picture = decode(whole, "whole.bmp");
        } catch (Error const&) {
            // badrle4bis.bmp is refused whole too: its cuts need only end cleanly.
        }
        // Every length through the headers and palette, then strides through the pixels.
        for (size_t length = 0; length + 4 <= whole.size(); length += length < 1200 ? 1 : 97) {
            std::vector<uint8_t> const prefix(whole.begin(), whole.begin() + std::ptrdiff_t(length));
            CheckingSink sink;
            try {
                decode_bmp(prefix, "cut.bmp", sink);
            } catch (Error const& error) {
                std::string const message = error.what();
                // Two bytes or more hold the signature; a file refused whole may be refused
                // for what it holds before it is cut.
                if (length >= 2 && whole_picture)
                    EXPECT_EQ(message, "cut.bmp: truncated file") << "cut at " << length;
                else
                    EXPECT_TRUE(message.starts_with("cut.bmp: ") && message.find('\n') == std::string::npos)
                        << "cut at " << length << ": " << message;
                continue;
            }
            EXPECT_TRUE(s.compressed) << "decoded from " << length << " of " << whole.size() << " bytes";
            EXPECT_TRUE(sink.complete()) << "cut at " << length << ": not every row came";
            EXPECT_TRUE(whole_picture && same_pixels(sink.take(), *whole_picture))
                << "cut at " << length << ": another picture";
        }
    }
}

}
}
