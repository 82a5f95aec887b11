/*
 * Checks the PNG decoder from outside: each test builds or loads the bytes of a PNG, runs them
 * through `decode_png` into a checking sink, and compares the pixels, the orientation or the error
 * text with what is expected. Most inputs come from case tables whose builder functions return a
 * label, the bytes and the expected result, fed to parameterised tests. The later tests hold the
 * decoder against `decode_png_with_libspng`, by reducing each run to a `Verdict` that can be
 * compared as a whole. A memory pool and a budget then show which of the decoder's two routes ran,
 * since the pixels alone cannot tell. The last tests walk the corpora on disk and require minimum
 * file counts, so a missing corpus fails.
 */
#include "formats/png/png_decoder.h"

#include "base/error.h"
#include "formats/png/png_metadata.h"
#include "memory/block_pool.h"
#include "support/budget_guard.h"
#include "support/checking_sink.h"
#include "support/exif_builder.h"
#include "support/fixtures.h"
#include "support/manifest.h"
#include "support/png_builder.h"

#include <gtest/gtest.h>

#include <spng.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace nijiori {
namespace {

using test::big_endian16;
using test::CheckingSink;
using test::PngBuilder;

// Colour type codes as the IHDR chunk stores them. They are bit sums in the PNG standard (1
// palette, 2 colour, 4 alpha), which is why 1 and 5 do not occur and 5 can serve as a corrupt
// value below.
constexpr uint8_t GREY = 0, RGB = 2, PALETTE = 3, GREY_ALPHA = 4, RGBA = 6;

// Decodes bytes that are expected to be good. An Error is not caught here, so a refused file fails
// the calling test by exception; use `error_of` for files that should be refused.
DecodedImage decode(std::vector<uint8_t> const& bytes, std::string_view name = "test.png")
{
    CheckingSink sink;
    DecodedImage decoded;
    decoded.info = decode_png(bytes, name, sink);
    // Asked before `take()`, while the sink still holds the picture. It is an EXPECT, so an
    // incomplete picture is recorded as a failure and the caller still gets a result to compare.
    EXPECT_TRUE(sink.complete());
    decoded.raster = sink.take();
    return decoded;
}

// Flattens the picture row by row from the top, left to right, the order in which the expected
// lists are written.
std::vector<Rgb> pixels_of(Raster const& image)
{
    std::vector<Rgb> pixels;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            pixels.push_back(image.pixel(x, y));
    return pixels;
}

// Returns the decoder's message, or a fixed text when the decode succeeds. That text has no file
// name in front, so a check for a "name: " prefix also fails when a bad file is accepted.
std::string error_of(std::vector<uint8_t> const& bytes, std::string_view name = "test.png")
{
    try {
        CheckingSink sink;
        decode_png(bytes, name, sink);
    } catch (Error const& e) {
        return e.what();
    }
    return "(no error)";
}

// A small image of the given layout with its samples in one IDAT.
std::vector<uint8_t> simple_png(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour,
    std::vector<uint8_t> const& rows, std::function<void(PngBuilder&)> const& before_idat = {},
    std::function<void(PngBuilder&)> const& after_idat = {})
{
    PngBuilder png;
    png.header(width, height, depth, colour);
    // Calling an empty std::function throws, so the default arguments have to be tested first.
    if (before_idat)
        before_idat(png);
    // The row size is derived from the data: 18 bytes over 2 rows gives 9 bytes per row. The
    // height must therefore not be 0, and `rows` must hold whole rows without filter bytes.
    png.image(rows, rows.size() / height);
    if (after_idat)
        after_idat(png);
    png.end();
    return png.bytes();
}

// ---------------------------------------------------------------------------------------
// Colour types and bit depths

struct PixelCase {
    char const* what;
    std::vector<uint8_t> png;
    std::vector<Rgb> expected;
};

// GoogleTest finds this overload through the type's namespace and prints the label instead of
// dumping the bytes of the case.
void PrintTo(PixelCase const& c, std::ostream* os)
{
    *os << c.what;
}

// Builds one small image per layout, with expected colours worked out by hand. Chunks the decoder
// should ignore are chosen so that honouring them would matter for the pixels at hand.
std::vector<PixelCase> pixel_cases()
{
    std::vector<PixelCase> cases;
    // Grey below 8 bits is widened by repeating its bits: 1 -> 255, 2-bit 1 -> 85, 4-bit 7 -> 119.
    cases.push_back({ "grey 1-bit", simple_png(4, 1, 1, GREY, { 0b1010'0000 }),
        { { 255, 255, 255 }, { 0, 0, 0 }, { 255, 255, 255 }, { 0, 0, 0 } } });
    // The byte holds samples 0, 1, 2, 3 from its high bits down, and repeating two bits four times
    // multiplies by 85: 0, 85, 170, 255.
    cases.push_back({ "grey 2-bit", simple_png(4, 1, 2, GREY, { 0b00'01'10'11 }),
        { { 0, 0, 0 }, { 85, 85, 85 }, { 170, 170, 170 }, { 255, 255, 255 } } });
    // The nibbles are 7 and 15, and each is multiplied by 17: 7 * 17 = 119 and 15 * 17 = 255.
    cases.push_back({ "grey 4-bit", simple_png(2, 1, 4, GREY, { 0x7f }), { { 119, 119, 119 }, { 255, 255, 255 } } });
    cases.push_back({ "grey 8-bit, tRNS ignored",
        simple_png(2, 1, 8, GREY, { 10, 200 },
            [](PngBuilder& p) {
                // For grey, tRNS names one 16-bit sample as transparent. Here it is 10, the first
                // pixel's value, which must still come out as 10.
                p.chunk("tRNS", std::vector<uint8_t> { 0, 10 });
            }),
        { { 10, 10, 10 }, { 200, 200, 200 } } });
    cases.push_back({ "RGB 8-bit, tRNS ignored",
        simple_png(2, 1, 8, RGB, { 1, 2, 3, 4, 5, 6 },
            [](PngBuilder& p) {
                // Three 16-bit samples naming the colour 1, 2, 3, again that of the first pixel.
                p.chunk("tRNS", std::vector<uint8_t> { 0, 1, 0, 2, 0, 3 });
            }),
        { { 1, 2, 3 }, { 4, 5, 6 } } });
    // Alpha is dropped, never blended: a fully transparent pixel keeps its stored colour.
    cases.push_back({ "grey + alpha 8-bit", simple_png(2, 1, 8, GREY_ALPHA, { 90, 0, 180, 255 }),
        { { 90, 90, 90 }, { 180, 180, 180 } } });
    // Alpha 0 and alpha 128 cover the fully and the partly transparent pixel; blending would
    // change both colours.
    cases.push_back({ "RGBA 8-bit", simple_png(2, 1, 8, RGBA, { 10, 20, 30, 0, 40, 50, 60, 128 }),
        { { 10, 20, 30 }, { 40, 50, 60 } } });

    // Four entries of three bytes each, enough for the largest 2-bit index, 3.
    std::vector<uint8_t> const palette = { 255, 0, 0, 0, 255, 0, 0, 0, 255, 7, 8, 9 };
    // One alpha byte per palette entry, each fully transparent, so applying tRNS would affect the
    // whole picture.
    std::vector<uint8_t> const transparent = { 0, 0, 0, 0 };
    // PLTE goes first because the PNG standard wants tRNS after the palette it refers to.
    auto with_palette = [&](PngBuilder& p) {
        p.chunk("PLTE", palette);
        p.chunk("tRNS", transparent);
    };
    std::vector<Rgb> const entries = { { 255, 0, 0 }, { 0, 255, 0 }, { 0, 0, 255 }, { 7, 8, 9 } };
    // The bits of 0110 1001 are read from the highest down, giving the indexes 0, 1, 1, 0, 1, 0,
    // 0, 1.
    cases.push_back({ "palette 1-bit, tRNS ignored",
        simple_png(8, 1, 1, PALETTE, { 0b0110'1001 },
            [&](PngBuilder& p) {
                // A 1-bit image can address only two entries, so palette and tRNS are cut to two:
                // 6 bytes and 2 bytes.
                p.chunk("PLTE", std::vector<uint8_t>(palette.begin(), palette.begin() + 6));
                p.chunk("tRNS", std::vector<uint8_t> { 0, 0 });
            }),
        { entries[0], entries[1], entries[1], entries[0], entries[1], entries[0], entries[0], entries[1] } });
    cases.push_back({ "palette 2-bit", simple_png(4, 1, 2, PALETTE, { 0b11'10'01'00 }, with_palette),
        { entries[3], entries[2], entries[1], entries[0] } });
    // The high nibble is the left pixel: 0x31 is index 3, then index 1.
    cases.push_back(
        { "palette 4-bit", simple_png(2, 1, 4, PALETTE, { 0x31 }, with_palette), { entries[3], entries[1] } });
    cases.push_back({ "palette 8-bit", simple_png(3, 1, 8, PALETTE, { 2, 3, 0 }, with_palette),
        { entries[2], entries[3], entries[0] } });

    // 16 bits round to 8: (v * 255 + 32767) / 65535. Dropping the low byte would give
    // 0 for 0x00ff and 1 for 0x01ff.
    std::vector<uint16_t> const deep = { 0x8080, 0x00ff, 0xffff, 0x0080, 0x01ff, 0x7f80 };
    // Worked from `deep`: 0x00ff is 255, and (255 * 255 + 32767) / 65535 = 97792 / 65535 = 1.
    // 0x0080 gives 65407 / 65535 = 0, and 0x01ff gives 163072 / 65535 = 2.
    std::vector<uint8_t> const rounded = { 128, 1, 255, 0, 2, 127 };
    std::vector<Rgb> grey_expected;
    for (uint8_t v : rounded)
        grey_expected.push_back({ v, v, v });
    cases.push_back({ "grey 16-bit", simple_png(6, 1, 16, GREY, big_endian16(deep)), grey_expected });
    cases.push_back({ "grey 16-bit, tRNS ignored",
        simple_png(6, 1, 16, GREY, big_endian16(deep),
            [](PngBuilder& p) {
                // Names grey 0x8080, the first sample of `deep`, as transparent; the expected
                // pixels stay those of the case without tRNS.
                p.chunk("tRNS", std::vector<uint8_t> { 0x80, 0x80 });
            }),
        grey_expected });
    // Samples alternate grey and alpha, so the greys are 0x00ff, 0x8080 and 0x01ff, which round to
    // 1, 128 and 2. The alphas 0, 0xffff and 0x1234 must leave no trace.
    cases.push_back({ "grey + alpha 16-bit",
        simple_png(3, 1, 16, GREY_ALPHA, big_endian16({ 0x00ff, 0, 0x8080, 0xffff, 0x01ff, 0x1234 })),
        { { 1, 1, 1 }, { 128, 128, 128 }, { 2, 2, 2 } } });
    // The six samples of `deep` are read here as two RGB pixels, so the expected values are
    // `rounded` split after the third.
    cases.push_back(
        { "RGB 16-bit", simple_png(2, 1, 16, RGB, big_endian16(deep)), { { 128, 1, 255 }, { 0, 2, 127 } } });
    cases.push_back({ "RGBA 16-bit",
        simple_png(2, 1, 16, RGBA, big_endian16({ 0x8080, 0x00ff, 0xffff, 0, 0x0080, 0x01ff, 0x7f80, 0xffff })),
        { { 128, 1, 255 }, { 0, 2, 127 } } });
    return cases;
}

class PngPixels : public testing::TestWithParam<PixelCase> { };

TEST_P(PngPixels, DecodeToStoredColours)
{
    auto const& c = GetParam();
    auto decoded = decode(c.png);
    EXPECT_EQ(decoded.info.format, ImageFormat::Png);
    EXPECT_EQ(decoded.info.orientation, Orientation::Normal);
    EXPECT_EQ(pixels_of(decoded.raster), c.expected) << c.what;
}

// Cases are named by index because GoogleTest test names may hold only letters, digits and
// underscores, while the labels contain spaces and commas.
INSTANTIATE_TEST_SUITE_P(Layouts, PngPixels, testing::ValuesIn(pixel_cases()),
    [](auto const& info) { return "case" + std::to_string(info.index); });

// ---------------------------------------------------------------------------------------
// Corrupt and truncated files

std::vector<uint8_t> const GOOD = simple_png(3, 2, 8, RGB, std::vector<uint8_t>(18, 77),
    [](PngBuilder& p) { p.chunk("tEXt", test::text_chunk("Comment", "hello")); });

// Where the chunks of GOOD start (signature 8, IHDR 25, tEXt 25).
size_t const IDAT_AT = 8 + 25 + 25;

// Applies a change to a copy of GOOD, so one case cannot affect the next.
std::vector<uint8_t> mutated(std::function<void(std::vector<uint8_t>&)> const& change)
{
    auto bytes = GOOD;
    change(bytes);
    return bytes;
}

// Reads a big-endian number, the byte order of chunk lengths in PNG. The caller must make sure
// that four bytes are there from `at` on.
uint32_t read_be32(std::vector<uint8_t> const& b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

struct CorruptCase {
    char const* what;
    std::vector<uint8_t> png;
};

void PrintTo(CorruptCase const& c, std::ostream* os)
{
    *os << c.what;
}

// Makes the broken files in two ways. `mutated` and the cuts damage GOOD itself, so checksums or
// lengths no longer fit; `rebuilt` writes a new file with fitting chunk checksums, so that the
// fault lies in the content and the checksum test cannot hide it.
std::vector<CorruptCase> corrupt_cases()
{
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC. The data thus starts 8
    // bytes after the chunk does, and the CRC follows right after `idat_length` bytes. The length
    // is read from GOOD because it depends on how zlib compressed the rows.
    uint32_t const idat_length = read_be32(GOOD, IDAT_AT);
    size_t const idat_data = IDAT_AT + 8;
    size_t const idat_crc = idat_data + idat_length;
    auto rebuilt = [](std::function<void(PngBuilder&)> const& build) {
        PngBuilder p;
        build(p);
        return p.bytes();
    };
    // Samples of a 3 x 2 RGB image without filter bytes, 9 per row. Given to a header of height 3
    // they are one row short.
    std::vector<uint8_t> const rows(18, 77);
    return {
        { "empty", {} },
        { "signature only", std::vector<uint8_t>(GOOD.begin(), GOOD.begin() + 8) },
        { "bad signature", mutated([](auto& b) { b[1] = 'Q'; }) },
        { "bad IHDR CRC", mutated([](auto& b) { b[8 + 8 + 13] ^= 1; }) },
        { "bad IDAT CRC", mutated([&](auto& b) { b[idat_crc] ^= 1; }) },
        { "bad IEND CRC", mutated([](auto& b) { b[b.size() - 1] ^= 1; }) },
        { "cut inside IHDR", std::vector<uint8_t>(GOOD.begin(), GOOD.begin() + 20) },
        { "cut before IDAT", std::vector<uint8_t>(GOOD.begin(), GOOD.begin() + ptrdiff_t(IDAT_AT)) },
        { "cut inside IDAT",
            std::vector<uint8_t>(GOOD.begin(), GOOD.begin() + ptrdiff_t(idat_data + idat_length / 2)) },
        { "cut after IDAT, no IEND", std::vector<uint8_t>(GOOD.begin(), GOOD.begin() + ptrdiff_t(idat_crc + 4)) },
        { "cut inside IEND", std::vector<uint8_t>(GOOD.begin(), GOOD.end() - 2) },
        { "bad zlib header", rebuilt([&](PngBuilder& p) {
             // 20 zero bytes are two complete scanlines, a filter byte and 9 samples each, so
             // nothing but the header byte changed next is wrong.
             auto z = test::zlib_compress(std::vector<uint8_t>(20, 0));
             z[0] = 0x09; // compression method 9
             p.header(3, 2, 8, RGB).chunk("IDAT", z).end();
         }) },
        { "bad deflate data", rebuilt([&](PngBuilder& p) {
             // 0x78 0x9c is a valid zlib header. The 0xff after it starts a deflate block of type
             // 3, which the format reserves, so the failure comes from inflating and not from the
             // header.
             std::vector<uint8_t> z = { 0x78, 0x9c, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
             p.header(3, 2, 8, RGB).chunk("IDAT", z).end();
         }) },
        { "too little image data", rebuilt([&](PngBuilder& p) { p.header(3, 3, 8, RGB).image(rows, 9).end(); }) },
        { "no IDAT", rebuilt([&](PngBuilder& p) { p.header(3, 2, 8, RGB).end(); }) },
        { "filter type 5", rebuilt([&](PngBuilder& p) {
             std::vector<uint8_t> raw(20, 0);
             // The first scanline takes indexes 0 to 9. PNG defines the filter types 0 to 4, so 5
             // is the first unknown one.
             raw[10] = 5; // second row's filter byte
             p.header(3, 2, 8, RGB).chunk("IDAT", test::zlib_compress(raw)).end();
         }) },
        { "palette image without PLTE",
            rebuilt([&](PngBuilder& p) { p.header(3, 2, 8, PALETTE).image(std::vector<uint8_t>(6, 0), 3).end(); }) },
        { "bit depth 3",
            rebuilt([&](PngBuilder& p) { p.header(3, 2, 3, GREY).image(std::vector<uint8_t>(2, 0), 1).end(); }) },
        { "colour type 5", rebuilt([&](PngBuilder& p) { p.header(3, 2, 8, 5).image(rows, 9).end(); }) },
        { "width 0", rebuilt([&](PngBuilder& p) { p.header(0, 2, 8, RGB).image(rows, 9).end(); }) },
        { "unknown critical chunk", mutated([](auto& b) {
             PngBuilder extra;
             // The upper-case first letter of a chunk type marks it as critical: a decoder that
             // does not know it must refuse the file instead of skipping it.
             extra.chunk("CRIT", std::string_view("x"));
             // A builder's bytes begin with the 8-byte signature, which is skipped so that only
             // the chunk lands in front of IDAT.
             b.insert(b.begin() + ptrdiff_t(IDAT_AT), extra.bytes().begin() + 8, extra.bytes().end());
         }) },
    };
}

class PngCorrupt : public testing::TestWithParam<CorruptCase> { };

TEST_P(PngCorrupt, IsAnErrorNamingTheFile)
{
    // The name passed here differs from the default one, which shows that the message carries the
    // caller's name.
    auto const message = error_of(GetParam().png, "broken.png");
    EXPECT_TRUE(message.starts_with("broken.png: ")) << GetParam().what << ": " << message;
}

INSTANTIATE_TEST_SUITE_P(Files, PngCorrupt, testing::ValuesIn(corrupt_cases()),
    [](auto const& info) { return "case" + std::to_string(info.index); });

TEST(PngErrors, MessagesSayWhatIsWrong)
{
    // Signature and IHDR take 33 bytes and tEXt runs from 33 to 58, so a cut at 50 ends inside
    // tEXt.
    EXPECT_EQ(error_of(std::vector<uint8_t>(GOOD.begin(), GOOD.begin() + 50)), "test.png: truncated file");
    // Flips a bit in the first CRC byte of IDAT: 8 bytes of length and type, then the data, then
    // the checksum.
    EXPECT_EQ(error_of(mutated([](auto& b) { b[IDAT_AT + 8 + read_be32(b, IDAT_AT)] ^= 1; })),
        "test.png: damaged PNG image data (invalid chunk checksum)");
}

TEST(PngErrors, AncillaryChunkWithBadCrcIsDropped)
{
    // GOOD's tEXt chunk: its CRC is the last 4 bytes before IDAT.
    auto decoded = decode(mutated([](auto& b) { b[IDAT_AT - 1] ^= 1; }));
    // The last pixel of the 3 x 2 image, so the decode went on past the damaged chunk to the end.
    EXPECT_EQ(decoded.raster.pixel(2, 1), (Rgb { 77, 77, 77 }));
}

// The zlib stream's Adler-32 is left unchecked: the IDAT CRCs guard the stored bytes (a
// flipped bit is refused, see PngCorrupt), so a wrong checksum can only come from the writer.
TEST(PngErrors, TheZlibChecksumIsLeftToTheChunkCrcs)
{
    // Two scanlines whose samples are 0 to 8 and 10 to 18, so a pixel shows which row and column
    // it came from.
    std::vector<uint8_t> raw;
    for (int y = 0; y < 2; ++y) {
        raw.push_back(0); // filter type None
        for (int x = 0; x < 9; ++x)
            raw.push_back(uint8_t(10 * y + x));
    }
    std::vector<uint8_t> z = test::zlib_compress(raw);
    z.back() ^= 1; // the Adler-32's last byte; the chunk's CRC is computed over it as it is
    PngBuilder p;
    p.header(3, 2, 8, RGB).chunk("IDAT", z).end();
    auto const decoded = decode(p.bytes());
    // Pixel 2 of row 1 takes samples 6, 7 and 8 of that row: 10 + 6 = 16, then 17 and 18.
    EXPECT_EQ(decoded.raster.pixel(2, 1), (Rgb { 16, 17, 18 }));
}

TEST(PngErrors, SizeIsCheckedBeforeAnyPixelMemory)
{
    // 20000 x 20000 is 400 megapixels, over the limit; the file holds no pixel data at all.
    PngBuilder png;
    png.header(20000, 20000, 8, RGB).image(std::vector<uint8_t>(3, 0), 3).end();
    // The message speaks of the size although the image data is far too short as well, which shows
    // that the size is tested first.
    EXPECT_EQ(error_of(png.bytes()), "test.png: image too large (20000 x 20000)");
}

TEST(PngErrors, SinkExceptionPassesThrough)
{
    // Both layouts are tried because interlaced images are decoded in passes over the picture, and
    // the exception must get through in either case.
    for (uint8_t interlace : { 0, 1 }) {
        PngBuilder png;
        png.header(4, 8, 8, GREY, interlace);
        if (interlace) {
            // Adam7 of 4 x 8 grey: pass 2 is empty, passes 1, 3, 4, 5, 6, 7 hold 1 x 1, 1 x 1,
            // 1 x 2, 2 x 2, 2 x 4 and 4 x 4 pixels.
            std::vector<uint8_t> raw;
            // Each pass has scanlines of its own, each with a filter byte. The pixel counts 1 + 1
            // + 2 + 4 + 8 + 16 add up to 32, the whole 4 x 8 image.
            for (auto [w, h] : { std::pair { 1, 1 }, { 1, 1 }, { 1, 2 }, { 2, 2 }, { 2, 4 }, { 4, 4 } })
                for (int y = 0; y < h; ++y) {
                    raw.push_back(0);
                    raw.insert(raw.end(), size_t(w), 9);
                }
            // Written as a plain chunk because `image()` takes a single row size, and the rows of
            // the passes differ in length.
            png.chunk("IDAT", test::zlib_compress(raw));
        } else {
            png.image(std::vector<uint8_t>(32, 9), 4);
        }
        png.end();
        // Proves first that the file decodes to its last pixel, so the exception expected below
        // can only come from the sink.
        ASSERT_EQ(decode(png.bytes()).raster.pixel(3, 7), (Rgb { 9, 9, 9 })) << int(interlace);
        // This sink throws SinkStopped once it has three rows; the row count afterwards shows that
        // nothing was delivered after the throw.
        CheckingSink sink(3);
        EXPECT_THROW(decode_png(png.bytes(), "x.png", sink), test::SinkStopped);
        EXPECT_EQ(sink.rows_received(), 3);
    }
}

// Non-interlaced rows reach the sink as they are decoded: a sink that stops at row 3 stops
// the decoder before it meets the damage further on.
TEST(PngErrors, RowsStreamBeforeLaterDataIsRead)
{
    // Noise hardly compresses, so the stream stays about as long as the samples and the late rows
    // lie late in the file. With a flat picture, the cut below might not separate early rows from
    // late ones.
    std::vector<uint8_t> noise(64 * 64);
    uint32_t state = 12345;
    for (auto& v : noise) {
        state = state * 1103515245 + 12345;
        // The top byte is taken because the low bits of this kind of generator repeat after short
        // periods. The fixed seed gives the same file on each run.
        v = uint8_t(state >> 24);
    }
    std::vector<uint8_t> raw;
    for (size_t y = 0; y < 64; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), noise.begin() + ptrdiff_t(y * 64), noise.begin() + ptrdiff_t(y * 64 + 64));
    }
    auto const z = test::zlib_compress(raw);
    // Splitting the stream leaves the first IDAT whole, with its CRC intact, so the early rows can
    // be decoded from it although the second chunk is cut.
    size_t const half = z.size() / 2;
    PngBuilder png;
    png.header(64, 64, 8, GREY)
        .chunk("IDAT", std::span(z.data(), half))
        .chunk("IDAT", std::span(z.data() + half, z.size() - half))
        .end();
    auto cut = png.bytes();
    // Counted from the end: 12 bytes of IEND, the 4-byte CRC of the second IDAT, and 100 bytes of
    // its data.
    cut.resize(cut.size() - 12 - 4 - 100); // inside the second IDAT: the last rows are gone
    // A sink that takes every row must meet the damage. Without this check, the test below would
    // prove nothing about the order of events.
    EXPECT_TRUE(error_of(cut).starts_with("test.png: ")) << error_of(cut);
    CheckingSink sink(3);
    // SinkStopped, and not the decoder's error for the cut, shows that three rows were handed over
    // before the missing data mattered.
    EXPECT_THROW(decode_png(cut, "test.png", sink), test::SinkStopped);
    EXPECT_EQ(sink.rows_received(), 3);
}

// Text chunks are kept by libspng; their size is bounded so a small file cannot make it
// inflate gigabytes. Below the bound a big text chunk is harmless.
TEST(PngErrors, HugeTextChunksAreBounded)
{
    // Builds a 1 x 1 image with a zTXt chunk that inflates to `size` characters '0'. The chunk
    // stands before IDAT, so it is met before the pixel.
    auto with_text = [](size_t size) {
        std::string const zeros(size, '0');
        return simple_png(
            1, 1, 8, GREY, { 5 }, [&](PngBuilder& p) { p.chunk("zTXt", test::ztxt_chunk("big", zeros)); });
    };
    // 4 MiB of text is under the bound, and the picture decodes as usual.
    EXPECT_EQ(decode(with_text(size_t(4) << 20)).raster.pixel(0, 0), (Rgb { 5, 5, 5 }));
    auto const bomb = with_text(size_t(64) << 20);
    // Deflate shrinks at most about 1032 to 1, so 64 MiB comes to roughly 65 KB. This confirms
    // that the file is small and only its inflated text is big.
    EXPECT_LT(bomb.size(), 100'000u);
    // Text over the bound refuses the whole file; it is not dropped the way a chunk with a bad CRC
    // is.
    EXPECT_TRUE(error_of(bomb).starts_with("test.png: ")) << error_of(bomb);
}

// ---------------------------------------------------------------------------------------
// Orientation

struct OrientationCase {
    char const* what;
    std::vector<uint8_t> png;
    Orientation expected;
};

void PrintTo(OrientationCase const& c, std::ostream* os)
{
    *os << c.what;
}

// Lists where an orientation can be stored and which source decides. The cases fix this order: a
// well-formed eXIf chunk, else an EXIF raw profile in a text chunk, else XMP. A well-formed EXIF
// without the tag still hides a raw profile but lets XMP decide, while an EXIF value of 1 counts
// as an answer. Competing sources carry different values, so the result shows which one was read.
std::vector<OrientationCase> orientation_cases()
{
    using test::exif_with_orientation;
    using test::itxt_chunk;
    using test::raw_profile_text;
    using test::text_chunk;
    using test::xmp_packet;
    using test::ztxt_chunk;
    // Puts the chunk between IHDR and IDAT; `after` puts it between IDAT and IEND, where a decoder
    // has to go on reading past the pixels to find it.
    auto before = [](std::string_view type, std::vector<uint8_t> data) {
        return simple_png(2, 1, 8, GREY, { 1, 2 }, [=](PngBuilder& p) { p.chunk(type, data); });
    };
    auto after = [](std::string_view type, std::vector<uint8_t> data) {
        return simple_png(2, 1, 8, GREY, { 1, 2 }, {}, [=](PngBuilder& p) { p.chunk(type, data); });
    };
    // Writes the chunks before IDAT in the order given, so a case can place the weaker source
    // first and show that order does not decide.
    auto chunks = [](std::vector<std::pair<std::string, std::vector<uint8_t>>> list) {
        return simple_png(2, 1, 8, GREY, { 1, 2 }, [=](PngBuilder& p) {
            for (auto const& [type, data] : list)
                p.chunk(type, data);
        });
    };
    using Chunks = std::vector<std::pair<std::string, std::vector<uint8_t>>>;
    auto around = [](Chunks before_idat, Chunks after_idat) {
        auto put = [](Chunks const& list) {
            // The closure copies the list, although `list` is a reference, so it does not depend
            // on the argument of `put` living on.
            return [=](PngBuilder& p) {
                for (auto const& [type, data] : list)
                    p.chunk(type, data);
            };
        };
        return simple_png(2, 1, 8, GREY, { 1, 2 }, put(before_idat), put(after_idat));
    };
    // The EXIF block as the text of a raw profile, for wrapping in a tEXt, zTXt or iTXt chunk. The
    // byte order can be switched, since the profile carries its own.
    auto profile = [&](uint32_t value, bool little = true) {
        return raw_profile_text(exif_with_orientation(value, little, true));
    };
    // Value 3 means Rotate180, which no competing source in the cases below uses, so that result
    // can only come from XMP.
    std::string const xmp3 = xmp_packet("tiff:Orientation=\"3\"", false);
    // A damaged ancillary chunk is dropped (the decoder checks CRCs): its orientation is not read.
    std::vector<uint8_t> bad_crc = after("eXIf", exif_with_orientation(6));
    // IEND takes the last 12 bytes, and the byte before them is the last of the eXIf checksum.
    bad_crc[bad_crc.size() - 12 - 1] ^= 1; // the eXIf chunk's CRC, just before IEND
    // A readable TIFF block whose single entry has tag 296, not the one for orientation. It
    // separates "no tag" from "cannot be read", which the cases treat differently.
    auto tiff_without_tag = test::build_tiff({ .entries = { { 296, test::TIFF_SHORT, 1, 2 } } });
    auto broken_tiff = exif_with_orientation(5);
    // Only the offset is damaged; the block still contains orientation 5, which must not show up
    // in the result.
    broken_tiff[4] = 0xf0; // IFD0 offset far beyond the block

    return {
        { "none", simple_png(2, 1, 8, GREY, { 1, 2 }), Orientation::Normal },
        { "eXIf before IDAT, big-endian", before("eXIf", exif_with_orientation(6, false)),
            Orientation::Rotate90Clockwise },
        { "eXIf after IDAT, little-endian", after("eXIf", exif_with_orientation(8)),
            Orientation::Rotate90CounterClockwise },
        { "eXIf value 1", before("eXIf", exif_with_orientation(1)), Orientation::Normal },
        { "eXIf value 9", before("eXIf", exif_with_orientation(9)), Orientation::Normal },
        { "tEXt raw profile", before("tEXt", text_chunk("Raw profile type exif", profile(6))),
            Orientation::Rotate90Clockwise },
        { "zTXt raw profile, big-endian EXIF", before("zTXt", ztxt_chunk("Raw profile type exif", profile(3, false))),
            Orientation::Rotate180 },
        { "iTXt raw profile after IDAT", after("iTXt", itxt_chunk("Raw profile type exif", profile(5))),
            Orientation::Transpose },
        { "raw profile of type APP1", before("zTXt", ztxt_chunk("Raw profile type APP1", profile(7))),
            Orientation::Transverse },
        { "XMP attribute", before("iTXt", itxt_chunk("XML:com.adobe.xmp", xmp_packet("tiff:Orientation=\"6\"", false))),
            Orientation::Rotate90Clockwise },
        { "XMP element, compressed iTXt",
            before("iTXt",
                itxt_chunk("XML:com.adobe.xmp", xmp_packet("<tiff:Orientation>8</tiff:Orientation>", true), true)),
            Orientation::Rotate90CounterClockwise },
        { "XMP after IDAT", after("iTXt", itxt_chunk("XML:com.adobe.xmp", xmp3)), Orientation::Rotate180 },
        { "EXIF wins over XMP",
            chunks({ { "iTXt", itxt_chunk("XML:com.adobe.xmp", xmp3) }, { "eXIf", exif_with_orientation(6) } }),
            Orientation::Rotate90Clockwise },
        { "raw profile wins over XMP",
            chunks({ { "iTXt", itxt_chunk("XML:com.adobe.xmp", xmp3) },
                { "tEXt", text_chunk("Raw profile type exif", profile(2)) } }),
            Orientation::MirrorHorizontal },
        { "EXIF without the tag: XMP decides",
            chunks({ { "eXIf", tiff_without_tag }, { "iTXt", itxt_chunk("XML:com.adobe.xmp", xmp3) } }),
            Orientation::Rotate180 },
        { "EXIF with value 1 still wins over XMP",
            chunks({ { "eXIf", exif_with_orientation(1) }, { "iTXt", itxt_chunk("XML:com.adobe.xmp", xmp3) } }),
            Orientation::Normal },
        { "malformed eXIf: raw profile decides",
            chunks({ { "eXIf", broken_tiff }, { "tEXt", text_chunk("Raw profile type exif", profile(4)) } }),
            Orientation::MirrorVertical },
        { "well-formed eXIf without the tag is the EXIF",
            chunks({ { "eXIf", tiff_without_tag }, { "tEXt", text_chunk("Raw profile type exif", profile(4)) } }),
            Orientation::Normal },
        { "malformed raw profile: XMP decides",
            chunks({ { "tEXt", text_chunk("Raw profile type exif", "\nexif\n 9999\n4578") },
                { "iTXt", itxt_chunk("XML:com.adobe.xmp", xmp3) } }),
            Orientation::Rotate180 },
        { "XMP under another keyword", before("iTXt", itxt_chunk("XML:com.example", xmp3)), Orientation::Normal },
        { "garbage XMP", before("iTXt", itxt_chunk("XML:com.adobe.xmp", "tiff:Orientation=<6>")), Orientation::Normal },
        // Where the chunks stand does not change which one decides.
        { "EXIF after IDAT wins over XMP before it",
            around({ { "iTXt", itxt_chunk("XML:com.adobe.xmp", xmp3) } }, { { "eXIf", exif_with_orientation(6) } }),
            Orientation::Rotate90Clockwise },
        { "raw profile after IDAT wins over XMP before it",
            around({ { "iTXt", itxt_chunk("XML:com.adobe.xmp", xmp3) } },
                { { "zTXt", ztxt_chunk("Raw profile type exif", profile(8)) } }),
            Orientation::Rotate90CounterClockwise },
        { "eXIf after IDAT wins over a raw profile before it",
            around({ { "tEXt", text_chunk("Raw profile type exif", profile(2)) } },
                { { "eXIf", exif_with_orientation(5) } }),
            Orientation::Transpose },
        { "EXIF before IDAT without the tag, XMP after it",
            around({ { "eXIf", tiff_without_tag } }, { { "iTXt", itxt_chunk("XML:com.adobe.xmp", xmp3, true) } }),
            Orientation::Rotate180 },
        { "eXIf with a bad CRC", bad_crc, Orientation::Normal },
    };
}

class PngOrientation : public testing::TestWithParam<OrientationCase> { };

TEST_P(PngOrientation, ComesFromExifThenXmp)
{
    // The image is the same two grey pixels in each case, so only the chunks around them can
    // change the outcome.
    auto decoded = decode(GetParam().png);
    EXPECT_EQ(decoded.info.orientation, GetParam().expected) << GetParam().what;
    // Metadata never changes the pixels or the stored size.
    EXPECT_EQ(pixels_of(decoded.raster), (std::vector<Rgb> { { 1, 1, 1 }, { 2, 2, 2 } }));
}

INSTANTIATE_TEST_SUITE_P(Chunks, PngOrientation, testing::ValuesIn(orientation_cases()),
    [](auto const& info) { return "case" + std::to_string(info.index); });

// Metadata the decoder would refuse the file for, or never reach, read without the decoder:
// absent, never a crash or a read beyond the bytes.
TEST(PngOrientationWalk, DamagedOrUnreachableMetadataIsAbsent)
{
    using test::itxt_chunk;
    using test::ztxt_chunk;
    // Builds a file around one chunk, with `after_iend` putting it behind the end of the image.
    // Length and CRC are written for the data as given, so the damage made to the data beforehand
    // is the only fault.
    auto with = [](std::string_view type, std::vector<uint8_t> const& data, bool after_iend = false) {
        PngBuilder png;
        png.header(2, 1, 8, GREY);
        if (!after_iend)
            png.chunk(type, data);
        png.image(std::vector<uint8_t> { 1, 2 }, 2);
        png.end();
        if (after_iend)
            png.chunk(type, data);
        return png.bytes();
    };
    std::string const profile6 = test::raw_profile_text(test::exif_with_orientation(6, true, true));
    std::vector<uint8_t> const good = ztxt_chunk("Raw profile type exif", profile6);
    std::vector<uint8_t> cut_stream = good;
    // Drops the end of the compressed data only. The chunk around it stays well-formed, so the
    // reader has to notice that the zlib stream never finishes.
    cut_stream.resize(cut_stream.size() - 8);
    // A profile padded past MAX_PNG_TEXT_BYTES once inflated: zeros compress to almost nothing.
    std::string bomb = profile6;
    // Adding the full cap on top of the profile puts the text over it, however long the profile
    // is. The text still starts with a valid orientation 6, so a reader that kept a shortened text
    // could return 6.
    bomb.append(MAX_PNG_TEXT_BYTES, ' ');
    std::vector<uint8_t> itxt_bad_flag
        = itxt_chunk("XML:com.adobe.xmp", test::xmp_packet("tiff:Orientation=\"6\"", false));
    // In iTXt the keyword is followed by a NUL and then the compression flag: 17 characters put
    // the NUL at 17 and the flag at 18. Only 0 and 1 are defined.
    itxt_bad_flag[std::string_view("XML:com.adobe.xmp").size() + 1] = 2;
    // The PNG standard allows keywords of 1 to 79 bytes, so 80 is the first length that is too
    // long.
    std::vector<uint8_t> long_keyword = test::text_chunk(std::string(80, 'k'), profile6);
    // The chunk is filled with keyword characters to its last byte, so the search for the NUL has
    // to stop at the end of the chunk.
    std::vector<uint8_t> no_keyword_end(std::string_view("Raw profile type exif").size(), 'k');
    std::vector<uint8_t> too_long = with("eXIf", test::exif_with_orientation(6));
    // 33 bytes of signature and IHDR come first, and the length is big-endian, so offset 3 is its
    // lowest byte. The chunk now claims at least 255 bytes, more than the file has left.
    too_long[33 + 3] = 0xff; // the eXIf chunk's length (after the signature and IHDR)

    struct Case {
        char const* what;
        std::vector<uint8_t> png;
        // nullopt means that no orientation was found, which is not the same as finding the value
        // 1.
        std::optional<uint32_t> expected;
    } const cases[] = {
        { "the profile itself, to show the others' fault", with("zTXt", good), 6 },
        { "compressed text that stops short", with("zTXt", cut_stream), std::nullopt },
        { "compressed text inflating past the cap", with("zTXt", ztxt_chunk("Raw profile type exif", bomb)),
            std::nullopt },
        { "iTXt with a compression flag of 2", with("iTXt", itxt_bad_flag), std::nullopt },
        { "keyword of 80 bytes", with("tEXt", long_keyword), std::nullopt },
        { "keyword without its NUL", with("tEXt", no_keyword_end), std::nullopt },
        { "a chunk longer than the file", too_long, std::nullopt },
        { "eXIf after IEND", with("eXIf", test::exif_with_orientation(6), true), std::nullopt },
        { "the signature alone", std::vector<uint8_t>(too_long.begin(), too_long.begin() + 8), std::nullopt },
        { "no bytes at all", {}, std::nullopt },
        { "7 bytes, shorter than the signature", std::vector<uint8_t>(too_long.begin(), too_long.begin() + 7),
            std::nullopt },
    };
    // Calls the metadata reader directly on the bytes. Through `decode_png`, some of these files
    // would be refused before their metadata counted.
    for (auto const& c : cases)
        EXPECT_EQ(read_png_orientation(c.png), c.expected) << c.what;
}

// ---------------------------------------------------------------------------------------
// The whole decode of the image data, held to libspng's

// What a decoder made of a file: its error, or its size, orientation and pixels.
struct Verdict {
    // Empty means that the file decoded. With an error, the other members keep their defaults, so
    // two refusals are equal when their messages are.
    std::string error;
    int width = 0, height = 0;
    Orientation orientation = Orientation::Normal;
    std::vector<uint8_t> pixels;
    // Compares all members, so two decoders agree only if error text, size, orientation and pixels
    // match.
    bool operator==(Verdict const&) const = default;
};

void PrintTo(Verdict const& v, std::ostream* os)
{
    // The pixels are left out to keep failures readable. Two verdicts that differ only in their
    // pixels therefore print the same line.
    if (v.error.empty())
        *os << "decoded " << v.width << " x " << v.height << ", orientation " << int(v.orientation);
    else
        *os << v.error;
}

// Takes the decoder as a function pointer so that both go through the same sink and the same
// steps, and a difference can only come from the decoder. `pool` is optional, and other exceptions
// than Error pass through to the test.
Verdict verdict_of(DecodeInfo (*decoder)(std::span<uint8_t const>, std::string_view, RowSink&),
    std::vector<uint8_t> const& bytes, BlockPool* pool = nullptr)
{
    Verdict verdict;
    try {
        CheckingSink sink;
        // Set before the decode, because the decoder takes its memory through the sink while it
        // runs.
        sink.use_pool(pool);
        DecodeInfo const info = decoder(bytes, "test.png", sink);
        EXPECT_TRUE(sink.complete());
        Raster const raster = sink.take();
        // Filled in only after the decode has returned, so an Error thrown halfway leaves no
        // partial result in the verdict.
        verdict.width = info.width;
        verdict.height = info.height;
        verdict.orientation = info.orientation;
        verdict.pixels.assign(raster.data(), raster.data() + raster.byte_size());
    } catch (Error const& e) {
        verdict.error = e.what();
    }
    return verdict;
}

// Repeatable noise: the same `state` gives the same bytes. The multiplication wraps at 32 bits,
// which is well defined for unsigned numbers.
std::vector<uint8_t> noise_bytes(size_t size, uint32_t state)
{
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) {
        state = state * 1103515245 + 12345;
        b = uint8_t(state >> 24);
    }
    return bytes;
}

// 3 x 2 RGB, every byte different, and its scanlines with filter type None.
std::vector<uint8_t> const SIX_PIXELS = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18 };
// Puts a 0 in front of each row: 18 bytes in rows of 9 become 20, with filter bytes at 0 and 10.
// The size of `rows` must be a multiple of `row_bytes`, or the last insert would read past the
// end.
std::vector<uint8_t> scanlines(std::vector<uint8_t> const& rows, size_t row_bytes)
{
    std::vector<uint8_t> lines;
    for (size_t at = 0; at < rows.size(); at += row_bytes) {
        lines.push_back(0);
        lines.insert(lines.end(), rows.begin() + ptrdiff_t(at), rows.begin() + ptrdiff_t(at + row_bytes));
    }
    return lines;
}

// A zlib stream holding `data` in one stored block (RFC 1951 section 3.2.4), final or not,
// its Adler-32 left off: a stream that does not end where `data` does.
std::vector<uint8_t> stored_stream(std::vector<uint8_t> const& data, bool final)
{
    // After the zlib header come the block's final bit with type 0, then the length and its
    // complement, both low byte first. For 20 bytes that is 14 00 eb ff in hex. The length field
    // has 16 bits, so `data` may hold at most 65535 bytes.
    uint8_t const header[] = { 0x78, 0x01, uint8_t(final ? 1 : 0), uint8_t(data.size()), uint8_t(data.size() >> 8),
        uint8_t(~data.size()), uint8_t(~data.size() >> 8) };
    std::vector<uint8_t> z(sizeof header + data.size());
    std::copy(std::begin(header), std::end(header), z.begin());
    std::copy(data.begin(), data.end(), z.begin() + sizeof header);
    return z;
}

// Wraps a stream, whatever its state, in an otherwise correct 3 x 2 RGB file, so a case's fault
// lies in the stream alone.
std::vector<uint8_t> six_pixels_with(std::vector<uint8_t> const& stream)
{
    PngBuilder png;
    png.header(3, 2, 8, RGB).chunk("IDAT", stream).end();
    return png.bytes();
}

struct ImageDataCase {
    char const* what;
    std::vector<uint8_t> png;
    std::string error; // empty: decodes to SIX_PIXELS
};

void PrintTo(ImageDataCase const& c, std::ostream* os)
{
    *os << c.what;
}

// Builds valid and odd zlib streams for the same six pixels. An empty error means that the pixels
// must come out unharmed in spite of the oddity, while the texts fix what is reported for the
// rest.
std::vector<ImageDataCase> image_data_cases()
{
    std::vector<uint8_t> const lines = scanlines(SIX_PIXELS, 9);
    // Changes a copy of the scanlines before compression, so the resulting stream is itself
    // well-formed and only what it inflates to is unusual.
    auto with_lines = [&](std::function<void(std::vector<uint8_t>&)> const& change) {
        auto changed = lines;
        change(changed);
        return changed;
    };
    std::vector<uint8_t> const stream = test::zlib_compress(lines);
    // Replaces the two zlib header bytes. Read as one big-endian number they must divide by 31:
    // 0x78bb and 0x881c do, so those are refused for the dictionary bit and for the window size,
    // while 0x789d leaves 1 and fails the check itself.
    auto header_changed = [&](uint8_t cmf, uint8_t flg) {
        auto z = stream;
        z[0] = cmf;
        z[1] = flg;
        return six_pixels_with(z);
    };
    // Past the image, a block of type 3, which does not exist: zlib reads a block's header
    // as soon as the bytes are there, even with no room left for its data, so libspng
    // refuses the stream although it never needs more than the image.
    std::vector<uint8_t> bad_block_after = stored_stream(lines, false);
    // From the lowest bit, 0x07 reads as final block, then type 3. The stored block before it is
    // not marked final, otherwise inflating would stop there and never look at this byte.
    bad_block_after.push_back(0x07);
    std::vector<uint8_t> with_trailing_bytes = stream;
    with_trailing_bytes.insert(with_trailing_bytes.end(), { 0xde, 0xad, 0xbe, 0xef });

    PngBuilder split;
    split.header(3, 2, 8, RGB);
    // Each byte of the stream gets an IDAT of its own, with an empty one after it. Chunk borders
    // carry no meaning for the stream, so the reader has to join the pieces and not take an empty
    // chunk for the end.
    for (uint8_t byte : stream) {
        split.chunk("IDAT", std::vector<uint8_t> { byte });
        split.chunk("IDAT", std::vector<uint8_t> {});
    }
    PngBuilder extra_idat;
    extra_idat.header(3, 2, 8, RGB).chunk("IDAT", stream).chunk("IDAT", test::zlib_compress(lines));
    // IDAT chunks must follow each other directly. The tEXt chunk ends the run, so the IDAT behind
    // it is out of place, although the image was complete before it.
    PngBuilder idat_later;
    idat_later.header(3, 2, 8, RGB)
        .chunk("IDAT", stream)
        .chunk("tEXt", test::text_chunk("Comment", "x"))
        .chunk("IDAT", std::vector<uint8_t> { 0 });

    return {
        { "one stream in one chunk", six_pixels_with(stream), "" },
        { "the stream over 1-byte chunks, empty ones between", split.end().bytes(), "" },
        { "a second stream in a later IDAT of the run, never read", extra_idat.end().bytes(), "" },
        { "bytes after the end of the stream", six_pixels_with(with_trailing_bytes), "" },
        { "a stream going on past the image",
            six_pixels_with(test::zlib_compress(with_lines([](auto& l) { l.insert(l.end(), 40, 9); }))), "" },
        { "a block of no type past the image", six_pixels_with(bad_block_after),
            "test.png: damaged PNG image data (IDAT stream error)" },
        { "a stream that stops right after the image", six_pixels_with(stored_stream(lines, false)), "" },
        { "a stream ending a byte early",
            six_pixels_with(test::zlib_compress(with_lines([](auto& l) { l.pop_back(); }))),
            "test.png: damaged PNG image data (IDAT stream too short)" },
        { "filter type 5 on the last row", six_pixels_with(test::zlib_compress(with_lines([](auto& l) { l[10] = 5; }))),
            "test.png: damaged PNG image data (invalid scanline filter)" },
        { "a zlib header asking for a preset dictionary", header_changed(0x78, 0xbb),
            "test.png: damaged PNG image data (IDAT stream error)" },
        { "a zlib window of 64 KiB", header_changed(0x88, 0x1c),
            "test.png: damaged PNG image data (IDAT stream error)" },
        { "a zlib header failing its check", header_changed(0x78, 0x9d),
            "test.png: damaged PNG image data (IDAT stream error)" },
        { "an IDAT after another chunk that follows the image data", idat_later.end().bytes(),
            "test.png: not a valid PNG file (invalid chunk position)" },
    };
}

class PngImageData : public testing::TestWithParam<ImageDataCase> { };

// Wherever the stream is unusual, decode_png still gives what libspng gives, which reads the
// stream up to the image's last byte and no further.
TEST_P(PngImageData, DecodesAsLibspngDoes)
{
    auto const& c = GetParam();
    // Runs first as the yardstick. The case's own expected text is checked as well, so a change
    // that shifted both decoders alike would still be noticed.
    Verdict const reference = verdict_of(decode_png_with_libspng, c.png);
    Verdict const whole = verdict_of(decode_png, c.png);
    EXPECT_EQ(whole, reference);
    EXPECT_EQ(whole.error, c.error);
    if (c.error.empty()) {
        // The sink's raster holds packed RGB, the layout of SIX_PIXELS, so the bytes can be
        // compared directly.
        EXPECT_EQ(whole.pixels, SIX_PIXELS);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, PngImageData, testing::ValuesIn(image_data_cases()),
    [](auto const& info) { return "case" + std::to_string(info.index); });

// Deflate's bits (RFC 1951 section 3.1.1): fields from their lowest bit, Huffman codes from
// their highest.
class DeflateBits {
public:
    // Writes a plain number, lowest bit first: `field(1, 2)` puts 1, then 0.
    void field(uint32_t value, int bits)
    {
        for (int i = 0; i < bits; ++i)
            put((value >> i) & 1);
    }
    // Writes a Huffman code, highest bit first: `code(0x30, 8)` puts 0, 0, 1, 1, 0, 0, 0, 0.
    // Mixing up the two orders would give a different, mostly still decodable stream.
    void code(uint32_t code, int bits)
    {
        for (int i = bits - 1; i >= 0; --i)
            put((code >> i) & 1);
    }
    // A symbol of the fixed litlen code (section 3.2.6).
    void fixed_litlen(unsigned symbol)
    {
        // Each range has its own first code and length. Symbol 7 becomes 0x37 in 8 bits, 256 (end
        // of block) becomes 0 in 7 bits, and 286 becomes 0xc0 + 6 = 0xc6 in 8 bits.
        if (symbol < 144)
            code(0x30 + symbol, 8);
        else if (symbol < 256)
            code(0x190 + symbol - 144, 9);
        else if (symbol < 280)
            code(symbol - 256, 7);
        else
            code(0xc0 + symbol - 280, 8);
    }
    std::vector<uint8_t> const& bytes() const { return m_bytes; }

private:
    // Fills each byte from its lowest bit. A new zero byte is started when `m_used` reaches a
    // multiple of 8, so `back()` has a byte to work on, and unused high bits at the end stay 0.
    void put(uint32_t bit)
    {
        if (m_used % 8 == 0)
            m_bytes.push_back(0);
        m_bytes.back() |= uint8_t(bit << (m_used % 8));
        ++m_used;
    }
    std::vector<uint8_t> m_bytes;
    size_t m_used = 0;
};

// The one place the two decodes part: libdeflate takes litlen code 286, which the standard
// says never occurs and zlib refuses, as a match of 258 bytes. No encoder writes it.
TEST(PngImageData, LitlenCode286IsAMatchOf258ForLibdeflateOnly)
{
    // The one scanline needs 260 bytes: the filter byte, a literal 7, and 258 more sevens copied
    // from distance 1.
    DeflateBits bits;
    bits.field(1, 1); // the last block
    bits.field(1, 2); // fixed Huffman codes
    bits.fixed_litlen(0); // filter type None
    bits.fixed_litlen(7);
    bits.fixed_litlen(286);
    bits.code(0, 5); // distance 1
    bits.fixed_litlen(256);
    // A zlib header with no preset dictionary. No Adler-32 is added after the block.
    std::vector<uint8_t> stream = { 0x78, 0x01 };
    stream.insert(stream.end(), bits.bytes().begin(), bits.bytes().end());
    PngBuilder png;
    png.header(259, 1, 8, GREY).chunk("IDAT", stream).end();

    EXPECT_EQ(
        verdict_of(decode_png_with_libspng, png.bytes()).error, "test.png: damaged PNG image data (IDAT stream error)");
    Verdict const whole = verdict_of(decode_png, png.bytes());
    ASSERT_EQ(whole.error, "");
    // Each grey sample fills three channels, hence 259 * 3 bytes of 7.
    EXPECT_EQ(whole.pixels, std::vector<uint8_t>(259 * 3, 7));
}

// The bytes that a whole decode of `png` needs for its scanlines: a block of them left in
// the pool shows that the whole decode ran.
bool pool_kept_scanlines(BlockPool& pool, size_t bytes)
{
    void* block = pool.take(bytes);
    // Handed back right away, so asking does not use up the block.
    pool.give_back(block);
    return block != nullptr;
}

TEST(PngWholeDecode, TakesItsScanlinesFromTheSinksPool)
{
    std::vector<uint8_t> const rgba = noise_bytes(64 * 48 * 4, 5);
    PngBuilder png;
    png.header(64, 48, 8, RGBA).image(rgba, 64 * 4).end();
    BlockPool pool;
    Verdict const decoded = verdict_of(decode_png, png.bytes(), &pool);
    // The reference run gets no pool, so what is found in `pool` below stems from `decode_png`.
    EXPECT_EQ(decoded, verdict_of(decode_png_with_libspng, png.bytes()));
    // Each of the 48 scanlines is a filter byte and 64 * 4 samples: 257 * 48 = 12336 bytes.
    EXPECT_TRUE(pool_kept_scanlines(pool, (64 * 4 + 1) * 48));

    // Adam7 images are libspng's: the pool stays empty.
    BlockPool untouched;
    verdict_of(decode_png, test::read_corpus_file("pngsuite/basi6a08.png"), &untouched);
    // Asks for a single byte, the smallest request, since here the pool should have nothing to
    // offer.
    EXPECT_FALSE(pool_kept_scanlines(untouched, 1));
}

// The scanlines of 8-bit RGBA take a third more than the decoded picture; where the budget
// has room for the picture but not for them, libspng streams it instead, two rows at a time.
TEST(PngWholeDecode, ScanlinesTheBudgetRefusesAreStreamedInstead)
{
    std::vector<uint8_t> const rgba = noise_bytes(256 * 64 * 4, 6);
    PngBuilder png;
    png.header(256, 64, 8, RGBA).image(rgba, 256 * 4).end();
    // Decoded before the budget is in force, to have a result without limits to compare with.
    Verdict const unbounded = verdict_of(decode_png, png.bytes());
    ASSERT_TRUE(unbounded.error.empty()) << unbounded.error;
    BlockPool pool;
    Verdict bounded;
    {
        // The picture needs 256 * 64 * 3 = 49152 bytes, and the budget allows 4096 more, 53248 in
        // all. The scanlines alone would need 1025 * 64 = 65600. The braces end the budget before
        // the comparisons.
        test::ScopedMemoryBudget budget(256 * 64 * 3 + 4096);
        bounded = verdict_of(decode_png, png.bytes(), &pool);
    }
    EXPECT_EQ(bounded, unbounded);
    // Equal pixels would not show which route ran. The empty pool shows that no whole set of
    // scanlines was taken.
    EXPECT_FALSE(pool_kept_scanlines(pool, 1));
}

// ---------------------------------------------------------------------------------------
// Corpora

DecodedImage decode_corpus(std::string const& path)
{
    return decode(test::read_corpus_file(path), path);
}

// Lists the PngSuite files whose names start with `prefix`; an empty prefix matches them all.
// Sorted, because a directory iterator gives no fixed order.
std::vector<std::string> pngsuite_files(std::string const& prefix)
{
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(std::string(NIJIORI_CORPORA_DIR) + "/pngsuite")) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(".png"))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Adam7 only reorders the same samples: every basi* file decodes like its basn* twin.
TEST(PngCorpus, InterlacedTwinsDecodeIdentically)
{
    auto const interlaced = pngsuite_files("basi");
    // An ASSERT on the count, because with an empty list the loop below would pass without
    // comparing anything.
    ASSERT_EQ(interlaced.size(), 15u);
    for (auto const& name : interlaced) {
        // Swaps the four-letter prefix and keeps the rest: basi0g01.png is compared with
        // basn0g01.png.
        std::string twin = "basn" + name.substr(4);
        SCOPED_TRACE(name);
        auto a = decode_corpus("pngsuite/" + name);
        auto b = decode_corpus("pngsuite/" + twin);
        EXPECT_EQ(pixels_of(a.raster), pixels_of(b.raster));
    }
}

// The reference for a 16-bit file: libspng's own RGBA16 expansion, rounded per channel.
std::vector<Rgb> reference16(std::vector<uint8_t> const& bytes)
{
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
    spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
    size_t size = 0;
    EXPECT_EQ(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA16, &size), 0);
    // `size` counts bytes, and a sample takes two.
    std::vector<uint16_t> rgba(size / 2);
    // With flags 0, libspng applies neither tRNS nor gamma, so the samples are the stored ones.
    EXPECT_EQ(spng_decode_image(ctx.get(), rgba.data(), size, SPNG_FMT_RGBA16, 0), 0);
    std::vector<Rgb> out;
    auto round = [](uint16_t v) { return uint8_t((uint32_t(v) * 255 + 32767) / 65535); };
    // Steps over four samples per pixel and leaves out the fourth, alpha. Writing the test as `i +
    // 3 <` avoids a subtraction that would wrap for an empty vector.
    for (size_t i = 0; i + 3 < rgba.size(); i += 4)
        out.push_back({ round(rgba[i]), round(rgba[i + 1]), round(rgba[i + 2]) });
    return out;
}

// Every 16-bit PngSuite file (grey, grey + alpha, RGB, RGBA; plain, interlaced, with tRNS,
// background or gamma chunks that must not matter) against that reference.
TEST(PngCorpus, SixteenBitFilesRoundEveryChannel)
{
    size_t checked = 0;
    for (auto const& name : pngsuite_files("")) {
        // PngSuite puts the bit depth in the file name, and its names starting with x are the
        // deliberately broken files, which have no pixels to compare.
        if (name.find("16") == std::string::npos || name.starts_with("x"))
            continue;
        SCOPED_TRACE(name);
        auto bytes = test::read_corpus_file("pngsuite/" + name);
        EXPECT_EQ(pixels_of(decode(bytes, name).raster), reference16(bytes));
        ++checked;
    }
    // A lower bound, so that a missing corpus or a name filter that matches nothing cannot pass
    // unnoticed.
    EXPECT_GE(checked, 20u);
    auto bytes = test::read_corpus_file("pillow-images/i_trns.png");
    EXPECT_EQ(pixels_of(decode(bytes).raster), reference16(bytes));
}

// Every PNG of the corpora and of our own fixtures (the fuzzers' findings among them),
// decoded by decode_png and by libspng alone: the same error, or the same pixels.
TEST(PngCorpus, EveryFileDecodesAsLibspngDecodesIt)
{
    size_t compared = 0, decoded = 0;
    for (std::string const root : { NIJIORI_CORPORA_DIR, NIJIORI_TEST_DATA_DIR }) {
        for (auto const& entry : std::filesystem::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file())
                continue;
            std::string const file = test::read_bytes(entry.path().string());
            std::vector<uint8_t> const bytes(file.begin(), file.end());
            // Chooses files by their content and not by extension, so PNG data under another name
            // is compared too.
            if (!sniff_png(bytes))
                continue;
            SCOPED_TRACE(entry.path().string());
            Verdict const reference = verdict_of(decode_png_with_libspng, bytes);
            EXPECT_EQ(verdict_of(decode_png, bytes), reference);
            ++compared;
            // Counts the files libspng accepts. The two floors below together rule out a run that
            // found few files or saw nearly all of them refused.
            decoded += reference.error.empty() ? 1 : 0;
        }
    }
    EXPECT_GE(compared, 230u);
    EXPECT_GE(decoded, 220u);
}

// The generated fixtures: four 32 x 16 quadrants, red, green / blue, white.
TEST(PngCorpus, GeneratedQuadrantsKeepTheirColours)
{
    auto decoded = decode_corpus("generated/png_exif_after_idat_o6.png");
    // Stored at 64 x 32, and the decoder leaves it that way whatever the orientation says. An
    // ASSERT, since the pixel reads below rely on this width.
    ASSERT_EQ(decoded.raster.width(), 64);
    // The quadrants meet at x = 32 and y = 16, so the four points, near the outer edges, fall into
    // one quadrant each.
    EXPECT_EQ(decoded.raster.pixel(5, 5), (Rgb { 255, 0, 0 }));
    EXPECT_EQ(decoded.raster.pixel(60, 5), (Rgb { 0, 255, 0 }));
    EXPECT_EQ(decoded.raster.pixel(5, 30), (Rgb { 0, 0, 255 }));
    EXPECT_EQ(decoded.raster.pixel(60, 30), (Rgb { 255, 255, 255 }));
}

}
}
