// Stopping a decode through RowSink::stop_requested: every decoder asks between rows, and the
// ones with work before their first row (progressive JPEG, interlaced PNG and GIF, RLE BMP) ask often
// inside that work too, so a photo whose result is no longer wanted is given up within
// milliseconds rather than after seconds of decoding.

#include "base/error.h"
#include "formats/decode.h"
#include "support/bmp_builder.h"
#include "support/fixtures.h"
#include "support/gif_builder.h"
#include "support/jpeg_builder.h"
#include "support/manifest.h"
#include "support/png_builder.h"
#include "support/stopping_sink.h"
#include "support/webp_builder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace nijiori {
namespace {

using test::StoppingSink;
using Bytes = std::vector<uint8_t>;

struct CancelCase {
    char const* label;
    Bytes file;
    // The same picture stored another way (without the whole-image phase, where there is
    // one): what the file must decode to when nothing stops it.
    Bytes twin;
    // Polls the decoder must make before begin(): its whole-image work, asked at least
    // this often. 0 for streaming decodes, which have no such work.
    int polls_before_rows;
    // The whole-image work comes after begin(), before the first row: a decoder that takes
    // its working block only once begin() has told the picture's size.
    bool work_after_begin = false;
};

// The polls of the decode's whole-image work, before begin() or, where it comes after,
// before the first row.
int whole_image_polls(StoppingSink const& sink, CancelCase const& c)
{
    return c.work_after_begin ? sink.polls_before_first_row() : sink.polls_before_begin();
}

void PrintTo(CancelCase const& c, std::ostream* os)
{
    *os << c.label;
}

Bytes jpeg_of(Raster const& picture, bool progressive)
{
    return test::encode_jpeg(picture.width(), picture.height(), std::span(picture.data(), picture.byte_size()),
        { .quality = 90, .progressive = progressive });
}

// 128 x 128, 8 bits: every pixel its own one-pixel RLE8 run, so the stream holds
// 128 * 129 codes (ends of line included) and each walk over it asks the sink several times.
// The twin stores the same indices uncompressed.
std::pair<Bytes, Bytes> long_rle8_stream()
{
    int const side = 128;
    test::BmpFields plain;
    plain.bit_count = 8;
    plain.width = side;
    plain.height = side;
    for (unsigned i = 0; i < 256; ++i)
        plain.palette.push_back(Rgb { uint8_t(i), uint8_t(255 - i), uint8_t(i * 7) });
    test::BmpFields rle = plain;
    rle.compression = 1; // BI_RLE8
    std::vector<std::vector<uint8_t>> rows;
    for (int y = 0; y < side; ++y) {
        std::vector<uint8_t> row;
        for (int x = 0; x < side; ++x) {
            uint8_t const index = uint8_t((x * 3 + y * 5) % 251);
            row.push_back(index);
            rle.pixels.insert(rle.pixels.end(), { 1, index });
        }
        rle.pixels.insert(rle.pixels.end(), { 0, 0 }); // end of line
        rows.push_back(row);
    }
    rle.pixels.insert(rle.pixels.end(), { 0, 1 }); // end of bitmap
    plain.pixels = test::stored_rows(rows);
    return { test::build_bmp(rle), test::build_bmp(plain) };
}

// `picture` as an 8-bit RGB PNG (unfiltered rows) and as a 24-bit BMP (rows bottom-up, BGR):
// two encoders and two decoders that share nothing, so each file is the other's twin.
Bytes png_of(Raster const& picture)
{
    test::PngBuilder png;
    png.header(uint32_t(picture.width()), uint32_t(picture.height()), 8, 2);
    png.image(std::span(picture.data(), picture.byte_size()), picture.stride());
    return png.end().bytes();
}

Bytes bmp_of(Raster const& picture)
{
    test::BmpFields bmp;
    bmp.width = picture.width();
    bmp.height = picture.height();
    std::vector<std::vector<uint8_t>> rows;
    for (int y = picture.height() - 1; y >= 0; --y) {
        std::vector<uint8_t> row;
        for (int x = 0; x < picture.width(); ++x) {
            Rgb const c = picture.pixel(x, y);
            row.insert(row.end(), { c.b, c.g, c.r });
        }
        rows.push_back(row);
    }
    bmp.pixels = test::stored_rows(rows);
    return test::build_bmp(bmp);
}

// `picture` with each channel cut to its top bits (3, 3 and 2): at most 256 colours, as a GIF
// holds them.
Raster in_256_colours(Raster picture)
{
    for (size_t i = 0; i < picture.byte_size(); i += 3) {
        picture.data()[i] &= 0xe0;
        picture.data()[i + 1] &= 0xe0;
        picture.data()[i + 2] &= 0xc0;
    }
    return picture;
}

std::vector<CancelCase> cancel_cases()
{
    Raster const picture = test::noise_raster(96, 80, 7);
    Bytes const baseline = jpeg_of(picture, false);
    auto const [rle, rle_twin] = long_rle8_stream();
    auto corpus = test::read_corpus_file;
    Raster const few_colours = in_256_colours(picture.clone());
    Bytes const lossy = test::encode_webp(picture, test::WebpCoding::Lossy);
    Bytes const lossy_animation
        = test::WebpBuilder()
              .vp8x(test::VP8X_ANIMATION, uint32_t(picture.width()), uint32_t(picture.height()))
              .anim()
              .frame(0, 0, uint32_t(picture.width()), uint32_t(picture.height()), test::chunks_of(lossy))
              .bytes();
    // Progressive, arithmetic and sequential files of one picture carry the same
    // coefficients, so they decode alike; so do the PngSuite basi/basn twins and the
    // bmpsuite RLE files and their uncompressed originals. The streaming decodes are each
    // checked against a file of another coding (baseline against progressive) or format.
    return {
        { "ProgressiveJpeg", jpeg_of(picture, true), baseline, 20 },
        { "InterlacedPng8", corpus("pngsuite/basi2c08.png"), corpus("pngsuite/basn2c08.png"), 20 },
        { "InterlacedPng16", corpus("pngsuite/basi2c16.png"), corpus("pngsuite/basn2c16.png"), 20 },
        { "Rle8Bmp", corpus("bmpsuite/g/pal8rle.bmp"), corpus("bmpsuite/g/pal8.bmp"), 2 },
        { "Rle4Bmp", corpus("bmpsuite/g/pal4rle.bmp"), corpus("bmpsuite/g/pal4.bmp"), 2 },
        { "LongRle8Stream", rle, rle_twin, 8 },
        { "BaselineJpeg", baseline, jpeg_of(picture, true), 0 },
        { "Png", png_of(picture), bmp_of(picture), 0 },
        { "Bmp", bmp_of(picture), png_of(picture), 0 },
        // An interlaced GIF's indices are all unpacked before its first row, once begin() has
        // told its size; a lossy WebP's frame is the same bitstream still or in an animation.
        { "InterlacedGif", test::gif_of(few_colours, true), png_of(few_colours), 20, true },
        { "Gif", test::gif_of(few_colours), png_of(few_colours), 0 },
        { "WebpLossless", test::encode_webp(picture, test::WebpCoding::Lossless), png_of(picture), 0 },
        { "WebpLossyAnimated", lossy_animation, lossy, 0 },
    };
}

class Cancelling : public testing::TestWithParam<CancelCase> { };

TEST_P(Cancelling, NeverStoppedGivesTheTwinsPixelsAndAsksAllAlong)
{
    CancelCase const& c = GetParam();
    StoppingSink sink;
    DecodeInfo const info = decode_image(c.file, c.label, sink);
    ASSERT_EQ(sink.begins(), 1);
    ASSERT_EQ(sink.rows_received(), info.height);
    EXPECT_TRUE(test::same_pixels(sink.take(), decode_image(c.twin, "twin").raster));
    EXPECT_GE(whole_image_polls(sink, c), c.polls_before_rows);
    // And between rows: at least once per batch of 16 (libjpeg's largest step).
    EXPECT_GE(sink.polls() - whole_image_polls(sink, c), info.height / 16);
}

TEST_P(Cancelling, StopAskedFromTheStartEndsBeforeAnyRow)
{
    CancelCase const& c = GetParam();
    StoppingSink sink(0);
    EXPECT_THROW(decode_image(c.file, c.label, sink), Cancelled);
    EXPECT_EQ(sink.polls(), 1) << "the first true answer ends the decode";
    EXPECT_EQ(sink.rows_received(), 0);
    if (c.polls_before_rows > 0) {
        EXPECT_EQ(sink.begins(), 0) << "stopped inside the whole-image work";
    }
}

TEST_P(Cancelling, StopAskedPartWayEndsAtTheNextPoll)
{
    CancelCase const& c = GetParam();
    StoppingSink whole;
    DecodeInfo const info = decode_image(c.file, c.label, whole);
    int const before_rows = whole_image_polls(whole, c);

    if (c.polls_before_rows > 0) {
        // Half-way through the work before the first row.
        StoppingSink sink(before_rows / 2);
        EXPECT_THROW(decode_image(c.file, c.label, sink), Cancelled);
        EXPECT_EQ(sink.polls(), before_rows / 2 + 1);
        EXPECT_EQ(sink.begins(), c.work_after_begin ? 1 : 0);
        EXPECT_EQ(sink.rows_received(), 0);
    }
    // Among the rows: the second poll after the whole-image work says stop.
    StoppingSink sink(before_rows + 1);
    EXPECT_THROW(decode_image(c.file, c.label, sink), Cancelled);
    EXPECT_EQ(sink.polls(), before_rows + 2);
    EXPECT_EQ(sink.begins(), 1);
    EXPECT_GT(sink.rows_received(), 0);
    EXPECT_LT(sink.rows_received(), info.height);
}

// An exception the sink throws while asked passes through as it is, also out of libjpeg's
// progress monitor (where it must not unwind C frames).
TEST_P(Cancelling, SinkExceptionWhileAskedPassesThrough)
{
    CancelCase const& c = GetParam();
    StoppingSink whole;
    decode_image(c.file, c.label, whole);
    for (int allowed : { whole_image_polls(whole, c) / 2, whole_image_polls(whole, c) + 1 }) {
        StoppingSink sink(allowed, StoppingSink::Stop::Throw);
        EXPECT_THROW(decode_image(c.file, c.label, sink), test::SinkStopped) << allowed;
        EXPECT_EQ(sink.polls(), allowed + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Decoders, Cancelling, testing::ValuesIn(cancel_cases()),
    [](auto const& info) { return std::string(info.param.label); });

}
}
