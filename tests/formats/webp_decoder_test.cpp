// What the table of fixtures (formats_test.cpp) does not show of the WebP decoder: the canvas
// an animation's first frame lies on, rows reaching the sink while the rest of the frame is
// still to decode, the memory it reserves and where it takes it, and containers that lie.

#include "formats/webp_decoder.h"

#include "base/error.h"
#include "memory/allocation_guard.h"
#include "memory/block_pool.h"
#include "memory/memory_budget.h"
#include "support/budget_guard.h"
#include "support/checking_sink.h"
#include "support/exif_builder.h"
#include "support/fixtures.h"
#include "support/holding_sink.h"
#include "support/pixel_assert.h"
#include "support/vp8l_builder.h"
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

namespace nijiori {
namespace {

constexpr uint64_t MiB = uint64_t(1) << 20;

using test::HoldingSink;

// A VP8L chunk whose header says `width` x `height` and whose stream then ends: a few bytes
// that claim a large lossless picture.
Bytes lossless_header_alone(uint32_t width, uint32_t height)
{
    uint32_t const bits = (width - 1) | (height - 1) << 14;
    Bytes payload = { 0x2f, uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24) };
    payload.resize(32, 0);
    return WebpBuilder().chunk("VP8L", payload).bytes();
}

// ---------------------------------------------------------------------------------------
// Files that claim more than they hold

struct ClaimCase {
    char const* label;
    Bytes bytes;
    uint64_t budget; // what the memory budget sees free
    bool needs_counting; // shows only where libwebp's allocations are counted
    // The report after "test.webp: " (its start, for the budget's sentence); nullptr when it
    // decodes within the budget, into rows of which the first begins with `first_pixels`.
    char const* message;
    bool before_begin = false; // refused before begin()
    std::vector<Rgb> first_pixels = {};
};

// The first row of a grouped stream: block i of the entropy image in the colour of group i.
std::vector<Rgb> grouped_first_row(test::GroupedLossless const& stream)
{
    std::vector<Rgb> row;
    for (int x = 0; x < stream.width; ++x) {
        test::GroupColour const colour = test::group_colour((x >> stream.bits) % stream.groups);
        row.push_back(Rgb { colour.r, colour.g, colour.b });
    }
    return row;
}

void PrintTo(ClaimCase const& c, std::ostream* os)
{
    *os << c.label;
}

std::vector<ClaimCase> claim_cases()
{
    test::GroupedLossless most { .width = 2048, .height = 2048, .groups = 65536 };
    test::GroupedLossless some { .width = 256, .height = 256, .groups = 4096 };
    // A lossy frame whose alpha plane (an ALPH chunk, lossless: RFC 9649 section 6's stream
    // without its header) declares 65536 groups: the alpha decoder's tables are counted alike.
    Bytes alpha_chunk = { 0x01 }; // lossless, no filter, no preprocessing
    Bytes const alpha_stream = test::grouped_lossless_stream(most, false);
    alpha_chunk.insert(alpha_chunk.end(), alpha_stream.begin(), alpha_stream.end());
    Bytes const grouped_alpha
        = WebpBuilder()
              .vp8x(test::VP8X_ALPHA, 2048, 2048)
              .chunk("ALPH", alpha_chunk)
              .raw(test::chunks_of(encode_webp(test::solid_raster(2048, 2048, Rgb { 9, 99, 199 }), WebpCoding::Lossy)))
              .bytes();
    Raster const tiny = test::noise_raster(2, 2, 4);
    Bytes const tiny_frame = test::chunks_of(encode_webp(tiny, WebpCoding::Lossless));
    return {
        // 65536 groups of prefix codes: 774 MB of lookup tables that no header tells, for a
        // file of 1 MB. Refused with the budget's report once libwebp asks for them.
        { "EntropyGroups65536", test::grouped_lossless_webp(most), 256 * MiB, true, "needs ", false },
        { "EntropyGroupsInTheAlphaPlane", grouped_alpha, 256 * MiB, true, "needs ", false },
        // 4096 groups (48 MB of tables) decode where the budget holds them, and are refused
        // where it does not.
        { "EntropyGroups4096InBudget", test::grouped_lossless_webp(some), 128 * MiB, false, nullptr, false,
            grouped_first_row(some) },
        { "EntropyGroups4096OverBudget", test::grouped_lossless_webp(some), 24 * MiB, true, "needs ", false },
        // A lossless header of 16384 x 16384 in 45 bytes: its frame and libwebp's copy of it
        // are reserved from the header, before begin().
        { "LosslessHeaderOf16384Square", lossless_header_alone(16384, 16384), 1024 * MiB, false, "needs ", true },
        // A canvas of 16000 x 16000 around a frame of 2 x 2 costs two canvas rows, not the canvas.
        { "HugeCanvasTinyFrame",
            WebpBuilder().vp8x(test::VP8X_ANIMATION, 16000, 16000).anim().frame(0, 0, 2, 2, tiny_frame).bytes(),
            4 * MiB, false, nullptr, false, { tiny.pixel(0, 0), tiny.pixel(1, 0), Rgb {}, Rgb {} } },
    };
}

class WebpClaims : public testing::TestWithParam<ClaimCase> { };

TEST_P(WebpClaims, AreRefusedOrDecodeWithinTheBudget)
{
    ClaimCase const& c = GetParam();
    if (c.needs_counting && !AllocationGuard::counting())
        GTEST_SKIP() << "this build does not count libwebp's allocations";
    test::ScopedMemoryBudget budget(c.budget);
    uint64_t const before = memory_budget().held();
    HoldingSink sink;
    std::optional<std::string> error;
    try {
        decode_webp(c.bytes, "test.webp", sink);
    } catch (Error const& refusal) {
        error = refusal.what();
    }
    EXPECT_EQ(memory_budget().held(), before);
    if (!c.message) {
        ASSERT_FALSE(error) << *error;
        ASSERT_GE(sink.first_row.size(), c.first_pixels.size() * 3);
        for (size_t x = 0; x < c.first_pixels.size(); ++x) {
            Rgb const got { sink.first_row[3 * x], sink.first_row[3 * x + 1], sink.first_row[3 * x + 2] };
            EXPECT_EQ(got, c.first_pixels[x]) << "pixel " << x;
        }
        return;
    }
    ASSERT_TRUE(error) << "decoded";
    EXPECT_TRUE(error->starts_with(std::string("test.webp: ") + c.message)) << *error;
    if (std::string_view(c.message) == "needs ")
        EXPECT_NE(error->find(" MiB of memory, more than is available ("), std::string::npos) << *error;
    EXPECT_EQ(sink.begins, c.before_begin ? 0 : 1);
    EXPECT_EQ(sink.rows, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, WebpClaims, testing::ValuesIn(claim_cases()), [](auto const& info) { return info.param.label; });

}
}

#include "formats/decode.h"

namespace nijiori {
namespace {

// ---------------------------------------------------------------------------------------
// The header from the first bytes

struct HeaderCase {
    char const* label;
    Bytes bytes;
    int width;
    int height;
};

void PrintTo(HeaderCase const& c, std::ostream* os)
{
    *os << c.label;
}

std::vector<HeaderCase> header_cases()
{
    Raster const picture = test::noise_raster(40, 24, 3);
    Bytes const lossy = encode_webp(picture, WebpCoding::Lossy);
    Bytes const alpha_plane(40 * 24, 128);
    Bytes const lossy_alpha = encode_webp(picture, WebpCoding::Lossy, alpha_plane);
    Bytes const frame = test::chunks_of(encode_webp(test::noise_raster(8, 6, 2), WebpCoding::Lossless));
    Bytes const exif = test::exif_with_orientation(6);
    return {
        { "Lossless", encode_webp(picture, WebpCoding::Lossless), 40, 24 },
        { "Lossy", lossy, 40, 24 },
        { "LossyWithAlpha", lossy_alpha, 40, 24 },
        { "ExtendedWithMetadataFirst",
            WebpBuilder().vp8x(test::VP8X_EXIF, 40, 24).chunk("EXIF", exif).raw(test::chunks_of(lossy)).bytes(), 40,
            24 },
        { "AnimationOfASmallFrame",
            WebpBuilder().vp8x(test::VP8X_ANIMATION, 64, 48).anim().frame(10, 4, 8, 6, frame).bytes(), 64, 48 },
        { "Grouped", test::grouped_lossless_webp({ .width = 100, .height = 30, .groups = 50 }), 100, 30 },
    };
}

class WebpHeader : public testing::TestWithParam<HeaderCase> { };

// The header tells the picture's size, and the memory its decode holds at begin() (all of its
// own reservations: libwebp's, the output, the canvas rows) is its working memory.
TEST_P(WebpHeader, TellsTheSizeAndTheMemoryTheDecodeHolds)
{
    HeaderCase const& c = GetParam();
    std::optional<PictureHeader> const header = read_webp_header(c.bytes, true, "test.webp");
    ASSERT_TRUE(header);
    EXPECT_EQ(header->format, ImageFormat::Webp);
    EXPECT_EQ(header->width, c.width);
    EXPECT_EQ(header->height, c.height);
    EXPECT_GT(header->decode_cost, 0u);
    // The first 40 bytes do not reach every image chunk: then there is no header yet.
    std::optional<PictureHeader> const early
        = read_webp_header(std::span(c.bytes).first(std::min<size_t>(c.bytes.size(), 40)), false, "test.webp");
    if (early) {
        EXPECT_EQ(early->working_bytes, header->working_bytes);
    }

    test::ScopedMemoryBudget budget(uint64_t(1) << 30);
    uint64_t const before = memory_budget().held();
    HoldingSink sink;
    DecodeInfo const info = decode_webp(c.bytes, "test.webp", sink);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(sink.held_at_begin - before, header->working_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Files, WebpHeader, testing::ValuesIn(header_cases()), [](auto const& info) { return info.param.label; });

// Lossless costs more a pixel than lossy, and needs more memory; alpha adds to lossy's.
TEST(WebpHeader, CostAndMemoryFollowTheCoding)
{
    Raster const picture = test::noise_raster(64, 64, 8);
    auto header = [](Bytes const& file) { return *read_webp_header(file, true, "test.webp"); };
    PictureHeader const lossless = header(encode_webp(picture, WebpCoding::Lossless));
    PictureHeader const lossy = header(encode_webp(picture, WebpCoding::Lossy));
    PictureHeader const alpha = header(encode_webp(picture, WebpCoding::Lossy, Bytes(64 * 64, 7)));
    EXPECT_LT(lossy.decode_cost, alpha.decode_cost);
    EXPECT_LT(lossy.working_bytes, lossless.working_bytes);
    EXPECT_LT(lossy.working_bytes, alpha.working_bytes);
}

// ---------------------------------------------------------------------------------------
// One line for each fault, from the front door and from the header alike

struct ReportCase {
    char const* label;
    Bytes bytes;
    char const* report; // after "test.webp: "
};

void PrintTo(ReportCase const& c, std::ostream* os)
{
    *os << c.label;
}

std::vector<ReportCase> report_cases()
{
    Bytes garbage = { 'R', 'I', 'F', 'F', 92, 0, 0, 0, 'W', 'E', 'B', 'P' };
    for (int i = 0; i < 92; ++i)
        garbage.push_back(uint8_t(i * 37 + 11));
    return {
        { "CutInHalf", Bytes(LOSSLESS.begin(), LOSSLESS.begin() + std::ptrdiff_t(LOSSLESS.size() / 2)),
            "truncated file" },
        { "GarbageAfterTheSignature", garbage, "not a valid WebP file" },
        { "CanvasClaimsTooMuch",
            WebpBuilder()
                .vp8x(test::VP8X_ANIMATION, 20000, 20000)
                .anim()
                .frame(0, 0, 24, 16, test::chunks_of(LOSSLESS))
                .bytes(),
            "image too large (20000 x 20000)" },
    };
}

class WebpReport : public testing::TestWithParam<ReportCase> { };

TEST_P(WebpReport, IsOneLineInOurWords)
{
    ReportCase const& c = GetParam();
    std::string const expected = std::string("test.webp: ") + c.report;
    try {
        RasterSink sink;
        decode_image(c.bytes, "test.webp", sink);
        ADD_FAILURE() << "decoded";
    } catch (Error const& error) {
        EXPECT_EQ(error.what(), expected);
    }
    try {
        read_picture_header(c.bytes, true, "test.webp");
        ADD_FAILURE() << "the header passed";
    } catch (Error const& error) {
        EXPECT_EQ(error.what(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, WebpReport, testing::ValuesIn(report_cases()), [](auto const& info) { return info.param.label; });

}
}
