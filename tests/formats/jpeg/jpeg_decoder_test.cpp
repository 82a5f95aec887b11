#include "formats/jpeg/jpeg_decoder.h"

#include "base/error.h"
#include "memory/block_pool.h"
#include "support/budget_guard.h"
#include "support/checking_sink.h"
#include "support/exif_builder.h"
#include "support/fixtures.h"
#include "support/jpeg_builder.h"
#include "support/manifest.h"
#include "support/pixel_assert.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace nijiori {
namespace {

using test::CheckingSink;
using test::encode_jpeg;
using test::JpegOptions;
using test::same_pixels;
using Colour = JpegOptions::Colour;

DecodedImage decode(std::vector<uint8_t> const& bytes, std::string_view name = "test.jpg")
{
    CheckingSink sink;
    DecodedImage decoded;
    decoded.info = decode_jpeg(bytes, name, sink);
    EXPECT_TRUE(sink.complete());
    decoded.raster = sink.take();
    return decoded;
}

std::string error_of(std::vector<uint8_t> const& bytes, std::string_view name = "test.jpg")
{
    try {
        CheckingSink sink;
        decode_jpeg(bytes, name, sink);
    } catch (Error const& e) {
        return e.what();
    }
    return "(no error)";
}

// Mean absolute difference per channel of two same-sized images.
double mean_difference(Raster const& a, Raster const& b)
{
    EXPECT_EQ(a.width(), b.width());
    EXPECT_EQ(a.height(), b.height());
    if (a.width() != b.width() || a.height() != b.height())
        return 255;
    uint64_t sum = 0;
    for (size_t i = 0; i < a.byte_size(); ++i)
        sum += uint64_t(std::abs(int(a.data()[i]) - int(b.data()[i])));
    return double(sum) / double(a.byte_size());
}

bool near(Rgb a, Rgb b, int tolerance)
{
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

constexpr int W = 48, H = 40;

// A smooth picture with some colour, so that every coding has something to do.
std::vector<uint8_t> picture_rgb()
{
    std::vector<uint8_t> rgb;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            rgb.insert(rgb.end(), { uint8_t(40 + x * 4), uint8_t(30 + y * 5), uint8_t(200 - x * 2 - y) });
    return rgb;
}

Raster as_raster(std::vector<uint8_t> const& samples, int components)
{
    Raster image = Raster::create(W, H);
    for (int i = 0; i < W * H; ++i) {
        uint8_t const* s = samples.data() + size_t(i) * size_t(components);
        image.data()[i * 3] = s[0];
        image.data()[i * 3 + 1] = components == 1 ? s[0] : s[1];
        image.data()[i * 3 + 2] = components == 1 ? s[0] : s[2];
    }
    return image;
}

std::vector<uint8_t> picture_grey()
{
    std::vector<uint8_t> grey;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            grey.push_back(uint8_t(20 + x * 3 + y * 2));
    return grey;
}

std::vector<uint8_t> encode_picture(JpegOptions options)
{
    options.quality = 95;
    return encode_jpeg(W, H, options.colour == Colour::Grey ? picture_grey() : picture_rgb(), options);
}

// ---------------------------------------------------------------------------------------
// Codings

struct CodingCase {
    char const* what;
    JpegOptions options;
};

void PrintTo(CodingCase const& c, std::ostream* os)
{
    *os << c.what;
}

std::vector<CodingCase> const CODINGS = {
    { "baseline 4:2:0", {} },
    { "baseline 4:4:4", { .full_chroma = true } },
    { "progressive", { .progressive = true } },
    { "arithmetic", { .arithmetic = true } },
    { "progressive arithmetic", { .progressive = true, .arithmetic = true } },
    { "restart intervals", { .restart_rows = 1 } },
    { "RGB components (Adobe transform 0)", { .colour = Colour::Rgb } },
    { "greyscale", { .colour = Colour::Grey } },
    { "greyscale progressive", { .colour = Colour::Grey, .progressive = true } },
};

class JpegCodings : public testing::TestWithParam<CodingCase> { };

TEST_P(JpegCodings, DecodeCloseToTheSource)
{
    auto const& options = GetParam().options;
    bool const grey = options.colour == Colour::Grey;
    auto decoded = decode(encode_picture(options));
    EXPECT_EQ(decoded.info.format, ImageFormat::Jpeg);
    EXPECT_EQ(decoded.info.width, W);
    EXPECT_EQ(decoded.info.height, H);
    EXPECT_EQ(decoded.info.orientation, Orientation::Normal);
    Raster const source = grey ? as_raster(picture_grey(), 1) : as_raster(picture_rgb(), 3);
    EXPECT_LT(mean_difference(decoded.raster, source), 2.0);
    if (grey) {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                Rgb p = decoded.raster.pixel(x, y);
                ASSERT_TRUE(p.r == p.g && p.g == p.b) << x << "," << y;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, JpegCodings, testing::ValuesIn(CODINGS),
    [](auto const& info) { return "case" + std::to_string(info.index); });

// Progressive, arithmetic and restart-interval files carry exactly the coefficients of the
// baseline file (same quantisation), so with the same IDCT and upsampling the pixels match.
TEST(JpegCoding, EveryEntropyCodingGivesTheBaselinePixels)
{
    for (Colour colour : { Colour::YCbCr, Colour::Grey }) {
        auto baseline = decode(encode_picture({ .colour = colour }));
        for (JpegOptions options : { JpegOptions { .progressive = true }, JpegOptions { .arithmetic = true },
                 JpegOptions { .progressive = true, .arithmetic = true }, JpegOptions { .restart_rows = 1 } }) {
            options.colour = colour;
            auto other = decode(encode_picture(options));
            EXPECT_TRUE(same_pixels(baseline.raster, other.raster))
                << "progressive " << options.progressive << " arithmetic " << options.arithmetic << " grey "
                << (colour == Colour::Grey);
        }
    }
}

// ---------------------------------------------------------------------------------------
// CMYK

struct CmykCase {
    char const* what;
    Colour colour;
    bool adobe;
};

// Four 16 x 16 blocks, each in one colour, written as CMYK the way each kind of file holds it.
TEST(JpegCmyk, ConvertsEveryKindOfCmykToRgb)
{
    // Wanted RGB, and the ink (0 = none) that gives it: C = 255 - R and so on, with black ink
    // K scaling all three: R = (255 - C) * (255 - K) / 255.
    struct Block {
        Rgb rgb;
        uint8_t c, m, y, k;
    };
    Block const blocks[4] = {
        { { 255, 0, 0 }, 0, 255, 255, 0 },
        { { 0, 128, 255 }, 255, 127, 0, 0 },
        { { 128, 128, 128 }, 0, 0, 0, 127 },
        { { 64, 32, 128 }, 127, 191, 0, 127 },
    };
    for (CmykCase const c : { CmykCase { "Adobe CMYK (inverted)", Colour::Cmyk, true },
             CmykCase { "plain CMYK, no Adobe marker", Colour::Cmyk, false },
             CmykCase { "YCCK", Colour::Ycck, true } }) {
        bool const inverted = c.adobe;
        std::vector<uint8_t> samples;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                Block const& b = blocks[(y / 16) * 2 + x / 16];
                for (uint8_t ink : { b.c, b.m, b.y, b.k })
                    samples.push_back(inverted ? uint8_t(255 - ink) : ink);
            }
        auto decoded = decode(encode_jpeg(32, 32, samples, { .colour = c.colour, .quality = 100, .adobe = c.adobe }));
        for (int i = 0; i < 4; ++i) {
            Rgb got = decoded.raster.pixel((i % 2) * 16 + 8, (i / 2) * 16 + 8);
            EXPECT_TRUE(near(got, blocks[i].rgb, 3))
                << c.what << " block " << i << ": " << int(got.r) << " " << int(got.g) << " " << int(got.b);
        }
    }
}

TEST(JpegCmyk, PhotoshopYcckMatchesItsRgbTwin)
{
    auto cmyk = decode(test::read_corpus_file("pillow-images/pil_sample_cmyk.jpg"));
    auto rgb = decode(test::read_corpus_file("pillow-images/pil_sample_rgb.jpg"));
    double difference = mean_difference(cmyk.raster, rgb.raster);
    EXPECT_LT(difference, 8.0);
    std::printf("pil_sample_cmyk vs pil_sample_rgb: mean absolute difference %.2f\n", difference);
}

TEST(JpegCmyk, GeneratedAdobeCmykQuadrants)
{
    auto decoded = decode(test::read_corpus_file("generated/jpeg_cmyk_adobe0.jpg"));
    ASSERT_EQ(decoded.raster.width(), 64);
    ASSERT_EQ(decoded.raster.height(), 32);
    EXPECT_TRUE(near(decoded.raster.pixel(8, 8), { 255, 0, 0 }, 8));
    EXPECT_TRUE(near(decoded.raster.pixel(56, 8), { 0, 255, 0 }, 8));
    EXPECT_TRUE(near(decoded.raster.pixel(8, 24), { 0, 0, 255 }, 8));
    EXPECT_TRUE(near(decoded.raster.pixel(56, 24), { 255, 255, 255 }, 8));
}

// ---------------------------------------------------------------------------------------
// Truncated, corrupt and refused files

std::vector<uint8_t> const BASELINE = encode_picture({});
std::vector<uint8_t> const PROGRESSIVE = encode_picture({ .progressive = true });

std::vector<uint8_t> cut(std::vector<uint8_t> const& bytes, size_t size)
{
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + ptrdiff_t(size));
}

std::vector<uint8_t> changed(std::vector<uint8_t> bytes, size_t at, std::vector<uint8_t> const& with)
{
    std::copy(with.begin(), with.end(), bytes.begin() + ptrdiff_t(at));
    return bytes;
}

size_t find_marker(std::vector<uint8_t> const& bytes, uint8_t marker, size_t from = 2)
{
    for (size_t i = from; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0xff && bytes[i + 1] == marker)
            return i;
    ADD_FAILURE() << "no marker " << int(marker);
    return 0;
}

struct BrokenCase {
    char const* what;
    std::vector<uint8_t> jpeg;
    char const* message; // after "broken.jpg: "
};

void PrintTo(BrokenCase const& c, std::ostream* os)
{
    *os << c.what;
}

std::vector<BrokenCase> broken_cases()
{
    size_t const scan = test::first_scan_offset(BASELINE);
    size_t const middle = scan + (BASELINE.size() - scan) / 2;
    size_t const sof = find_marker(BASELINE, 0xc0);
    auto with_size = [&](uint16_t w, uint16_t h) {
        return changed(BASELINE, sof + 5, { uint8_t(h >> 8), uint8_t(h), uint8_t(w >> 8), uint8_t(w) });
    };
    return {
        { "cut in the middle of the scan", cut(BASELINE, middle), "truncated file" },
        { "cut just before EOI", cut(BASELINE, BASELINE.size() - 2), "truncated file" },
        { "progressive, cut in a later scan", cut(PROGRESSIVE, PROGRESSIVE.size() - 40), "truncated file" },
        { "progressive, cut between scans",
            cut(PROGRESSIVE, find_marker(PROGRESSIVE, 0xda, test::first_scan_offset(PROGRESSIVE))), "truncated file" },
        { "cut in the header", cut(BASELINE, sof + 6), "truncated file" },
        { "SOI only", { 0xff, 0xd8 }, "truncated file" },
        { "empty", {}, "truncated file" },
        { "no image before EOI", { 0xff, 0xd8, 0xff, 0xd9 },
            "not a valid JPEG file (JPEG datastream contains no image)" },
        { "too large", with_size(60000, 60000), "image too large (60000 x 60000)" },
        { "height 0", with_size(48, 0), "not a valid JPEG file (Empty JPEG image (DNL not supported))" },
        { "two components", encode_jpeg(4, 4, std::vector<uint8_t>(32, 9), { .colour = Colour::TwoChannel }),
            "unsupported JPEG feature (2 colour components)" },
    };
}

// A file whose bytes end before its EOI marker was cut (copied off a card too early, say):
// it is refused whatever libjpeg would make up for the rest.
class JpegBroken : public testing::TestWithParam<BrokenCase> { };

TEST_P(JpegBroken, IsAnErrorNamingTheFile)
{
    EXPECT_EQ(error_of(GetParam().jpeg, "broken.jpg"), std::string("broken.jpg: ") + GetParam().message)
        << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Files, JpegBroken, testing::ValuesIn(broken_cases()),
    [](auto const& info) { return "case" + std::to_string(info.index); });

// ---------------------------------------------------------------------------------------
// Coefficient arrays from a worker's pool

DecodedImage decode_with_pool(std::vector<uint8_t> const& bytes, BlockPool& pool)
{
    CheckingSink sink;
    sink.use_pool(&pool);
    DecodedImage decoded;
    decoded.info = decode_jpeg(bytes, "pooled.jpg", sink);
    EXPECT_TRUE(sink.complete());
    decoded.raster = sink.take();
    return decoded;
}

std::vector<uint8_t> noise_jpeg(int width, int height, uint32_t seed, JpegOptions options)
{
    Raster const picture = test::noise_raster(width, height, seed);
    size_t const samples = size_t(width) * size_t(height) * size_t(test::input_components(options.colour));
    return encode_jpeg(width, height, std::span(picture.data(), samples), options);
}

// One pool through a run of photos, as a worker's: each photo finds the blocks the one
// before left with its coefficients in them, and must still decode exactly as with fresh
// memory (progressive scans refine what is there, so stale coefficients would show). A
// failed decode leaves its blocks free for the next.
TEST(JpegBlockPool, ReusedBlocksGiveThePixelsOfFreshMemory)
{
    struct Photo {
        char const* what;
        std::vector<uint8_t> jpeg;
        bool fails = false;
    };
    Photo const photos[] = {
        { "large progressive", noise_jpeg(96, 80, 1, { .progressive = true }) },
        { "smaller progressive in the large one's blocks", noise_jpeg(64, 48, 2, { .progressive = true }) },
        { "arithmetic progressive", noise_jpeg(80, 64, 3, { .progressive = true, .arithmetic = true }) },
        { "baseline (no coefficient arrays)", noise_jpeg(64, 48, 4, {}) },
        { "greyscale progressive", noise_jpeg(96, 80, 5, { .colour = Colour::Grey, .progressive = true }) },
        { "progressive cut in a later scan", cut(PROGRESSIVE, PROGRESSIVE.size() - 40), true },
        { "4:4:4 progressive after the failure", noise_jpeg(64, 48, 6, { .progressive = true, .full_chroma = true }) },
        { "large progressive again", noise_jpeg(96, 80, 1, { .progressive = true }) },
    };
    BlockPool pool;
    for (auto const& photo : photos) {
        if (photo.fails) {
            CheckingSink sink;
            sink.use_pool(&pool);
            EXPECT_THROW(decode_jpeg(photo.jpeg, "cut.jpg", sink), Error) << photo.what;
            continue;
        }
        DecodedImage const pooled = decode_with_pool(photo.jpeg, pool);
        EXPECT_TRUE(same_pixels(pooled.raster, decode(photo.jpeg).raster)) << photo.what;
    }
    // Three components' arrays, each block reused rather than piled up: every block is free
    // again, and there are three.
    size_t blocks = 0;
    while (pool.take(1))
        ++blocks;
    EXPECT_EQ(blocks, 3u);
}

TEST(JpegBlockPool, ItsBlocksStayReservedAndARefusalComesBeforeAnyRow)
{
    // 96 x 80 at 4:2:0: luma 12 x 10 blocks, chroma 6 x 5 (MCUs hold one chroma block, so
    // nothing is rounded up); 128 bytes a block.
    std::vector<uint8_t> const jpeg = noise_jpeg(96, 80, 1, { .progressive = true });
    uint64_t const coefficient_bytes = (12 * 10 + 2 * 6 * 5) * 128;
    {
        test::ScopedMemoryBudget budget(uint64_t(1) << 30);
        uint64_t const before = memory_budget().held();
        {
            BlockPool pool;
            decode_with_pool(jpeg, pool);
            EXPECT_EQ(memory_budget().held() - before, coefficient_bytes)
                << "the pool's blocks, reserved while it keeps them";
            decode_with_pool(jpeg, pool);
            EXPECT_EQ(memory_budget().held() - before, coefficient_bytes) << "the same blocks again";
        }
        EXPECT_EQ(memory_budget().held(), before) << "released with the pool";
    }
    test::ScopedMemoryBudget budget(coefficient_bytes - 1);
    uint64_t const before = memory_budget().held();
    BlockPool pool;
    CheckingSink sink;
    sink.use_pool(&pool);
    try {
        decode_jpeg(jpeg, "big.jpg", sink);
        ADD_FAILURE() << "no error";
    } catch (Error const& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("big.jpg: needs ")) << error.what();
    }
    EXPECT_EQ(sink.rows_received(), 0);
    EXPECT_EQ(memory_budget().held(), before) << "the pool keeps none of the blocks it was refused";
    EXPECT_EQ(pool.take(1), nullptr) << "the pool keeps none of the blocks it was refused";
}

// ---------------------------------------------------------------------------------------
// Damaged entropy-coded data inside a complete file

// A camera-sized picture in miniature: 8 rows of 16 x 16 MCUs of noise, so that damage part
// way through the scan leaves whole MCU rows above it untouched.
Raster const CAMERA = test::noise_raster(64, 128, 3);

std::vector<uint8_t> camera_jpeg(JpegOptions options)
{
    options.quality = 90;
    return encode_jpeg(CAMERA.width(), CAMERA.height(), std::span(CAMERA.data(), CAMERA.byte_size()), options);
}

std::vector<uint8_t> const CAMERA_BASELINE = camera_jpeg({});
std::vector<uint8_t> const CAMERA_PROGRESSIVE = camera_jpeg({ .progressive = true });
std::vector<uint8_t> const CAMERA_RESTARTS = camera_jpeg({ .restart_rows = 1 });

// Where the scan data of `jpeg` is three quarters through: past its sixth MCU row of eight.
size_t late_in_scan(std::vector<uint8_t> const& jpeg, size_t scan_start)
{
    size_t const end = find_marker(jpeg, 0xd9, scan_start);
    return scan_start + (end - scan_start) * 3 / 4;
}

// The start of the last scan's entropy-coded data. FF DA cannot occur inside scan data
// (0xff is stuffed with 0x00 there), so the last one is the last SOS marker.
size_t last_scan_offset(std::vector<uint8_t> const& jpeg)
{
    size_t sos = 0;
    for (size_t i = 0; i + 3 < jpeg.size(); ++i)
        if (jpeg[i] == 0xff && jpeg[i + 1] == 0xda)
            sos = i;
    return sos + 2 + (size_t(jpeg[sos + 2]) << 8 | jpeg[sos + 3]);
}

// The file cut at `at` and closed there with EOI, as a writer that stopped short leaves it.
std::vector<uint8_t> closed_at(std::vector<uint8_t> const& jpeg, size_t at)
{
    std::vector<uint8_t> bytes = cut(jpeg, at);
    bytes.insert(bytes.end(), { 0xff, 0xd9 });
    return bytes;
}

// A progressive file taken apart: everything before the first SOS, each scan (its SOS
// segment and entropy-coded data; other segments between scans, such as DHT, go with the
// scan they precede), and EOI.
struct Scans {
    std::vector<uint8_t> head;
    std::vector<std::vector<uint8_t>> scans;

    // Ss and Ah of a scan's SOS segment (its spectral start, and the successive
    // approximation bit it refines: 0 for a first scan).
    uint8_t spectral_start(size_t i) const { return sos_byte(i, 0); }
    uint8_t refines(size_t i) const { return sos_byte(i, 2) >> 4; }

    std::vector<uint8_t> join(std::vector<size_t> const& order) const
    {
        std::vector<uint8_t> bytes = head;
        for (size_t i : order)
            bytes.insert(bytes.end(), scans[i].begin(), scans[i].end());
        bytes.insert(bytes.end(), { 0xff, 0xd9 });
        return bytes;
    }

private:
    // Byte `k` after the component list of scan i's SOS segment (Ss, Se, Ah/Al).
    uint8_t sos_byte(size_t i, size_t k) const
    {
        std::vector<uint8_t> const& scan = scans[i];
        size_t const sos = find_marker(scan, 0xda, 0);
        return scan[sos + 5 + 2 * size_t(scan[sos + 4]) + k];
    }
};

Scans split_scans(std::vector<uint8_t> const& jpeg)
{
    Scans parts;
    size_t const first_sos = find_marker(jpeg, 0xda);
    parts.head.assign(jpeg.begin(), jpeg.begin() + ptrdiff_t(first_sos));
    size_t start = first_sos;
    size_t at = first_sos;
    bool in_data = false;
    while (at + 1 < jpeg.size()) {
        if (jpeg[at] != 0xff) {
            ++at;
            continue;
        }
        uint8_t const marker = jpeg[at + 1];
        if (marker == 0x00 || (marker >= 0xd0 && marker <= 0xd7)) { // stuffed byte, restart
            at += 2;
            continue;
        }
        if (marker == 0xda && !in_data) { // this scan's own SOS: skip its header
            at += 2 + (size_t(jpeg[at + 2]) << 8 | jpeg[at + 3]);
            in_data = true;
            continue;
        }
        if (in_data) { // the first marker after a scan's data ends that scan
            parts.scans.emplace_back(jpeg.begin() + ptrdiff_t(start), jpeg.begin() + ptrdiff_t(at));
            start = at;
            in_data = false;
        }
        if (marker == 0xd9)
            break;
        if (marker != 0xda)
            at += 2 + (size_t(jpeg[at + 2]) << 8 | jpeg[at + 3]);
    }
    return parts;
}

// What plain libjpeg makes of a file with its default settings (the accurate integer IDCT,
// fancy upsampling, RGB out), warnings only counted: the picture every libjpeg-based viewer
// shows. Our decoder must give the same for damaged files it accepts.
struct PlainJpegError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

Raster plain_libjpeg(std::vector<uint8_t> const& bytes)
{
    PlainJpegError errors {};
    jpeg_decompress_struct cinfo {};
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<PlainJpegError*>(c->err)->jump, 1); };
    errors.pub.output_message = [](j_common_ptr) {};
    Raster out;
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        ADD_FAILURE() << "libjpeg gave up";
        return out;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    out = Raster::create(cinfo.output_width, cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.row(int(cinfo.output_scanline));
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

// Rows from the top that are the same in both.
int same_top_rows(Raster const& a, Raster const& b)
{
    int y = 0;
    while (y < a.height() && y < b.height() && std::memcmp(a.row(y), b.row(y), a.stride()) == 0)
        ++y;
    return y;
}

struct DamagedCase {
    char const* what;
    std::vector<uint8_t> jpeg;
    std::vector<uint8_t> const* good; // the undamaged file
    int intact_rows; // top rows that must decode as in the good file
    bool loses_pixels; // whether some pixels must differ from the good file's
};

void PrintTo(DamagedCase const& c, std::ostream* os)
{
    *os << c.what;
}

// CAMERA_PROGRESSIVE with its scans in another order: `move` taken out and put back before
// `before`.
std::vector<uint8_t> reordered(size_t move, size_t before)
{
    Scans const parts = split_scans(CAMERA_PROGRESSIVE);
    std::vector<size_t> order;
    for (size_t i = 0; i < parts.scans.size(); ++i) {
        if (i == before)
            order.push_back(move);
        if (i != move)
            order.push_back(i);
    }
    return parts.join(order);
}

// The first scan that sends AC coefficients (Ss > 0) without refining them, and the first
// that refines AC coefficients (Ah > 0).
size_t first_ac_scan(Scans const& parts, bool refining)
{
    for (size_t i = 0; i < parts.scans.size(); ++i)
        if (parts.spectral_start(i) > 0 && (parts.refines(i) > 0) == refining)
            return i;
    ADD_FAILURE() << "no such scan";
    return 0;
}

// `quarters` quarters through the first scan's entropy-coded data of a progressive file
// (where late_in_scan would look up to EOI, across every scan).
size_t into_first_scan(std::vector<uint8_t> const& jpeg, int quarters)
{
    Scans const parts = split_scans(jpeg);
    size_t const start = test::first_scan_offset(jpeg);
    size_t const end = parts.head.size() + parts.scans[0].size();
    return start + (end - start) * size_t(quarters) / 4;
}

std::vector<DamagedCase> damaged_cases()
{
    size_t const late = late_in_scan(CAMERA_BASELINE, test::first_scan_offset(CAMERA_BASELINE));
    Scans const progressive_scans = split_scans(CAMERA_PROGRESSIVE);
    size_t const first_refinement = first_ac_scan(progressive_scans, true);
    // 48 one bits (0xff is stuffed with 0x00): no Huffman code is all ones (ISO 10918-1
    // annex C), and no code plus its extra bits is longer than 27 bits.
    std::vector<uint8_t> ones;
    for (int i = 0; i < 6; ++i)
        ones.insert(ones.end(), { 0xff, 0x00 });
    size_t const last_scan = last_scan_offset(CAMERA_PROGRESSIVE);
    size_t const late_in_last = late_in_scan(CAMERA_PROGRESSIVE, last_scan);
    size_t const rst = find_marker(CAMERA_RESTARTS, 0xd4, test::first_scan_offset(CAMERA_RESTARTS));
    // Six MCU rows are whole before the damage; the seventh's chroma already shapes the
    // sixth's last rows through smooth upsampling, so five rows of MCUs are checked.
    return {
        // A stray marker (RST5 in a file without restart intervals), libjpeg's "Corrupt JPEG
        // data: premature end of data segment": the rest of the scan is lost.
        { "marker inside the scan", changed(CAMERA_BASELINE, late, { 0xff, 0xd5 }), &CAMERA_BASELINE, 80, true },
        // "Corrupt JPEG data: bad Huffman code".
        { "bad Huffman code", changed(CAMERA_BASELINE, late, ones), &CAMERA_BASELINE, 80, true },
        // "Corrupt JPEG data: found marker 0xd7 instead of RST4": taken for the missing RST4.
        { "restart marker out of order", changed(CAMERA_RESTARTS, rst, { 0xff, 0xd7 }), &CAMERA_RESTARTS, 64, false },
        // The last refinement scan ends early at EOI: its lower blocks keep the coarser values.
        { "last progressive scan cut short", changed(CAMERA_PROGRESSIVE, late_in_last, { 0xff, 0xd9 }),
            &CAMERA_PROGRESSIVE, 80, true },
        // The scan's data stops and EOI follows ("premature end of data segment"): the rows
        // the scan never reached are grey.
        { "scan cut short, EOI kept", closed_at(CAMERA_BASELINE, late), &CAMERA_BASELINE, 80, true },
        // Only part of the first (DC) scan came: the rest of the picture never arrived at all,
        // the part that did has no detail.
        { "first progressive scan cut short, EOI kept",
            closed_at(CAMERA_PROGRESSIVE, into_first_scan(CAMERA_PROGRESSIVE, 3)), &CAMERA_PROGRESSIVE, 0, true },
        // An inconsistent progression sequence: libjpeg warns and decodes the scans as they
        // come. AC coefficients before the DC scan are the very same coefficients...
        { "AC scan before the DC scan", reordered(first_ac_scan(progressive_scans, false), 0), &CAMERA_PROGRESSIVE,
            CAMERA.height(), false },
        // ... a refinement before the scan it refines is not.
        { "refinement before its first scan", reordered(first_refinement, 0), &CAMERA_PROGRESSIVE, 0, true },
    };
}

class JpegDamaged : public testing::TestWithParam<DamagedCase> { };

TEST_P(JpegDamaged, DecodesAsLibjpegRecoversIt)
{
    DamagedCase const& c = GetParam();
    auto const good = decode(*c.good);
    auto const damaged = decode(c.jpeg, "damaged.jpg");
    ASSERT_EQ(damaged.raster.width(), good.raster.width());
    ASSERT_EQ(damaged.raster.height(), good.raster.height());
    int const intact = same_top_rows(damaged.raster, good.raster);
    EXPECT_GE(intact, c.intact_rows);
    EXPECT_EQ(intact < good.raster.height(), c.loses_pixels) << intact << " rows the same";
    EXPECT_TRUE(same_pixels(damaged.raster, plain_libjpeg(c.jpeg))) << "as libjpeg recovers it";
}

INSTANTIATE_TEST_SUITE_P(Files, JpegDamaged, testing::ValuesIn(damaged_cases()),
    [](auto const& info) { return "case" + std::to_string(info.index); });

// What a scan that stops at a marker leaves: blocks with no coefficients, mid-grey; the same
// file cut where the damage was, with no EOI, ends before its image does and is refused.
TEST(JpegDamagedFile, BlocksAfterAnEarlyEndAreGreyAndTheSameFileCutIsRefused)
{
    size_t const late = late_in_scan(CAMERA_BASELINE, test::first_scan_offset(CAMERA_BASELINE));
    // Libjpeg smooths a picture that has only its DC values, from blocks up to two away: the
    // bottom is left far from any block that came.
    size_t const early_in_first = into_first_scan(CAMERA_PROGRESSIVE, 1);
    struct Case {
        char const* what;
        std::vector<uint8_t> damaged;
        std::vector<uint8_t> cut;
    };
    Case const cases[] = {
        { "stray marker", changed(CAMERA_BASELINE, late, { 0xff, 0xd5 }), cut(CAMERA_BASELINE, late) },
        { "EOI inside the scan", closed_at(CAMERA_BASELINE, late), cut(CAMERA_BASELINE, late) },
        { "EOI inside the first progressive scan", closed_at(CAMERA_PROGRESSIVE, early_in_first),
            cut(CAMERA_PROGRESSIVE, early_in_first) },
    };
    for (auto const& c : cases) {
        auto const damaged = decode(c.damaged);
        int const last = CAMERA.height() - 1;
        for (int x = 0; x < CAMERA.width(); ++x)
            ASSERT_EQ(damaged.raster.pixel(x, last), (Rgb { 128, 128, 128 })) << c.what << ", x = " << x;
        EXPECT_EQ(error_of(c.cut, "cut.jpg"), "cut.jpg: truncated file") << c.what;
    }
}

// Junk between segments and after EOI does not touch the pixels; libjpeg only warns.
TEST(JpegHarmless, JunkOutsideTheImageDataIsIgnored)
{
    auto const clean = decode(BASELINE);
    size_t const dqt = find_marker(BASELINE, 0xdb);
    auto junk_in_header = BASELINE;
    junk_in_header.insert(junk_in_header.begin() + ptrdiff_t(dqt), { 0x12, 0x34, 0x00, 0xff, 0x00 });
    auto junk_after_eoi = BASELINE;
    junk_after_eoi.insert(junk_after_eoi.end(), { 0x00, 0x01, 0x02 });
    EXPECT_TRUE(same_pixels(decode(junk_in_header).raster, clean.raster));
    EXPECT_TRUE(same_pixels(decode(junk_after_eoi).raster, clean.raster));
}

// Rows reach the sink as they are decoded: a sink that stops at row 5 stops the decoder
// before it meets the end of a file cut in half.
TEST(JpegHarmless, RowsStreamBeforeLaterDataIsRead)
{
    size_t const scan = test::first_scan_offset(BASELINE);
    auto const half = cut(BASELINE, scan + (BASELINE.size() - scan) / 2);
    CheckingSink sink(5);
    EXPECT_THROW(decode_jpeg(half, "x.jpg", sink), test::SinkStopped);
    EXPECT_EQ(sink.rows_received(), 5);
}

TEST(JpegHarmless, SinkExceptionPassesThrough)
{
    for (auto const* jpeg : { &BASELINE, &PROGRESSIVE }) {
        CheckingSink sink(5);
        EXPECT_THROW(decode_jpeg(*jpeg, "x.jpg", sink), test::SinkStopped);
        EXPECT_EQ(sink.rows_received(), 5);
    }
}

// ---------------------------------------------------------------------------------------
// Orientation

std::vector<uint8_t> xmp_app1(std::string const& markup, bool element)
{
    std::string const packet = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + test::xmp_packet(markup, element);
    return std::vector<uint8_t>(packet.begin(), packet.end());
}

struct OrientationCase {
    char const* what;
    std::vector<std::vector<uint8_t>> segments; // APP1 payloads, in file order
    Orientation expected;
};

void PrintTo(OrientationCase const& c, std::ostream* os)
{
    *os << c.what;
}

std::vector<OrientationCase> orientation_cases()
{
    using test::exif_with_orientation;
    auto const exif_no_tag = test::build_tiff({ .exif_prefix = true, .entries = { { 296, test::TIFF_SHORT, 1, 2 } } });
    auto exif_broken = exif_with_orientation(5, true, true);
    exif_broken[6] = 'X'; // byte order
    auto const exif_cut = test::build_tiff({ .exif_prefix = true, .entries = { { 274, 3, 1, 6 } }, .cut_to = 14 });
    auto const xmp3 = xmp_app1("tiff:Orientation=\"3\"", false);
    return {
        { "none", {}, Orientation::Normal },
        { "Exif little-endian", { exif_with_orientation(6, true, true) }, Orientation::Rotate90Clockwise },
        { "Exif big-endian", { exif_with_orientation(8, false, true) }, Orientation::Rotate90CounterClockwise },
        { "Exif value 0", { exif_with_orientation(0, true, true) }, Orientation::Normal },
        { "XMP only, attribute", { xmp_app1("tiff:Orientation=\"5\"", false) }, Orientation::Transpose },
        { "XMP only, element", { xmp_app1("<tiff:Orientation>7</tiff:Orientation>", true) }, Orientation::Transverse },
        { "XMP first, Exif wins", { xmp3, exif_with_orientation(6, true, true) }, Orientation::Rotate90Clockwise },
        { "Exif value 1 wins over XMP", { exif_with_orientation(1, false, true), xmp3 }, Orientation::Normal },
        { "Exif without the tag: XMP decides", { exif_no_tag, xmp3 }, Orientation::Rotate180 },
        { "malformed Exif: XMP decides", { exif_broken, xmp3 }, Orientation::Rotate180 },
        { "Exif cut inside IFD0: XMP decides", { exif_cut, xmp3 }, Orientation::Rotate180 },
        { "second Exif ignored after a well-formed first", { exif_no_tag, exif_with_orientation(6, true, true) },
            Orientation::Normal },
        { "second Exif used after a malformed first", { exif_broken, exif_with_orientation(6, true, true) },
            Orientation::Rotate90Clockwise },
        { "TIFF without the Exif prefix is not Exif", { exif_with_orientation(6) }, Orientation::Normal },
    };
}

class JpegOrientation : public testing::TestWithParam<OrientationCase> { };

TEST_P(JpegOrientation, ComesFromExifThenXmp)
{
    JpegOptions options;
    for (auto const& payload : GetParam().segments)
        options.markers.push_back({ JPEG_APP0 + 1, payload });
    auto decoded = decode(encode_picture(options));
    EXPECT_EQ(decoded.info.orientation, GetParam().expected) << GetParam().what;
    EXPECT_EQ(decoded.info.width, W);
}

INSTANTIATE_TEST_SUITE_P(Segments, JpegOrientation, testing::ValuesIn(orientation_cases()),
    [](auto const& info) { return "case" + std::to_string(info.index); });

// ---------------------------------------------------------------------------------------
// Corpora

DecodedImage decode_corpus(std::string const& path)
{
    return decode(test::read_corpus_file(path), path);
}

// The orientation examples hold one picture stored eight ways; turned upright by the
// orientation we report, each matches the unrotated one.
TEST(JpegCorpus, OrientationExamplesTurnUprightAlike)
{
    for (char const* shape : { "Landscape", "Portrait" }) {
        auto upright = decode_corpus(std::string("exif-orientation/") + shape + "_1.jpg");
        for (int n = 2; n <= 8; ++n) {
            std::string const path = std::string("exif-orientation/") + shape + "_" + std::to_string(n) + ".jpg";
            SCOPED_TRACE(path);
            auto decoded = decode_corpus(path);
            ASSERT_EQ(int(decoded.info.orientation), n);
            // Each file was encoded anew, so they differ a little; a wrong turn (one that
            // gives the same size) differs a lot.
            static constexpr int WRONG[9] = { 0, 0, 4, 2, 3, 7, 8, 5, 6 };
            Raster wrong = apply_orientation(decoded.raster.clone(), Orientation(WRONG[n]));
            Raster turned = apply_orientation(std::move(decoded.raster), decoded.info.orientation);
            double const right_difference = mean_difference(turned, upright.raster);
            EXPECT_LT(right_difference, 5.0);
            EXPECT_GT(mean_difference(wrong, upright.raster), 4 * right_difference);
        }
    }
}

TEST(JpegCorpus, GeneratedQuadrantsKeepTheirColours)
{
    // Stored 64 x 32: red, green / blue, white; orientation 6 is reported, not applied.
    auto decoded = decode_corpus("generated/jpeg_exif_ii_o6.jpg");
    ASSERT_EQ(decoded.raster.width(), 64);
    EXPECT_EQ(decoded.info.orientation, Orientation::Rotate90Clockwise);
    EXPECT_TRUE(near(decoded.raster.pixel(8, 8), { 255, 0, 0 }, 8));
    EXPECT_TRUE(near(decoded.raster.pixel(56, 8), { 0, 255, 0 }, 8));
    EXPECT_TRUE(near(decoded.raster.pixel(8, 24), { 0, 0, 255 }, 8));
    EXPECT_TRUE(near(decoded.raster.pixel(56, 24), { 255, 255, 255 }, 8));
    // The progressive twin of the same picture.
    auto progressive = decode_corpus("generated/jpeg_progressive_exif_o6.jpg");
    EXPECT_LT(mean_difference(progressive.raster, decoded.raster), 3.0);
}

}
}
