#include "imaging/png_writer.h"

#include "imaging/error.h"
#include "support/pixel_assert.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace nijiori {
namespace {

using test::same_pixels;

// ---- An independent reader for what encode_png writes: chunks, zlib stream, filters.

uint32_t be32(uint8_t const* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
};

// Walks the file chunk by chunk (PNG 1.2 section 5), checking the signature, each length
// against what is left and each CRC. Adds a failure and returns what it got so far on any
// fault.
std::vector<Chunk> read_chunks(std::vector<uint8_t> const& png)
{
    static uint8_t const signature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    std::vector<Chunk> chunks;
    if (png.size() < 8 || std::memcmp(png.data(), signature, 8) != 0) {
        ADD_FAILURE() << "no PNG signature";
        return chunks;
    }
    size_t at = 8;
    while (at < png.size()) {
        if (png.size() - at < 12) {
            ADD_FAILURE() << "truncated chunk at " << at;
            return chunks;
        }
        uint32_t const length = be32(&png[at]);
        if (length > png.size() - at - 12) {
            ADD_FAILURE() << "chunk at " << at << " claims " << length << " bytes, more than the file has";
            return chunks;
        }
        Chunk chunk;
        chunk.type.assign(reinterpret_cast<char const*>(&png[at + 4]), 4);
        chunk.data.assign(png.begin() + long(at) + 8, png.begin() + long(at) + 8 + length);
        uint32_t const crc = uint32_t(crc32(0, &png[at + 4], 4 + length));
        EXPECT_EQ(be32(&png[at + 8 + length]), crc) << chunk.type << " chunk at " << at << ": bad CRC";
        chunks.push_back(std::move(chunk));
        at += 12 + length;
    }
    return chunks;
}

int paeth(int a, int b, int c)
{
    int const p = a + b - c;
    int const pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

struct Decoded {
    Raster image;
    std::vector<int> filters; // per row
};

// Everything after the signature, read and undone by the book; failures are added, not
// thrown.
Decoded decode(std::vector<uint8_t> const& png)
{
    Decoded result;
    std::vector<Chunk> const chunks = read_chunks(png);
    // Exactly IHDR, one or more IDAT, IEND.
    std::string order;
    for (auto const& c : chunks)
        order += c.type + " ";
    if (chunks.size() < 3 || chunks.front().type != "IHDR" || chunks.back().type != "IEND") {
        ADD_FAILURE() << "chunks: " << order;
        return result;
    }
    for (size_t i = 1; i + 1 < chunks.size(); ++i)
        EXPECT_EQ(chunks[i].type, "IDAT") << "chunks: " << order;
    EXPECT_TRUE(chunks.back().data.empty()) << "IEND has data";

    // PNG 1.2 section 4.1.1.
    std::vector<uint8_t> const& ihdr = chunks.front().data;
    if (ihdr.size() != 13) {
        ADD_FAILURE() << "IHDR of " << ihdr.size() << " bytes";
        return result;
    }
    uint32_t const width = be32(&ihdr[0]), height = be32(&ihdr[4]);
    EXPECT_EQ(ihdr[8], 8) << "bit depth";
    EXPECT_EQ(ihdr[9], 2) << "colour type";
    EXPECT_EQ(ihdr[10], 0) << "compression method";
    EXPECT_EQ(ihdr[11], 0) << "filter method";
    EXPECT_EQ(ihdr[12], 0) << "interlace method";

    std::vector<uint8_t> stream;
    for (size_t i = 1; i + 1 < chunks.size(); ++i) {
        EXPECT_FALSE(chunks[i].data.empty()) << "empty IDAT";
        stream.insert(stream.end(), chunks[i].data.begin(), chunks[i].data.end());
    }
    // RFC 1950 section 2.2: CM 8 with a 32K window, no preset dictionary, and FLEVEL 2 —
    // what zlib writes for level 6, its default.
    if (stream.size() < 2) {
        ADD_FAILURE() << "zlib stream of " << stream.size() << " bytes";
        return result;
    }
    EXPECT_EQ(stream[0], 0x78) << "CMF";
    EXPECT_EQ((stream[0] * 256 + stream[1]) % 31, 0) << "FCHECK";
    EXPECT_EQ(stream[1] & 0x20, 0) << "FDICT";
    EXPECT_EQ(stream[1] >> 6, 2) << "FLEVEL (2 = default, level 6)";

    size_t const row_bytes = size_t(width) * 3;
    std::vector<uint8_t> raw(size_t(height) * (row_bytes + 1) + 1); // one spare byte: no excess data
    z_stream z {};
    if (inflateInit(&z) != Z_OK) {
        ADD_FAILURE() << "inflateInit";
        return result;
    }
    z.next_in = stream.data();
    z.avail_in = uInt(stream.size());
    z.next_out = raw.data();
    z.avail_out = uInt(raw.size());
    int const status = inflate(&z, Z_FINISH);
    size_t const produced = raw.size() - z.avail_out;
    size_t const left_over = z.avail_in;
    inflateEnd(&z);
    EXPECT_EQ(status, Z_STREAM_END) << z.msg;
    EXPECT_EQ(left_over, 0u) << "bytes after the zlib stream";
    if (produced != raw.size() - 1) {
        ADD_FAILURE() << "image data of " << produced << " bytes, expected " << raw.size() - 1;
        return result;
    }

    // PNG 1.2 section 6: undo each row's filter.
    result.image = Raster::create(width, height);
    std::vector<uint8_t> above(row_bytes, 0);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t const* in = &raw[y * (row_bytes + 1)];
        int const filter = in[0];
        result.filters.push_back(filter);
        uint8_t* row = result.image.row(int(y));
        for (size_t i = 0; i < row_bytes; ++i) {
            int const a = i >= 3 ? row[i - 3] : 0;
            int const b = above[i];
            int const c = i >= 3 ? above[i - 3] : 0;
            int predictor = 0;
            switch (filter) {
            case 0: predictor = 0; break;
            case 1: predictor = a; break;
            case 2: predictor = b; break;
            case 3: predictor = (a + b) / 2; break;
            case 4: predictor = paeth(a, b, c); break;
            default:
                ADD_FAILURE() << "row " << y << ": filter type " << filter;
                return result;
            }
            row[i] = uint8_t(in[1 + i] + predictor);
        }
        std::memcpy(above.data(), row, row_bytes);
    }
    return result;
}

// ---- Images that each make one filter the clear choice, so that every filter's
// encoding is checked by the round trip.

using Painter = std::function<uint8_t(Raster const& image, int x, int y, int channel, std::mt19937& random)>;

Raster paint(int width, int height, Painter const& painter)
{
    Raster image = Raster::create(width, height);
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                image.row(y)[3 * x + c] = painter(image, x, y, c, random);
    return image;
}

uint8_t left_of(Raster const& image, int x, int y, int c) { return x ? image.row(y)[3 * (x - 1) + c] : 0; }
uint8_t above_of(Raster const& image, int x, int y, int c) { return y ? image.row(y - 1)[3 * x + c] : 0; }
uint8_t corner_of(Raster const& image, int x, int y, int c) { return x && y ? image.row(y - 1)[3 * (x - 1) + c] : 0; }

struct FilterCase {
    char const* name;
    int expected_filter;
    Painter painter;
};

std::vector<FilterCase> const FILTER_CASES = {
    // Values near zero as signed bytes, jumping about: any prediction only adds.
    { "none", 0, [](Raster const&, int, int, int, std::mt19937& r) { return uint8_t(std::array { 0, 16, 240 }[r() % 3]); } },
    // A ramp along each row, noise down the columns.
    { "sub", 1, [](Raster const& im, int x, int y, int c, std::mt19937& r) { return x ? uint8_t(left_of(im, x, y, c) + 3) : uint8_t(r()); } },
    // Noise along the first row, each row below it the one above plus 1.
    { "up", 2, [](Raster const& im, int x, int y, int c, std::mt19937& r) { return y ? uint8_t(above_of(im, x, y, c) + 1) : uint8_t(r()); } },
    // Each value the mean of its left and upper neighbours.
    { "average", 3, [](Raster const& im, int x, int y, int c, std::mt19937& r) {
         return x && y ? uint8_t((left_of(im, x, y, c) + above_of(im, x, y, c)) / 2) : uint8_t(r());
     } },
    // Each value the Paeth prediction from its neighbours.
    { "paeth", 4, [](Raster const& im, int x, int y, int c, std::mt19937& r) {
         return x && y ? uint8_t(paeth(left_of(im, x, y, c), above_of(im, x, y, c), corner_of(im, x, y, c))) : uint8_t(r());
     } },
};

void PrintTo(FilterCase const& c, std::ostream* out) { *out << c.name; }

class PngFilters : public testing::TestWithParam<FilterCase> { };

TEST_P(PngFilters, RoundTripsThroughTheFilterItFavours)
{
    FilterCase const& c = GetParam();
    Raster const image = paint(40, 12, c.painter);
    Decoded const decoded = decode(encode_png(image));
    EXPECT_TRUE(same_pixels(decoded.image, image));
    // The heuristic may prefer another filter on some rows (Paeth often predicts as well);
    // what matters is that the filter under test is used, and so checked by the round trip.
    size_t const uses = size_t(std::count(decoded.filters.begin(), decoded.filters.end(), c.expected_filter));
    EXPECT_GE(uses, 3u) << "filter " << c.expected_filter << " chosen for " << uses << " of " << decoded.filters.size() << " rows";
}

INSTANTIATE_TEST_SUITE_P(EachFilter, PngFilters, testing::ValuesIn(FILTER_CASES),
    [](testing::TestParamInfo<FilterCase> const& info) { return std::string(info.param.name); });

// ---- Sizes and content.

struct ImageCase {
    char const* name;
    int width, height;
    bool flat;
};

ImageCase const IMAGE_CASES[] = {
    { "one_pixel", 1, 1, false },
    { "one_column", 1, 9, false },
    { "one_row", 7, 1, false },
    { "seven_wide", 7, 5, false },
    { "flat_seven_wide", 7, 5, true },
    { "flat_one_wide", 1, 6, true },
    { "odd_size", 33, 17, false },
    // Noise does not compress: several IDAT chunks and several bands of rows.
    { "several_chunks", 301, 299, false },
    { "flat_large", 1000, 700, true },
    // Bands of about a megabyte are compressed apart and joined into one stream.
    { "noise_several_bands", 900, 700, false },
};

void PrintTo(ImageCase const& c, std::ostream* out) { *out << c.width << " x " << c.height << (c.flat ? " flat" : " noise"); }

class PngRoundTrip : public testing::TestWithParam<ImageCase> { };

TEST_P(PngRoundTrip, DecodesToTheSamePixels)
{
    ImageCase const& c = GetParam();
    Raster image = Raster::filled(c.width, c.height, { 200, 17, 99 });
    if (!c.flat) {
        std::mt19937 random(c.width * 1000 + c.height);
        for (size_t i = 0; i < image.byte_size(); ++i)
            image.data()[i] = uint8_t(random());
    }
    std::vector<uint8_t> const png = encode_png(image);
    EXPECT_TRUE(same_pixels(decode(png).image, image));
    if (c.flat && c.width * c.height > 100000) {
        EXPECT_LT(png.size(), 10000u) << "a flat image should compress to almost nothing";
    }
    if (c.width * c.height > 80000 && !c.flat) {
        size_t idat_count = 0;
        for (auto const& chunk : read_chunks(png))
            idat_count += chunk.type == "IDAT";
        EXPECT_GT(idat_count, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, PngRoundTrip, testing::ValuesIn(IMAGE_CASES),
    [](testing::TestParamInfo<ImageCase> const& info) { return std::string(info.param.name); });

// The bands are cut at fixed rows whatever the thread count, so the file is the same to
// the byte, and one zlib stream with one Adler-32 (checked by inflate).
TEST(EncodePng, TheThreadCountChangesNoByte)
{
    Raster image = Raster::filled(1200, 900, { 5, 6, 7 });
    std::mt19937 random(42);
    for (int y = 0; y < image.height(); y += 2) {
        for (size_t i = 0; i < image.stride(); ++i)
            image.row(y)[i] = uint8_t(random() % 64);
    }
    std::vector<uint8_t> const one = encode_png(image, 1);
    for (size_t threads : { 2, 3, 8 })
        EXPECT_TRUE(encode_png(image, threads) == one) << threads << " threads";
    EXPECT_TRUE(same_pixels(decode(one).image, image));
}

TEST(EncodePng, RefusesAnEmptyImage)
{
    for (auto [w, h] : { std::pair { 0, 0 }, std::pair { 0, 5 }, std::pair { 5, 0 } })
        EXPECT_THROW(encode_png(Raster::create(w, h)), Error) << w << " x " << h;
}

}
}
