// A JPEG's header read ahead of its decode: its size, and exactly the memory its decode
// reserves, for every layout libjpeg writes; the faults libjpeg refuses too; a header that
// lies beyond the bytes looked at.

#include "formats/jpeg/jpeg_decoder.h"
#include "formats/jpeg/jpeg_header.h"

#include "base/error.h"
#include "memory/block_pool.h"
#include "support/budget_guard.h"
#include "support/checking_sink.h"
#include "support/fixtures.h"
#include "support/jpeg_builder.h"

#include <gtest/gtest.h>

#include <jpeglib.h>

#include <string>
#include <vector>

namespace nijiori {
namespace {

// Only the first width × height × components samples of the noise raster go to the encoder, so one
// picture generator serves grey, colour and CMYK input alike. The span length has to match what
// the encoder expects for that colour.
std::vector<uint8_t> noise_jpeg(int width, int height, test::JpegOptions options)
{
    Raster const picture = test::noise_raster(width, height, 7);
    size_t const samples = size_t(width) * size_t(height) * size_t(test::input_components(options.colour));
    return test::encode_jpeg(width, height, std::span(picture.data(), samples), options);
}

// What decode_jpeg reserves: the blocks a fresh pool keeps after the decode (the sink and its
// rows gone).
uint64_t reserved_by_decode(std::vector<uint8_t> const& jpeg)
{
    // Allows 2^30 bytes, 1 GiB. It is declared before the pool, so it is destroyed after it and is
    // still there when the pool goes.
    test::ScopedMemoryBudget budget(uint64_t(1) << 30);
    BlockPool pool;
    // Read once the pool exists, so that whatever an empty pool holds is not counted as the
    // decode's.
    uint64_t const before = memory_budget().held();
    {
        // The inner scope ends the sink before the second reading. The pool outlives it, so the
        // difference covers only what stays with the pool.
        test::CheckingSink sink;
        sink.use_pool(&pool);
        decode_jpeg(jpeg, "photo.jpg", sink);
    }
    return memory_budget().held() - before;
}

TEST(JpegHeader, TellsTheSizeAndTheMemoryTheDecodeReserves)
{
    using Colour = test::JpegOptions::Colour;
    struct Case {
        char const* what;
        int width, height;
        test::JpegOptions options;
        // Expected twice over: as the frame's own flag, and as whether the decode reserves any
        // memory at all.
        bool progressive;
    };
    // Pushes the frame about 3000 bytes into the file, yet still inside the 4096-byte prefix tried
    // below. A much larger body would move the frame out of that prefix and the early read would
    // have no header to give.
    std::vector<uint8_t> const big_marker(3000, 'x');
    Case const cases[] = {
        { "baseline 4:2:0, sides not whole MCUs", 101, 77, {}, false },
        { "baseline 4:4:4", 64, 48, { .full_chroma = true }, false },
        { "grey", 90, 70, { .colour = Colour::Grey }, false },
        { "progressive 4:2:0, sides not whole MCUs", 101, 77, { .progressive = true }, true },
        { "progressive 4:4:4", 96, 80, { .progressive = true, .full_chroma = true }, true },
        { "progressive arithmetic", 80, 64, { .progressive = true, .arithmetic = true }, true },
        { "progressive CMYK", 40, 30, { .colour = Colour::Cmyk, .progressive = true }, true },
        { "progressive grey", 33, 17, { .colour = Colour::Grey, .progressive = true }, true },
        { "baseline after a large marker", 50, 40,
            { .markers = { { JPEG_APP0 + 1, std::vector<uint8_t>(big_marker) } } }, false },
    };
    for (auto const& c : cases) {
        std::vector<uint8_t> const jpeg = noise_jpeg(c.width, c.height, c.options);
        std::optional<PictureHeader> const header = read_jpeg_header(jpeg, true, "photo.jpg");
        ASSERT_TRUE(header.has_value()) << c.what;
        EXPECT_EQ(header->format, ImageFormat::Jpeg) << c.what;
        EXPECT_EQ(header->width, c.width) << c.what;
        EXPECT_EQ(header->height, c.height) << c.what;
        // An exact match, not an upper bound: a change to what the decoder takes from the pool
        // must be matched in the header's sum, or this fails.
        EXPECT_EQ(header->working_bytes, reserved_by_decode(jpeg)) << c.what;
        // A progressive decode has to keep the coefficients of the whole picture between scans,
        // while a baseline one works through a few rows at a time and leaves nothing in the pool.
        EXPECT_EQ(header->working_bytes > 0, c.progressive) << c.what;
        EXPECT_EQ(read_jpeg_frame(jpeg, true, "photo.jpg")->progressive, c.progressive) << c.what;
        // From a prefix that holds the frame: the same.
        std::vector<uint8_t> const prefix(jpeg.begin(), jpeg.begin() + std::min<size_t>(jpeg.size(), 4096));
        // With false, the bytes are taken as a beginning that may go on. A file shorter than 4096
        // bytes is passed whole here and must still give the same answer.
        std::optional<PictureHeader> const early = read_jpeg_header(prefix, false, "photo.jpg");
        ASSERT_TRUE(early.has_value()) << c.what;
        EXPECT_EQ(early->working_bytes, header->working_bytes) << c.what;
        EXPECT_EQ(early->decode_cost, header->decode_cost) << c.what;
    }
}

// Progressive files cost more to decode than baseline ones of the same size, and chroma at
// full resolution more than subsampled: the costliest photos are claimed first.
TEST(JpegHeader, ACostThatOrdersTheCodings)
{
    // Size and picture are the same for each call, so only the options can move the cost.
    auto cost = [](test::JpegOptions options) {
        return read_jpeg_header(noise_jpeg(64, 48, options), true, "photo.jpg")->decode_cost;
    };
    uint64_t const grey = cost({ .colour = test::JpegOptions::Colour::Grey });
    uint64_t const subsampled = cost({});
    uint64_t const full = cost({ .full_chroma = true });
    uint64_t const progressive = cost({ .progressive = true });
    // Strict comparisons, so equal costs fail too. The progressive file is subsampled and must
    // still cost more than the baseline one with full chroma.
    EXPECT_LT(grey, subsampled);
    EXPECT_LT(subsampled, full);
    EXPECT_LT(full, progressive);
}

// The segments of a JPEG made by hand (ITU T.81 B.1).
struct Segments {
    // Starts with the SOI marker. No end marker is added by itself; a case that wants one appends
    // it with raw().
    std::vector<uint8_t> bytes { 0xff, 0xd8 };

    // The length field counts its own two bytes but not the marker: a body of 100 bytes gives 102,
    // stored high byte first as 0x00 0x66. It is 16 bits wide, so a body may have at most 65533
    // bytes.
    Segments& segment(uint8_t marker, std::vector<uint8_t> const& body)
    {
        size_t const length = body.size() + 2;
        bytes.insert(bytes.end(), { 0xff, marker, uint8_t(length >> 8), uint8_t(length) });
        bytes.insert(bytes.end(), body.begin(), body.end());
        return *this;
    }
    // A frame of 16 x 8 with one component of the given sampling byte.
    Segments& frame(uint8_t marker = 0xc0, uint8_t precision = 8, uint16_t width = 16, uint8_t sampling = 0x11)
    {
        // In order: precision, height 8 and width as two bytes each, one component, then its id 1,
        // sampling byte and quantization table 0. The default width of 16 is stored as 0x00 0x10.
        return segment(marker, { precision, 0, 8, uint8_t(width >> 8), uint8_t(width), 1, 1, sampling, 0 });
    }
    // One component, id 1, with tables 0, the full coefficient range 0 to 63 and no successive
    // approximation. No entropy-coded data follows, which is enough for reading a header.
    Segments& scan() { return segment(0xda, { 1, 1, 0, 0, 63, 0 }); }
    // Adds bytes with no marker or length of their own, for strays between segments or a bare end
    // marker.
    Segments& raw(std::vector<uint8_t> const& more)
    {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
};

// Faults the header shows, each one libjpeg refuses as well, and what is not a fault.
TEST(JpegHeader, FaultsLibjpegRefusesTooAndBytesThatEndEarly)
{
    struct Case {
        char const* what;
        std::vector<uint8_t> bytes;
        // Decides what running out of bytes means: the same 100-byte marker segment is a truncated
        // file when true, and merely no header yet when false.
        bool whole_file;
        char const* fault; // nullptr: a header (or nullopt, with `none`)
        bool none = false;
    };
    // The sampling byte 0x01 holds a horizontal factor of 0 in its high half and a vertical one of
    // 1 in its low half. In the last case 0x12 0x34 are strays and the two 0xff are fill before
    // the frame's own marker; after the frame, 0xff 0x00 is no marker and the last 0xff is fill
    // again.
    Case const cases[] = {
        { "a scan before any frame", Segments().scan().bytes, true, "x.jpg: not a valid JPEG file" },
        { "the end before any frame", Segments().raw({ 0xff, 0xd9 }).bytes, true, "x.jpg: not a valid JPEG file" },
        { "a second frame", Segments().frame().frame().scan().bytes, true, "x.jpg: not a valid JPEG file" },
        { "an empty width", Segments().frame(0xc0, 8, 0).scan().bytes, true, "x.jpg: not a valid JPEG file" },
        { "a sampling factor of 0", Segments().frame(0xc0, 8, 16, 0x01).scan().bytes, true,
            "x.jpg: not a valid JPEG file" },
        { "lossless", Segments().frame(0xc3).scan().bytes, true, "x.jpg: unsupported JPEG coding (SOF3)" },
        { "hierarchical", Segments().frame(0xc5).scan().bytes, true, "x.jpg: unsupported JPEG coding (SOF5)" },
        { "12-bit samples", Segments().frame(0xc1, 12).scan().bytes, true,
            "x.jpg: unsupported JPEG coding (12-bit samples)" },
        { "the whole file ends in a marker before the frame",
            Segments().segment(0xe1, std::vector<uint8_t>(100, 0)).bytes, true, "x.jpg: truncated file" },
        { "the first bytes end in a marker before the frame",
            Segments().segment(0xe1, std::vector<uint8_t>(100, 0)).bytes, false, nullptr, true },
        { "bytes between segments and fill bytes, as libjpeg skips them",
            Segments().raw({ 0x12, 0x34, 0xff, 0xff }).frame().raw({ 0xff, 0x00, 0xff }).scan().bytes, true, nullptr },
    };
    for (auto const& c : cases) {
        std::optional<PictureHeader> header;
        try {
            header = read_jpeg_header(c.bytes, c.whole_file, "x.jpg");
            // Reached only when nothing was thrown, so a case that names a fault fails here.
            EXPECT_EQ(c.fault, nullptr) << c.what << ": no fault";
        } catch (Error const& error) {
            ASSERT_NE(c.fault, nullptr) << c.what << ": " << error.what();
            EXPECT_STREQ(error.what(), c.fault) << c.what;
            test::CheckingSink sink;
            // Holds the header reader to the decoder: a file it turns down must be one the decoder
            // refuses as well. Only the error's type is compared, since the two may word it
            // differently.
            EXPECT_THROW(decode_jpeg(c.bytes, "x.jpg", sink), Error) << c.what << ": libjpeg decodes it";
            continue;
        }
        // A case whose expected fault did not come has already failed above, so its header is not
        // looked at.
        if (c.fault == nullptr) {
            EXPECT_EQ(header.has_value(), !c.none) << c.what;
            if (header) {
                // The cases that give a header use the default frame, hence one fixed size for
                // them.
                EXPECT_EQ(header->width, 16) << c.what;
                EXPECT_EQ(header->height, 8) << c.what;
            }
        }
    }
}

}
}
