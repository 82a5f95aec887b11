// What the table of fixtures (formats_test.cpp) does not show of the WebP decoder: the canvas
// an animation's first frame lies on, rows reaching the sink while the rest of the frame is
// still to decode, the memory it reserves and where it takes it, and containers that lie.

#include "formats/webp_decoder.h"

#include "base/error.h"
#include "memory/block_pool.h"
#include "memory/memory_budget.h"
#include "support/budget_guard.h"
#include "support/checking_sink.h"
#include "support/exif_builder.h"
#include "support/fixtures.h"
#include "support/pixel_assert.h"
#include "support/webp_builder.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace nijiori {
namespace {

using Bytes = std::vector<uint8_t>;
using test::CheckingSink;
using test::encode_webp;
using test::WebpBuilder;
using test::WebpCoding;

struct Outcome {
    std::optional<std::string> error;
    DecodeInfo info;
    Raster raster;
    int begins = 0;
    int rows = 0;
};

Outcome decode(Bytes const& bytes, std::string_view name = "test.webp", BlockPool* pool = nullptr)
{
    Outcome out;
    CheckingSink sink;
    sink.use_pool(pool);
    try {
        out.info = decode_webp(bytes, name, sink);
        EXPECT_TRUE(sink.complete());
    } catch (Error const& error) {
        out.error = error.what();
    }
    out.begins = sink.begins();
    out.rows = sink.rows_received();
    out.raster = sink.take();
    return out;
}

void put_le32(Bytes& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + size_t(i)] = uint8_t(value >> (8 * i));
}

Raster const PICTURE = test::noise_raster(24, 16, 5);
Bytes const LOSSLESS = encode_webp(PICTURE, WebpCoding::Lossless);

// ---------------------------------------------------------------------------------------
// The first frame of an animation

// The canvas starts out transparent black, and the background colour of the ANIM chunk is
// only a hint: around a first frame smaller than the canvas the picture is black, here
// though the hint says opaque white; later frames change nothing.
TEST(WebpAnimation, FirstFrameLiesAtItsOffsetOnBlack)
{
    Raster const small = test::noise_raster(8, 6, 9);
    Bytes const file
        = WebpBuilder()
              .vp8x(test::VP8X_ANIMATION, 16, 12)
              .anim(0xffffffff)
              .frame(4, 2, 8, 6, test::chunks_of(encode_webp(small, WebpCoding::Lossless)))
              .frame(0, 0, 16, 12, test::chunks_of(encode_webp(test::noise_raster(16, 12, 3), WebpCoding::Lossless)))
              .bytes();
    Outcome const out = decode(file);
    ASSERT_FALSE(out.error) << *out.error;
    ASSERT_EQ(out.raster.width(), 16);
    ASSERT_EQ(out.raster.height(), 12);
    Raster expected = Raster::filled(16, 12, Rgb { 0, 0, 0 });
    expected.paste(small, 4, 2);
    EXPECT_TRUE(test::same_pixels(out.raster, expected));
}

// A lossy first frame with alpha (ALPH and VP8 chunks in the ANMF) comes out as its colours,
// the same as the still file it was taken from.
TEST(WebpAnimation, LossyFrameWithAlphaKeepsItsColours)
{
    // Smooth, so that lossy coding keeps it within a few levels.
    Raster smooth = Raster::create(24, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 24; ++x)
            smooth.set_pixel(x, y, Rgb { uint8_t(60 + 5 * x), uint8_t(200 - 6 * y), uint8_t(90 + 2 * x + 3 * y) });
    Bytes const alpha(24 * 16, 0);
    Bytes const still = encode_webp(smooth, WebpCoding::Lossy, alpha, 95);
    Bytes const animated = WebpBuilder()
                               .vp8x(test::VP8X_ANIMATION | test::VP8X_ALPHA, 24, 16)
                               .anim()
                               .frame(0, 0, 24, 16, test::chunks_of(still))
                               .bytes();
    Outcome const from_still = decode(still);
    Outcome const from_animation = decode(animated);
    ASSERT_FALSE(from_still.error) << *from_still.error;
    ASSERT_FALSE(from_animation.error) << *from_animation.error;
    EXPECT_TRUE(test::same_pixels(from_animation.raster, from_still.raster));
    // Every pixel is transparent, and the stored colours show.
    EXPECT_TRUE(test::same_pixels(from_still.raster, smooth, 8));
}

// ---------------------------------------------------------------------------------------
// Containers that lie

struct ContainerCase {
    char const* label;
    Bytes bytes;
    char const* message; // after "test.webp: "; nullptr when it decodes as PICTURE
};

void PrintTo(ContainerCase const& c, std::ostream* os)
{
    *os << c.label;
}

std::vector<ContainerCase> container_cases()
{
    Bytes const image = test::chunks_of(LOSSLESS); // the VP8L chunk
    Bytes longer_riff = LOSSLESS;
    put_le32(longer_riff, 4, uint32_t(LOSSLESS.size()) + 100);
    Bytes longer_chunk = LOSSLESS;
    put_le32(longer_chunk, 16, uint32_t(LOSSLESS.size()));
    Bytes broken_signature = LOSSLESS;
    broken_signature[20] ^= 0xff; // VP8L's signature byte, 0x2f
    // The VP8L chunk cut to half its payload, the sizes told to match: a sound container
    // whose bitstream ends early.
    uint32_t const half = uint32_t(image.size() - 8) / 2 & ~1u;
    Bytes short_bitstream(image.begin(), image.begin() + 8 + half);
    put_le32(short_bitstream, 4, half);
    // The VP8L chunk one byte longer (libwebp reads no further than the picture needs), so
    // that its size is odd, and written without the pad byte that should follow it.
    Bytes odd_chunk = image;
    if ((odd_chunk.size() - 8) % 2 == 0)
        odd_chunk.push_back(0);
    put_le32(odd_chunk, 4, uint32_t(odd_chunk.size() - 8));
    Bytes const exif = test::exif_with_orientation(6);
    Bytes exif_unpadded = WebpBuilder()
                              .vp8x(test::VP8X_EXIF, 24, 16)
                              .raw(image)
                              .chunk("EXIF", Bytes(exif.begin(), exif.end() - (exif.size() % 2 == 0)))
                              .bytes();
    exif_unpadded.pop_back();
    put_le32(exif_unpadded, 4, uint32_t(exif_unpadded.size() - 8));
    Bytes trailing = LOSSLESS;
    trailing.insert(trailing.end(), 1000, 0xee);
    Bytes const frame_chunks = test::chunks_of(encode_webp(test::noise_raster(8, 6, 1), WebpCoding::Lossless));
    return {
        { "RiffLongerThanTheFile", longer_riff, "truncated file" },
        { "ChunkLongerThanTheRiff", longer_chunk, "not a valid WebP file" },
        { "BitstreamSignatureBroken", broken_signature, "not a valid WebP file" },
        // libwebp reads the lossless codes cut short as damaged ones.
        { "BitstreamEndsInsideItsChunk", WebpBuilder().raw(short_bitstream).bytes(), "damaged WebP image data" },
        { "CanvasSmallerThanTheStillImage", WebpBuilder().vp8x(0, 8, 8).raw(image).bytes(), "not a valid WebP file" },
        { "FrameReachingPastTheCanvas",
            WebpBuilder().vp8x(test::VP8X_ANIMATION, 16, 12).anim().frame(10, 8, 8, 6, frame_chunks).bytes(),
            "not a valid WebP file" },
        { "AnimationWithoutFrames", WebpBuilder().vp8x(test::VP8X_ANIMATION, 16, 12).anim().bytes(),
            "not a valid WebP file" },
        { "NoImageChunk", WebpBuilder().chunk("JUNK", Bytes(10, 1)).bytes(), "not a valid WebP file" },
        { "HeaderAlone", WebpBuilder().bytes(), "not a valid WebP file" },
        // Called directly, not through the table of formats, on what is no WebP file at all.
        { "EmptyFile", Bytes {}, "not a WebP file" },
        { "RiffHeaderCut", Bytes(LOSSLESS.begin(), LOSSLESS.begin() + 11), "not a WebP file" },
        { "BytesAfterTheRiffChunkIgnored", trailing, nullptr },
        // The demuxer refuses a last chunk of odd size without its pad byte; libwebp's own
        // decoder reads it, and so do we (the still image; metadata is lost).
        { "LastChunkWithoutItsPadByte", WebpBuilder().raw(odd_chunk).bytes(), nullptr },
        { "ExtendedFileWhoseLastChunkLacksItsPadByte", exif_unpadded, nullptr },
        { "UnknownChunksSkipped",
            WebpBuilder().vp8x(0, 24, 16).chunk("JUNK", Bytes(7, 1)).raw(image).chunk("ZZZZ", Bytes(3, 2)).bytes(),
            nullptr },
    };
}

class WebpContainer : public testing::TestWithParam<ContainerCase> { };

TEST_P(WebpContainer, IsRefusedBeforeAnyRowOrDecodes)
{
    ContainerCase const& c = GetParam();
    Outcome const out = decode(c.bytes);
    if (!c.message) {
        ASSERT_FALSE(out.error) << *out.error;
        EXPECT_TRUE(test::same_pixels(out.raster, PICTURE));
        return;
    }
    EXPECT_EQ(out.error.value_or("(decoded)"), std::string("test.webp: ") + c.message);
    EXPECT_EQ(out.rows, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, WebpContainer, testing::ValuesIn(container_cases()), [](auto const& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------
// Orientation: what the fixtures do not cover

struct OrientationCase {
    char const* label;
    std::optional<Bytes> exif;
    std::optional<std::string> xmp;
    Orientation expected;
};

void PrintTo(OrientationCase const& c, std::ostream* os)
{
    *os << c.label;
}

std::string xmp_with(int orientation)
{
    return test::xmp_packet("tiff:Orientation=\"" + std::to_string(orientation) + "\"", false);
}

OrientationCase const ORIENTATION_CASES[] = {
    // Some writers keep JPEG's "Exif\0\0" before the TIFF header.
    { "ExifWithJpegPrefix", test::exif_with_orientation(6, true, true), std::nullopt, Orientation::Rotate90Clockwise },
    { "BigEndianExif", test::exif_with_orientation(3, false), std::nullopt, Orientation::Rotate180 },
    { "MalformedExifLeavesXmp", Bytes { 'I', 'I', '*', 0, 0xff, 0xff, 0xff, 0x7f }, xmp_with(8),
        Orientation::Rotate90CounterClockwise },
    { "ExifSaysNormalOverXmp", test::exif_with_orientation(1), xmp_with(8), Orientation::Normal },
    { "ValueOutOfRange", test::exif_with_orientation(9), std::nullopt, Orientation::Normal },
    { "NoMetadata", std::nullopt, std::nullopt, Orientation::Normal },
};

class WebpOrientation : public testing::TestWithParam<OrientationCase> { };

TEST_P(WebpOrientation, ComesFromExifThenXmp)
{
    OrientationCase const& c = GetParam();
    WebpBuilder file;
    file.vp8x(uint8_t((c.exif ? test::VP8X_EXIF : 0) | (c.xmp ? test::VP8X_XMP : 0)), 24, 16)
        .raw(test::chunks_of(LOSSLESS));
    if (c.exif)
        file.chunk("EXIF", *c.exif);
    if (c.xmp)
        file.chunk("XMP ", std::span(reinterpret_cast<uint8_t const*>(c.xmp->data()), c.xmp->size()));
    Outcome const out = decode(file.bytes());
    ASSERT_FALSE(out.error) << *out.error;
    EXPECT_EQ(out.info.orientation, c.expected);
    EXPECT_TRUE(test::same_pixels(out.raster, PICTURE));
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, WebpOrientation, testing::ValuesIn(ORIENTATION_CASES), [](auto const& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------
// Incremental decoding

// A lossy frame of some hundred kilobytes decodes in many steps. Cut short inside its
// bitstream (the container told the shorter size), it is refused, but only after the rows
// decoded from the bytes before the cut have gone to the sink: rows flow while the rest of
// the frame is still to decode. A sink that stops early stops the decoder there.
TEST(WebpIncremental, RowsReachTheSinkBeforeTheFrameEnds)
{
    Bytes const file = encode_webp(test::noise_raster(512, 512, 2), WebpCoding::Lossy, {}, 98);
    ASSERT_GT(file.size(), size_t(4 * 64) << 10); // four steps at least
    Bytes chunk = test::chunks_of(file);
    uint32_t const cut = uint32_t(chunk.size() - 8 - 2000) & ~1u;
    chunk.resize(8 + cut);
    put_le32(chunk, 4, cut);
    Outcome const out = decode(WebpBuilder().raw(chunk).bytes());
    EXPECT_EQ(out.error.value_or("(decoded)"), "test.webp: damaged WebP image data (it ends early)");
    EXPECT_EQ(out.begins, 1);
    EXPECT_GT(out.rows, 256);
    EXPECT_LT(out.rows, 512);

    CheckingSink sink(20);
    EXPECT_THROW(decode_webp(file, "test.webp", sink), test::SinkStopped);
    EXPECT_EQ(sink.rows_received(), 20);
}

// libwebp reads a lossless bitstream's header only once it has an eighth of the stream. The
// first step gives it just less (an eighth of the chunk, chunk header included), so the frame
// has no rows, and its output no size, after that step; then it decodes whole.
TEST(WebpIncremental, LosslessFrameWaitsForItsHeader)
{
    Raster const noise = test::noise_raster(512, 512, 6);
    Bytes const file = encode_webp(noise, WebpCoding::Lossless);
    ASSERT_GT(file.size(), size_t(8 * 64) << 10); // coming in eighths
    Outcome const out = decode(file);
    ASSERT_FALSE(out.error) << *out.error;
    EXPECT_TRUE(test::same_pixels(out.raster, noise));
}

// ---------------------------------------------------------------------------------------
// Memory

// The buffer libwebp decodes into comes from the worker's pool and stays there, reserved,
// for the next photo; the pixels are those of a decode with a buffer of its own.
TEST(WebpMemory, OutputBufferComesFromTheWorkersPool)
{
    test::ScopedMemoryBudget budget(uint64_t(1) << 30);
    uint64_t const before = memory_budget().held();
    Bytes const lossy = encode_webp(PICTURE, WebpCoding::Lossy);
    {
        BlockPool pool;
        for (Bytes const* file : { &LOSSLESS, &lossy, &LOSSLESS }) {
            {
                Outcome const pooled = decode(*file, "test.webp", &pool);
                Outcome const own = decode(*file);
                ASSERT_FALSE(pooled.error) << *pooled.error;
                EXPECT_TRUE(test::same_pixels(pooled.raster, own.raster));
            }
            EXPECT_EQ(memory_budget().held() - before, large_block_size(24 * 16 * 3)) << "one block, kept and reused";
        }
        EXPECT_NE(pool.take(24 * 16 * 3), nullptr) << "given back to the pool";
    }
    EXPECT_EQ(memory_budget().held(), before);
}

// The whole frame and libwebp's working memory are reserved before the first row: a budget
// too small refuses the photo with the budget's report, and holds nothing afterwards.
TEST(WebpMemory, BudgetRefusesBeforeAnyRow)
{
    test::ScopedMemoryBudget budget(512 << 10);
    uint64_t const before = memory_budget().held();
    Outcome const out = decode(LOSSLESS, "small.webp");
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->starts_with("small.webp: needs ")) << *out.error;
    EXPECT_NE(out.error->find("more than is available"), std::string::npos) << *out.error;
    EXPECT_EQ(out.begins, 0);
    EXPECT_EQ(memory_budget().held(), before);
}

// A lossless frame keeps the whole frame again as ARGB inside libwebp: its reservation grows
// with the frame, well beyond what a lossy frame of the same size needs besides its output.
TEST(WebpMemory, LosslessFramesReserveLibwebpsCopy)
{
    Raster const large = test::solid_raster(2048, 2048, Rgb { 90, 120, 150 });
    Bytes const lossless = encode_webp(large, WebpCoding::Lossless);
    Bytes const lossy = encode_webp(large, WebpCoding::Lossy);
    uint64_t const output = large_block_size(2048 * 2048 * 3);
    // The output buffer and the sink's raster, and 4 MiB for the rest: room for a lossy
    // frame's rows of macroblocks, not for 4 bytes a pixel more.
    test::ScopedMemoryBudget budget(2 * output + (uint64_t(4) << 20));
    Outcome const lossy_out = decode(lossy, "lossy.webp");
    EXPECT_FALSE(lossy_out.error) << *lossy_out.error;
    Outcome const out = decode(lossless, "lossless.webp");
    EXPECT_TRUE(out.error && out.error->starts_with("lossless.webp: needs ")) << out.error.value_or("(decoded)");
    EXPECT_EQ(out.begins, 0);
}
}
}
