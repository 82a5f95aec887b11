// One table across every format of the faults a damaged or hostile file shows first, each
// through the front door (decode_image) and checked for its exact one-line report:
// - the file cut in half;
// - the format's signature followed by garbage (the same bytes on every run);
// - the header made to claim a picture beyond the pixel limit.
// The same fault is to be told in the same words in every format. Then PNG, JPEG and BMP
// corpus files cut at several lengths are refused as truncated.

#include "base/byte_order.h"
#include "base/error.h"
#include "formats/decode.h"
#include "formats/format_table.h"
#include "formats/png/png_shared.h"
#include "support/checking_sink.h"
#include "support/fixtures.h"
#include "support/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace nijiori {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes fixture(std::string const& name)
{
    std::string const bytes = test::read_bytes(std::string(NIJIORI_TEST_DATA_DIR) + "/formats/" + name);
    return Bytes(bytes.begin(), bytes.end());
}

// The report for `bytes`, or "(decoded)". Only Error is caught: anything else fails the test.
std::string report_for(Bytes const& bytes, std::string const& name)
{
    test::CheckingSink sink;
    try {
        decode_image(bytes, name, sink);
    } catch (Error const& e) {
        return e.what();
    }
    return "(decoded)";
}

void put_be32(Bytes& bytes, size_t at, uint32_t value)
{
    write_be32(bytes.data() + at, value);
}

void put_le16(Bytes& bytes, size_t at, uint16_t value)
{
    bytes[at] = uint8_t(value);
    bytes[at + 1] = uint8_t(value >> 8);
}

void put_le24(Bytes& bytes, size_t at, uint32_t value)
{
    for (size_t i = 0; i < 3; ++i)
        bytes[at + i] = uint8_t(value >> (8 * i));
}

void put_le32(Bytes& bytes, size_t at, uint32_t value)
{
    put_le16(bytes, at, uint16_t(value));
    put_le16(bytes, at + 2, uint16_t(value >> 16));
}

size_t find(Bytes const& bytes, std::string_view what)
{
    Bytes const pattern(what.begin(), what.end());
    auto const found = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
    EXPECT_NE(found, bytes.end()) << "no " << what;
    return size_t(found - bytes.begin());
}

// ---------------------------------------------------------------------------------------
// The three faults

// The bytes a format's sniff looks at: signatures, and for HEIF and AVIF the whole ftyp box
// with its brands.
size_t signature_length(ImageFormat format, Bytes const& file)
{
    switch (format) {
    case ImageFormat::Png:
        return sizeof PNG_SIGNATURE;
    case ImageFormat::Jpeg:
        return 3; // SOI and the next marker's 0xff
    case ImageFormat::Bmp:
        return 2; // "BM"
    case ImageFormat::Webp:
        return 12; // "RIFF", its size, "WEBP"
    case ImageFormat::Gif:
        return 6; // "GIF89a"
    case ImageFormat::Tiff:
        return 4; // byte order and 42
    case ImageFormat::Heif:
    case ImageFormat::Avif:
        return read_be32(file.data()); // the ftyp box
    }
    return 0;
}

// 1000 bytes of a linear congruential sequence: no format's structure, and no marker or box
// that stands for long.
Bytes garbage()
{
    Bytes bytes(1000);
    uint32_t state = 2024;
    for (uint8_t& byte : bytes) {
        state = state * 1664525 + 1013904223;
        byte = uint8_t(state >> 24);
    }
    return bytes;
}

Bytes garbage_after_signature(ImageFormat format, Bytes const& file)
{
    Bytes bytes(file.begin(), file.begin() + std::ptrdiff_t(signature_length(format, file)));
    Bytes const rest = garbage();
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    if (format == ImageFormat::Webp)
        put_le32(bytes, 4, uint32_t(bytes.size() - 8)); // the RIFF size, as the garbage makes it
    return bytes;
}

// TIFF: the first IFD's ImageWidth and ImageLength set to 65535 (a SHORT or a LONG holds it).
void claim_tiff_size(Bytes& tiff)
{
    ByteReader reader(tiff, tiff[0] == 'I' ? ByteOrder::Little : ByteOrder::Big);
    size_t const ifd = *reader.u32_at(4);
    uint16_t const entries = *reader.u16_at(ifd);
    for (size_t i = 0; i < entries; ++i) {
        size_t const entry = ifd + 2 + 12 * i;
        uint16_t const tag = *reader.u16_at(entry);
        if (tag != 256 && tag != 257)
            continue;
        bool const little = reader.order() == ByteOrder::Little;
        bool const short_value = *reader.u16_at(entry + 2) == 3;
        // A SHORT sits in the value field's first two bytes; a LONG fills it, in the file's
        // byte order.
        Bytes const value = short_value || little ? Bytes { 0xff, 0xff, 0, 0 } : Bytes { 0, 0, 0xff, 0xff };
        std::copy(value.begin(), value.end(), tiff.begin() + std::ptrdiff_t(entry + 8));
    }
}

// The file with its header telling a picture beyond MAX_PHOTO_PIXELS, everything else kept.
Bytes claiming_too_much(ImageFormat format, Bytes file)
{
    switch (format) {
    case ImageFormat::Png: // IHDR's width and height, and its CRC
        put_be32(file, 16, 100000);
        put_be32(file, 20, 100000);
        put_be32(file, 29, png_crc({ file.data() + 12, 17 }));
        break;
    case ImageFormat::Jpeg: { // the frame header's height and width (SOF0)
        size_t const sof = find(file, "\xff\xc0");
        file[sof + 5] = 0xfd; // 65000
        file[sof + 6] = 0xe8;
        file[sof + 7] = 0xfd;
        file[sof + 8] = 0xe8;
        break;
    }
    case ImageFormat::Bmp: // BITMAPINFOHEADER's width and height
        put_le32(file, 18, 100000);
        put_le32(file, 22, 100000);
        break;
    case ImageFormat::Webp: // the VP8X canvas, its sides less one in 24 bits
        put_le24(file, find(file, "VP8X") + 12, 20000 - 1);
        put_le24(file, find(file, "VP8X") + 15, 20000 - 1);
        break;
    case ImageFormat::Gif: // the logical screen
        put_le16(file, 6, 65535);
        put_le16(file, 8, 65535);
        break;
    case ImageFormat::Tiff:
        claim_tiff_size(file);
        break;
    case ImageFormat::Heif:
    case ImageFormat::Avif: { // the image's spatial extent (ispe: version and flags, width, height)
        size_t const ispe = find(file, "ispe");
        put_be32(file, ispe + 8, 100000);
        put_be32(file, ispe + 12, 100000);
        break;
    }
    }
    return file;
}

enum class Fault {
    CutInHalf,
    GarbageAfterSignature,
    ClaimsTooMuch,
};

Bytes with_fault(Fault fault, Bytes const& file)
{
    ImageFormat const format = *sniff_format(file);
    switch (fault) {
    case Fault::CutInHalf:
        return Bytes(file.begin(), file.begin() + std::ptrdiff_t(file.size() / 2));
    case Fault::GarbageAfterSignature:
        return garbage_after_signature(format, file);
    case Fault::ClaimsTooMuch:
        return claiming_too_much(format, file);
    }
    return file;
}

struct Refusal {
    char const* fixture; // in tests/data/formats/
    Fault fault;
    char const* report; // after "NAME: "
};

void PrintTo(Refusal const& r, std::ostream* os)
{
    *os << r.fixture << " " << int(r.fault);
}

constexpr auto CUT = Fault::CutInHalf;
constexpr auto GARBAGE = Fault::GarbageAfterSignature;
constexpr auto TOO_MUCH = Fault::ClaimsTooMuch;

// One row a line: a change of words is a change of one line. Where a format's words are not
// yet those of the others (TIFF, HEIF, AVIF), its rows hold what its decoder says today.
// WebP: an animation, whose canvas a frame need not fill (a still picture's canvas must be its
// frame's size).
Refusal const REFUSALS[] = {
    { "png-rgb.png", CUT, "truncated file" },
    { "png-rgb.png", GARBAGE, "not a valid PNG file (invalid IHDR chunk size)" },
    { "png-rgb.png", TOO_MUCH, "image too large (100000 x 100000)" },
    { "jpeg-q95-444.jpg", CUT, "truncated file" },
    { "jpeg-q95-444.jpg", GARBAGE, "not a valid JPEG file (Unsupported marker type 0x05)" },
    { "jpeg-q95-444.jpg", TOO_MUCH, "image too large (65000 x 65000)" },
    { "bmp-24.bmp", CUT, "truncated file" },
    { "bmp-24.bmp", GARBAGE, "not a valid BMP file (header size 3827523015)" },
    { "bmp-24.bmp", TOO_MUCH, "image too large (100000 x 100000)" },
    { "webp-animated.webp", CUT, "truncated file" },
    { "webp-animated.webp", GARBAGE, "not a valid WebP file" },
    { "webp-animated.webp", TOO_MUCH, "image too large (20000 x 20000)" },
    { "gif-still.gif", CUT, "truncated file" },
    { "gif-still.gif", GARBAGE, "not a valid GIF file (unknown block type)" },
    { "gif-still.gif", TOO_MUCH, "image too large (65535 x 65535)" },
    { "tiff-rgb-lzw.tif", CUT, "truncated file" },
    { "tiff-rgb-lzw.tif", GARBAGE, "truncated file" }, // its first directory offset points past the end
    { "tiff-rgb-lzw.tif", TOO_MUCH, "image too large (65535 x 65535)" },
    { "heic-q95-444.heic", CUT, "truncated file" },
    { "heic-q95-444.heic", GARBAGE, "not a valid HEIF file (garbage where a box should be)" },
    { "heic-q95-444.heic", TOO_MUCH, "image too large (100000 x 100000)" },
    { "avif-lossless.avif", CUT, "truncated file" },
    { "avif-lossless.avif", GARBAGE, "not a valid AVIF file (garbage where a box should be)" },
    { "avif-lossless.avif", TOO_MUCH, "image too large (100000 x 100000)" },
};

class Refusals : public testing::TestWithParam<Refusal> { };

TEST_P(Refusals, AreOneLineInTheWordsOfEveryFormat)
{
    Refusal const& r = GetParam();
    Bytes const file = fixture(r.fixture);
    ASSERT_EQ(report_for(file, r.fixture), "(decoded)") << "the fixture itself";
    Bytes const bytes = with_fault(r.fault, file);
    ASSERT_TRUE(sniff_format(bytes)) << "the damage hides the format";
    EXPECT_EQ(report_for(bytes, r.fixture), std::string(r.fixture) + ": " + r.report);
}

std::string test_name(std::string text)
{
    for (char& ch : text)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return text;
}

std::string refusal_name(testing::TestParamInfo<Refusal> const& info)
{
    static char const* const faults[] = { "CutInHalf", "GarbageAfterSignature", "ClaimsTooMuch" };
    return test_name(info.param.fixture) + "_" + faults[int(info.param.fault)];
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Refusals, testing::ValuesIn(REFUSALS), refusal_name);

// ---------------------------------------------------------------------------------------
// Files cut anywhere: one word for all of them

struct CutCase {
    char const* path; // under the corpora folder
};

void PrintTo(CutCase const& c, std::ostream* os)
{
    *os << c.path;
}

CutCase const CUT_CASES[] = {
    { "pngsuite/basn2c08.png" }, // RGB, 8 bits
    { "pngsuite/basi3p02.png" }, // palette, 2 bits, interlaced
    { "pngsuite/basn6a16.png" }, // RGBA, 16 bits
    { "pngsuite/basi0g16.png" }, // grey, 16 bits, interlaced
    { "pngsuite/exif2c08.png" }, // eXIf chunk
    { "generated/png_rawprofile_ztxt_o6.png" }, // raw profile in zTXt
    { "pillow-images/hopper_orientation_6.jpg" }, // baseline with EXIF
    { "pillow-images/hopper_16bit_qtables.jpg" }, // extended sequential (SOF1)
    { "pillow-images/app13-multiple.jpg" }, // progressive
    { "pillow-images/pil_sample_cmyk.jpg" }, // YCCK with EXIF and XMP
    { "generated/jpeg_progressive_exif_o6.jpg" }, { "bmpsuite/g/rgb24.bmp" }, { "bmpsuite/g/pal8rle.bmp" },
    { "bmpsuite/g/pal8os2.bmp" }, // OS/2 1.x header
};

class Cuts : public testing::TestWithParam<CutCase> { };

// Cut anywhere past its signature, a PNG, JPEG or BMP file is a truncated file; cut before,
// it is none of our formats. (A BMP may lack its last row's padding, which some writers leave
// out: its last cut falls inside the pixels.)
TEST_P(Cuts, AreTruncatedFiles)
{
    Bytes const whole = test::read_corpus_file(GetParam().path);
    ASSERT_EQ(report_for(whole, "whole"), "(decoded)");
    std::string const name = std::string("cut-") + GetParam().path;
    size_t const last = whole.size() - (sniff_format(whole) == ImageFormat::Bmp ? 5 : 1);
    for (size_t length : { size_t(1), size_t(8), size_t(20), size_t(100), whole.size() / 2, last }) {
        SCOPED_TRACE(std::to_string(length) + " of " + std::to_string(whole.size()) + " bytes");
        Bytes const cut(whole.begin(), whole.begin() + std::ptrdiff_t(length));
        std::string const expected = sniff_format(cut) ? "truncated file" : unknown_format_message();
        EXPECT_EQ(report_for(cut, name), name + ": " + expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Corpora, Cuts, testing::ValuesIn(CUT_CASES), [](auto const& info) { return test_name(info.param.path); });

}
}
