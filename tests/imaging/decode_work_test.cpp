// The decode-work estimate orders photos for the workers: it must read a JPEG's frame header
// wherever its metadata puts it, tell a progressive file from a baseline one, and fall back on
// the file's size (never fail) when the header is out of reach or broken.

#include "imaging/decode_work.h"

#include "support/bmp_builder.h"
#include "support/fixtures.h"
#include "support/jpeg_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nijiori {
namespace {

using test::JpegOptions;

std::vector<uint8_t> jpeg(int width, int height, JpegOptions options = {})
{
    std::vector<uint8_t> const samples(size_t(width) * size_t(height) * 3, 128);
    return test::encode_jpeg(width, height, samples, options);
}

uint64_t estimate(std::vector<uint8_t> const& file)
{
    return estimate_decode_work(file, file.size());
}

TEST(DecodeWork, AJpegCountsItsPixelsWhereverItsFrameHeaderLies)
{
    JpegOptions behind_metadata;
    // An EXIF-sized segment (its thumbnail included) before the frame header.
    behind_metadata.markers.push_back({ 0xe1, std::vector<uint8_t>(60000, 0x42) });
    JpegOptions progressive;
    progressive.progressive = true;
    struct {
        char const* what;
        std::vector<uint8_t> file;
        uint64_t pixels;
    } const cases[] = {
        { "baseline", jpeg(64, 48), 64 * 48 },
        { "baseline, wider", jpeg(128, 48), 128 * 48 },
        { "behind 60 KB of metadata", jpeg(64, 48, behind_metadata), 64 * 48 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(estimate(c.file), c.pixels) << c.what;
    // Several scans each go over the whole picture: more work than one, for the same pixels.
    EXPECT_GT(estimate(jpeg(64, 48, progressive)), 2 * estimate(jpeg(64, 48)));
}

TEST(DecodeWork, WithoutAReadableHeaderTheFileSizeCounts)
{
    JpegOptions behind_metadata;
    behind_metadata.markers.push_back({ 0xe1, std::vector<uint8_t>(60000, 0x42) });
    std::vector<uint8_t> const file = jpeg(64, 48, behind_metadata);
    std::vector<uint8_t> const head(file.begin(), file.begin() + 1000);
    std::vector<uint8_t> broken = jpeg(64, 48);
    broken[2] = 0x00; // no marker where one must start
    std::vector<uint8_t> const text = { 'n', 'o', 't', ' ', 'a', ' ', 'p', 'h', 'o', 't', 'o' };
    for (auto const& [what, bytes] : { std::pair { "header past the head", head }, std::pair { "broken marker", broken }, std::pair { "not a photo", text } }) {
        uint64_t const small = estimate_decode_work(bytes, 1000);
        EXPECT_GT(small, 0u) << what;
        EXPECT_EQ(estimate_decode_work(bytes, 4000), 4 * small) << what << ": in proportion to the size";
    }
}

TEST(DecodeWork, PngFollowsItsBytesAndBmpCostsLittle)
{
    test::TempDir folder;
    test::write_png_file(folder.file("a.png"), test::noise_raster(40, 30, 1));
    std::string const bytes = test::read_bytes(folder.file("a.png"));
    std::vector<uint8_t> const png(bytes.begin(), bytes.end());
    EXPECT_EQ(estimate_decode_work(png, 2 * png.size()), 2 * estimate(png));

    test::BmpFields fields;
    fields.width = 1600;
    fields.height = -1200; // top-down
    std::vector<uint8_t> const bmp = test::build_bmp(fields);
    uint64_t const bmp_work = estimate_decode_work(bmp, 1600 * 1200 * 3);
    EXPECT_GT(bmp_work, 0u);
    EXPECT_LT(bmp_work, uint64_t(1600 * 1200) / 4) << "a BMP is copied, not decoded";
    fields.header_size = 12; // BITMAPCOREHEADER: 16-bit sides
    fields.height = 1200;
    EXPECT_EQ(estimate_decode_work(test::build_bmp(fields), 1600 * 1200 * 3), bmp_work);
}

TEST(DecodeWork, AFileIsReadOnlyAsFarAsItsHead)
{
    test::TempDir folder;
    std::vector<uint8_t> const file = jpeg(64, 48);
    test::write_bytes(folder.file("a.jpg"), std::string(file.begin(), file.end()));
    EXPECT_EQ(estimate_decode_work(folder.file("a.jpg")), estimate(file));
    EXPECT_EQ(estimate_decode_work(folder.file("missing.jpg")), 0u);
    EXPECT_EQ(estimate_decode_work(folder.path()), 0u) << "a folder";
}

}
}
