// The header looks of PNG and BMP (read_picture_header): from a file's first bytes, the size
// its decode will tell, what that decode will hold in the memory budget, and, for a fault the
// header shows, the very refusal the decode gives.

#include "base/error.h"
#include "formats/decode.h"
#include "formats/format_table.h"
#include "formats/png/png_writer.h"
#include "memory/memory_budget.h"
#include "support/bmp_builder.h"
#include "support/fixtures.h"
#include "support/manifest.h"
#include "support/png_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace nijiori {
namespace {

using Bytes = std::vector<uint8_t>;

// The first bytes a header look is given of a file that is not small.
constexpr size_t FIRST_BYTES = size_t(64) << 10;

// Drops the rows and watches the budget meanwhile: the most the decode holds in it beyond
// what was held before it began. Every decoder here holds its buffers through begin() and
// the rows (the scanlines, an interlaced image, an RLE raster).
class BudgetWatch final : public RowSink {
public:
    void begin(DecodeInfo const& info) override
    {
        m_info = info;
        look();
    }
    void put_row(int, uint8_t const*) override { look(); }

    DecodeInfo const& info() const { return m_info; }
    uint64_t peak() const { return m_peak; }

private:
    void look() { m_peak = std::max(m_peak, memory_budget().held() - m_before); }

    uint64_t const m_before = memory_budget().held();
    uint64_t m_peak = 0;
    DecodeInfo m_info { ImageFormat::Png };
};

// A decode's outcome: what it began with, or its one-line refusal.
using Outcome = std::variant<DecodeInfo, std::string>;

Outcome decode_outcome(Bytes const& bytes, std::string const& name, uint64_t* peak = nullptr)
{
    BudgetWatch watch;
    try {
        decode_image(bytes, name, watch);
    } catch (Error const& e) {
        return std::string(e.what());
    }
    if (peak)
        *peak = watch.peak();
    return watch.info();
}

// A header look's outcome: the header, nothing yet, or its refusal.
using Look = std::variant<std::optional<PictureHeader>, std::string>;

Look look_at(std::span<uint8_t const> bytes, bool whole_file, std::string const& name)
{
    try {
        return read_picture_header(bytes, whole_file, name);
    } catch (Error const& e) {
        return std::string(e.what());
    }
}

// ---------------------------------------------------------------------------------------
// Sound files: the size the decode tells and the memory it holds

struct SoundCase {
    char const* label;
    Bytes bytes;
};

void PrintTo(SoundCase const& c, std::ostream* os)
{
    *os << c.label;
}

Bytes noise_png(int width, int height)
{
    return encode_png(test::noise_raster(width, height, 7));
}

Bytes rle8_bmp(int32_t width, int32_t height)
{
    test::BmpFields fields;
    fields.width = width;
    fields.height = height;
    fields.bit_count = 8;
    fields.compression = 1; // BI_RLE8
    fields.palette = { Rgb { 1, 2, 3 }, Rgb { 4, 5, 6 } };
    fields.pixels = { 255, 1, 0, 1 }; // a run of colour 1, then the end of the bitmap
    return test::build_bmp(fields);
}

std::vector<SoundCase> sound_cases()
{
    auto const corpus = [](char const* label, char const* path) {
        return SoundCase { label, test::read_corpus_file(path) };
    };
    return {
        corpus("PngRgb8", "pngsuite/basn2c08.png"),
        corpus("PngGrey1", "pngsuite/basn0g01.png"),
        corpus("PngPalette8", "pngsuite/basn3p08.png"),
        corpus("PngRgba16", "pngsuite/basn6a16.png"),
        corpus("PngTwoImageDataChunks", "pngsuite/oi2n2c16.png"),
        corpus("PngImageDataByteByByte", "pngsuite/oi9n2c16.png"),
        corpus("PngInterlacedGrey16", "pngsuite/basi0g16.png"),
        corpus("PngInterlacedPalette2", "pngsuite/basi3p02.png"),
        // Our writer's IDAT chunks of 64 KiB: several, beyond the first bytes of the file.
        { "PngOfManyImageDataChunks", noise_png(300, 200) },
        corpus("Bmp24", "bmpsuite/g/rgb24.bmp"),
        corpus("BmpPalette1", "bmpsuite/g/pal1.bmp"),
        corpus("BmpBitfields565", "bmpsuite/g/rgb16-565.bmp"),
        corpus("BmpRle8", "bmpsuite/g/pal8rle.bmp"),
        corpus("BmpRle4", "bmpsuite/g/pal4rle.bmp"),
        corpus("BmpCoreHeader", "bmpsuite/g/pal8os2.bmp"),
        { "BmpRle8Of1000Square", rle8_bmp(1000, 1000) },
    };
}

class SoundHeaders : public testing::TestWithParam<SoundCase> { };

// From the whole file: the decode's size, and what it reserves exactly. From the first bytes
// alone: the same size, and never less memory than the decode holds.
TEST_P(SoundHeaders, TellTheSizeAndTheMemoryOfTheDecode)
{
    Bytes const& bytes = GetParam().bytes;
    uint64_t peak = 0;
    Outcome const decoded = decode_outcome(bytes, "sound", &peak);
    ASSERT_TRUE(std::holds_alternative<DecodeInfo>(decoded)) << std::get<std::string>(decoded);
    DecodeInfo const& info = std::get<DecodeInfo>(decoded);

    std::optional<PictureHeader> const whole = read_picture_header(bytes, true, "sound");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->format, info.format);
    EXPECT_EQ(whole->width, info.width);
    EXPECT_EQ(whole->height, info.height);
    EXPECT_EQ(whole->working_bytes, peak);
    EXPECT_GT(whole->decode_cost, 0u);

    std::span<uint8_t const> const first(bytes.data(), std::min(bytes.size(), FIRST_BYTES));
    std::optional<PictureHeader> const partial = read_picture_header(first, first.size() == bytes.size(), "sound");
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->width, info.width);
    EXPECT_EQ(partial->height, info.height);
    EXPECT_GE(partial->working_bytes, peak);
    EXPECT_LE(partial->working_bytes, 3 * std::max<uint64_t>(peak, 1 << 20));
}

INSTANTIATE_TEST_SUITE_P(
    Files, SoundHeaders, testing::ValuesIn(sound_cases()), [](auto const& info) { return info.param.label; });

// Too few bytes to hold the header's fields (PNG: the signature, IHDR's length, type and 13
// bytes; BMP: the file header and a BITMAPINFOHEADER): nothing yet, unless they are the whole
// file.
TEST(HeaderLook, BytesEndingBeforeTheHeaderTellNothingUnlessTheFileEndsThere)
{
    Bytes const png = test::read_corpus_file("pngsuite/basn2c08.png");
    Bytes const bmp = test::read_corpus_file("bmpsuite/g/rgb24.bmp");
    for (auto const& [file, header_end] : { std::pair { &png, size_t(29) }, std::pair { &bmp, size_t(54) } }) {
        for (size_t length = 18; length < header_end; ++length) {
            std::span<uint8_t const> const first(file->data(), length);
            SCOPED_TRACE(length);
            EXPECT_FALSE(read_picture_header(first, false, "cut"));
            EXPECT_EQ(std::get<std::string>(look_at(first, true, "cut")), "cut: truncated file");
        }
        EXPECT_TRUE(read_picture_header({ file->data(), header_end }, false, "cut"));
    }
}

// ---------------------------------------------------------------------------------------
// Every PNG and BMP of the corpora, whole and cut: a header look refuses only with the
// decode's own words

std::string test_name(std::string path)
{
    for (char& ch : path)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return path;
}

std::vector<test::ManifestRow> png_and_bmp_rows()
{
    std::vector<test::ManifestRow> rows;
    for (auto const& row : test::read_manifest())
        if (row.format == "PNG" || row.format == "BMP")
            rows.push_back(row);
    return rows;
}

class CorpusHeaders : public testing::TestWithParam<test::ManifestRow> { };

// Where the look finds a fault, the decode of the same bytes reports it in the same words;
// where it finds a header, a decode that succeeds tells the same size. Cut files (the whole
// file being the cut) are held to the same; the first bytes of a whole file answer nothing
// yet, the whole file's header, or its refusal.
TEST_P(CorpusHeaders, AgreeWithTheDecode)
{
    Bytes const whole = test::read_corpus_file(GetParam().path);
    std::string const name = GetParam().path;
    Look const whole_look = look_at(whole, true, name);
    std::vector<size_t> lengths { whole.size() };
    for (size_t length : { 8, 16, 20, 24, 30, 33, 40, 54, 60, 100, 1000 })
        if (length < whole.size())
            lengths.push_back(length);
    lengths.push_back(whole.size() / 2);
    for (size_t length : lengths) {
        SCOPED_TRACE(std::to_string(length) + " of " + std::to_string(whole.size()) + " bytes");
        Bytes const bytes(whole.begin(), whole.begin() + std::ptrdiff_t(length));
        if (!find_format(bytes))
            continue;
        Outcome const decoded = decode_outcome(bytes, name);
        Look const look = look_at(bytes, true, name);
        if (auto const* refusal = std::get_if<std::string>(&look)) {
            ASSERT_TRUE(std::holds_alternative<std::string>(decoded)) << "decoded, but the look said " << *refusal;
            EXPECT_EQ(*refusal, std::get<std::string>(decoded));
        } else if (auto const* info = std::get_if<DecodeInfo>(&decoded)) {
            auto const& header = std::get<std::optional<PictureHeader>>(look);
            ASSERT_TRUE(header);
            EXPECT_EQ(header->width, info->width);
            EXPECT_EQ(header->height, info->height);
        }
        if (length == whole.size())
            continue;
        // The first bytes may not reach the fault the whole file's look finds (a CRC, a pixel
        // offset past the end); what they show agrees with it.
        Look const first = look_at(bytes, false, name);
        auto const* whole_header = std::get_if<std::optional<PictureHeader>>(&whole_look);
        if (auto const* header = std::get_if<std::optional<PictureHeader>>(&first); header && *header && whole_header) {
            EXPECT_EQ((*header)->width, (*whole_header)->width);
            EXPECT_EQ((*header)->height, (*whole_header)->height);
        } else if (auto const* refusal = std::get_if<std::string>(&first)) {
            ASSERT_TRUE(std::holds_alternative<std::string>(whole_look)) << *refusal;
            EXPECT_EQ(*refusal, std::get<std::string>(whole_look));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Corpora, CorpusHeaders, testing::ValuesIn(png_and_bmp_rows()),
    [](auto const& info) { return test_name(info.param.path); });

}
}
