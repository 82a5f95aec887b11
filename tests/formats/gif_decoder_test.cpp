// What the table of fixtures (formats_test.cpp) does not show of the GIF decoder: how a first
// image smaller or larger than the logical screen is laid out, colour tables that are missing
// or short, files that end early or lie, and the memory an interlaced image reserves.

#include "formats/gif_decoder.h"

#include "base/error.h"
#include "files/file_input.h"
#include "memory/memory_budget.h"
#include "support/budget_guard.h"
#include "support/checking_sink.h"
#include "support/gif_builder.h"
#include "support/holding_sink.h"
#include "support/pixel_assert.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace nijiori {
namespace {

using Bytes = std::vector<uint8_t>;
using test::GifBuilder;
using test::GifImage;

constexpr Rgb A { 200, 10, 10 };
constexpr Rgb B { 10, 200, 10 };
constexpr Rgb C { 10, 10, 200 };
constexpr Rgb D { 250, 250, 0 };
constexpr Rgb BLACK { 0, 0, 0 };
std::vector<Rgb> const ABCD = { A, B, C, D };

struct Outcome {
    std::optional<std::string> error;
    DecodeInfo info;
    Raster raster;
    int begins = 0;
    int rows = 0;
};

Outcome decode(Bytes const& bytes, std::string_view name = "test.gif")
{
    Outcome out;
    test::CheckingSink sink;
    try {
        out.info = decode_gif(bytes, name, sink);
        EXPECT_TRUE(sink.complete());
        EXPECT_EQ(out.info.format, ImageFormat::Gif);
        EXPECT_EQ(out.info.orientation, Orientation::Normal);
    } catch (Error const& error) {
        out.error = error.what();
    }
    out.begins = sink.begins();
    out.rows = sink.rows_received();
    out.raster = sink.take();
    return out;
}

// ---------------------------------------------------------------------------------------
// The first image on the logical screen

struct LayoutCase {
    char const* label;
    Bytes gif;
    int width;
    int height;
    std::vector<Rgb> expected; // top row first
};

void PrintTo(LayoutCase const& c, std::ostream* os)
{
    *os << c.label;
}

std::vector<LayoutCase> layout_cases()
{
    GifImage const middle { .left = 1, .top = 1, .width = 2, .height = 1, .indices = { 2, 3 } };
    GifImage const whole { .width = 2, .height = 1, .indices = { 1, 2 } };
    return {
        // Around a smaller first image: the colour of index 0 (not the screen's background
        // colour, index 3 here) ...
        { "SmallerImageOnIndex0", GifBuilder().screen(4, 3, ABCD, 3).image(middle).trailer().bytes(), 4, 3,
            { A, A, A, A, A, C, D, A, A, A, A, A } },
        // ... or of the image's transparent index, whose own pixels show it too.
        { "SmallerImageOnTransparentIndex", GifBuilder().screen(4, 3, ABCD).control(3).image(middle).trailer().bytes(),
            4, 3, { D, D, D, D, D, C, D, D, D, D, D, D } },
        // The last graphic control extension before the image is the one that applies.
        { "LastControlBlockCounts",
            GifBuilder().screen(4, 3, ABCD).control(3).control(std::nullopt).image(middle).trailer().bytes(), 4, 3,
            { A, A, A, A, A, C, D, A, A, A, A, A } },
        // An image reaching past the screen grows the picture to hold it.
        { "ImagePastTheScreenGrowsThePicture",
            GifBuilder()
                .screen(2, 1, ABCD)
                .image({ .left = 1, .top = 1, .width = 2, .height = 1, .indices = { 1, 2 } })
                .trailer()
                .bytes(),
            3, 2, { A, A, A, A, B, C } },
        // The local table over the global one, also for the colour around the image.
        { "LocalTableOverGlobal",
            GifBuilder()
                .screen(3, 1, { A, B })
                .image({ .width = 2, .height = 1, .local_table = { C, D }, .indices = { 1, 0 } })
                .trailer()
                .bytes(),
            3, 1, { D, C, C } },
        // With no table at all, an index is a grey level.
        { "NoTableIsGrey",
            GifBuilder()
                .screen(3, 1)
                .image({ .width = 3, .height = 1, .indices = { 0, 7, 200 }, .code_size = 8 })
                .trailer()
                .bytes(),
            3, 1, { BLACK, Rgb { 7, 7, 7 }, Rgb { 200, 200, 200 } } },
        // Indices the table does not hold (2 entries, 2-bit codes) are black.
        { "IndexBeyondTheTableIsBlack",
            GifBuilder()
                .screen(2, 1, { A, B })
                .image({ .width = 2, .height = 1, .indices = { 1, 3 } })
                .trailer()
                .bytes(),
            2, 1, { B, BLACK } },
        { "ImageOfNoPixels",
            GifBuilder()
                .screen(2, 1, ABCD)
                .control(1)
                .image({ .width = 0, .height = 0, .indices = {} })
                .trailer()
                .bytes(),
            2, 1, { B, B } },
        // Extensions before the image are stepped over; later images (one with a colour table
        // of its own) change nothing.
        { "ExtensionsAndLaterImages",
            GifBuilder()
                .screen(2, 1, ABCD)
                .extension(0xfe, { { 'h', 'i' } })
                .extension(0xff, { { 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0' }, { 1, 0, 0 } })
                .image(whole)
                .control(std::nullopt, 10)
                .image({ .width = 2, .height = 1, .local_table = { C, D, A }, .indices = { 3, 3 } })
                .extension(0xfe, { { 'b', 'y', 'e' } })
                .trailer()
                .bytes(),
            2, 1, { B, C } },
        // Some encoders leave out the trailer: a file that ends after a whole block is taken.
        { "NoTrailer", GifBuilder().screen(2, 1, ABCD).image(whole).bytes(), 2, 1, { B, C } },
        { "InterlacedRowsInPlace",
            GifBuilder()
                .screen(1, 6, ABCD)
                .image({ .width = 1, .height = 6, .interlaced = true, .indices = { 0, 1, 2, 3, 2, 1 } })
                .trailer()
                .bytes(),
            1, 6, { A, B, C, D, C, B } },
    };
}

class GifLayout : public testing::TestWithParam<LayoutCase> { };

TEST_P(GifLayout, ShowsTheFirstImageAsImageLibrariesDo)
{
    LayoutCase const& c = GetParam();
    Outcome const out = decode(c.gif);
    ASSERT_FALSE(out.error) << *out.error;
    EXPECT_TRUE(test::same_pixels(out.raster, test::raster_of(c.width, c.height, c.expected)));
}

INSTANTIATE_TEST_SUITE_P(
    Files, GifLayout, testing::ValuesIn(layout_cases()), [](auto const& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------
// Files that are cut or lie

struct RefusalCase {
    char const* label;
    Bytes gif;
    char const* message; // after "test.gif: "
    bool before_rows; // refused before begin()
};

void PrintTo(RefusalCase const& c, std::ostream* os)
{
    *os << c.label;
}

Bytes cut(Bytes bytes, size_t keep)
{
    bytes.resize(keep);
    return bytes;
}

std::vector<RefusalCase> refusal_cases()
{
    GifImage const two_rows { .width = 2, .height = 2, .indices = { 0, 1, 2, 3 } };
    Bytes const one_image = GifBuilder().screen(2, 2, ABCD).image(two_rows).bytes();
    Bytes const two_images = GifBuilder().screen(2, 2, ABCD).image(two_rows).image(two_rows).bytes();
    Bytes const with_comment
        = GifBuilder().screen(2, 2, ABCD).image(two_rows).extension(0xfe, { Bytes(40, 'x') }).bytes();
    return {
        { "CutInTheScreenDescriptor", cut(one_image, 9), "truncated file", true },
        { "CutInTheColourTable", cut(one_image, 20), "truncated file", true },
        { "CutInTheFirstImage", cut(one_image, one_image.size() - 3), "truncated file", false },
        // Later blocks are walked to the trailer, so a cut anywhere is seen.
        { "CutInALaterImage", cut(two_images, two_images.size() - 3), "truncated file", false },
        { "CutInALaterExtension", cut(with_comment, with_comment.size() - 10), "truncated file", false },
        { "UnknownBlockBeforeTheImage", GifBuilder().screen(2, 2, ABCD).raw({ 0x99 }).image(two_rows).trailer().bytes(),
            "not a valid GIF file (unknown block type)", true },
        { "UnknownBlockAfterTheImage", GifBuilder().screen(2, 2, ABCD).image(two_rows).raw({ 0x99 }).trailer().bytes(),
            "not a valid GIF file (unknown block type)", false },
        { "CodeSizeAbove8",
            GifBuilder()
                .screen(2, 2, ABCD)
                .image({ .width = 2, .height = 2, .indices = { 0, 1, 2, 3 }, .code_size = 9 })
                .trailer()
                .bytes(),
            "damaged GIF image data (LZW code size above 8)", true },
        { "EndCodeBeforeTheLastPixel",
            GifBuilder()
                .screen(2, 2, ABCD)
                .image({ .width = 2, .height = 2, .indices = { 0, 1, 2 } })
                .trailer()
                .bytes(),
            "damaged GIF image data (it ends before the image does)", false },
        // Right after a clear code, 7 names no entry of the code table.
        { "CodeNotInTheTable",
            GifBuilder()
                .screen(2, 2, ABCD)
                .image({ .width = 2, .height = 2, .indices = { 7, 1, 2, 3 } })
                .trailer()
                .bytes(),
            "damaged GIF image data", false },
        { "NoImage", GifBuilder().screen(2, 2, ABCD).control(1).trailer().bytes(), "not a valid GIF file (no image)",
            true },
        { "ScreenAndImageOfNoPixels",
            GifBuilder().screen(0, 0, ABCD).image({ .width = 0, .height = 0, .indices = {} }).trailer().bytes(),
            "invalid image size (0 x 0)", true },
        { "ImageBeyondThePixelLimit",
            GifBuilder()
                .screen(2, 2, ABCD)
                .image({ .left = 65535, .top = 65535, .width = 65535, .height = 65535, .indices = {} })
                .trailer()
                .bytes(),
            "image too large (131070 x 131070)", true },
    };
}

class GifRefusal : public testing::TestWithParam<RefusalCase> { };

TEST_P(GifRefusal, NamesTheFileAndTheFault)
{
    RefusalCase const& c = GetParam();
    Outcome const out = decode(c.gif);
    EXPECT_EQ(out.error.value_or("(decoded)"), std::string("test.gif: ") + c.message);
    if (c.before_rows) {
        EXPECT_EQ(out.begins, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, GifRefusal, testing::ValuesIn(refusal_cases()), [](auto const& info) { return info.param.label; });

// A file cut at any length is refused naming the file, unless the cut falls between two
// whole blocks after the first image, where the file reads as one without its trailer: then
// it shows the same picture as the whole file.
TEST(GifCuts, EveryCutIsRefusedOrShowsTheWholePicture)
{
    Bytes whole;
    read_file(std::string(NIJIORI_TEST_DATA_DIR) + "/formats/gif-animated.gif", whole);
    Outcome const full = decode(whole);
    ASSERT_FALSE(full.error) << *full.error;
    int decoded = 0;
    for (size_t length = 0; length < whole.size(); ++length) {
        Outcome const out = decode(cut(whole, length), "cut.gif");
        if (out.error) {
            EXPECT_TRUE(out.error->starts_with("cut.gif: ")) << *out.error;
        } else {
            ++decoded;
            EXPECT_TRUE(test::same_pixels(out.raster, full.raster)) << length;
        }
    }
    // After the first image, after the second's control block and after the second image.
    EXPECT_EQ(decoded, 3);
}

// ---------------------------------------------------------------------------------------
// Memory

// Counts rows and keeps none: a sink that takes no memory of its own.
class CountingSink final : public RowSink {
public:
    void begin(DecodeInfo const&) override { ++begins; }
    void put_row(int, uint8_t const*) override { ++rows; }
    int begins = 0;
    int rows = 0;
};

// A non-interlaced image streams: it needs no memory for its pixels. An interlaced one keeps
// its palette indices, a byte a pixel, reserved before any row.
TEST(GifMemory, OnlyAnInterlacedImageReservesItsPixels)
{
    GifImage image { .width = 1024, .height = 512 };
    for (int i = 0; i < image.width * image.height; ++i)
        image.indices.push_back(uint8_t(i % 4));
    Bytes const plain = GifBuilder().screen(1024, 512, ABCD).image(image).trailer().bytes();
    image.interlaced = true;
    Bytes const interlaced = GifBuilder().screen(1024, 512, ABCD).image(image).trailer().bytes();

    test::ScopedMemoryBudget budget(256 << 10); // a quarter of the indices
    CountingSink streamed;
    EXPECT_NO_THROW(decode_gif(plain, "plain.gif", streamed));
    EXPECT_EQ(streamed.rows, 512);
    CountingSink refused;
    try {
        decode_gif(interlaced, "interlaced.gif", refused);
        ADD_FAILURE() << "decoded";
    } catch (Error const& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("interlaced.gif: needs 1 MiB of memory")) << error.what();
    }
    EXPECT_EQ(refused.begins, 0);
}

}
}

#include "formats/decode.h"

namespace nijiori {
namespace {

constexpr uint64_t MiB = uint64_t(1) << 20;

using test::HoldingSink;

// ---------------------------------------------------------------------------------------
// Files that claim more than they hold

struct ClaimCase {
    char const* label;
    Bytes gif;
    uint64_t budget; // what the memory budget sees free
    char const* message; // the report's start after "test.gif: "; nullptr when it decodes
    bool before_begin = false; // refused before begin()
};

void PrintTo(ClaimCase const& c, std::ostream* os)
{
    *os << c.label;
}

std::vector<ClaimCase> claim_cases()
{
    GifImage const tiny { .width = 2, .height = 2, .indices = { 0, 1, 2, 3 } };
    GifImage interlaced_claim { .width = 16384, .height = 16384, .interlaced = true, .indices = { 0, 1, 2, 3 } };
    GifImage streamed_claim = interlaced_claim;
    streamed_claim.interlaced = false;
    return {
        // A screen of 16000 x 16000 round an image of 2 x 2 costs rows, not the screen.
        { "HugeScreenTinyImage", GifBuilder().screen(16000, 16000, ABCD).image(tiny).trailer().bytes(), MiB, nullptr },
        // An interlaced image of 16384 x 16384 whose data holds four pixels: its indices
        // (256 MiB) are asked of the budget before begin().
        { "InterlacedImageClaims16384Square", GifBuilder().screen(2, 2, ABCD).image(interlaced_claim).bytes(), 64 * MiB,
            "needs 256 MiB of memory, more than is available", true },
        // Streamed, the same claim costs rows until the data ends.
        { "StreamedImageClaims16384Square", GifBuilder().screen(2, 2, ABCD).image(streamed_claim).bytes(), MiB,
            "damaged GIF image data (it ends before the image does)" },
    };
}

class GifClaims : public testing::TestWithParam<ClaimCase> { };

TEST_P(GifClaims, AreRefusedOrDecodeWithinTheBudget)
{
    ClaimCase const& c = GetParam();
    test::ScopedMemoryBudget budget(c.budget);
    uint64_t const before = memory_budget().held();
    HoldingSink sink;
    std::optional<std::string> error;
    try {
        decode_gif(c.gif, "test.gif", sink);
    } catch (Error const& refusal) {
        error = refusal.what();
    }
    EXPECT_EQ(memory_budget().held(), before);
    if (!c.message) {
        ASSERT_FALSE(error) << *error;
        ASSERT_GE(sink.first_row.size(), size_t(9));
        EXPECT_EQ(Rgb(sink.first_row[3], sink.first_row[4], sink.first_row[5]), B);
        EXPECT_EQ(Rgb(sink.first_row[6], sink.first_row[7], sink.first_row[8]), A) << "round the image: index 0";
        return;
    }
    ASSERT_TRUE(error) << "decoded";
    EXPECT_TRUE(error->starts_with(std::string("test.gif: ") + c.message)) << *error;
    EXPECT_EQ(sink.begins, c.before_begin ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, GifClaims, testing::ValuesIn(claim_cases()), [](auto const& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------
// The header from the first bytes

struct HeaderCase {
    char const* label;
    Bytes gif;
    int width;
    int height;
};

void PrintTo(HeaderCase const& c, std::ostream* os)
{
    *os << c.label;
}

std::vector<HeaderCase> header_cases()
{
    GifImage image { .left = 3, .top = 1, .width = 40, .height = 20 };
    image.indices.assign(40 * 20, 2);
    GifImage interlaced = image;
    interlaced.interlaced = true;
    return {
        { "Plain", GifBuilder().screen(30, 30, ABCD).image(image).trailer().bytes(), 43, 30 },
        { "Interlaced", GifBuilder().screen(30, 30, ABCD).image(interlaced).trailer().bytes(), 43, 30 },
        { "ExtensionsFirst",
            GifBuilder()
                .screen(50, 10)
                .extension(0xfe, { Bytes(200, 'c'), Bytes(100, 'd') })
                .control(1)
                .image(interlaced)
                .trailer()
                .bytes(),
            50, 21 },
    };
}

class GifHeader : public testing::TestWithParam<HeaderCase> { };

// The header tells the picture's size, and the memory its decode holds at begin() (giflib's
// and the rows, and an interlaced image's indices) is its working memory.
TEST_P(GifHeader, TellsTheSizeAndTheMemoryTheDecodeHolds)
{
    HeaderCase const& c = GetParam();
    std::optional<PictureHeader> const header = read_gif_header(c.gif, true, "test.gif");
    ASSERT_TRUE(header);
    EXPECT_EQ(header->format, ImageFormat::Gif);
    EXPECT_EQ(header->width, c.width);
    EXPECT_EQ(header->height, c.height);
    EXPECT_GT(header->decode_cost, 0u);
    EXPECT_EQ(read_gif_header(std::span(c.gif).first(12), false, "test.gif"), std::nullopt) << "no header yet";

    test::ScopedMemoryBudget budget(uint64_t(1) << 30);
    uint64_t const before = memory_budget().held();
    HoldingSink sink;
    decode_gif(c.gif, "test.gif", sink);
    EXPECT_EQ(sink.held_at_begin - before, header->working_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Files, GifHeader, testing::ValuesIn(header_cases()), [](auto const& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------
// One line for each fault, from the front door and from the header alike

struct ReportCase {
    char const* label;
    Bytes gif;
    char const* report; // after "test.gif: "
    bool in_the_header = true; // the header shows the fault
};

void PrintTo(ReportCase const& c, std::ostream* os)
{
    *os << c.label;
}

std::vector<ReportCase> report_cases()
{
    Bytes const whole
        = GifBuilder().screen(8, 8, ABCD).image({ .width = 8, .height = 8, .indices = Bytes(64, 1) }).trailer().bytes();
    Bytes garbage = { 'G', 'I', 'F', '8', '9', 'a', 8, 0, 8, 0, 0, 0, 0 };
    for (int i = 0; i < 40; ++i)
        garbage.push_back(uint8_t(i * 37 + 11));
    return {
        // Cut in the image data: no header tells a GIF's length.
        { "CutInHalf", cut(whole, whole.size() / 2), "truncated file", false },
        { "GarbageAfterTheScreen", garbage, "not a valid GIF file (unknown block type)" },
        { "ScreenClaimsTooMuch",
            GifBuilder()
                .screen(65535, 65535, ABCD)
                .image({ .width = 2, .height = 2, .indices = { 0, 1, 1, 0 } })
                .bytes(),
            "image too large (65535 x 65535)" },
        { "NoImage", GifBuilder().screen(8, 8, ABCD).control(1).trailer().bytes(), "not a valid GIF file (no image)" },
    };
}

class GifReport : public testing::TestWithParam<ReportCase> { };

TEST_P(GifReport, IsOneLineInOurWords)
{
    ReportCase const& c = GetParam();
    std::string const expected = std::string("test.gif: ") + c.report;
    try {
        RasterSink sink;
        decode_image(c.gif, "test.gif", sink);
        ADD_FAILURE() << "decoded";
    } catch (Error const& error) {
        EXPECT_EQ(error.what(), expected);
    }
    if (!c.in_the_header) {
        EXPECT_NO_THROW(read_picture_header(c.gif, true, "test.gif"));
        return;
    }
    try {
        read_picture_header(c.gif, true, "test.gif");
        ADD_FAILURE() << "the header passed";
    } catch (Error const& error) {
        EXPECT_EQ(error.what(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, GifReport, testing::ValuesIn(report_cases()), [](auto const& info) { return info.param.label; });

}
}
