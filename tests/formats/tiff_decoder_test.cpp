// The TIFF layouts that Debian's encoders seldom write, built sample by sample with libtiff
// (tests/data/formats holds the common ones): how each kind of sample becomes RGB, that the
// Orientation tag is returned and never applied here, and what is refused.

#include "base/error.h"
#include "formats/decode.h"
#include "memory/memory_budget.h"
#include "support/budget_guard.h"
#include "support/checking_sink.h"
#include "support/pixel_assert.h"
#include "support/stopping_sink.h"
#include "support/tiff_builder.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace nijiori {
namespace {

using Bytes = std::vector<uint8_t>;

Raster raster_of(int width, int height, std::vector<Rgb> const& pixels)
{
    Raster raster = Raster::create(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            raster.set_pixel(x, y, pixels[size_t(y * width + x)]);
    return raster;
}

// A picture of distinct colours, for the layouts that must keep every sample.
Raster gradient(int width, int height)
{
    Raster raster = Raster::create(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            raster.set_pixel(x, y, Rgb { uint8_t(10 * x), uint8_t(15 * y), uint8_t(250 - 5 * x - 3 * y) });
    return raster;
}

Bytes sixteen_bit(std::vector<uint16_t> const& samples)
{
    Bytes bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// The raster's channels as 16-bit samples (v * 257, which narrows back to v), in separate
// planes.
Bytes separate_16_bit_planes(Raster const& raster)
{
    std::vector<uint16_t> samples;
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < raster.height(); ++y)
            for (int x = 0; x < raster.width(); ++x) {
                Rgb const p = raster.pixel(x, y);
                samples.push_back(uint16_t((c == 0 ? p.r : c == 1 ? p.g : p.b) * 257));
            }
    return sixteen_bit(samples);
}

struct SampleCase {
    std::string label;
    test::TiffPage page;
    std::shared_ptr<Raster const> expected;
};

std::shared_ptr<Raster const> shared(Raster raster)
{
    return std::make_shared<Raster const>(std::move(raster));
}

void PrintTo(SampleCase const& c, std::ostream* os)
{
    *os << c.label;
}

test::TiffPage page(uint32_t width, uint32_t height, uint16_t photometric, uint16_t bits, uint16_t samples, Bytes data)
{
    test::TiffPage p;
    p.width = width;
    p.height = height;
    p.photometric = photometric;
    p.bits = bits;
    p.samples = samples;
    p.data = std::move(data);
    return p;
}

std::vector<SampleCase> sample_cases()
{
    Rgb const black { 0, 0, 0 };
    Rgb const white { 255, 255, 255 };
    std::vector<SampleCase> cases;
    // 1 bit, white is zero: set bits are black.
    cases.push_back({ "Grey1BitWhiteIsZero", page(4, 1, PHOTOMETRIC_MINISWHITE, 1, 1, { 0xa0 }),
        shared(raster_of(4, 1, { black, white, black, white })) });
    cases.push_back({ "Grey2Bits", page(4, 1, PHOTOMETRIC_MINISBLACK, 2, 1, { 0x1b }),
        shared(raster_of(4, 1, { black, { 85, 85, 85 }, { 170, 170, 170 }, white })) });
    cases.push_back({ "Grey4Bits", page(4, 1, PHOTOMETRIC_MINISBLACK, 4, 1, { 0x05, 0xaf }),
        shared(raster_of(4, 1, { black, { 85, 85, 85 }, { 170, 170, 170 }, white })) });
    // 129 / 257 is 0.502: rounded to 1 (the top byte alone would be 0).
    cases.push_back(
        { "Grey16BitsRounded", page(4, 1, PHOTOMETRIC_MINISBLACK, 16, 1, sixteen_bit({ 0, 129, 32896, 65535 })),
            shared(raster_of(4, 1, { black, { 1, 1, 1 }, { 128, 128, 128 }, white })) });
    {
        // 16-bit colour map entries, rounded: index i is (17 i, 1 for index 1 else 0, 255 - 17 i).
        test::TiffPage p = page(4, 1, PHOTOMETRIC_PALETTE, 4, 1, { 0x01, 0xf2 });
        p.colour_map.resize(48);
        for (int i = 0; i < 16; ++i) {
            p.colour_map[size_t(i)] = uint16_t(0x1111 * i);
            p.colour_map[size_t(16 + i)] = i == 1 ? 129 : 0;
            p.colour_map[size_t(32 + i)] = uint16_t(65535 - 0x1111 * i);
        }
        cases.push_back({ "Palette4BitsWith16BitMap", p,
            shared(raster_of(4, 1, { { 0, 0, 255 }, { 17, 1, 238 }, { 255, 0, 0 }, { 34, 0, 221 } })) });
    }
    {
        // A map whose entries are all below 256 was written as 8-bit values: taken as they are.
        test::TiffPage p = page(4, 1, PHOTOMETRIC_PALETTE, 8, 1, { 0, 7, 200, 255 });
        p.colour_map.resize(768);
        for (int i = 0; i < 256; ++i) {
            p.colour_map[size_t(i)] = uint16_t(i);
            p.colour_map[size_t(256 + i)] = uint16_t(255 - i);
            p.colour_map[size_t(512 + i)] = uint16_t(i / 2);
        }
        cases.push_back({ "Palette8BitsWith8BitMap", p,
            shared(raster_of(4, 1, { { 0, 255, 0 }, { 7, 248, 3 }, { 200, 55, 100 }, { 255, 0, 127 } })) });
    }
    // CMYK: R = (255 - C)(255 - K) / 255, rounded, and so on.
    auto const cmyk_rgb = shared(raster_of(4, 1, { white, { 0, 255, 255 }, black, { 167, 111, 55 } }));
    std::vector<uint8_t> const cmyk { 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255, 64, 128, 192, 32 };
    cases.push_back({ "Cmyk8Bits", page(4, 1, PHOTOMETRIC_SEPARATED, 8, 4, cmyk), cmyk_rgb });
    {
        std::vector<uint16_t> planes(16);
        for (size_t i = 0; i < 16; ++i)
            planes[(i % 4) * 4 + i / 4] = uint16_t(cmyk[i] * 257);
        test::TiffPage p = page(4, 1, PHOTOMETRIC_SEPARATED, 16, 4, sixteen_bit(planes));
        p.separate = true;
        cases.push_back({ "Cmyk16BitsSeparatePlanes", p, cmyk_rgb });
    }
    {
        // Tiles of 16 over 20 x 17: partial tiles at the right and the bottom.
        Raster const picture = gradient(20, 17);
        test::TiffPage p = page(20, 17, PHOTOMETRIC_RGB, 16, 3, separate_16_bit_planes(picture));
        p.separate = true;
        p.tile_side = 16;
        p.compression = COMPRESSION_ADOBE_DEFLATE;
        cases.push_back({ "Rgb16BitsSeparateTiles", p, shared(picture.clone()) });
    }
    {
        Raster const picture = gradient(5, 3);
        Bytes data;
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x) {
                Rgb const c = picture.pixel(x, y);
                data.insert(data.end(), { c.r, c.g, c.b, 0 }); // wholly transparent
            }
        test::TiffPage p = page(5, 3, PHOTOMETRIC_RGB, 8, 4, data);
        p.extra_samples = 1;
        p.rows_per_strip = 2;
        cases.push_back({ "RgbWithTransparentAlphaKeepsItsColours", p, shared(picture.clone()) });
    }
    // L*a*b*, 8 bits: white and black; L* 50.2 is sRGB grey 119; (53.3, 80, 67) is about
    // sRGB red. Without a white point tag (D50), white is still white.
    auto const lab_rgb = shared(raster_of(4, 1, { white, black, { 119, 119, 119 }, { 255, 2, 1 } }));
    Bytes const lab { 255, 0, 0, 0, 0, 0, 128, 0, 0, 136, 80, 67 };
    {
        test::TiffPage p = page(4, 1, PHOTOMETRIC_CIELAB, 8, 3, lab);
        p.white_point = { 0.3127f, 0.3290f };
        cases.push_back({ "Lab8BitsD65", p, lab_rgb });
    }
    cases.push_back({ "Lab8BitsD50WhiteStaysWhite", page(2, 1, PHOTOMETRIC_CIELAB, 8, 3, { 255, 0, 0, 0, 0, 0 }),
        shared(raster_of(2, 1, { white, black })) });
    return cases;
}

class TiffSamples : public testing::TestWithParam<SampleCase> { };

TEST_P(TiffSamples, BecomeRgbAsTheirKindSays)
{
    SampleCase const& c = GetParam();
    Bytes const bytes = test::tiff_of(c.page);
    DecodedImage const image = decode_image(bytes, "page.tif");
    EXPECT_EQ(image.info.format, ImageFormat::Tiff);
    EXPECT_TRUE(test::same_pixels(image.raster, *c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TiffSamples, testing::ValuesIn(sample_cases()), [](auto const& info) { return info.param.label; });

// Every value of the Orientation tag is returned for the caller to apply, and the rows come
// as stored, unturned and unflipped, at the stored size (a value outside 1..8 is as stored).
TEST(TiffOrientation, IsReturnedAndNeverAppliedHere)
{
    Raster const stored = gradient(6, 4);
    for (uint16_t tag = 1; tag <= 9; ++tag) {
        Bytes const bytes = test::tiff_of(stored, tag);
        DecodedImage const image = decode_image(bytes, "turned.tif");
        EXPECT_EQ(image.info.orientation, orientation_from_tag(tag)) << "tag " << tag;
        EXPECT_TRUE(test::same_pixels(image.raster, stored)) << "tag " << tag;
    }
}

struct RefusalCase {
    char const* label;
    Bytes bytes;
    char const* message_start; // after "bad.tif: "
};

void PrintTo(RefusalCase const& c, std::ostream* os)
{
    *os << c.label;
}

// The offset of the value of the first page's tag `tag` (a classic little-endian TIFF, as
// tiff_of writes them).
size_t value_offset_of(Bytes const& tiff, uint16_t tag)
{
    auto u16 = [&](size_t at) { return size_t(tiff[at] | tiff[at + 1] << 8); };
    auto u32 = [&](size_t at) {
        return size_t(tiff[at]) | size_t(tiff[at + 1]) << 8 | size_t(tiff[at + 2]) << 16 | size_t(tiff[at + 3]) << 24;
    };
    size_t const ifd = u32(4);
    for (size_t i = 0; i < u16(ifd); ++i) {
        size_t const entry = ifd + 2 + 12 * i;
        if (u16(entry) == tag)
            return entry + 8;
    }
    throw std::runtime_error("no such tag");
}

Bytes with_u32(Bytes bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + size_t(i)] = uint8_t(value >> (8 * i));
    return bytes;
}

// The first page's tag `tag` made one LONG of `value`.
Bytes with_long_tag(Bytes bytes, uint16_t tag, uint32_t value)
{
    size_t const at = value_offset_of(bytes, tag);
    bytes[at - 6] = 4; // type LONG
    bytes[at - 5] = 0;
    return with_u32(with_u32(std::move(bytes), at - 4, 1), at, value);
}

std::vector<RefusalCase> refusal_cases()
{
    Bytes const one_strip = test::tiff_of(page(4, 2, PHOTOMETRIC_RGB, 8, 3, Bytes(24, 9)));
    test::TiffPage palette = page(2, 1, PHOTOMETRIC_PALETTE, 8, 1, { 0, 1 });
    palette.colour_map.assign(768, 40000);
    Bytes const palette_tiff = test::tiff_of(palette);
    uint32_t const beyond = uint32_t(palette_tiff.size()) + 100;
    return {
        { "StripPastTheEnd", with_long_tag(one_strip, TIFFTAG_STRIPOFFSETS, 1u << 20), "damaged TIFF image data" },
        // libtiff would drop an 8-bit page's colour map it cannot read, and show the indices
        // as grey.
        { "ColourMapPastTheEnd", with_u32(palette_tiff, value_offset_of(palette_tiff, TIFFTAG_COLORMAP), beyond),
            "truncated file" },
        { "TooLarge", with_long_tag(one_strip, TIFFTAG_IMAGEWIDTH, 1u << 30), "image too large" },
        { "NoDirectory", with_u32(one_strip, 4, 1u << 20), "not a valid TIFF file" },
    };
}

class TiffRefusals : public testing::TestWithParam<RefusalCase> { };

TEST_P(TiffRefusals, NameTheFileAndWhy)
{
    RefusalCase const& c = GetParam();
    test::CheckingSink sink;
    try {
        decode_image(c.bytes, "bad.tif", sink);
        ADD_FAILURE() << "decoded";
    } catch (Cancelled const&) {
        ADD_FAILURE() << "cancelled";
    } catch (Error const& error) {
        EXPECT_EQ(std::string(error.what()).rfind(std::string("bad.tif: ") + c.message_start, 0), 0u) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, TiffRefusals, testing::ValuesIn(refusal_cases()), [](auto const& info) { return info.param.label; });

// What libtiff cannot turn into RGB is refused with its reason: floating-point samples.
TEST(TiffRefusals, FloatingPointSamplesAreRefusedWithTheReason)
{
    test::TiffPage floats = page(2, 1, PHOTOMETRIC_MINISBLACK, 32, 1, Bytes(8, 0));
    floats.sample_format = SAMPLEFORMAT_IEEEFP;
    Bytes const bytes = test::tiff_of(floats);
    test::CheckingSink sink;
    try {
        decode_image(bytes, "float.tif", sink);
        ADD_FAILURE() << "decoded";
    } catch (Error const& error) {
        EXPECT_EQ(std::string(error.what()).rfind("float.tif: unsupported TIFF image (", 0), 0u) << error.what();
    }
    EXPECT_EQ(sink.begins(), 0);
}

// The reader's buffers are reserved before the first row: a budget too small refuses the
// photo with the budget's report, and holds nothing afterwards.
TEST(TiffMemory, BudgetRefusesBeforeAnyRow)
{
    test::TiffPage big = page(2000, 1000, PHOTOMETRIC_RGB, 8, 3, Bytes(size_t(2000) * 1000 * 3, 7));
    Bytes const bytes = test::tiff_of(big); // one strip of 6 MB
    test::ScopedMemoryBudget budget(1 << 20);
    uint64_t const before = memory_budget().held();
    test::CheckingSink sink;
    try {
        decode_image(bytes, "big.tif", sink);
        ADD_FAILURE() << "decoded";
    } catch (Error const& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("big.tif: needs ")) << error.what();
    }
    EXPECT_EQ(sink.begins(), 0);
    EXPECT_EQ(memory_budget().held(), before);
}

// A stop is seen before the first row and between rows.
TEST(TiffStop, IsHonouredBeforeAndBetweenRows)
{
    Bytes const bytes = test::tiff_of(gradient(8, 8));
    for (int allowed : { 0, 4 }) {
        test::StoppingSink sink(allowed);
        EXPECT_THROW(decode_image(bytes, "stopped.tif", sink), Cancelled) << allowed;
        EXPECT_LT(sink.rows_received(), 8) << allowed;
    }
}

}
}
