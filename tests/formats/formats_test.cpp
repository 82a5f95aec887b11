// Every format and variant we decode, as Debian's own encoders write them
// (tests/data/formats/make_fixtures.sh makes the files): each must come out upright as the
// picture it was made from, exactly where its coding is lossless and within a stated bound
// where it is lossy, with its orientation told once before the rows.

#include "base/error.h"
#include "files/file_input.h"
#include "formats/decode.h"
#include "imaging/orientation.h"
#include "support/checking_sink.h"
#include "support/pixel_assert.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace nijiori {
namespace {

std::string fixture(std::string const& name)
{
    return std::string(NIJIORI_TEST_DATA_DIR) + "/formats/" + name;
}

// A binary PPM (P6, maxval 255), as the fixture script writes them.
Raster read_ppm(std::string const& path)
{
    std::vector<uint8_t> bytes;
    read_file(path, bytes);
    std::string const text(bytes.begin(), bytes.end());
    int width = 0;
    int height = 0;
    int maxval = 0;
    int header = 0;
    if (std::sscanf(text.c_str(), "P6 %d %d %d%n", &width, &height, &maxval, &header) != 3 || maxval != 255)
        fail(path, "not a binary PPM of 8-bit samples");
    Raster raster = Raster::create(width, height);
    size_t const at = size_t(header) + 1; // one whitespace byte ends the header
    if (bytes.size() < at + raster.byte_size())
        fail(path, "truncated PPM");
    std::copy_n(bytes.begin() + ptrdiff_t(at), raster.byte_size(), raster.data());
    return raster;
}

struct FormatCase {
    char const* label;
    char const* file; // in tests/data/formats
    ImageFormat format;
    Orientation orientation; // what the file prescribes (Normal where a library turns it itself)
    char const* upright; // the picture it must show once turned
    int bound; // largest difference in any channel of any pixel; 0: the same bytes
};

void PrintTo(FormatCase const& c, std::ostream* os)
{
    *os << c.label;
}

FormatCase const FORMAT_CASES[] = {
    { "PngRgb", "png-rgb.png", ImageFormat::Png, Orientation::Normal, "source.ppm", 0 },
    { "Bmp24", "bmp-24.bmp", ImageFormat::Bmp, Orientation::Normal, "source.ppm", 0 },
    // Quality 95 without chroma subsampling: a smooth picture stays within a few levels.
    { "JpegQuality95", "jpeg-q95-444.jpg", ImageFormat::Jpeg, Orientation::Normal, "source.ppm", 4 },
    // WebP: lossless exactly, lossy (quality 95, 4:2:0 with libwebp's smooth upsampling) within
    // 8 levels (blue in the last column, where the chroma has no neighbour to the right);
    // alpha dropped to the colours stored under it (-exact); the orientation from EXIF, else
    // XMP; an animation as its first frame, also where that frame leaves some canvas black.
    { "WebpLossless", "webp-lossless.webp", ImageFormat::Webp, Orientation::Normal, "source.ppm", 0 },
    { "WebpLossy", "webp-lossy-q95.webp", ImageFormat::Webp, Orientation::Normal, "source.ppm", 8 },
    { "WebpLosslessAlpha", "webp-lossless-alpha.webp", ImageFormat::Webp, Orientation::Normal, "source.ppm", 0 },
    { "WebpLossyAlpha", "webp-lossy-alpha.webp", ImageFormat::Webp, Orientation::Normal, "source.ppm", 8 },
    { "WebpExif6", "webp-exif-6.webp", ImageFormat::Webp, Orientation::Rotate90Clockwise, "source.ppm", 0 },
    { "WebpXmp8", "webp-xmp-8.webp", ImageFormat::Webp, Orientation::Rotate90CounterClockwise, "source.ppm", 0 },
    { "WebpExif3OverXmp8", "webp-exif-3-xmp-8.webp", ImageFormat::Webp, Orientation::Rotate180, "source.ppm", 0 },
    { "WebpXmp2WhereExifHasNone", "webp-exif-without-orientation-xmp-2.webp", ImageFormat::Webp,
        Orientation::MirrorHorizontal, "source.ppm", 0 },
    { "WebpAnimated", "webp-animated.webp", ImageFormat::Webp, Orientation::Normal, "source.ppm", 0 },
    { "WebpAnimatedFirstFrameOffset", "webp-animated-offset.webp", ImageFormat::Webp, Orientation::Normal,
        "webp-first-frame.ppm", 0 },
    // GIF: palette lookup is exact; a transparent index shows its colour; interlaced rows land
    // in their places; an animation is its first image, on a screen the rest of which shows
    // the colour of that image's transparent index.
    { "GifTransparentIndex", "gif-still.gif", ImageFormat::Gif, Orientation::Normal, "gif-source.ppm", 0 },
    { "GifInterlacedLocalTable", "gif-interlaced.gif", ImageFormat::Gif, Orientation::Normal, "gif-source.ppm", 0 },
    { "GifAnimated", "gif-animated.gif", ImageFormat::Gif, Orientation::Normal, "gif-source.ppm", 0 },
    { "GifSmallFirstFrame", "gif-small-first-frame.gif", ImageFormat::Gif, Orientation::Normal, "gif-first-frame.ppm",
        0 },
    // TIFF: every lossless layout exactly (16-bit samples narrowed with rounding, a palette,
    // tiles, separate planes, alpha dropped to the colours under it, the first of two pages);
    // the Orientation tag returned, never applied by the decoder as well; JPEG-compressed
    // YCbCr (4:2:0) within the same bound as lossy WebP, CMYK and CIE L*a*b* within the bounds
    // their conversions allow.
    { "TiffLzw", "tiff-rgb-lzw.tif", ImageFormat::Tiff, Orientation::Normal, "source.ppm", 0 },
    { "Tiff16BitDeflatePredictor", "tiff-rgb16-deflate.tif", ImageFormat::Tiff, Orientation::Normal, "source.ppm", 0 },
    { "TiffPalette", "tiff-palette.tif", ImageFormat::Tiff, Orientation::Normal, "gif-source.ppm", 0 },
    { "TiffTiled", "tiff-tiled.tif", ImageFormat::Tiff, Orientation::Normal, "source.ppm", 0 },
    { "TiffSeparatePlanes", "tiff-planar.tif", ImageFormat::Tiff, Orientation::Normal, "source.ppm", 0 },
    { "TiffUnassociatedAlpha", "tiff-alpha.tif", ImageFormat::Tiff, Orientation::Normal, "source.ppm", 0 },
    { "TiffFirstOfTwoPages", "tiff-two-pages.tif", ImageFormat::Tiff, Orientation::Normal, "source.ppm", 0 },
    { "TiffOrientation6", "tiff-orientation-6.tif", ImageFormat::Tiff, Orientation::Rotate90Clockwise, "source.ppm",
        0 },
    { "TiffOrientation8Tiled", "tiff-orientation-8.tif", ImageFormat::Tiff, Orientation::Rotate90CounterClockwise,
        "source.ppm", 0 },
    { "TiffJpegYcbcr", "tiff-jpeg-ycbcr.tif", ImageFormat::Tiff, Orientation::Normal, "source.ppm", 8 },
    { "TiffCmyk", "tiff-cmyk.tif", ImageFormat::Tiff, Orientation::Normal, "source.ppm", 0 },
    // (8-bit L*a*b* has coarse steps in dark saturated colours: ImageMagick's own round trip
    // of this file is off by up to 10.)
    { "TiffLab", "tiff-lab.tif", ImageFormat::Tiff, Orientation::Normal, "source.ppm", 16 },
    // HEIF and AVIF (libheif): the orientation is always Normal, as libheif applies the
    // container's irot, imir and clap itself, and an EXIF orientation is never applied on top.
    // HEIC "lossless" and quality 95 at 4:4:4 within the levels measured (1 and 2); AVIF
    // lossless exactly, also with alpha (the colours under transparent pixels), 10 bits rounded
    // to 8 (not truncated), and monochrome as grey.
    { "HeicLossless", "heic-lossless.heic", ImageFormat::Heif, Orientation::Normal, "source.ppm", 1 },
    { "HeicQuality95", "heic-q95-444.heic", ImageFormat::Heif, Orientation::Normal, "source.ppm", 2 },
    { "HeicLosslessAlpha", "heic-lossless-alpha.heic", ImageFormat::Heif, Orientation::Normal, "source.ppm", 1 },
    { "AvifLossless", "avif-lossless.avif", ImageFormat::Avif, Orientation::Normal, "source.ppm", 0 },
    { "AvifLosslessAlpha", "avif-lossless-alpha.avif", ImageFormat::Avif, Orientation::Normal, "source.ppm", 0 },
    { "Avif10BitRounded", "avif-10bit.avif", ImageFormat::Avif, Orientation::Normal, "avif-10bit.ppm", 0 },
    { "AvifMonochrome", "avif-grey.avif", ImageFormat::Avif, Orientation::Normal, "grey-source.ppm", 0 },
    { "AvifIrot3", "avif-irot-3.avif", ImageFormat::Avif, Orientation::Normal, "source.ppm", 0 },
    { "AvifIrot1", "avif-irot-1.avif", ImageFormat::Avif, Orientation::Normal, "source.ppm", 0 },
    { "AvifImir1", "avif-imir-1.avif", ImageFormat::Avif, Orientation::Normal, "source.ppm", 0 },
    { "AvifIrot1Imir0", "avif-irot-1-imir-0.avif", ImageFormat::Avif, Orientation::Normal, "source.ppm", 0 },
    { "AvifClap", "avif-clap.avif", ImageFormat::Avif, Orientation::Normal, "source.ppm", 0 },
    { "AvifExif6Unturned", "avif-exif-6-unturned.avif", ImageFormat::Avif, Orientation::Normal, "source.ppm", 0 },
    { "AvifExif6WithIrot", "avif-exif-6-irot.avif", ImageFormat::Avif, Orientation::Normal, "source.ppm", 0 },
    // Cropped and turned, the crop and the turn listed before the size; grey in limited range,
    // expanded (one level lost to the range's coarser steps); alpha that points at no item.
    { "AvifTransformsBeforeSize", "avif-transforms-before-size.avif", ImageFormat::Avif, Orientation::Normal,
        "source.ppm", 0 },
    { "AvifGreyLimitedRange", "avif-grey-limited.avif", ImageFormat::Avif, Orientation::Normal, "grey-source.ppm", 1 },
    { "AvifGrey10BitLimitedRange", "avif-grey-10bit-limited.avif", ImageFormat::Avif, Orientation::Normal,
        "grey-source.ppm", 1 },
    { "AvifDanglingAlpha", "avif-dangling-alpha.avif", ImageFormat::Avif, Orientation::Normal, "source.ppm", 0 },
    { "HeicDanglingAlpha", "heic-dangling-alpha.heic", ImageFormat::Heif, Orientation::Normal, "source.ppm", 1 },
};

class EveryFormat : public testing::TestWithParam<FormatCase> { };

TEST_P(EveryFormat, ComesOutUprightAsItsSource)
{
    FormatCase const& c = GetParam();
    std::vector<uint8_t> bytes;
    read_file(fixture(c.file), bytes);
    test::CheckingSink sink;
    DecodeInfo const info = decode_image(bytes, c.file, sink);
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(info.orientation, c.orientation);
    ASSERT_TRUE(sink.complete());
    EXPECT_EQ(sink.begun_with(), info);
    Raster const upright = apply_orientation(sink.take(), info.orientation);
    EXPECT_TRUE(test::same_pixels(upright, read_ppm(fixture(c.upright)), c.bound));
}

// A file cut short (here, in half) is refused with a report that names it: what was decoded of it
// is no photo to paste.
TEST_P(EveryFormat, CutInHalfIsRefusedNamingTheFile)
{
    FormatCase const& c = GetParam();
    std::vector<uint8_t> bytes;
    read_file(fixture(c.file), bytes);
    bytes.resize(bytes.size() / 2);
    test::CheckingSink sink;
    try {
        decode_image(bytes, c.file, sink);
        ADD_FAILURE() << "decoded " << sink.rows_received() << " rows";
    } catch (Cancelled const&) {
        ADD_FAILURE() << "cancelled";
    } catch (Error const& error) {
        EXPECT_EQ(std::string(error.what()).rfind(std::string(c.file) + ": ", 0), 0u) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, EveryFormat, testing::ValuesIn(FORMAT_CASES), [](auto const& info) { return info.param.label; });

}
}
