// The TIFF layouts that Debian's encoders seldom write, built sample by sample with libtiff
// (tests/data/formats holds the common ones): how each kind of sample becomes RGB, that the
// Orientation tag is returned and never applied here, and what is refused.

#include "base/error.h"
#include "files/file_input.h"
#include "formats/decode.h"
#include "formats/tiff/tiff_library.h"
#include "memory/memory_budget.h"
#include "support/budget_guard.h"
#include "support/checking_sink.h"
#include "support/jpeg_builder.h"
#include "support/pixel_assert.h"
#include "support/stopping_sink.h"
#include "support/tiff_builder.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace nijiori {
namespace {

using Bytes = std::vector<uint8_t>;

Raster raster_of(int width, int height, std::vector<Rgb> const& pixels)
{
    Raster raster = Raster::create(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            raster.set_pixel(x, y, pixels[size_t(y * width + x)]);
    return raster;
}

// A picture of distinct colours, for the layouts that must keep every sample.
Raster gradient(int width, int height)
{
    Raster raster = Raster::create(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            raster.set_pixel(x, y, Rgb { uint8_t(10 * x), uint8_t(15 * y), uint8_t(250 - 5 * x - 3 * y) });
    return raster;
}

Bytes sixteen_bit(std::vector<uint16_t> const& samples)
{
    Bytes bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// The raster's channels as 16-bit samples (v * 257, which narrows back to v), in separate
// planes.
Bytes separate_16_bit_planes(Raster const& raster)
{
    std::vector<uint16_t> samples;
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < raster.height(); ++y)
            for (int x = 0; x < raster.width(); ++x) {
                Rgb const p = raster.pixel(x, y);
                samples.push_back(uint16_t((c == 0 ? p.r : c == 1 ? p.g : p.b) * 257));
            }
    return sixteen_bit(samples);
}

struct SampleCase {
    std::string label;
    test::TiffPage page;
    std::shared_ptr<Raster const> expected;
};

std::shared_ptr<Raster const> shared(Raster raster)
{
    return std::make_shared<Raster const>(std::move(raster));
}

void PrintTo(SampleCase const& c, std::ostream* os)
{
    *os << c.label;
}

test::TiffPage page(uint32_t width, uint32_t height, uint16_t photometric, uint16_t bits, uint16_t samples, Bytes data)
{
    test::TiffPage p;
    p.width = width;
    p.height = height;
    p.photometric = photometric;
    p.bits = bits;
    p.samples = samples;
    p.data = std::move(data);
    return p;
}

std::vector<SampleCase> sample_cases()
{
    Rgb const black { 0, 0, 0 };
    Rgb const white { 255, 255, 255 };
    std::vector<SampleCase> cases;
    // 1 bit, white is zero: set bits are black.
    cases.push_back({ "Grey1BitWhiteIsZero", page(4, 1, PHOTOMETRIC_MINISWHITE, 1, 1, { 0xa0 }),
        shared(raster_of(4, 1, { black, white, black, white })) });
    cases.push_back({ "Grey2Bits", page(4, 1, PHOTOMETRIC_MINISBLACK, 2, 1, { 0x1b }),
        shared(raster_of(4, 1, { black, { 85, 85, 85 }, { 170, 170, 170 }, white })) });
    cases.push_back({ "Grey4Bits", page(4, 1, PHOTOMETRIC_MINISBLACK, 4, 1, { 0x05, 0xaf }),
        shared(raster_of(4, 1, { black, { 85, 85, 85 }, { 170, 170, 170 }, white })) });
    // 129 / 257 is 0.502: rounded to 1 (the top byte alone would be 0).
    cases.push_back(
        { "Grey16BitsRounded", page(4, 1, PHOTOMETRIC_MINISBLACK, 16, 1, sixteen_bit({ 0, 129, 32896, 65535 })),
            shared(raster_of(4, 1, { black, { 1, 1, 1 }, { 128, 128, 128 }, white })) });
    {
        // 16-bit colour map entries, rounded: index i is (17 i, 1 for index 1 else 0, 255 - 17 i).
        test::TiffPage p = page(4, 1, PHOTOMETRIC_PALETTE, 4, 1, { 0x01, 0xf2 });
        p.colour_map.resize(48);
        for (int i = 0; i < 16; ++i) {
            p.colour_map[size_t(i)] = uint16_t(0x1111 * i);
            p.colour_map[size_t(16 + i)] = i == 1 ? 129 : 0;
            p.colour_map[size_t(32 + i)] = uint16_t(65535 - 0x1111 * i);
        }
        cases.push_back({ "Palette4BitsWith16BitMap", p,
            shared(raster_of(4, 1, { { 0, 0, 255 }, { 17, 1, 238 }, { 255, 0, 0 }, { 34, 0, 221 } })) });
    }
    {
        // A map whose entries are all below 256 was written as 8-bit values: taken as they are.
        test::TiffPage p = page(4, 1, PHOTOMETRIC_PALETTE, 8, 1, { 0, 7, 200, 255 });
        p.colour_map.resize(768);
        for (int i = 0; i < 256; ++i) {
            p.colour_map[size_t(i)] = uint16_t(i);
            p.colour_map[size_t(256 + i)] = uint16_t(255 - i);
            p.colour_map[size_t(512 + i)] = uint16_t(i / 2);
        }
        cases.push_back({ "Palette8BitsWith8BitMap", p,
            shared(raster_of(4, 1, { { 0, 255, 0 }, { 7, 248, 3 }, { 200, 55, 100 }, { 255, 0, 127 } })) });
    }
    // CMYK: R = (255 - C)(255 - K) / 255, rounded, and so on.
    auto const cmyk_rgb = shared(raster_of(4, 1, { white, { 0, 255, 255 }, black, { 167, 111, 55 } }));
    std::vector<uint8_t> const cmyk { 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255, 64, 128, 192, 32 };
    cases.push_back({ "Cmyk8Bits", page(4, 1, PHOTOMETRIC_SEPARATED, 8, 4, cmyk), cmyk_rgb });
    {
        std::vector<uint16_t> planes(16);
        for (size_t i = 0; i < 16; ++i)
            planes[(i % 4) * 4 + i / 4] = uint16_t(cmyk[i] * 257);
        test::TiffPage p = page(4, 1, PHOTOMETRIC_SEPARATED, 16, 4, sixteen_bit(planes));
        p.separate = true;
        cases.push_back({ "Cmyk16BitsSeparatePlanes", p, cmyk_rgb });
    }
    {
        // Tiles of 16 over 20 x 17: partial tiles at the right and the bottom.
        Raster const picture = gradient(20, 17);
        test::TiffPage p = page(20, 17, PHOTOMETRIC_RGB, 16, 3, separate_16_bit_planes(picture));
        p.separate = true;
        p.tile_side = 16;
        p.compression = COMPRESSION_ADOBE_DEFLATE;
        cases.push_back({ "Rgb16BitsSeparateTiles", p, shared(picture.clone()) });
    }
    {
        Raster const picture = gradient(5, 3);
        Bytes data;
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x) {
                Rgb const c = picture.pixel(x, y);
                data.insert(data.end(), { c.r, c.g, c.b, 0 }); // wholly transparent
            }
        test::TiffPage p = page(5, 3, PHOTOMETRIC_RGB, 8, 4, data);
        p.extra_samples = 1;
        p.rows_per_strip = 2;
        cases.push_back({ "RgbWithTransparentAlphaKeepsItsColours", p, shared(picture.clone()) });
    }
    // L*a*b*, 8 bits: white and black; L* 50.2 is sRGB grey 119; (53.3, 80, 67) is about
    // sRGB red. Without a white point tag (D50), white is still white.
    auto const lab_rgb = shared(raster_of(4, 1, { white, black, { 119, 119, 119 }, { 255, 2, 1 } }));
    Bytes const lab { 255, 0, 0, 0, 0, 0, 128, 0, 0, 136, 80, 67 };
    {
        test::TiffPage p = page(4, 1, PHOTOMETRIC_CIELAB, 8, 3, lab);
        p.white_point = { 0.3127f, 0.3290f };
        cases.push_back({ "Lab8BitsD65", p, lab_rgb });
    }
    cases.push_back({ "Lab8BitsD50WhiteStaysWhite", page(2, 1, PHOTOMETRIC_CIELAB, 8, 3, { 255, 0, 0, 0, 0, 0 }),
        shared(raster_of(2, 1, { white, black })) });
    return cases;
}

class TiffSamples : public testing::TestWithParam<SampleCase> { };

TEST_P(TiffSamples, BecomeRgbAsTheirKindSays)
{
    SampleCase const& c = GetParam();
    Bytes const bytes = test::tiff_of(c.page);
    DecodedImage const image = decode_image(bytes, "page.tif");
    EXPECT_EQ(image.info.format, ImageFormat::Tiff);
    EXPECT_TRUE(test::same_pixels(image.raster, *c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TiffSamples, testing::ValuesIn(sample_cases()), [](auto const& info) { return info.param.label; });

// Every value of the Orientation tag is returned for the caller to apply, and the rows come
// as stored, unturned and unflipped, at the stored size (a value outside 1..8 is as stored).
TEST(TiffOrientation, IsReturnedAndNeverAppliedHere)
{
    Raster const stored = gradient(6, 4);
    for (uint16_t tag = 1; tag <= 9; ++tag) {
        Bytes const bytes = test::tiff_of(stored, tag);
        DecodedImage const image = decode_image(bytes, "turned.tif");
        EXPECT_EQ(image.info.orientation, orientation_from_tag(tag)) << "tag " << tag;
        EXPECT_TRUE(test::same_pixels(image.raster, stored)) << "tag " << tag;
    }
}

// Sub-byte samples in tiles whose width is not a multiple of 16 (libtiff only warns about such
// tiles): each tile starts at its own bit, not at the byte its first sample falls in. A page of
// 40 x 1 one-bit samples (BlackIsZero) in two tiles of 20 x 1: black, then white.
constexpr uint8_t TWO_TILES_OF_20_BITS[] = {
    'I', 'I', 42, 0, 8, 0, 0, 0, // little-endian, directory at 8
    10, 0, // 10 entries of tag, type, count, value:
    0x00, 0x01, 3, 0, 1, 0, 0, 0, 40, 0, 0, 0, // ImageWidth SHORT 40
    0x01, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0, // ImageLength SHORT 1
    0x02, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0, // BitsPerSample SHORT 1
    0x03, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0, // Compression SHORT 1: none
    0x06, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0, // PhotometricInterpretation SHORT 1: BlackIsZero
    0x15, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0, // SamplesPerPixel SHORT 1
    0x42, 0x01, 3, 0, 1, 0, 0, 0, 20, 0, 0, 0, // TileWidth SHORT 20
    0x43, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0, // TileLength SHORT 1
    0x44, 0x01, 4, 0, 2, 0, 0, 0, 134, 0, 0, 0, // TileOffsets LONG x 2, at 134
    0x45, 0x01, 3, 0, 2, 0, 0, 0, 3, 0, 3, 0, // TileByteCounts SHORT x 2: 3, 3
    0, 0, 0, 0, // no next directory
    142, 0, 0, 0, 145, 0, 0, 0, // at 134: the tiles' offsets
    0x00, 0x00, 0x00, // at 142: 20 black samples, padded to 3 bytes
    0xff, 0xff, 0xf0, // at 145: 20 white samples
};
static_assert(sizeof TWO_TILES_OF_20_BITS == 148);

// A grey page of `bits`-bit samples in tiles of `tile_width` x `height`, the tiles' rows given
// packed, each padded to a whole byte.
Bytes grey_in_narrow_tiles(
    uint32_t width, uint32_t height, uint16_t bits, uint32_t tile_width, std::vector<Bytes> tiles)
{
    Bytes data;
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> counts;
    for (Bytes const& tile : tiles) {
        offsets.push_back(test::RAW_TIFF_DATA_OFFSET + uint32_t(data.size()));
        counts.push_back(uint32_t(tile.size()));
        data.insert(data.end(), tile.begin(), tile.end());
    }
    return test::raw_tiff(
        { { TIFFTAG_IMAGEWIDTH, TIFF_LONG, { width } }, { TIFFTAG_IMAGELENGTH, TIFF_LONG, { height } },
            { TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, { bits } }, { TIFFTAG_COMPRESSION, TIFF_SHORT, { COMPRESSION_NONE } },
            { TIFFTAG_PHOTOMETRIC, TIFF_SHORT, { PHOTOMETRIC_MINISBLACK } },
            { TIFFTAG_TILEWIDTH, TIFF_LONG, { tile_width } }, { TIFFTAG_TILELENGTH, TIFF_LONG, { height } },
            { TIFFTAG_TILEOFFSETS, TIFF_LONG, offsets }, { TIFFTAG_TILEBYTECOUNTS, TIFF_LONG, counts } },
        data);
}

Raster grey_raster(int width, int height, std::vector<uint8_t> const& levels)
{
    std::vector<Rgb> pixels;
    for (uint8_t level : levels)
        pixels.push_back({ level, level, level });
    return raster_of(width, height, pixels);
}

TEST(TiffSubByteTiles, AreJoinedAtTheirOwnBit)
{
    DecodedImage const one_bit = decode_image(TWO_TILES_OF_20_BITS, "bits.tif");
    std::vector<uint8_t> halves(20, 0);
    halves.resize(40, 255);
    EXPECT_TRUE(test::same_pixels(one_bit.raster, grey_raster(40, 1, halves)));

    // 2 bits, tiles of 6 (12 bits): levels 0, 1, 2, 3, 0, 1 then 2, 3, 3, 2, 1, 0.
    Bytes const two_bits = grey_in_narrow_tiles(12, 1, 2, 6, { { 0x1b, 0x10 }, { 0xbe, 0x40 } });
    EXPECT_TRUE(test::same_pixels(decode_image(two_bits, "bits.tif").raster,
        grey_raster(12, 1, { 0, 85, 170, 255, 0, 85, 170, 255, 255, 170, 85, 0 })));

    // 4 bits, tiles of 3 x 2 (12 bits a row): two rows, each tile row padded to 2 bytes.
    Bytes const four_bits
        = grey_in_narrow_tiles(6, 2, 4, 3, { { 0x05, 0xa0, 0xf3, 0xc0 }, { 0xf3, 0xc0, 0x05, 0xa0 } });
    EXPECT_TRUE(test::same_pixels(decode_image(four_bits, "bits.tif").raster,
        grey_raster(6, 2, { 0, 85, 170, 255, 51, 204, 255, 51, 204, 0, 85, 170 })));
}

struct RefusalCase {
    char const* label;
    Bytes bytes;
    std::string message; // after "bad.tif: "
    bool before_rows = true; // found before begin(): all but faults of the coded pixels
};

void PrintTo(RefusalCase const& c, std::ostream* os)
{
    *os << c.label;
}

// The offset of the value of the first page's tag `tag` (a classic little-endian TIFF, as
// tiff_of writes them).
size_t value_offset_of(Bytes const& tiff, uint16_t tag)
{
    auto u16 = [&](size_t at) { return size_t(tiff[at] | tiff[at + 1] << 8); };
    auto u32 = [&](size_t at) {
        return size_t(tiff[at]) | size_t(tiff[at + 1]) << 8 | size_t(tiff[at + 2]) << 16 | size_t(tiff[at + 3]) << 24;
    };
    size_t const ifd = u32(4);
    for (size_t i = 0; i < u16(ifd); ++i) {
        size_t const entry = ifd + 2 + 12 * i;
        if (u16(entry) == tag)
            return entry + 8;
    }
    throw std::runtime_error("no such tag");
}

Bytes with_u32(Bytes bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + size_t(i)] = uint8_t(value >> (8 * i));
    return bytes;
}

// The first page's tag `tag` made one LONG of `value`.
Bytes with_long_tag(Bytes bytes, uint16_t tag, uint32_t value)
{
    size_t const at = value_offset_of(bytes, tag);
    bytes[at - 6] = 4; // type LONG
    bytes[at - 5] = 0;
    return with_u32(with_u32(std::move(bytes), at - 4, 1), at, value);
}

Bytes cut(Bytes bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

// A grey page of 8-bit samples stored as `strip`, one strip, with `more` entries besides.
Bytes grey_page(uint32_t width, uint32_t height, uint16_t compression, Bytes const& strip,
    std::vector<test::RawTiffEntry> more = {}, uint16_t photometric = PHOTOMETRIC_MINISBLACK)
{
    std::vector<test::RawTiffEntry> entries { { TIFFTAG_IMAGEWIDTH, TIFF_LONG, { width } },
        { TIFFTAG_IMAGELENGTH, TIFF_LONG, { height } }, { TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, { 8 } },
        { TIFFTAG_COMPRESSION, TIFF_SHORT, { compression } }, { TIFFTAG_PHOTOMETRIC, TIFF_SHORT, { photometric } },
        { TIFFTAG_STRIPOFFSETS, TIFF_LONG, { test::RAW_TIFF_DATA_OFFSET } },
        { TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, { uint32_t(strip.size()) } } };
    for (test::RawTiffEntry& entry : more) {
        auto same = [&](test::RawTiffEntry const& e) { return e.tag == entry.tag; };
        std::erase_if(entries, same);
        entries.push_back(std::move(entry));
    }
    return test::raw_tiff(std::move(entries), strip);
}

std::vector<RefusalCase> refusal_cases()
{
    Bytes const one_strip = test::tiff_of(page(4, 2, PHOTOMETRIC_RGB, 8, 3, Bytes(24, 9)));
    test::TiffPage palette = page(2, 1, PHOTOMETRIC_PALETTE, 8, 1, { 0, 1 });
    palette.colour_map.assign(768, 40000);
    Bytes const palette_tiff = test::tiff_of(palette);
    uint32_t const beyond = uint32_t(palette_tiff.size()) + 100;
    Raster const picture = gradient(20, 17);
    test::TiffPage lzw
        = page(20, 17, PHOTOMETRIC_RGB, 8, 3, Bytes(picture.data(), picture.data() + picture.byte_size()));
    lzw.compression = COMPRESSION_LZW;
    Bytes const lzw_tiff = test::tiff_of(lzw);
    Bytes garbage { 'I', 'I', 42, 0 };
    garbage.resize(64, 0xa5);
    Bytes empty_directory { 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
    Bytes directory_in_the_header = with_u32(one_strip, 4, 4);
    test::TiffPage floats = page(2, 1, PHOTOMETRIC_MINISBLACK, 32, 1, Bytes(8, 0));
    floats.sample_format = SAMPLEFORMAT_IEEEFP;
    return {
        // Cut files: wherever the cut falls, the file ends before what it declares.
        { "CutInHalf", cut(lzw_tiff, lzw_tiff.size() / 2), "truncated file" },
        { "CutInTheHeader", cut(lzw_tiff, 6), "truncated file" },
        { "StripPastTheEnd", with_long_tag(one_strip, TIFFTAG_STRIPOFFSETS, 1u << 20), "truncated file" },
        { "DirectoryPastTheEnd", with_u32(one_strip, 4, 1u << 20), "truncated file" },
        // libtiff would drop an 8-bit page's colour map it cannot read, and show the indices
        // as grey.
        { "ColourMapPastTheEnd", with_u32(palette_tiff, value_offset_of(palette_tiff, TIFFTAG_COLORMAP), beyond),
            "truncated file" },
        // Garbage after the signature: its first four bytes are the directory's offset, here
        // past the end, as a cut file's would be.
        { "GarbageAfterTheSignature", garbage, "truncated file" },
        { "EmptyDirectory", empty_directory, "not a valid TIFF file (an empty page directory)" },
        { "DirectoryInsideTheHeader", directory_in_the_header, "not a valid TIFF file (no page directory)" },
        { "NoPhotometricInterpretation", grey_page(2, 2, COMPRESSION_NONE, Bytes(4, 0), {}, 0xffff),
            "unsupported TIFF image (can not handle image with PhotometricInterpretation=65535)" },
        { "TooLarge", with_long_tag(one_strip, TIFFTAG_IMAGEWIDTH, 1u << 30), "image too large (1073741824 x 2)" },
        { "DamagedLzwData", grey_page(8, 8, COMPRESSION_LZW, Bytes(16, 0xff)),
            "damaged TIFF image data (Using code not yet in table)", false },
        { "FloatingPointSamples", test::tiff_of(floats),
            "unsupported TIFF image (can not handle images with 32-bit samples)" },
    };
}

class TiffRefusals : public testing::TestWithParam<RefusalCase> { };

// Each refusal is one line in our words, named by the file, before any row.
TEST_P(TiffRefusals, NameTheFileAndWhy)
{
    RefusalCase const& c = GetParam();
    test::CheckingSink sink;
    try {
        decode_image(c.bytes, "bad.tif", sink);
        ADD_FAILURE() << "decoded";
    } catch (Cancelled const&) {
        ADD_FAILURE() << "cancelled";
    } catch (Error const& error) {
        EXPECT_EQ(std::string(error.what()), "bad.tif: " + c.message);
    }
    if (c.before_rows) {
        EXPECT_EQ(sink.begins(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, TiffRefusals, testing::ValuesIn(refusal_cases()), [](auto const& info) { return info.param.label; });

// libtiff's words made a detail of ours: one line, no file name, no number too large to mean
// anything.
TEST(TiffMessages, LibraryTextBecomesAShortDetail)
{
    EXPECT_EQ(tiff::short_detail(": Bad value 0 for \"Orientation\" tag"), "Bad value 0 for \"Orientation\" tag");
    EXPECT_EQ(tiff::short_detail("Sorry, can not handle image."), "can not handle image");
    EXPECT_EQ(tiff::short_detail("Read error on strip 3; got 18446744069414584502 bytes, expected 256"), "");
    EXPECT_EQ(tiff::short_detail("first line\nsecond line"), "first line");
}

// Files that claim far more than they hold are refused before anything of that size is
// allocated: by their layout, by what their file can hold, or by the memory budget (here 64 MiB)
// before libtiff reads a strip.
struct ClaimCase {
    char const* label;
    Bytes bytes;
    std::string message; // after "claims.tif: "; ending in "..." for the budget's sentence
};

void PrintTo(ClaimCase const& c, std::ostream* os)
{
    *os << c.label;
}

std::vector<ClaimCase> claim_cases()
{
    // A 16 x 16 grey page whose one tile is 65536 x 65536 (4 GiB): 402 bytes.
    Bytes const tile_402 = test::raw_tiff(
        { { TIFFTAG_IMAGEWIDTH, TIFF_SHORT, { 16 } }, { TIFFTAG_IMAGELENGTH, TIFF_SHORT, { 16 } },
            { TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, { 8 } }, { TIFFTAG_COMPRESSION, TIFF_SHORT, { COMPRESSION_NONE } },
            { TIFFTAG_PHOTOMETRIC, TIFF_SHORT, { PHOTOMETRIC_MINISBLACK } },
            { TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, { 1 } },
            { TIFFTAG_PLANARCONFIG, TIFF_SHORT, { PLANARCONFIG_CONTIG } }, { TIFFTAG_TILEWIDTH, TIFF_LONG, { 65536 } },
            { TIFFTAG_TILELENGTH, TIFF_LONG, { 65536 } },
            { TIFFTAG_TILEOFFSETS, TIFF_LONG, { test::RAW_TIFF_DATA_OFFSET } },
            { TIFFTAG_TILEBYTECOUNTS, TIFF_LONG, { 256 } } },
        Bytes(256, 0x80));
    // 16384 x 16384 (256 MiB of grey) in one strip of 32 bytes.
    Bytes const huge_deflate_strip = grey_page(16384, 16384, COMPRESSION_ADOBE_DEFLATE, Bytes(32, 0));
    // A Deflate strip of 4 GiB (libtiff mends an uncompressed single strip's count itself).
    Bytes const huge_byte_count = grey_page(
        64, 64, COMPRESSION_ADOBE_DEFLATE, Bytes(64, 0), { { TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, { 0xffffffff } } });
    // 16384 x 16384 RGB in separate planes, each one JPEG strip (RowsPerStrip says all rows):
    // JPEG data can stand for any number of pixels, so only the budget can refuse its 768 MiB
    // of rows.
    Bytes const huge_rows_per_strip = test::raw_tiff(
        { { TIFFTAG_IMAGEWIDTH, TIFF_LONG, { 16384 } }, { TIFFTAG_IMAGELENGTH, TIFF_LONG, { 16384 } },
            { TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, { 8, 8, 8 } },
            { TIFFTAG_COMPRESSION, TIFF_SHORT, { COMPRESSION_JPEG } },
            { TIFFTAG_PHOTOMETRIC, TIFF_SHORT, { PHOTOMETRIC_RGB } }, { TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, { 3 } },
            { TIFFTAG_PLANARCONFIG, TIFF_SHORT, { PLANARCONFIG_SEPARATE } },
            { TIFFTAG_ROWSPERSTRIP, TIFF_LONG, { 0xffffffff } }, { TIFFTAG_STRIPOFFSETS, TIFF_LONG, { 8, 8, 8 } },
            { TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, { 16, 16, 16 } } },
        { 0xff, 0xd8, 0xff, 0xd9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 });
    // Counts of values no file of this size holds: a gigabyte of strip offsets, a colour map of
    // a billion entries.
    Bytes const huge_offsets_count = grey_page(
        4, 4, COMPRESSION_NONE, Bytes(16, 0), { { TIFFTAG_STRIPOFFSETS, TIFF_LONG, {}, Bytes(4, 0), 1u << 28 } });
    Bytes const huge_colour_map = grey_page(4, 4, COMPRESSION_NONE, Bytes(16, 0),
        { { TIFFTAG_COLORMAP, TIFF_SHORT, {}, Bytes(8, 0), 1u << 30 } }, PHOTOMETRIC_PALETTE);
    return {
        { "TileOfFourGigabytesForASmallPage", tile_402,
            "not a valid TIFF file (tiles of 65536 x 65536 for a page of 16 x 16)" },
        { "StripOfAQuarterGigabyteInThirtyTwoBytes", huge_deflate_strip, "truncated file" },
        { "StripByteCountPastTheEnd", huge_byte_count, "truncated file" },
        { "RowsPerStripOfAWholeLargePage", huge_rows_per_strip, "needs ..." },
        { "StripOffsetsOfAGigabyte", huge_offsets_count, "truncated file" },
        { "ColourMapOfABillionEntries", huge_colour_map, "truncated file" },
    };
}

class TiffClaims : public testing::TestWithParam<ClaimCase> { };

TEST_P(TiffClaims, AreRefusedBeforeTheAllocation)
{
    ClaimCase const& c = GetParam();
    test::ScopedMemoryBudget budget(uint64_t(64) << 20);
    uint64_t const before = memory_budget().held();
    test::CheckingSink sink;
    try {
        decode_image(c.bytes, "claims.tif", sink);
        ADD_FAILURE() << "decoded";
    } catch (Error const& error) {
        std::string const what = error.what();
        if (c.message.ends_with("..."))
            EXPECT_TRUE(what.starts_with("claims.tif: " + c.message.substr(0, c.message.size() - 3))
                && what.ends_with("more than is available (64 MiB)"))
                << what;
        else
            EXPECT_EQ(what, "claims.tif: " + c.message);
    }
    EXPECT_EQ(sink.begins(), 0);
    EXPECT_EQ(memory_budget().held(), before);
    // The header of the whole file says the same.
    try {
        read_picture_header(c.bytes, true, "claims.tif");
        if (!c.message.ends_with("..."))
            ADD_FAILURE() << "header read";
    } catch (Error const& error) {
        EXPECT_EQ(std::string(error.what()), "claims.tif: " + c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, TiffClaims, testing::ValuesIn(claim_cases()), [](auto const& info) { return info.param.label; });

// A tile longer and wider than its page is decoded only as far as the page goes: a 16 x 16 page
// in one Deflate tile of 1024 x 1024 (3 MiB of RGB) decodes within a budget of 1 MiB.
TEST(TiffMemory, ATileLargerThanItsPageIsReadOnlyAsFarAsThePage)
{
    test::TiffPage small = page(16, 16, PHOTOMETRIC_RGB, 8, 3, Bytes());
    Raster const picture = gradient(16, 16);
    small.data.assign(picture.data(), picture.data() + picture.byte_size());
    small.tile_side = 1024;
    small.compression = COMPRESSION_ADOBE_DEFLATE;
    Bytes const bytes = test::tiff_of(small);
    test::ScopedMemoryBudget budget(1 << 20);
    test::CheckingSink sink;
    decode_image(bytes, "small.tif", sink);
    EXPECT_TRUE(test::same_pixels(sink.take(), picture));
}

// The reader's buffers are reserved before the first row: a budget too small refuses the
// photo with the budget's report, and holds nothing afterwards.
TEST(TiffMemory, BudgetRefusesBeforeAnyRow)
{
    test::TiffPage big = page(2000, 1000, PHOTOMETRIC_RGB, 8, 3, Bytes(size_t(2000) * 1000 * 3, 7));
    big.compression = COMPRESSION_ADOBE_DEFLATE;
    Bytes const bytes = test::tiff_of(big); // one strip of 6 MB
    test::ScopedMemoryBudget budget(1 << 20);
    uint64_t const before = memory_budget().held();
    test::CheckingSink sink;
    try {
        decode_image(bytes, "big.tif", sink);
        ADD_FAILURE() << "decoded";
    } catch (Error const& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("big.tif: needs ")) << error.what();
    }
    EXPECT_EQ(sink.begins(), 0);
    EXPECT_EQ(memory_budget().held(), before);
}

// A sink that tells what the budget held when the decode began: every reservation the decoder
// makes comes before begin().
class HeldAtBegin final : public RowSink {
public:
    explicit HeldAtBegin(uint64_t before)
        : m_before(before)
    { }
    void begin(DecodeInfo const&) override { held = memory_budget().held() - m_before; }
    void put_row(int, uint8_t const*) override { }
    uint64_t held = 0;

private:
    uint64_t m_before;
};

Bytes fixture(std::string const& name)
{
    Bytes bytes;
    read_file(std::string(NIJIORI_TEST_DATA_DIR) + "/formats/" + name, bytes);
    return bytes;
}

// The header's working bytes are what the decode of the same file reserves, for every layout.
TEST(TiffHeader, TellsWhatTheDecodeReserves)
{
    std::vector<std::pair<std::string, Bytes>> files;
    for (SampleCase const& c : sample_cases())
        files.emplace_back(c.label, test::tiff_of(c.page));
    test::TiffPage big = page(40, 30, PHOTOMETRIC_RGB, 8, 3, Bytes(40 * 30 * 3, 5));
    big.big_tiff = true;
    big.big_endian = true;
    big.tile_side = 16;
    big.compression = COMPRESSION_LZW;
    files.emplace_back("BigTiffBigEndianTiles", test::tiff_of(big));
    EXPECT_EQ(files.back().second[0], 'M');
    EXPECT_EQ(files.back().second[3], 43); // BigTIFF
    for (char const* name : { "tiff-alpha.tif", "tiff-cmyk.tif", "tiff-jpeg-ycbcr.tif", "tiff-lab.tif",
             "tiff-orientation-6.tif", "tiff-palette.tif", "tiff-planar.tif", "tiff-rgb-lzw.tif",
             "tiff-rgb16-deflate.tif", "tiff-tiled.tif", "tiff-two-pages.tif" })
        files.emplace_back(name, fixture(name));
    files.emplace_back("TwoTilesOf20Bits", Bytes(std::begin(TWO_TILES_OF_20_BITS), std::end(TWO_TILES_OF_20_BITS)));
    for (auto const& [label, bytes] : files) {
        std::optional<PictureHeader> const header = read_picture_header(bytes, true, label);
        ASSERT_TRUE(header) << label;
        HeldAtBegin sink(memory_budget().held());
        DecodeInfo const info = decode_image(bytes, label, sink);
        EXPECT_EQ(header->width, info.width) << label;
        EXPECT_EQ(header->height, info.height) << label;
        EXPECT_EQ(header->working_bytes, sink.held) << label;
        EXPECT_GT(header->decode_cost, 0u) << label;
    }
}

// A page stored as one complete JPEG stream, YCbCr 4:2:0 (libjpeg's default subsampling).
Bytes jpeg_page(int width, int height, bool progressive)
{
    test::JpegOptions options;
    options.progressive = progressive;
    Raster const picture = gradient(width, height);
    Bytes const jpeg = test::encode_jpeg(width, height, { picture.data(), picture.byte_size() }, options);
    return test::raw_tiff(
        { { TIFFTAG_IMAGEWIDTH, TIFF_LONG, { uint32_t(width) } },
            { TIFFTAG_IMAGELENGTH, TIFF_LONG, { uint32_t(height) } },
            { TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, { 8, 8, 8 } },
            { TIFFTAG_COMPRESSION, TIFF_SHORT, { COMPRESSION_JPEG } },
            { TIFFTAG_PHOTOMETRIC, TIFF_SHORT, { PHOTOMETRIC_YCBCR } }, { TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, { 3 } },
            { TIFFTAG_ROWSPERSTRIP, TIFF_LONG, { uint32_t(height) } },
            { TIFFTAG_YCBCRSUBSAMPLING, TIFF_SHORT, { 2, 2 } },
            { TIFFTAG_STRIPOFFSETS, TIFF_LONG, { test::RAW_TIFF_DATA_OFFSET } },
            { TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, { uint32_t(jpeg.size()) } } },
        jpeg);
}

// libjpeg holds a progressive JPEG's coefficients for the whole strip: 2 bytes a sample of its
// blocks, read from the strip's own frame header. 96 x 64 in 4:2:0: 96 luma blocks and 2 x 24
// chroma blocks of 128 bytes, 18 KiB.
TEST(TiffHeader, CountsAProgressiveJpegStripsCoefficients)
{
    Bytes const sequential = jpeg_page(96, 64, false);
    Bytes const progressive = jpeg_page(96, 64, true);
    std::optional<PictureHeader> const plain = read_picture_header(sequential, true, "plain.tif");
    std::optional<PictureHeader> const layered = read_picture_header(progressive, true, "layered.tif");
    ASSERT_TRUE(plain && layered);
    EXPECT_EQ(layered->working_bytes - plain->working_bytes, (96 + 2 * 24) * 128 + (128 << 10));
    HeldAtBegin sink(memory_budget().held());
    decode_image(progressive, "layered.tif", sink);
    EXPECT_EQ(sink.held, layered->working_bytes);
}

// From a file's first bytes: the header when the directory lies within them, nullopt when it
// lies past them (libtiff's writer puts it after the pixels), and a fault the directory shows.
TEST(TiffHeader, IsReadFromTheFirstBytesWhereTheDirectoryIs)
{
    Bytes const pixels(64 * 1024 * 2, 0x40);
    Bytes const directory_last = grey_page(256, 512, COMPRESSION_NONE, pixels);
    Bytes const first_bytes(directory_last.begin(), directory_last.begin() + 64 * 1024);
    EXPECT_EQ(read_picture_header(first_bytes, false, "late.tif"), std::nullopt);
    std::optional<PictureHeader> const whole = read_picture_header(directory_last, true, "late.tif");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->width, 256);
    EXPECT_EQ(whole->height, 512);

    // The same page with its directory first: its strip after the directory.
    auto directory_first = [&](uint32_t strip_at) {
        Bytes bytes = grey_page(256, 512, COMPRESSION_NONE, {},
            { { TIFFTAG_STRIPOFFSETS, TIFF_LONG, { strip_at } },
                { TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, { uint32_t(pixels.size()) } } });
        return bytes;
    };
    Bytes early = directory_first(0);
    early = directory_first(uint32_t(early.size()));
    early.insert(early.end(), pixels.begin(), pixels.end());
    std::optional<PictureHeader> const from_first
        = read_picture_header(std::span<uint8_t const>(early).first(64 * 1024), false, "early.tif");
    std::optional<PictureHeader> const from_whole = read_picture_header(early, true, "early.tif");
    ASSERT_TRUE(from_first && from_whole);
    EXPECT_EQ(from_first->width, from_whole->width);
    EXPECT_EQ(from_first->height, from_whole->height);
    EXPECT_EQ(from_first->working_bytes, from_whole->working_bytes);
    EXPECT_EQ(from_first->decode_cost, from_whole->decode_cost);
    HeldAtBegin sink(memory_budget().held());
    decode_image(early, "early.tif", sink);
    EXPECT_EQ(from_first->working_bytes, sink.held);

    Bytes no_photometric = grey_page(2, 2, COMPRESSION_NONE, Bytes(4, 0));
    no_photometric[value_offset_of(no_photometric, TIFFTAG_PHOTOMETRIC) - 8] = 0xff; // another tag
    EXPECT_THROW(read_picture_header(no_photometric, false, "bad.tif"), Error);
}

// A stop is seen before the first row and between rows.
TEST(TiffStop, IsHonouredBeforeAndBetweenRows)
{
    Bytes const bytes = test::tiff_of(gradient(8, 8));
    for (int allowed : { 0, 4 }) {
        test::StoppingSink sink(allowed);
        EXPECT_THROW(decode_image(bytes, "stopped.tif", sink), Cancelled) << allowed;
        EXPECT_LT(sink.rows_received(), 8) << allowed;
    }
}

}
}
