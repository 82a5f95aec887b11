/*
 * Checks the readers that get an orientation out of a photo's metadata: binary EXIF blocks,
 * ImageMagick's hexadecimal text profiles and XMP packets. Most cases are rows of a table, and a
 * parameterised test runs once for each row, building the input and comparing the result with the
 * expected optional. Bad input is expected to give no value rather than an error, and numbers
 * outside 1 to 8 come back as they stand, so a caller has to check the range itself. A decoded
 * text profile is also passed on to the EXIF reader, as the two work in sequence. The tables are
 * globals built in the order they are written, so the typical block must stay above the cases
 * derived from it.
 */
#include "formats/metadata.h"

#include "support/exif_builder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace nijiori {
namespace {

using test::build_tiff;
using test::exif_with_orientation;
using test::TAG_ORIENTATION;
using test::TIFF_ASCII;
using test::TIFF_LONG;
using test::TIFF_RATIONAL;
using test::TIFF_SHORT;
using test::TiffEntry;
using test::TiffFields;

// ---------------------------------------------------------------------------------------
// EXIF / TIFF

struct ExifCase {
    char const* what;
    TiffFields fields;
    bool parses; // read_exif_ifd0 gives a value
    std::optional<uint32_t> expected; // and its orientation (none where it gives none)
};

// GoogleTest finds this by argument-dependent lookup and prints the description when a case fails,
// so it has to stay in the namespace of the type.
void PrintTo(ExifCase const& c, std::ostream* os)
{
    *os << c.what;
}

// Takes the fields by value and returns the changed copy, so the shared block each case starts
// from is left as it was.
TiffFields with(TiffFields fields, auto&& change)
{
    change(fields);
    return fields;
}

// The orientation entry is at index 2, with others on both sides. The cases below edit it by that
// index, so a new entry belongs after it, or the indices must change too.
TiffFields const TYPICAL = [] {
    TiffFields f;
    f.entries = {
        { 271, TIFF_ASCII, 4, 0x41424300 },
        { 282, TIFF_RATIONAL, 1, 200 },
        { TAG_ORIENTATION, TIFF_SHORT, 1, 6 },
        { 296, TIFF_SHORT, 1, 2 },
    };
    return f;
}();

// Two kinds of failure are kept apart. A directory that cannot be read whole gives no value, while
// a readable one whose orientation has the wrong type or count, or is absent, gives a value
// without an orientation. Five entries from offset 8 would need 8 + 2 + 5 × 12 = 70 bytes. Offset
// 0xfffffffe plus the 2-byte count wraps to 0 in 32 bits, so a bounds check must not add first.
// The cut at 8 + 2 + 2 × 12 + 6 = 40 bytes falls in the third entry, which spans bytes 34 to 45.
std::vector<ExifCase> const EXIF_CASES = {
    { "little-endian, tag in the middle of IFD0", TYPICAL, true, 6 },
    { "big-endian", with(TYPICAL, [](auto& f) { f.little_endian = false; }), true, 6 },
    { "Exif\\0\\0 prefix skipped", with(TYPICAL, [](auto& f) { f.exif_prefix = true; }), true, 6 },
    { "big-endian with prefix",
        with(TYPICAL,
            [](auto& f) {
                // Both at once, because the prefix shifts the byte order mark by 6 bytes while the
                // offsets inside still count from that mark.
                f.exif_prefix = true;
                f.little_endian = false;
            }),
        true, 6 },
    { "IFD0 further on, at an odd offset", with(TYPICAL, [](auto& f) { f.ifd_offset = 27; }), true, 6 },
    { "value outside 1..8 returned raw", with(TYPICAL, [](auto& f) { f.entries[2].value = 9; }), true, 9 },
    { "value 0 returned raw", with(TYPICAL, [](auto& f) { f.entries[2].value = 0; }), true, 0 },
    { "LONG accepted",
        with(TYPICAL,
            [](auto& f) {
                f.entries[2] = { TAG_ORIENTATION, TIFF_LONG, 1, 8 };
            }),
        true, 8 },
    { "big-endian LONG",
        with(TYPICAL,
            [](auto& f) {
                f.little_endian = false;
                // Byte order matters differently here than for a SHORT: a big-endian LONG of 3
                // fills the value field as 00 00 00 03, while a SHORT sits in its first two bytes.
                // A reader that took two bytes for both types would get 0.
                f.entries[2] = { TAG_ORIENTATION, TIFF_LONG, 1, 3 };
            }),
        true, 3 },
    { "wrong type: ASCII", with(TYPICAL, [](auto& f) { f.entries[2].type = TIFF_ASCII; }), true, std::nullopt },
    { "wrong type: RATIONAL", with(TYPICAL, [](auto& f) { f.entries[2].type = TIFF_RATIONAL; }), true, std::nullopt },
    { "count 2", with(TYPICAL, [](auto& f) { f.entries[2].count = 2; }), true, std::nullopt },
    { "count 0", with(TYPICAL, [](auto& f) { f.entries[2].count = 0; }), true, std::nullopt },
    { "no Orientation tag", with(TYPICAL, [](auto& f) { f.entries.erase(f.entries.begin() + 2); }), true,
        std::nullopt },
    { "zero entries", with(TYPICAL, [](auto& f) { f.entries.clear(); }), true, std::nullopt },
    { "tag last in IFD0", with(TYPICAL, [](auto& f) { std::swap(f.entries[2], f.entries[3]); }), true, 6 },
    { "next IFD points back at IFD0", with(TYPICAL, [](auto& f) { f.next_ifd = 8; }), true, 6 },
    { "entry count runs past the end", with(TYPICAL, [](auto& f) { f.entry_count = 5; }), false, std::nullopt },
    { "entry count 0xffff", with(TYPICAL, [](auto& f) { f.entry_count = 0xffff; }), false, std::nullopt },
    { "IFD0 offset past the end",
        with(TYPICAL,
            [](auto& f) {
                f.ifd_offset = 1000;
                // Holds the block to 60 bytes, so that offset 1000 really lies outside it.
                f.cut_to = 60;
            }),
        false, std::nullopt },
    { "IFD0 offset 0xffffffff", with(TYPICAL, [](auto& f) { f.ifd_offset = 0xffffffff; }), false, std::nullopt },
    { "IFD0 offset 0xfffffffe, count would wrap", with(TYPICAL, [](auto& f) { f.ifd_offset = 0xfffffffe; }), false,
        std::nullopt },
    { "IFD0 offset 0: the header itself", with(TYPICAL, [](auto& f) { f.ifd_offset = 0; }), false, std::nullopt },
    { "IFD0 offset pointing into the header", with(TYPICAL, [](auto& f) { f.ifd_offset = 4; }), false, std::nullopt },
    { "cut inside the Orientation entry", with(TYPICAL, [](auto& f) { f.cut_to = 8 + 2 + 2 * 12 + 6; }), false,
        std::nullopt },
    { "cut inside the header", with(TYPICAL, [](auto& f) { f.cut_to = 7; }), false, std::nullopt },
};

class ExifTable : public testing::TestWithParam<ExifCase> { };

TEST_P(ExifTable, ReadsIfd0Orientation)
{
    auto const& c = GetParam();
    auto const block = build_tiff(c.fields);
    auto ifd0 = read_exif_ifd0(block);
    EXPECT_EQ(ifd0.has_value(), c.parses);
    // A block that does not parse counts as having no orientation, so such rows must expect
    // nullopt here as well.
    EXPECT_EQ(ifd0 ? ifd0->orientation : std::nullopt, c.expected);
}

// Test names may not contain spaces or punctuation, so the row's index is used in place of its
// description. Inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Blocks, ExifTable, testing::ValuesIn(EXIF_CASES),
    [](auto const& info) { return "case" + std::to_string(info.index); });

TEST(Exif, HeaderMustBeTiff)
{
    auto good = exif_with_orientation(6);
    // Each row spoils one byte of a block that otherwise parses, so a failure points at one check.
    // The offsets suit a little-endian header: I, I, 42, 0.
    struct {
        char const* what;
        size_t at;
        uint8_t value;
    } const breaks[] = {
        { "byte order II/MM", 0, 'X' },
        { "mixed byte order", 1, 'M' },
        { "magic 42", 2, 43 },
        { "magic high byte", 3, 1 },
    };
    for (auto const& b : breaks) {
        auto block = good;
        block[b.at] = b.value;
        EXPECT_EQ(read_exif_ifd0(block), std::nullopt) << b.what;
    }
    // Nothing at all, and then the 6-byte prefix alone, which leaves no bytes for the TIFF header
    // once it is skipped.
    EXPECT_EQ(read_exif_ifd0(std::vector<uint8_t>()), std::nullopt);
    EXPECT_EQ(read_exif_ifd0(std::vector<uint8_t> { 'E', 'x', 'i', 'f', 0, 0 }), std::nullopt);
    // "Exif" followed by anything but two NULs is not the APP1 prefix.
    auto prefixed = exif_with_orientation(6, true, true);
    // Index 5 is the second NUL. The block then begins with neither the prefix nor a byte order
    // mark.
    prefixed[5] = 0xff;
    EXPECT_EQ(read_exif_ifd0(prefixed), std::nullopt);
}

// Every cut of a valid block is read without touching anything beyond it (run under ASan),
// and parses only once the whole of IFD0 is there.
TEST(Exif, EveryTruncationIsSafe)
{
    for (bool little : { true, false }) {
        auto const full = exif_with_orientation(3, little, true);
        // Prefix 6, header 8, entry count 2 and three entries of 12 bytes: 52. The 4-byte link to
        // the next directory is left out, so a block cut just before or inside that link must
        // still parse.
        size_t const ifd0_end = 6 + 8 + 2 + 3 * 12;
        for (size_t size = 0; size <= full.size(); ++size) {
            // A separate vector of exactly this size puts the end of the allocation at the cut. A
            // view into the full block would let a read past the cut land in valid memory
            // unnoticed.
            std::vector<uint8_t> cut(full.begin(), full.begin() + ptrdiff_t(size));
            auto ifd0 = read_exif_ifd0(cut);
            EXPECT_EQ(ifd0.has_value(), size >= ifd0_end) << size;
            if (ifd0) {
                EXPECT_EQ(ifd0->orientation, 3u);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// ImageMagick raw profile

TEST(RawProfile, DecodesImageMagickLayout)
{
    // Big-endian and with the prefix, so the bytes compared below include the prefix and the
    // decoder must hand it on untouched.
    auto const exif = exif_with_orientation(8, false, true);
    auto decoded = decode_raw_profile(test::raw_profile_text(exif));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, exif);
    auto const ifd0 = read_exif_ifd0(*decoded);
    ASSERT_TRUE(ifd0);
    EXPECT_EQ(ifd0->orientation, 8u);
}

struct RawProfileCase {
    char const* what;
    char const* text;
    // An empty vector and nullopt differ: a stated length of 0 is a valid, empty profile.
    std::optional<std::vector<uint8_t>> expected;
};

void PrintTo(RawProfileCase const& c, std::ostream* os)
{
    *os << c.what;
}

// The text is a type, a decimal length in bytes, then two hex digits per byte in either case, with
// white space allowed between them. The length must match exactly: eight digits are 4 bytes, so 3
// and 5 are both refused. The 23-digit length does not fit in 64 bits and must be refused, not
// wrapped. In the last row no white space ends the number, so length and data cannot be told
// apart.
std::vector<RawProfileCase> const RAW_PROFILE_CASES = {
    { "good", "\nexif\n       4\n0a1B2c3D\n", std::vector<uint8_t> { 0x0a, 0x1b, 0x2c, 0x3d } },
    { "digits split over lines and spaces", "\nexif\n 4\n0a 1\nb2c\r\n3d",
        std::vector<uint8_t> { 0x0a, 0x1b, 0x2c, 0x3d } },
    { "length 0", "\nexif\n 0\n", std::vector<uint8_t> {} },
    { "odd digit count", "\nexif\n 4\n0a1b2c3\n", std::nullopt },
    { "length larger than the digits", "\nexif\n 5\n0a1b2c3d\n", std::nullopt },
    { "length smaller than the digits", "\nexif\n 3\n0a1b2c3d\n", std::nullopt },
    { "length far beyond the text", "\nexif\n 99999999999999999999999\n00\n", std::nullopt },
    { "non-hex digit", "\nexif\n 4\n0a1b2g3d\n", std::nullopt },
    { "no length", "\nexif\n\n0a1b\n", std::nullopt },
    { "length not a number", "\nexif\n x4\n0a1b2c3d\n", std::nullopt },
    { "no type", "", std::nullopt },
    { "only white space", " \n\n ", std::nullopt },
    { "length glued to the digits", "\nexif\n 40a1b2c3d", std::nullopt },
};

class RawProfileTable : public testing::TestWithParam<RawProfileCase> { };

TEST_P(RawProfileTable, Decodes)
{
    EXPECT_EQ(decode_raw_profile(GetParam().text), GetParam().expected) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Texts, RawProfileTable, testing::ValuesIn(RAW_PROFILE_CASES),
    [](auto const& info) { return "case" + std::to_string(info.index); });

// ---------------------------------------------------------------------------------------
// XMP

struct XmpCase {
    char const* what;
    // A std::string, not a C string, because one packet contains NUL bytes.
    std::string xmp;
    std::optional<uint32_t> expected;
};

void PrintTo(XmpCase const& c, std::ostream* os)
{
    *os << c.what;
}

// The name must match whole on both sides, so neither a longer name nor one ending in it counts. A
// match without a usable value does not end the search: one row has two bad ones before the 7 that
// is returned. 99999999999 is above the 32-bit limit of 4294967295. The binary row passes its
// length of 22, since otherwise the string would stop at its leading NUL and be empty.
std::vector<XmpCase> const XMP_CASES = {
    { "attribute", test::xmp_packet("tiff:Orientation=\"6\"", false), 6 },
    { "attribute, single quotes", test::xmp_packet("tiff:Orientation='8'", false), 8 },
    { "attribute with spaces", test::xmp_packet("tiff:Orientation = \" 3 \"", false), 3 },
    { "element", test::xmp_packet("<tiff:Orientation>6</tiff:Orientation>", true), 6 },
    { "element with white space", test::xmp_packet("<tiff:Orientation >\n  5\n </tiff:Orientation>", true), 5 },
    { "value outside 1..8 returned raw", test::xmp_packet("tiff:Orientation=\"0\"", false), 0 },
    { "absent", test::xmp_packet("tiff:ImageWidth=\"6\"", false), std::nullopt },
    { "empty", "", std::nullopt },
    { "not a number", test::xmp_packet("tiff:Orientation=\"six\"", false), std::nullopt },
    { "negative", test::xmp_packet("tiff:Orientation=\"-6\"", false), std::nullopt },
    { "too long a number", test::xmp_packet("tiff:Orientation=\"99999999999\"", false), std::nullopt },
    { "mismatched quotes", test::xmp_packet("tiff:Orientation=\"6'", false), std::nullopt },
    { "truncated attribute", "<x:xmpmeta><rdf:Description tiff:Orientation=\"6", std::nullopt },
    { "truncated element", "<x:xmpmeta><tiff:Orientation>6", std::nullopt },
    { "truncated after the name", "<x:xmpmeta><rdf:Description tiff:Orientation", std::nullopt },
    { "longer name", test::xmp_packet("tiff:OrientationX=\"6\"", false), std::nullopt },
    { "inside another name", test::xmp_packet("extiff:Orientation=\"6\"", false), std::nullopt },
    { "garbage first, a good one later", "tiff:Orientation=\"x\" <tiff:Orientation>? <a tiff:Orientation=\"7\"/>", 7 },
    { "binary garbage", std::string("\0\xff<tiff:Orientation\0>6", 22), std::nullopt },
};

class XmpTable : public testing::TestWithParam<XmpCase> { };

TEST_P(XmpTable, ReadsTiffOrientation)
{
    EXPECT_EQ(read_xmp_orientation(GetParam().xmp), GetParam().expected) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Packets, XmpTable, testing::ValuesIn(XMP_CASES),
    [](auto const& info) { return "case" + std::to_string(info.index); });

// A packet made of nothing but near-misses, or with megabytes of spaces around a value, is
// read to the right answer. How its time grows with its size is bench/xmp_bench.cpp's.
TEST(Xmp, NearMissesAndLongGapsAreReadRight)
{
    // Each of the 200000 repeats opens a quote, and the text up to the next quote is another
    // attribute name, not a number. The last quote is not closed. At 22 bytes a repeat, this is
    // 4.4 million bytes.
    std::string hostile;
    for (int i = 0; i < 200000; ++i)
        hostile += " tiff:Orientation=   \"";
    std::string spaces(4'000'000, ' ');
    EXPECT_EQ(read_xmp_orientation(hostile), std::nullopt);
    // The gap before the opening quote is skipped however long it is, but the same gap after a
    // quote that is never closed gives no value.
    EXPECT_EQ(read_xmp_orientation(" tiff:Orientation=" + spaces + "\"6\""), 6u);
    EXPECT_EQ(read_xmp_orientation(" tiff:Orientation=\"" + spaces), std::nullopt);
}

}
}
