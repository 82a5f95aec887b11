// Decoders tell the orientation with the size before the first row, wherever the file keeps
// it, so that a sink can make only the part of the photo that will show once turned.

#include "formats/decode.h"
#include "support/bmp_builder.h"
#include "support/checking_sink.h"
#include "support/exif_builder.h"
#include "support/jpeg_builder.h"
#include "support/png_builder.h"

#include <gtest/gtest.h>

#include <jpeglib.h>

#include <optional>
#include <vector>

namespace nijiori::test {
namespace {

// Three equal bytes per pixel, so the rows are RGB data that looks grey: 16 × 8 needs 384 bytes.
std::vector<uint8_t> grey_rows(int width, int height)
{
    return std::vector<uint8_t>(size_t(width) * size_t(height) * 3, 100);
}

// Puts the given chunks on either side of the image data, so one builder covers metadata that
// comes before the pixels and metadata that comes after them.
std::vector<uint8_t> png_with(std::vector<std::pair<std::string, std::vector<uint8_t>>> const& before,
    std::vector<std::pair<std::string, std::vector<uint8_t>>> const& after)
{
    PngBuilder png;
    // 4 × 3 pixels, 8 bits a sample, colour type 2 (RGB). A row is therefore 4 × 3 = 12 bytes, the
    // stride passed to image() below.
    png.header(4, 3, 8, 2);
    for (auto const& [type, data] : before)
        png.chunk(type, data);
    auto const rows = grey_rows(4, 3);
    png.image(rows, 12);
    for (auto const& [type, data] : after)
        png.chunk(type, data);
    return png.end().bytes();
}

struct AnnouncementCase {
    // Used as the file name given to the decoder and as the test's name, so it must be unique and
    // made of letters, digits and underscores.
    char const* label;
    std::vector<uint8_t> file;
    Orientation returned;
};

class OrientationKnown : public ::testing::TestWithParam<AnnouncementCase> { };

TEST_P(OrientationKnown, ToldWithTheSizeBeforeTheRows)
{
    auto const& c = GetParam();
    CheckingSink sink;
    DecodeInfo const info = decode_image(c.file, c.label, sink);
    EXPECT_EQ(info.orientation, c.returned);
    // Stops here if the sink was not begun, as the next line dereferences what it was begun with.
    ASSERT_TRUE(sink.begun_with());
    // The decoder's return value comes too late for a sink, so the same orientation must also have
    // been told at the start.
    EXPECT_EQ(sink.begun_with()->orientation, c.returned);
    EXPECT_TRUE(sink.complete());
}

std::vector<AnnouncementCase> announcement_cases()
{
    auto const exif6 = exif_with_orientation(6);
    auto const exif8 = exif_with_orientation(8);
    auto const rows = grey_rows(16, 8);
    JpegOptions with_exif;
    // A JPEG's APP1 segment carries EXIF with the "Exif" prefix, hence the last argument; the PNG
    // eXIf chunks above hold the bare TIFF block.
    with_exif.markers.push_back({ JPEG_APP0 + 1, exif_with_orientation(6, true, true) });
    // Copied after the marker is added, so the two files differ only in their coding.
    JpegOptions progressive = with_exif;
    progressive.progressive = true;
    BmpFields bmp;
    bmp.width = 2;
    bmp.height = 2;
    bmp.pixels = stored_rows({ { 1, 2, 3, 4, 5, 6 }, { 7, 8, 9, 10, 11, 12 } });
    // In the rows with metadata after the image, the decoder has to look past the pixel data
    // before it begins the sink. The values differ between kinds of metadata (6, 8, 3, 5), and the
    // unrelated text chunk must leave the orientation normal.
    return {
        { "jpeg_exif_6", encode_jpeg(16, 8, rows, with_exif), Orientation(6) },
        { "jpeg_progressive_exif_6", encode_jpeg(16, 8, rows, progressive), Orientation(6) },
        { "jpeg_plain", encode_jpeg(16, 8, rows, {}), Orientation::Normal },
        { "png_plain", png_with({}, {}), Orientation::Normal },
        { "png_exif_before_image", png_with({ { "eXIf", exif6 } }, {}), Orientation(6) },
        { "png_exif_after_image", png_with({}, { { "eXIf", exif8 } }), Orientation(8) },
        { "png_xmp_after_image",
            png_with({}, { { "iTXt", itxt_chunk("XML:com.adobe.xmp", xmp_packet("tiff:Orientation=\"3\"", false)) } }),
            Orientation(3) },
        { "png_raw_profile_after_image",
            png_with({},
                { { "zTXt",
                    ztxt_chunk("Raw profile type exif", raw_profile_text(exif_with_orientation(5, true, true))) } }),
            Orientation(5) },
        { "png_text_after_image", png_with({}, { { "tEXt", text_chunk("Comment", "hello") } }), Orientation::Normal },
        { "bmp", build_bmp(bmp), Orientation::Normal },
    };
}

INSTANTIATE_TEST_SUITE_P(Decoders, OrientationKnown, ::testing::ValuesIn(announcement_cases()),
    [](auto const& info) { return std::string(info.param.label); });

}
}
