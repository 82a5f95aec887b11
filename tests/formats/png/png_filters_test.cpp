#include "formats/png/png_filters.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace nijiori {
namespace {

// PNG 1.2 section 6.6 word for word, branches and all: the yardstick for the loops.
uint8_t paeth_as_written(int a, int b, int c)
{
    int const p = a + b - c;
    int const pa = std::abs(p - a);
    int const pb = std::abs(p - b);
    int const pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return uint8_t(a);
    if (pb <= pc)
        return uint8_t(b);
    return uint8_t(c);
}

// Sections 6.3 to 6.6 byte by byte, with the bytes left of the row and the row above the
// first counted as zero.
std::vector<uint8_t> unfilter_as_written(
    PngFilter filter, std::vector<uint8_t> row, std::vector<uint8_t> const* previous, unsigned pixel_bytes)
{
    for (size_t i = 0; i < row.size(); ++i) {
        int const a = i >= pixel_bytes ? row[i - pixel_bytes] : 0;
        int const b = previous ? (*previous)[i] : 0;
        int const c = previous && i >= pixel_bytes ? (*previous)[i - pixel_bytes] : 0;
        int predictor = 0;
        switch (filter) {
        case PngFilter::None:
            break;
        case PngFilter::Sub:
            predictor = a;
            break;
        case PngFilter::Up:
            predictor = b;
            break;
        case PngFilter::Average:
            predictor = (a + b) / 2;
            break;
        case PngFilter::Paeth:
            predictor = paeth_as_written(a, b, c);
            break;
        }
        row[i] = uint8_t(row[i] + predictor);
    }
    return row;
}

std::vector<uint8_t> noise(size_t size, std::mt19937& random)
{
    std::vector<uint8_t> bytes(size);
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : bytes)
        b = uint8_t(byte(random));
    return bytes;
}

// Rows of few distinct values make the predictor's ties (a == b, pa == pc, ...) common,
// which noise almost never meets.
std::vector<uint8_t> ties(size_t size, std::mt19937& random)
{
    std::vector<uint8_t> bytes(size);
    std::uniform_int_distribution<int> pick(0, 3);
    uint8_t const values[] = { 0, 1, 128, 255 };
    for (auto& b : bytes)
        b = values[pick(random)];
    return bytes;
}

struct FilterCase {
    PngFilter filter;
    unsigned pixel_bytes;
};

std::string name_of(FilterCase const& c)
{
    char const* const names[] = { "None", "Sub", "Up", "Average", "Paeth" };
    return std::string(names[int(c.filter)]) + "_" + std::to_string(c.pixel_bytes) + "_bytes";
}

class PngUnfilter : public testing::TestWithParam<FilterCase> { };

// Both loops, on first rows and later ones, of lengths from one pixel (and for the
// 3-byte pixels read as 4, the last one) up to rows longer than any register.
TEST_P(PngUnfilter, EveryLoopGivesTheStandardsBytes)
{
    auto const [filter, pixel_bytes] = GetParam();
    std::mt19937 random(pixel_bytes * 10 + unsigned(filter));
    for (size_t pixels : { 1, 2, 3, 5, 16, 101 }) {
        size_t const bytes = pixels * pixel_bytes;
        for (auto make : { noise, ties }) {
            std::vector<uint8_t> const above = make(bytes, random);
            std::vector<uint8_t> const row = make(bytes, random);
            for (bool first : { true, false }) {
                SCOPED_TRACE(std::to_string(pixels) + " pixels, " + (first ? "first row" : "later row"));
                std::vector<uint8_t> const expected
                    = unfilter_as_written(filter, row, first ? nullptr : &above, pixel_bytes);
                std::vector<uint8_t> fast = row, portable = row;
                unfilter_png_row(filter, fast.data(), first ? nullptr : above.data(), bytes, pixel_bytes);
                unfilter_png_row_portable(filter, portable.data(), first ? nullptr : above.data(), bytes, pixel_bytes);
                EXPECT_EQ(portable, expected);
                EXPECT_EQ(fast, expected);
            }
        }
    }
}

std::vector<FilterCase> filter_cases()
{
    std::vector<FilterCase> cases;
    for (unsigned pixel_bytes : { 1, 2, 3, 4, 6, 8 })
        for (uint8_t filter = 0; filter < PNG_FILTER_COUNT; ++filter)
            cases.push_back({ PngFilter(filter), pixel_bytes });
    return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PngUnfilter, testing::ValuesIn(filter_cases()), [](auto const& info) { return name_of(info.param); });

// A row is unfiltered within its own bytes: the byte after it (the next scanline's filter
// type, in the decoder's buffer) is never written, even by the loops that read a 3-byte
// pixel as 4.
TEST(PngUnfilter, WritesNothingPastTheRow)
{
    for (uint8_t filter = 0; filter < PNG_FILTER_COUNT; ++filter) {
        for (unsigned pixel_bytes : { 3, 4 }) {
            std::vector<uint8_t> above(13 * pixel_bytes, 200);
            std::vector<uint8_t> row(13 * pixel_bytes + 1, 77);
            row.back() = 4;
            unfilter_png_row(PngFilter(filter), row.data(), above.data(), row.size() - 1, pixel_bytes);
            EXPECT_EQ(row.back(), 4) << int(filter) << ", " << pixel_bytes;
        }
    }
}

}
}
