// Where each format keeps its colour profile, and what a decoder makes of one it cannot read
// whole: the photo always decodes, as if untagged, and the note says why.

#include "colour/colour_conversion.h"
#include "formats/decode.h"
#include "formats/jpeg/jpeg_icc.h"
#include "support/fixtures.h"
#include "support/jpeg_builder.h"
#include "support/png_builder.h"
#include "support/profiles.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cstring>

namespace nijiori::test {
namespace {

// Builds an APP2 payload: the 12-byte identifier with its NUL, one byte each for the number and
// the count, then the part. Nothing is checked, so the cases below can ask for number 0, a count
// of 0 or a number beyond the count. The casts keep the low eight bits only, so both values must
// stay below 256 to be written as given.
std::vector<uint8_t> icc_segment(unsigned number, unsigned count, std::span<uint8_t const> part)
{
    std::vector<uint8_t> segment = { 'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0 };
    segment.push_back(uint8_t(number));
    segment.push_back(uint8_t(count));
    segment.insert(segment.end(), part.begin(), part.end());
    return segment;
}

// Gives one string for either outcome, the profile's description or the "ignored: ..." note, so a
// test can compare a photo's colour in one line. The cache is new on each call, so no photo's
// result can depend on one described earlier.
std::string photo_profile(std::vector<uint8_t> const& file)
{
    ConversionCache cache;
    return describe_colour(decode_image(file, "photo").info.colour, cache);
}

// ICC.1:2010 Annex B.4: the parts joined by sequence number, whatever order the segments come
// in; a set that does not add up is no profile.
TEST(JpegIcc, SegmentsJoinedInSequenceOrder)
{
    std::vector<uint8_t> const a = { 1, 2, 3 };
    std::vector<uint8_t> const b = { 4, 5 };
    std::vector<uint8_t> const c = { 6 };
    std::vector<uint8_t> const other = { 'M', 'P', 'F', 0, 9, 9 }; // another APP2 use
    // The identifier and a single byte, 13 in all: the count is missing, so this must be passed
    // over like a foreign APP2 segment and not reported as a bad set.
    std::vector<uint8_t> const short_one = { 'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1 };
    struct Case {
        char const* what;
        std::vector<std::vector<uint8_t>> segments;
        std::vector<uint8_t> icc;
        char const* note;
    };
    Case const cases[] = {
        { "one", { icc_segment(1, 1, a) }, { 1, 2, 3 }, "" },
        { "three in order", { icc_segment(1, 3, a), icc_segment(2, 3, b), icc_segment(3, 3, c) }, { 1, 2, 3, 4, 5, 6 },
            "" },
        { "three out of order", { icc_segment(3, 3, c), icc_segment(1, 3, a), other, icc_segment(2, 3, b) },
            { 1, 2, 3, 4, 5, 6 }, "" },
        { "others passed over", { other, short_one, icc_segment(1, 1, b) }, { 4, 5 }, "" },
        { "none", { other }, {}, "" },
        { "one missing", { icc_segment(1, 3, a), icc_segment(3, 3, c) }, {}, "ignored: profile segments missing" },
        { "one twice", { icc_segment(1, 2, a), icc_segment(1, 2, a) }, {},
            "ignored: profile segments numbered out of order" },
        { "number 0", { icc_segment(0, 1, a) }, {}, "ignored: profile segments numbered out of order" },
        { "beyond the count", { icc_segment(2, 1, a) }, {}, "ignored: profile segments numbered out of order" },
        { "counts differ", { icc_segment(1, 2, a), icc_segment(2, 3, b) }, {},
            "ignored: profile segments of differing counts" },
        { "count 0", { icc_segment(1, 0, a) }, {}, "ignored: profile segments of a count of 0" },
    };
    for (auto const& c : cases) {
        // The spans only view the vectors held in cases, which outlive them.
        std::vector<std::span<uint8_t const>> segments(c.segments.begin(), c.segments.end());
        // A new object for each case, so that a profile or note left by the case before cannot
        // make this one pass.
        EmbeddedColour colour;
        read_jpeg_icc(segments, colour);
        EXPECT_EQ(colour.icc, c.icc) << c.what;
        EXPECT_EQ(colour.note, c.note) << c.what;
    }
}

TEST(JpegIcc, AProfileSplitOverSegmentsInAnyOrderIsTheProfile)
{
    std::vector<uint8_t> const profile = display_p3_profile();
    // Rounded down. The last part runs from 2 * third to the end and so takes the remainder: 100
    // bytes would split into 33, 33 and 34.
    size_t const third = profile.size() / 3;
    std::span<uint8_t const> const whole(profile);
    JpegOptions options;
    // Listed as 2, 3, 1, so joining them in the order given would yield the wrong bytes. Number 1
    // stands last, and the pop_back() below therefore removes the profile's beginning and leaves 2
    // and 3 of 3.
    options.markers = {
        { JPEG_APP0 + 2, icc_segment(2, 3, whole.subspan(third, third)) },
        { JPEG_APP0 + 2, icc_segment(3, 3, whole.subspan(2 * third)) },
        { JPEG_APP0 + 2, icc_segment(1, 3, whole.first(third)) },
    };
    std::vector<uint8_t> const rgb(8 * 8 * 3, 200);
    std::vector<uint8_t> const file = encode_jpeg(8, 8, rgb, options);
    EXPECT_EQ(decode_image(file, "p3.jpg").info.colour.icc, profile);
    EXPECT_EQ(photo_profile(file), "Display P3");

    // The same with one segment left out: a photo as good as untagged.
    options.markers.pop_back();
    std::vector<uint8_t> const cut = encode_jpeg(8, 8, rgb, options);
    EXPECT_EQ(photo_profile(cut), "ignored: profile segments missing");
    // Both files are encoded from the same samples and differ only in their markers, so an
    // incomplete profile must not change the pixels.
    EXPECT_TRUE(same_pixels(decode_image(cut, "cut.jpg").raster, decode_image(file, "p3.jpg").raster));
}

TEST(JpegIcc, AProfileOfAnotherColourSpaceIsIgnored)
{
    std::vector<uint8_t> const rgb_profile = display_p3_profile();
    JpegOptions grey;
    grey.colour = JpegOptions::Colour::Grey;
    grey.markers = { { JPEG_APP0 + 2, icc_segment(1, 1, rgb_profile) } };
    // One sample a pixel for grey, 64 bytes; the CMYK picture below needs four, 256 bytes.
    std::vector<uint8_t> const samples(8 * 8, 90);
    EXPECT_EQ(photo_profile(encode_jpeg(8, 8, samples, grey)), "ignored: an RGB profile for grey pixels");

    // CMYK with an RGB profile: the formula, exactly as without a profile.
    JpegOptions cmyk;
    cmyk.colour = JpegOptions::Colour::Cmyk;
    std::vector<uint8_t> inks(8 * 8 * 4);
    // The cast wraps at 256 (i = 37 gives 259, stored as 3). As 7 is odd, the 256 bytes take every
    // value from 0 to 255 once.
    for (size_t i = 0; i < inks.size(); ++i)
        inks[i] = uint8_t(i * 7);
    // Encoded before the markers are set: the same options object is used again for the tagged
    // file, so the profile is the only difference between the two.
    std::vector<uint8_t> const untagged = encode_jpeg(8, 8, inks, cmyk);
    cmyk.markers = { { JPEG_APP0 + 2, icc_segment(1, 1, rgb_profile) } };
    std::vector<uint8_t> const tagged = encode_jpeg(8, 8, inks, cmyk);
    EXPECT_EQ(photo_profile(tagged), "ignored: an RGB profile for CMYK pixels");
    EXPECT_TRUE(same_pixels(decode_image(tagged, "t.jpg").raster, decode_image(untagged, "u.jpg").raster));
}

// iCCP (PNG 1.2 section 4.2.2.4): a name, a NUL, method 0, the profile deflated. A chunk that
// cannot be read leaves the photo untagged; the sRGB chunk means sRGB whatever else is there.
TEST(PngColour, IccpAndSrgbChunks)
{
    std::vector<uint8_t> const profile = display_p3_profile();
    // Lays out the chunk's data without checking it, so an empty name gives data that starts with
    // the NUL, and any method byte can be written.
    auto iccp = [](std::string_view name, uint8_t method, std::span<uint8_t const> compressed) {
        std::vector<uint8_t> data(name.begin(), name.end());
        data.push_back(0);
        data.push_back(method);
        data.insert(data.end(), compressed.begin(), compressed.end());
        return data;
    };
    std::vector<uint8_t> const deflated = zlib_compress(profile);
    // Half of the deflated stream: it starts properly but lacks its end.
    std::vector<uint8_t> cut_stream(deflated.begin(), deflated.begin() + ptrdiff_t(deflated.size() / 2));
    // 5,242,880 zero bytes against a limit of 4,194,304. Zeros deflate to a small chunk, so it is
    // the inflated size that has to be limited.
    std::vector<uint8_t> const huge(size_t(5) << 20, 0); // inflates beyond 4 MiB
    std::vector<uint8_t> const srgb = { 0 };

    struct Chunk {
        char const* type;
        std::vector<uint8_t> data;
    };
    struct Case {
        char const* what;
        std::vector<Chunk> before_image; // after IHDR
        // 0 for grey or 2 for RGB; it also decides the row length below.
        uint8_t colour_type;
        char const* note;
        bool bad_crc = false;
    };
    Case const cases[] = {
        { "a profile", { { "iCCP", iccp("Display P3", 0, deflated) } }, 2, "Display P3" },
        { "a profile for grey", { { "iCCP", iccp("P3", 0, deflated) } }, 0, "ignored: an RGB profile for grey pixels" },
        { "bad CRC", { { "iCCP", iccp("P3", 0, deflated) } }, 2, "ignored: damaged iCCP chunk", true },
        { "stream cut short", { { "iCCP", iccp("P3", 0, cut_stream) } }, 2, "ignored: damaged iCCP chunk" },
        { "unknown method", { { "iCCP", iccp("P3", 1, deflated) } }, 2, "ignored: damaged iCCP chunk" },
        { "no name", { { "iCCP", iccp("", 0, deflated) } }, 2, "ignored: damaged iCCP chunk" },
        { "too large", { { "iCCP", iccp("big", 0, zlib_compress(huge)) } }, 2, "ignored: profile larger than 4 MiB" },
        { "sRGB", { { "sRGB", srgb } }, 2, "sRGB (sRGB chunk)" },
        { "sRGB beside a profile", { { "iCCP", iccp("P3", 0, deflated) }, { "sRGB", srgb } }, 2, "sRGB (sRGB chunk)" },
    };
    // 52 bytes, enough for either layout: 4 rows of 12 bytes for RGB, 48 in all, or 4 rows of 4
    // for grey, 16 in all.
    std::vector<uint8_t> const rows(4 * (1 + 4 * 3), 0x80);
    for (auto const& c : cases) {
        PngBuilder png;
        png.header(4, 4, 8, c.colour_type);
        for (auto const& chunk : c.before_image) {
            png.chunk(chunk.type, chunk.data);
        }
        // The file so far ends with the last chunk before the image data. The CRC has to be
        // damaged now: once the rest is appended, back() would be a byte of the closing chunk.
        std::vector<uint8_t> file = png.bytes();
        if (c.bad_crc)
            file.back() ^= 1; // the last chunk's CRC
        // A second builder writes the image data and the end, so that they stay intact whatever
        // was done to the chunks before them. It starts with a PNG signature of its own, 8 bytes
        // that are skipped when the two are joined.
        PngBuilder rest;
        size_t const row_bytes = c.colour_type == 0 ? 4 : 12;
        rest.image(std::span(rows).first(4 * row_bytes), row_bytes).end();
        // Both iterators must point into the same container, so this relies on bytes() giving the
        // same one on each call.
        file.insert(file.end(), rest.bytes().begin() + 8, rest.bytes().end()); // without its signature
        EXPECT_EQ(photo_profile(file), c.note) << c.what;
    }
}

// A BMP V5 header's profile must lie inside the file.
TEST(BmpColour, AProfileBeyondTheFileIsIgnored)
{
    std::string const path = std::string(NIJIORI_TEST_DATA_DIR) + "/colour/bmp-adobe-rgb.bmp";
    std::string bytes = read_bytes(path);
    std::vector<uint8_t> file(bytes.begin(), bytes.end());
    // The untouched file is read with its profile first, so the note expected below can only come
    // from the changed size.
    EXPECT_EQ(photo_profile(file), "Compatible with Adobe RGB (1998)");
    // 0x7fffffff, or 2147483647, the largest signed 32-bit value: adding any profile offset above
    // 0 to it would overflow a signed 32-bit sum.
    uint8_t const size[4] = { 0xff, 0xff, 0xff, 0x7f }; // bV5ProfileSize, little-endian
    // The 14-byte file header comes before the V5 header, whose profile size is at offset 116,
    // hence byte 130 of the file.
    std::memcpy(file.data() + 14 + 116, size, 4);
    EXPECT_EQ(photo_profile(file), "ignored: profile beyond the end of the file");
    // The picture itself must still decode at its full width.
    EXPECT_EQ(decode_image(file, "b.bmp").raster.width(), 64);
}

}
}
