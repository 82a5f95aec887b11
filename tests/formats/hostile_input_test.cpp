// Hostile input through the program's entry point (read_file, decode_image): files that are
// empty, cut short, lie in their headers or their metadata, or carry another format's name.
// Each must give the right picture or one Error whose message names the file; the sanitizer
// build shows that none of them reads or writes out of bounds or leaks on the way out.
//
// What the per-format decoder tests already cover (their own bad-header tables, BMP prefixes,
// EXIF/XMP parser tables) is not repeated here, nor what refusals_test.cpp's table across every
// format holds (files cut in half and at other lengths, garbage after a signature).

#include "base/error.h"
#include "files/file_input.h"
#include "formats/decode.h"
#include "formats/format_table.h"
#include "formats/jpeg/jpeg_decoder.h"
#include "support/bmp_builder.h"
#include "support/checking_sink.h"
#include "support/exif_builder.h"
#include "support/fixtures.h"
#include "support/gif_builder.h"
#include "support/jpeg_builder.h"
#include "support/png_builder.h"
#include "support/tiff_builder.h"
#include "support/webp_builder.h"

#include <gtest/gtest.h>

#include <jpeglib.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace nijiori {
namespace {

using Bytes = std::vector<uint8_t>;
using test::BmpFields;
using test::build_bmp;
using test::CheckingSink;
using test::encode_jpeg;
using test::JpegOptions;
using test::PngBuilder;
using test::TiffFields;

constexpr uint8_t PNG_RGB = 2;

// ---------------------------------------------------------------------------------------
// Decoding and judging one input

struct Outcome {
    std::optional<std::string> error; // the whole message, when decoding failed
    DecodeInfo info;
    Raster raster;
    int begins = 0;
    bool complete = false; // every row came, once, in order
};

// Only Error is caught: anything else thrown fails the test that decodes.
Outcome decode_hostile(std::span<uint8_t const> bytes, std::string const& name)
{
    Outcome out;
    CheckingSink sink;
    try {
        out.info = decode_image(bytes, name, sink);
    } catch (Error const& e) {
        out.error = e.what();
    }
    out.begins = sink.begins();
    out.complete = sink.complete();
    out.raster = sink.take();
    return out;
}

// A clean ending: a whole picture of the size reported, or one message of the form
// "<name>: <what>" on one line.
testing::AssertionResult is_clean(Outcome const& out, std::string const& name)
{
    if (!out.error) {
        if (!out.complete || out.raster.width() != out.info.width || out.raster.height() != out.info.height)
            return testing::AssertionFailure()
                << "decoded, but the rows did not all come (" << out.raster.width() << " x " << out.raster.height()
                << " of " << out.info.width << " x " << out.info.height << ")";
        return testing::AssertionSuccess() << "decoded";
    }
    std::string const& message = *out.error;
    std::string const prefix = name + ": ";
    if (!message.starts_with(prefix) || message.size() == prefix.size() || message.find('\n') != std::string::npos)
        return testing::AssertionFailure()
            << "message does not name " << name << " and say what is wrong: \"" << message << "\"";
    return testing::AssertionSuccess() << message;
}

Bytes cut(Bytes const& bytes, size_t length)
{
    return Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(std::min(length, bytes.size())));
}

Bytes patched(Bytes bytes, size_t at, Bytes const& with)
{
    std::copy(with.begin(), with.end(), bytes.begin() + std::ptrdiff_t(at));
    return bytes;
}

Bytes be16(uint32_t v)
{
    return { uint8_t(v >> 8), uint8_t(v) };
}

Bytes be32(uint32_t v)
{
    return { uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v) };
}

// The bytes of a string literal, NULs included, without the terminating one.
template <size_t N>
Bytes text_bytes(char const (&text)[N])
{
    return Bytes(text, text + N - 1);
}

// ---------------------------------------------------------------------------------------
// Small sound files of each format

constexpr Rgb PNG_COLOUR { 200, 40, 90 };

// 3 x 2, every pixel PNG_COLOUR, chunks given by `before_idat` ahead of the image data.
Bytes small_png(std::function<void(PngBuilder&)> const& before_idat = {})
{
    Bytes rows(18);
    for (size_t i = 0; i < rows.size(); i += 3) {
        rows[i] = PNG_COLOUR.r;
        rows[i + 1] = PNG_COLOUR.g;
        rows[i + 2] = PNG_COLOUR.b;
    }
    PngBuilder png;
    png.header(3, 2, 8, PNG_RGB);
    if (before_idat)
        before_idat(png);
    png.image(rows, 9).end();
    return png.bytes();
}

// 16 x 16 grey ramp, baseline, with APP1 segments as given.
Bytes small_jpeg(std::vector<Bytes> const& app1 = {})
{
    Bytes grey;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            grey.push_back(uint8_t(40 + 8 * x + 2 * y));
    JpegOptions options { .colour = JpegOptions::Colour::Grey };
    for (Bytes const& segment : app1)
        options.markers.push_back({ JPEG_APP0 + 1, segment });
    return encode_jpeg(16, 16, grey, options);
}

// 2 x 2, 24 bits: red, green / blue, white (stored bottom row first, as BGR).
Bytes small_bmp()
{
    BmpFields fields;
    fields.width = 2;
    fields.height = 2;
    fields.pixels = test::stored_rows({ { 255, 0, 0, 255, 255, 255 }, { 0, 0, 255, 0, 255, 0 } });
    return build_bmp(fields);
}

// The same 2 x 2 picture as small_bmp, as a GIF and as a lossless WebP.
Raster small_picture()
{
    return test::raster_of(2, 2, { { 255, 0, 0 }, { 0, 255, 0 }, { 0, 0, 255 }, { 255, 255, 255 } });
}

Bytes small_gif()
{
    return test::gif_of(small_picture());
}

Bytes small_webp()
{
    return test::encode_webp(small_picture(), test::WebpCoding::Lossless);
}

// The offset of the first segment with this marker before the scan data (walking the
// segment lengths, so entropy-coded bytes are never mistaken for one).
size_t jpeg_segment(Bytes const& jpeg, uint8_t marker)
{
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xff) {
        if (jpeg[at + 1] == marker)
            return at;
        if (jpeg[at + 1] == 0xda)
            break;
        at += 2 + (size_t(jpeg[at + 2]) << 8 | jpeg[at + 3]);
    }
    ADD_FAILURE() << "no segment with marker " << int(marker);
    return 0;
}

// The offset of the first chunk of this type.
size_t png_chunk(Bytes const& png, std::string_view type)
{
    for (size_t at = 8; at + 8 <= png.size();) {
        uint32_t const length
            = uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3];
        if (std::string_view(reinterpret_cast<char const*>(png.data() + at + 4), 4) == type)
            return at;
        at += 12 + length;
    }
    ADD_FAILURE() << "no chunk " << type;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Names and contents that disagree

struct NameCase {
    char const* label;
    char const* file_name;
    Bytes bytes;
    std::optional<ImageFormat> format; // what it decodes as; nullopt when it must be refused
    std::string message; // the error after "<path>: ", when refused
};

void PrintTo(NameCase const& c, std::ostream* os)
{
    *os << c.label;
}

std::vector<NameCase> name_cases()
{
    return {
        { "EmptyPng", "empty.png", {}, std::nullopt, "empty file" },
        { "EmptyJpeg", "empty.jpg", {}, std::nullopt, "empty file" },
        { "EmptyBmp", "empty.bmp", {}, std::nullopt, "empty file" },
        { "PngNamedJpg", "photo.jpg", small_png(), ImageFormat::Png, {} },
        { "PngNamedUpperCaseBmp", "PHOTO.BMP", small_png(), ImageFormat::Png, {} },
        { "JpegNamedPng", "photo.png", small_jpeg(), ImageFormat::Jpeg, {} },
        { "BmpNamedJpeg", "photo.jpeg", small_bmp(), ImageFormat::Bmp, {} },
        { "GifNamedPng", "photo.png", small_gif(), ImageFormat::Gif, {} },
        { "WebpNamedJpg", "photo.jpg", small_webp(), ImageFormat::Webp, {} },
        { "BrokenGifNamedPng", "photo.png", text_bytes("GIF89a\x03\x00\x02\x00\x80\x00\x00 and the rest of a GIF"),
            std::nullopt, "not a valid GIF file (unknown block type)" },
        { "TiffNamedJpg", "photo.jpg", test::tiff_of(small_picture()), ImageFormat::Tiff, {} },
        { "BrokenTiffNamedJpg", "photo.jpg", patched(Bytes(64, 0), 0, text_bytes("II*\x00\x08")), std::nullopt,
            "not a valid TIFF file (an empty page directory)" },
        { "BrokenWebpNamedPng", "photo.png", text_bytes("RIFF\x24\x00\x00\x00WEBPVP8 and some more bytes"),
            std::nullopt, "truncated file" },
        { "TextNamedBmp", "notes.bmp", text_bytes("Bitmaps are not made of words.\n"), std::nullopt,
            unknown_format_message() },
        // Too short to tell: the signature alone, or less, is not yet any of our formats.
        { "PngSignatureCutNamedPng", "cut.png", cut(small_png(), 7), std::nullopt, unknown_format_message() },
        { "JpegSoiOnlyNamedJpg", "cut.jpg", { 0xff, 0xd8 }, std::nullopt, unknown_format_message() },
    };
}

class HostileNames : public testing::TestWithParam<NameCase> { };

// The bytes decide the format, never the name; what is none of ours is one clear error.
TEST_P(HostileNames, ContentDecidesTheFormat)
{
    NameCase const& c = GetParam();
    test::TempDir dir;
    std::string const path = dir.file(c.file_name);
    test::write_bytes(path, std::string(c.bytes.begin(), c.bytes.end()));
    Bytes bytes;
    read_file(path, bytes);
    Outcome const out = decode_hostile(bytes, path);
    ASSERT_TRUE(is_clean(out, path));
    if (!c.format) {
        ASSERT_TRUE(out.error);
        EXPECT_EQ(*out.error, path + ": " + c.message);
        EXPECT_EQ(out.begins, 0);
        return;
    }
    ASSERT_FALSE(out.error) << *out.error;
    EXPECT_EQ(out.info.format, *c.format);
    switch (*c.format) {
    case ImageFormat::Png:
        EXPECT_EQ(test::count_pixels(out.raster, PNG_COLOUR), 6u);
        break;
    case ImageFormat::Jpeg:
        EXPECT_EQ(out.raster.width(), 16);
        EXPECT_EQ(out.raster.height(), 16);
        break;
    case ImageFormat::Bmp:
    case ImageFormat::Webp:
    case ImageFormat::Gif:
    case ImageFormat::Tiff:
    case ImageFormat::Heif:
    case ImageFormat::Avif:
        EXPECT_EQ(out.raster.pixel(0, 0), (Rgb { 255, 0, 0 }));
        EXPECT_EQ(out.raster.pixel(0, 1), (Rgb { 0, 0, 255 }));
        EXPECT_EQ(out.raster.pixel(1, 1), (Rgb { 255, 255, 255 }));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostileNames, testing::ValuesIn(name_cases()), [](auto const& info) { return info.param.label; });

// The most memory this process has held at once so far.
uint64_t peak_memory_bytes()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return uint64_t(usage.ru_maxrss) * 1024;
}

// A sparse file costs its maker nothing however large it claims to be; it is refused from
// its size, before any memory is taken for its bytes.
TEST(HostileFiles, FileLargerThanAnyPhotoIsRefusedUnread)
{
    test::TempDir dir;
    std::string const path = dir.file("huge.jpg");
    test::write_bytes(path, std::string("\xff\xd8\xff", 3));
    ASSERT_EQ(::truncate(path.c_str(), off_t(MAX_PHOTO_FILE_BYTES + 1)), 0);
    uint64_t const peak_before = peak_memory_bytes();
    Bytes bytes;
    try {
        read_file(path, bytes);
        ADD_FAILURE() << "read " << bytes.size() << " bytes";
    } catch (Error const& e) {
        EXPECT_EQ(
            std::string(e.what()), path + ": file too large (" + std::to_string(MAX_PHOTO_FILE_BYTES + 1) + " bytes)");
    }
    EXPECT_LT(peak_memory_bytes() - peak_before, uint64_t(64) << 20); // no buffer for its bytes
}

// ---------------------------------------------------------------------------------------
// Headers that lie about the picture's size

struct SizeCase {
    char const* label;
    char const* file_name;
    Bytes bytes;
    char const* message; // after "<name>: "
    bool refused_before_rows; // by design, from the header alone: begin() never called
};

void PrintTo(SizeCase const& c, std::ostream* os)
{
    *os << c.label;
}

Bytes png_of_size(uint32_t width, uint32_t height, uint8_t interlace = 0)
{
    PngBuilder png;
    png.header(width, height, 8, PNG_RGB, interlace).image(Bytes(9, 0), 9).end();
    return png.bytes();
}

Bytes jpeg_of_size(uint16_t width, uint16_t height)
{
    Bytes jpeg = small_jpeg();
    return patched(jpeg, jpeg_segment(jpeg, 0xc0) + 5,
        { uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8), uint8_t(width) });
}

Bytes bmp_of_size(int32_t width, int32_t height, uint32_t compression = 0, Bytes pixels = Bytes(4, 0))
{
    BmpFields fields;
    fields.width = width;
    fields.height = height;
    fields.bit_count = 8;
    fields.compression = compression;
    fields.palette = { Rgb { 1, 2, 3 }, Rgb { 4, 5, 6 } };
    fields.pixels = std::move(pixels);
    return build_bmp(fields);
}

// An animation of one 2 x 2 frame on a canvas of the given size.
Bytes webp_canvas_of_size(uint32_t width, uint32_t height)
{
    Bytes const frame = test::chunks_of(small_webp());
    return test::WebpBuilder().vp8x(test::VP8X_ANIMATION, width, height).anim().frame(0, 0, 2, 2, frame).bytes();
}

// A screen of the given size, with a first image of `image_side` square (2 by default) of
// which the data holds four pixels.
Bytes gif_of_size(int width, int height, int image_side = 2)
{
    test::GifImage image { .width = image_side, .height = image_side, .indices = { 0, 1, 1, 0 } };
    return test::GifBuilder()
        .screen(width, height, { Rgb { 1, 2, 3 }, Rgb { 4, 5, 6 } })
        .image(image)
        .trailer()
        .bytes();
}

std::vector<SizeCase> size_cases()
{
    return {
        // Beyond MAX_PHOTO_PIXELS: refused from the header, before any pixel memory.
        { "Png100000Square", "lie.png", png_of_size(100000, 100000), "image too large (100000 x 100000)", true },
        { "PngWidestUint31", "lie.png", png_of_size(0x7fffffff, 1), "image too large (2147483647 x 1)", true },
        { "Jpeg65000Square", "lie.jpg", jpeg_of_size(65000, 65000), "image too large (65000 x 65000)", true },
        { "JpegBeyondLibjpegMaximum", "lie.jpg", jpeg_of_size(65535, 65535), "image too large (65535 x 65535)", true },
        { "Bmp100000Square", "lie.bmp", bmp_of_size(100000, 100000), "image too large (100000 x 100000)", true },
        { "BmpRle100000Square", "lie.bmp", bmp_of_size(100000, 100000, 1, { 0, 1 }),
            "image too large (100000 x 100000)", true },
        // Within the limit (16384 x 16384), but the file cannot hold that many pixels.
        { "PngInLimitTooLittleData", "lie.png", png_of_size(16384, 16384),
            "damaged PNG image data (IDAT stream too short)", false },
        { "PngInterlacedInLimitTooLittleData", "lie.png", png_of_size(16384, 16384, 1),
            "damaged PNG image data (IDAT stream too short)", true },
        // Its bytes end before EOI. (Closed with EOI, the same file is a picture whose scan
        // ended early: it decodes, grey where no data came, within the memory budget.)
        { "JpegInLimitTooLittleData", "lie.jpg", cut(jpeg_of_size(16384, 16384), jpeg_of_size(16384, 16384).size() - 2),
            "truncated file", false },
        { "BmpInLimitTooLittleData", "lie.bmp", bmp_of_size(16384, 16384), "truncated file", true },
        { "BmpRleInLimitStreamCut", "lie.bmp", bmp_of_size(16384, 16384, 1, { 255, 1, 255, 1 }), "truncated file",
            true },
        // WebP: an animation's canvas, which a small frame need not fill; GIF: the logical screen.
        { "Webp20000Square", "lie.webp", webp_canvas_of_size(20000, 20000), "image too large (20000 x 20000)", true },
        { "Gif65535Square", "lie.gif", gif_of_size(65535, 65535), "image too large (65535 x 65535)", true },
        // A first image of 16384 x 16384 whose LZW data ends after a few pixels.
        { "GifInLimitTooLittleData", "lie.gif", gif_of_size(16384, 16384, 16384),
            "damaged GIF image data (it ends before the image does)", false },
    };
}

class HostileSizes : public testing::TestWithParam<SizeCase> { };

// Memory a tiny lying file may make us touch: nothing near a picture of the size it claims
// (768 MiB for 16384 x 16384). Pixel memory may be reserved once the header passes, but not
// filled; AddressSanitizer marks each allocation in shadow memory an eighth its size, hence
// the room.
constexpr uint64_t TINY_FILE_MEMORY = uint64_t(256) << 20;

// A file of a few dozen bytes costs little memory however large a picture it claims: no
// pixel memory is filled before the lie comes out. (ctest runs each case in a process of its
// own, where the peak starts low; run together, earlier cases may hide a rise, never fake one.)
TEST_P(HostileSizes, AreRefusedWithTheReason)
{
    SizeCase const& c = GetParam();
    uint64_t const peak_before = peak_memory_bytes();
    Outcome const out = decode_hostile(c.bytes, c.file_name);
    EXPECT_LT(peak_memory_bytes() - peak_before, TINY_FILE_MEMORY);
    ASSERT_TRUE(is_clean(out, c.file_name));
    ASSERT_TRUE(out.error) << "decoded a " << out.info.width << " x " << out.info.height << " picture";
    EXPECT_EQ(*out.error, std::string(c.file_name) + ": " + c.message);
    if (c.refused_before_rows) {
        EXPECT_EQ(out.begins, 0) << "pixel memory was asked for before the lie was found";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, HostileSizes, testing::ValuesIn(size_cases()), [](auto const& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------
// Headers that lie about offsets, lengths, bit depths and tables

struct LieCase {
    char const* label;
    char const* file_name;
    Bytes bytes;
    char const* message; // after "<name>: "; nullptr when the file still decodes
    std::optional<Rgb> last_pixel {}; // of the top row, when it decodes
};

void PrintTo(LieCase const& c, std::ostream* os)
{
    *os << c.label;
}

// A chunk's length field set to `length` without changing anything else.
Bytes png_chunk_length(Bytes png, std::string_view type, uint32_t length)
{
    return patched(png, png_chunk(png, type), be32(length));
}

std::vector<LieCase> lie_cases()
{
    Bytes const png = small_png([](PngBuilder& p) { p.chunk("tEXt", test::text_chunk("Comment", "a lying length")); });
    Bytes const jpeg = small_jpeg();
    size_t const sof = jpeg_segment(jpeg, 0xc0);
    size_t const sos = jpeg_segment(jpeg, 0xda);
    size_t const dht = jpeg_segment(jpeg, 0xc4);
    size_t const dqt = jpeg_segment(jpeg, 0xdb);
    auto palette_png = [](Bytes const& plte, uint8_t index, std::function<void(PngBuilder&)> const& extra = {}) {
        PngBuilder p;
        p.header(2, 1, 8, 3).chunk("PLTE", plte);
        if (extra)
            extra(p);
        p.image(Bytes { 0, index }, 2).end();
        return p.bytes();
    };
    Bytes const two_entries = { 10, 20, 30, 40, 50, 60 };
    Bytes const with_app1 = small_jpeg({ text_bytes("Exif\0\0MM\0*") });
    return {
        // PNG: chunk lengths, IHDR fields and palettes.
        { "PngChunkLengthPastTheEnd", "lie.png", png_chunk_length(png, "tEXt", 0x7ffffff0), "truncated file" },
        { "PngChunkLengthOver2To31", "lie.png", png_chunk_length(png, "tEXt", 0x80000000),
            "not a valid PNG file (chunk exceeds maximum standard length)" },
        { "PngIhdrLength14", "lie.png", png_chunk_length(png, "IHDR", 14),
            "not a valid PNG file (invalid IHDR chunk size)" },
        { "PngSixteenBitPalette", "lie.png",
            PngBuilder().header(2, 1, 16, 3).chunk("PLTE", two_entries).image(Bytes(4, 0), 4).end().bytes(),
            "not a valid PNG file (invalid bit depth)" },
        { "PngPaletteOf257Entries", "lie.png", palette_png(Bytes(257 * 3, 7), 1),
            "not a valid PNG file (invalid chunk length)" },
        { "PngPaletteLengthNotTriples", "lie.png", palette_png(Bytes(7, 7), 1),
            "not a valid PNG file (invalid chunk length)" },
        // An index the palette lacks is black, as in our BMP decoder; never memory past the table.
        { "PngIndexBeyondPalette", "lie.png", palette_png(two_entries, 200), nullptr, Rgb { 0, 0, 0 } },
        // tRNS is ancillary: one longer than the palette is dropped, and alpha is never used.
        { "PngTransparencyLongerThanPalette", "lie.png",
            palette_png(two_entries, 1, [](PngBuilder& p) { p.chunk("tRNS", Bytes(5, 0)); }), nullptr,
            Rgb { 40, 50, 60 } },
        // JPEG: frame, tables and scan header.
        { "JpegPrecision12", "lie.jpg", patched(jpeg, sof + 4, { 12 }), "unsupported JPEG feature (12-bit samples)" },
        { "JpegNoComponents", "lie.jpg", patched(jpeg, sof + 9, { 0 }),
            "not a valid JPEG file (Empty JPEG image (DNL not supported))" },
        { "JpegSamplingFactor0", "lie.jpg", patched(jpeg, sof + 11, { 0x01 }),
            "not a valid JPEG file (Bogus sampling factors)" },
        { "JpegSamplingFactor5", "lie.jpg", patched(jpeg, sof + 11, { 0x51 }),
            "not a valid JPEG file (Bogus sampling factors)" },
        { "JpegQuantTableUndefined", "lie.jpg", patched(jpeg, sof + 12, { 3 }),
            "not a valid JPEG file (Quantization table 0x03 was not defined)" },
        { "JpegDqtIndex7", "lie.jpg", patched(jpeg, dqt + 4, { 7 }), "not a valid JPEG file (Bogus DQT index 7)" },
        { "JpegHuffmanCountsOver256", "lie.jpg", patched(jpeg, dht + 5 + 15, { 255 }),
            "not a valid JPEG file (Bogus Huffman table definition)" },
        { "JpegScanOfNoComponents", "lie.jpg", patched(jpeg, sos + 4, { 0 }),
            "not a valid JPEG file (Bogus marker length)" },
        { "JpegScanNamesUnknownComponent", "lie.jpg", patched(jpeg, sos + 5, { 9 }),
            "not a valid JPEG file (Invalid component ID 9 in SOS)" },
        { "JpegHuffmanTableUndefined", "lie.jpg", patched(jpeg, sos + 6, { 0x33 }),
            "not a valid JPEG file (Huffman table 0x03 was not defined)" },
        { "JpegSegmentLengthPastTheEnd", "lie.jpg", patched(with_app1, jpeg_segment(with_app1, 0xe1) + 2, be16(0xffff)),
            "truncated file" },
    };
}

class HostileHeaders : public testing::TestWithParam<LieCase> { };

TEST_P(HostileHeaders, AreRefusedOrDecodeSoundly)
{
    LieCase const& c = GetParam();
    Outcome const out = decode_hostile(c.bytes, c.file_name);
    ASSERT_TRUE(is_clean(out, c.file_name));
    if (c.message) {
        EXPECT_EQ(out.error.value_or("(decoded)"), std::string(c.file_name) + ": " + c.message);
    } else {
        ASSERT_FALSE(out.error) << *out.error;
        ASSERT_TRUE(c.last_pixel);
        EXPECT_EQ(out.raster.pixel(out.raster.width() - 1, 0), *c.last_pixel);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, HostileHeaders, testing::ValuesIn(lie_cases()), [](auto const& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------
// Metadata that lies

struct MetadataLie {
    char const* label;
    std::function<void(TiffFields&)> lie;
    Orientation expected;
};

void PrintTo(MetadataLie const& c, std::ostream* os)
{
    *os << c.label;
}

// IFD0 holds Orientation = 6 unless the lie removes it from reach.
MetadataLie const METADATA_LIES[] = {
    { "Ifd0OffsetPointsAtItself", [](TiffFields& f) { f.ifd_offset = 4; }, Orientation::Normal },
    { "NextIfdLoopsBackToIfd0", [](TiffFields& f) { f.next_ifd = 8; }, Orientation::Rotate90Clockwise },
    { "Ifd0OffsetWrapsIn32Bits", [](TiffFields& f) { f.ifd_offset = 0xfffffffa; }, Orientation::Normal },
    { "EntryCountRunsPastTheEnd", [](TiffFields& f) { f.entry_count = 0xffff; }, Orientation::Normal },
    { "OrientationCountOverflows", [](TiffFields& f) { f.entries[0].count = 0x80000001; }, Orientation::Normal },
    { "LongOrientationCountMax",
        [](TiffFields& f) {
            f.entries[0] = { test::TAG_ORIENTATION, test::TIFF_LONG, 0xffffffff, 6 };
        },
        Orientation::Normal },
    { "CutInsideIfd0", [](TiffFields& f) { f.cut_to = 8 + 2 + 12 + 5; }, Orientation::Normal },
};

enum class Carrier {
    JpegApp1, // APP1 "Exif\0\0" + TIFF
    PngExif, // eXIf chunk
    PngRawProfile, // hex text in a zTXt chunk
};

Bytes tiff_with_lie(MetadataLie const& lie, bool exif_prefix)
{
    TiffFields fields;
    fields.exif_prefix = exif_prefix;
    fields.entries = { { test::TAG_ORIENTATION, test::TIFF_SHORT, 1, 6 }, { 296, test::TIFF_SHORT, 1, 2 } };
    lie.lie(fields);
    return test::build_tiff(fields);
}

// The carrier's small file, with the block when there is one.
Bytes carry(Carrier carrier, std::optional<Bytes> const& tiff)
{
    switch (carrier) {
    case Carrier::JpegApp1:
        return tiff ? small_jpeg({ *tiff }) : small_jpeg();
    case Carrier::PngExif:
        return small_png([&](PngBuilder& p) {
            if (tiff)
                p.chunk("eXIf", *tiff);
        });
    case Carrier::PngRawProfile:
        return small_png([&](PngBuilder& p) {
            if (tiff)
                p.chunk("zTXt", test::ztxt_chunk("Raw profile type exif", test::raw_profile_text(*tiff)));
        });
    }
    return {};
}

class HostileMetadata : public testing::TestWithParam<std::tuple<MetadataLie, Carrier>> { };

// A lie in the metadata costs the photo its orientation at most, never its pixels.
TEST_P(HostileMetadata, LeavesThePictureWhole)
{
    auto const& [lie, carrier] = GetParam();
    Bytes const tiff = tiff_with_lie(lie, carrier == Carrier::JpegApp1);
    Outcome const plain = decode_hostile(carry(carrier, std::nullopt), "plain");
    Outcome const out = decode_hostile(carry(carrier, tiff), "lying-metadata");
    ASSERT_FALSE(plain.error) << *plain.error;
    ASSERT_TRUE(is_clean(out, "lying-metadata"));
    ASSERT_FALSE(out.error) << *out.error;
    EXPECT_TRUE(test::same_pixels(out.raster, plain.raster));
    EXPECT_EQ(out.info.orientation, lie.expected);
}

std::string metadata_case_name(testing::TestParamInfo<std::tuple<MetadataLie, Carrier>> const& info)
{
    static char const* const carriers[] = { "JpegApp1", "PngExif", "PngRawProfile" };
    return std::string(std::get<0>(info.param).label) + "_" + carriers[int(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Blocks, HostileMetadata,
    testing::Combine(
        testing::ValuesIn(METADATA_LIES), testing::Values(Carrier::JpegApp1, Carrier::PngExif, Carrier::PngRawProfile)),
    metadata_case_name);

// ---------------------------------------------------------------------------------------
// Work that a small file can ask for

// A progressive greyscale JPEG, 16 x 16, of one DC scan and then `ac_scans` times the same
// first AC pass (Ss 1, Se 63, Ah 0, Al 0) with every block at "end of band": each repeat is
// allowed (it sets the same coefficients again) and costs a pass over every block, for 11
// bytes. All coefficients are 0, so the picture is mid-grey.
Bytes many_scan_jpeg(int ac_scans)
{
    Bytes out = { 0xff, 0xd8 };
    auto segment = [&](uint8_t marker, Bytes const& payload) {
        out.insert(out.end(), { 0xff, marker, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2) });
        out.insert(out.end(), payload.begin(), payload.end());
    };
    Bytes quantisation(65, 1);
    quantisation[0] = 0; // 8-bit table 0
    segment(0xdb, quantisation);
    segment(0xc2, { 8, 0, 16, 0, 16, 1, 1, 0x11, 0 }); // 8 bits, 16 x 16, component 1
    // One code each, "0": DC difference category 0, and AC end of band (run/size 0x00).
    for (uint8_t table_class : { 0x00, 0x10 }) {
        Bytes table(18, 0);
        table[0] = table_class;
        table[1] = 1;
        segment(0xc4, table);
    }
    // Four blocks of one bit each, padded with ones.
    segment(0xda, { 1, 1, 0x00, 0, 0, 0x00 });
    out.push_back(0x0f);
    for (int i = 0; i < ac_scans; ++i) {
        segment(0xda, { 1, 1, 0x00, 1, 63, 0x00 });
        out.push_back(0x0f);
    }
    out.insert(out.end(), { 0xff, 0xd9 });
    return out;
}

struct ScanCase {
    char const* label;
    int ac_scans;
    bool refused;
};

void PrintTo(ScanCase const& c, std::ostream* os)
{
    *os << c.label;
}

ScanCase const SCAN_CASES[] = {
    { "Ten", 9, false },
    { "AtTheLimit", MAX_JPEG_SCANS - 1, false },
    { "OneTooMany", MAX_JPEG_SCANS, true },
    { "TwentyThousand", 20000, true },
};

class HostileScans : public testing::TestWithParam<ScanCase> { };

// Scans beyond the limit are refused as soon as the first one too many begins, whatever the
// file holds after it.
TEST_P(HostileScans, AreCountedAgainstTheLimit)
{
    ScanCase const& c = GetParam();
    Outcome const out = decode_hostile(many_scan_jpeg(c.ac_scans), "scans.jpg");
    ASSERT_TRUE(is_clean(out, "scans.jpg"));
    if (c.refused) {
        EXPECT_EQ(out.error.value_or("(decoded)"),
            "scans.jpg: too many scans (more than " + std::to_string(MAX_JPEG_SCANS) + ")");
        EXPECT_EQ(out.begins, 0);
        return;
    }
    ASSERT_FALSE(out.error) << *out.error;
    EXPECT_EQ(test::count_pixels(out.raster, Rgb { 128, 128, 128 }), 256u);
}

INSTANTIATE_TEST_SUITE_P(
    Progressive, HostileScans, testing::ValuesIn(SCAN_CASES), [](auto const& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------
// Saved inputs (tests/data/fuzz/<fuzz target>/), which the fuzz targets' replay tests run too

struct SavedCase {
    char const* path; // under tests/data/fuzz
    char const* message; // after "<path>: "
};

void PrintTo(SavedCase const& c, std::ostream* os)
{
    *os << c.path;
}

SavedCase const SAVED_CASES[] = {
    // 66 bytes claiming 16384 x 16384 in RLE8, cut after two runs: once filled 768 MiB first.
    { "decode-fuzzer/bmp-rle8-16384-square-stream-cut.bmp", "truncated file" },
    { "bmp-fuzzer/rle8-16384-square-stream-cut.bmp", "truncated file" },
    // libspng's own row arithmetic gave up first, as "arithmetic overflow".
    { "decode-fuzzer/png-width-2147483647.png", "image too large (2147483647 x 1)" },
    // One DC scan and 100 AC scans: one more than MAX_JPEG_SCANS.
    { "decode-fuzzer/jpeg-progressive-101-scans.jpg", "too many scans (more than 100)" },
};

class HostileSaved : public testing::TestWithParam<SavedCase> { };

TEST_P(HostileSaved, FailCleanly)
{
    std::string const path = std::string(NIJIORI_TEST_DATA_DIR) + "/fuzz/" + GetParam().path;
    Bytes bytes;
    read_file(path, bytes);
    Outcome const out = decode_hostile(bytes, path);
    ASSERT_TRUE(is_clean(out, path));
    EXPECT_EQ(out.error.value_or("(decoded)"), path + ": " + GetParam().message);
    EXPECT_EQ(out.begins, 0);
}

INSTANTIATE_TEST_SUITE_P(Fuzz, HostileSaved, testing::ValuesIn(SAVED_CASES), [](auto const& info) {
    std::string name = info.param.path;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
});

}
}
