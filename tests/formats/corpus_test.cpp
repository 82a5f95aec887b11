// Every file of tests/corpora/MANIFEST.tsv through decode_image, one case per file: it decodes
// with the manifest's size and orientation, or is refused with a message naming it, as the
// manifest's reference decoder did, except for the deliberate departures listed below.

#include "base/error.h"
#include "formats/decode.h"
#include "formats/format_table.h"
#include "imaging/orientation.h"
#include "support/checking_sink.h"
#include "support/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nijiori {
namespace {

// What we make of a file where it differs from the manifest.
struct Verdict {
    bool decodes = false;
    int width = 0; // upright size, when it decodes
    int height = 0;
};

constexpr Verdict decodes(int width, int height)
{
    return Verdict { true, width, height };
}

constexpr Verdict REFUSED {};

struct Departure {
    std::string_view path;
    Verdict ours;
    std::string_view reason;
};

// Where we part from the manifest's reference decoder, and why.
constexpr Departure DEPARTURES[] = {
    // BMP variants the reference decoder does not read and we do. All hold the suite's
    // 127 x 64 picture.
    { "bmpsuite/g/rgb32bf.bmp", decodes(127, 64), "a good file: unusual but valid masks" },
    { "bmpsuite/b/rgb16-880.bmp", decodes(127, 64), "zero blue mask: blue is 0, the rest is plain" },
    { "bmpsuite/q/pal2.bmp", decodes(127, 64), "2 bits a pixel, valid on Windows CE" },
    { "bmpsuite/q/pal2color.bmp", decodes(127, 64), "2 bits a pixel" },
    { "bmpsuite/q/pal8os2v2-16.bmp", decodes(127, 64), "OS/2 2.x header cut to 16 bytes" },
    { "bmpsuite/q/pal8oversizepal.bmp", decodes(127, 64), "300 palette entries; the first 256 are indexable" },
    { "bmpsuite/q/rgb16-231.bmp", decodes(127, 64), "odd mask widths, scaled" },
    { "bmpsuite/q/rgb16-3103.bmp", decodes(127, 64), "odd mask widths, scaled" },
    { "bmpsuite/q/rgb24rle24.bmp", decodes(127, 64), "OS/2 RLE24" },
    { "bmpsuite/q/rgb32-111110.bmp", decodes(127, 64), "odd mask widths, scaled" },
    { "bmpsuite/q/rgb32-7187.bmp", decodes(127, 64), "odd mask widths, scaled" },
    { "bmpsuite/q/rgb32h52.bmp", decodes(127, 64), "BITMAPV2INFOHEADER" },
    { "bmpsuite/q/rgba16-1924.bmp", decodes(127, 64), "alpha mask dropped" },
    { "bmpsuite/q/rgba16-4444.bmp", decodes(127, 64), "alpha mask dropped" },
    { "bmpsuite/q/rgba32-1010102.bmp", decodes(127, 64), "alpha mask dropped" },
    { "bmpsuite/q/rgba32-2.bmp", decodes(127, 64), "alpha mask dropped" },
    { "bmpsuite/q/rgba32-61754.bmp", decodes(127, 64), "alpha mask dropped" },
    { "bmpsuite/q/rgba32-81284.bmp", decodes(127, 64), "alpha mask dropped" },
    { "bmpsuite/q/rgba32abf.bmp", decodes(127, 64), "BI_ALPHABITFIELDS, alpha dropped" },
    { "bmpsuite/q/rgba32h56.bmp", decodes(127, 64), "BITMAPV3INFOHEADER, alpha dropped" },

    // PngSuite marks it corrupt: a critical chunk whose CRC fails is damaged data, and
    // libspng (like libpng) refuses it. The reference decoder skips IDAT CRCs.
    { "pngsuite/xcsn0g01.png", REFUSED, "bad IDAT CRC" },
    // Refused by the reference decoder for text over its own 1 MB limit; its three zTXt
    // chunks inflate to 2 MiB each, inside our bound, and its 1 x 1 image is sound.
    { "pillow-images/png_decompression_dos.png", decodes(1, 1), "oversized text chunks within our bound" },
    // Not its IHDR but its iCCP chunk has an unknown compression method (and a CRC that no
    // longer matches). An ancillary chunk in error is dropped (PNG 1.2 chapter 13); the image
    // data is whole.
    { "pillow-images/unknown_compression_method.png", decodes(57, 57), "broken ancillary chunk dropped" },

    // Its APP1 Exif segment holds only "MM\0*\0\0\0" (cut inside the TIFF header); the JPEG
    // itself is whole. Malformed metadata counts as absent, so the photo decodes.
    { "pillow-images/truncated_exif_dpi.jpg", decodes(480, 640), "malformed EXIF counts as absent" },
};

std::optional<Verdict> departure_for(std::string const& path)
{
    for (Departure const& d : DEPARTURES)
        if (d.path == path)
            return d.ours;
    return std::nullopt;
}

std::string_view format_of(std::string const& manifest_format)
{
    return manifest_format == "PNG" ? "png"
        : manifest_format == "JPEG" ? "jpeg"
        : manifest_format == "BMP"  ? "bmp"
                                    : "?";
}

class Corpus : public testing::TestWithParam<test::ManifestRow> { };

TEST_P(Corpus, DecodesOrIsRefusedAsListed)
{
    test::ManifestRow const& row = GetParam();
    std::optional<Verdict> const departure = departure_for(row.path);
    Verdict const expected = departure ? *departure : Verdict { row.decode, row.width, row.height };
    // The manifest gives no orientation for a file it refuses.
    Orientation const orientation = orientation_from_tag(row.orientation);

    auto const bytes = test::read_corpus_file(row.path);
    test::CheckingSink sink;
    DecodeInfo info;
    try {
        info = decode_image(bytes, row.path, sink);
    } catch (Error const& e) {
        EXPECT_FALSE(expected.decodes) << e.what();
        EXPECT_TRUE(std::string_view(e.what()).starts_with(row.path + ": ")) << e.what();
        return;
    }
    ASSERT_TRUE(expected.decodes) << "decoded, expected a refusal";
    EXPECT_TRUE(sink.complete());
    EXPECT_EQ(format_name(info.format), format_of(row.format));
    EXPECT_EQ(info.orientation, orientation);
    bool const swap = swaps_axes(orientation);
    EXPECT_EQ(info.width, swap ? expected.height : expected.width);
    EXPECT_EQ(info.height, swap ? expected.width : expected.height);
    Raster const raster = sink.take();
    EXPECT_EQ(raster.width(), info.width);
    EXPECT_EQ(raster.height(), info.height);
}

INSTANTIATE_TEST_SUITE_P(Manifest, Corpus, testing::ValuesIn(test::read_manifest()), [](auto const& info) {
    std::string name = info.param.path;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
});

// A departure names a file of the manifest, once, and really departs from it.
TEST(CorpusDepartures, EachNamesAListedFileItDepartsFrom)
{
    auto const rows = test::read_manifest();
    ASSERT_GE(rows.size(), 390u) << "the whole manifest is read";
    std::set<std::string_view> seen;
    for (Departure const& d : DEPARTURES) {
        SCOPED_TRACE(std::string(d.path));
        EXPECT_FALSE(d.reason.empty());
        EXPECT_TRUE(seen.insert(d.path).second) << "listed twice";
        auto row = std::find_if(rows.begin(), rows.end(), [&](auto const& r) { return r.path == d.path; });
        ASSERT_NE(row, rows.end()) << "not in the manifest";
        bool const same = row->decode == d.ours.decodes
            && (!row->decode || (row->width == d.ours.width && row->height == d.ours.height));
        EXPECT_FALSE(same) << "agrees with the manifest";
    }
}

}
}
