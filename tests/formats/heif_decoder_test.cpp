// What the table of fixtures (formats_test.cpp) does not show of the HEIF and AVIF decoder:
// which brands make which format, the size checks and the memory reservation that come
// before libheif decodes anything, a stop asked for, and files cut at any point.

#include "formats/heif/heif_decoder.h"

#include "base/error.h"
#include "files/file_input.h"
#include "formats/format_table.h"
#include "memory/memory_budget.h"
#include "support/budget_guard.h"
#include "support/checking_sink.h"
#include "support/stopping_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace nijiori {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes fixture(std::string const& name)
{
    Bytes bytes;
    read_file(std::string(NIJIORI_TEST_DATA_DIR) + "/formats/" + name, bytes);
    return bytes;
}

// ---------------------------------------------------------------------------------------
// Brands

// An ftyp box: its size (the brands' when 0), the major brand, a version, the compatible
// brands.
Bytes ftyp(char const* major, std::initializer_list<char const*> compatible, uint32_t size = 0)
{
    Bytes bytes(4, 0);
    bytes.insert(bytes.end(), { 'f', 't', 'y', 'p' });
    bytes.insert(bytes.end(), major, major + 4);
    bytes.insert(bytes.end(), 4, 0);
    for (char const* brand : compatible)
        bytes.insert(bytes.end(), brand, brand + 4);
    if (size == 0)
        size = uint32_t(bytes.size());
    for (int i = 0; i < 4; ++i)
        bytes[size_t(i)] = uint8_t(size >> (24 - 8 * i));
    return bytes;
}

struct BrandCase {
    char const* label;
    Bytes bytes;
    std::optional<ImageFormat> format;
};

void PrintTo(BrandCase const& c, std::ostream* os)
{
    *os << c.label;
}

std::vector<BrandCase> brand_cases()
{
    Bytes cut = ftyp("heic", { "mif1" });
    cut.resize(15); // the major brand's version cut
    Bytes not_ftyp = ftyp("heic", {});
    not_ftyp[4] = 'm';
    Bytes brand_cut = ftyp("mif1", { "avif" });
    brand_cut.pop_back(); // "avi": no AVIF brand, but mif1 still makes it HEIF
    return {
        { "MajorHeic", ftyp("heic", { "mif1", "heic" }), ImageFormat::Heif },
        { "MajorHeix", ftyp("heix", { "mif1" }), ImageFormat::Heif },
        { "MajorHevcSequence", ftyp("hevc", { "msf1" }), ImageFormat::Heif },
        { "MajorAvif", ftyp("avif", { "mif1", "miaf" }), ImageFormat::Avif },
        { "MajorAvis", ftyp("avis", { "msf1" }), ImageFormat::Avif },
        { "MajorAvifOverCompatibleHeic", ftyp("avif", { "heic" }), ImageFormat::Avif },
        { "MajorHeicOverCompatibleAvif", ftyp("heic", { "avif" }), ImageFormat::Heif },
        { "GenericMajorCompatibleAvif", ftyp("mif1", { "mif1", "miaf", "avif" }), ImageFormat::Avif },
        { "GenericMajorCompatibleHeic", ftyp("mif1", { "heic" }), ImageFormat::Heif },
        { "GenericAlone", ftyp("mif1", {}), ImageFormat::Heif },
        { "OtherMajorCompatibleAvif", ftyp("isom", { "avif" }), ImageFormat::Avif },
        { "OtherMajorCompatibleMsf1", ftyp("iso8", { "msf1" }), ImageFormat::Heif },
        { "Mp4Video", ftyp("isom", { "isom", "iso2", "mp41" }), std::nullopt },
        { "QuickTime", ftyp("qt  ", { "qt  " }), std::nullopt },
        // A brand past the box's own size belongs to the next box.
        { "BrandAfterTheBox", ftyp("isom", { "mp41", "avif" }, 20), std::nullopt },
        { "BoxSizeBelowItsHeader", ftyp("heic", {}, 12), std::nullopt },
        { "BoxSizeToTheEnd", ftyp("isom", { "avif" }, 0x00000000), ImageFormat::Avif },
        { "NotAnFtypBox", not_ftyp, std::nullopt },
        { "TooShortForTheMajorBrand", cut, std::nullopt },
        { "CompatibleBrandCut", brand_cut, ImageFormat::Heif },
        { "Empty", {}, std::nullopt },
    };
}

class HeifBrands : public testing::TestWithParam<BrandCase> { };

// The bytes are copied into a block of exactly their size, so that AddressSanitizer sees any
// look past the span.
TEST_P(HeifBrands, PickTheFormat)
{
    BrandCase const& c = GetParam();
    std::unique_ptr<uint8_t[]> const exact(new uint8_t[std::max<size_t>(c.bytes.size(), 1)]);
    std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
    std::span<uint8_t const> const bytes(exact.get(), c.bytes.size());
    EXPECT_EQ(sniff_format(bytes), c.format);
    EXPECT_EQ(sniff_heif(bytes), c.format == ImageFormat::Heif);
    EXPECT_EQ(sniff_avif(bytes), c.format == ImageFormat::Avif);
}

INSTANTIATE_TEST_SUITE_P(
    Ftyp, HeifBrands, testing::ValuesIn(brand_cases()), [](auto const& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------
// Before the decode: size and memory

struct Outcome {
    std::optional<std::string> error;
    int begins = 0;
    int rows = 0;
};

Outcome decode(Bytes const& bytes, std::string_view name)
{
    Outcome out;
    test::CheckingSink sink;
    try {
        decode_heif(bytes, name, sink);
        EXPECT_TRUE(sink.complete());
    } catch (Error const& error) {
        out.error = error.what();
    }
    out.begins = sink.begins();
    out.rows = sink.rows_received();
    return out;
}

// The file with the size in its (first) ispe box changed: what the container says the
// picture is, whatever its bitstream holds.
Bytes with_size(Bytes bytes, uint32_t width, uint32_t height)
{
    std::string_view const text(reinterpret_cast<char const*>(bytes.data()), bytes.size());
    size_t const at = text.find("ispe");
    EXPECT_NE(at, std::string_view::npos);
    for (int i = 0; i < 4; ++i) {
        bytes[at + 8 + size_t(i)] = uint8_t(width >> (24 - 8 * i));
        bytes[at + 12 + size_t(i)] = uint8_t(height >> (24 - 8 * i));
    }
    return bytes;
}

struct RefusalCase {
    char const* label;
    uint32_t width;
    uint32_t height;
    uint64_t budget;
    char const* message; // what the report holds after "big.avif: "
};

void PrintTo(RefusalCase const& c, std::ostream* os)
{
    *os << c.label;
}

RefusalCase const REFUSAL_CASES[] = {
    // Within libheif's side limit, above MAX_PHOTO_PIXELS.
    { "MorePixelsThanAPhoto", 20000, 20000, uint64_t(64) << 30, "image too large (20000 x 20000)" },
    // A side beyond what libheif is told to accept: refused while it reads the container.
    { "SideBeyondLibheifsLimit", 100000, 24, uint64_t(64) << 30, "" },
    // A photo of 64 megapixels, which libheif would hold several times over: the reservation
    // is made from the container's size, before the codec sees a byte.
    { "BudgetTooSmall", 8000, 8000, uint64_t(256) << 20, "needs " },
};

class HeifRefusal : public testing::TestWithParam<RefusalCase> { };

TEST_P(HeifRefusal, ComesBeforeAnyRow)
{
    RefusalCase const& c = GetParam();
    test::ScopedMemoryBudget budget(c.budget);
    uint64_t const before = memory_budget().held();
    Outcome const out = decode(with_size(fixture("avif-lossless.avif"), c.width, c.height), "big.avif");
    ASSERT_TRUE(out.error) << "decoded";
    EXPECT_TRUE(out.error->starts_with(std::string("big.avif: ") + c.message)) << *out.error;
    EXPECT_EQ(out.begins, 0);
    EXPECT_EQ(memory_budget().held(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Container, HeifRefusal, testing::ValuesIn(REFUSAL_CASES), [](auto const& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------
// Stopping

// libheif's decode is one call; the sink is asked before it and before every row after it.
// A stop at any of those polls ends the decode with Cancelled, with no row after it.
TEST(HeifStop, AskedAtAnyPollEndsTheDecode)
{
    for (char const* file : { "heic-lossless.heic", "avif-10bit.avif" }) {
        Bytes const bytes = fixture(file);
        test::StoppingSink whole;
        decode_heif(bytes, file, whole);
        ASSERT_EQ(whole.rows_received(), 24) << file;
        int const polls = whole.polls();
        EXPECT_GE(polls, 24 + 1) << file << ": a poll before the decode and one for every row";
        for (int allowed = 0; allowed < polls; ++allowed) {
            test::StoppingSink sink(allowed);
            EXPECT_THROW(decode_heif(bytes, file, sink), Cancelled) << file << " after " << allowed << " polls";
            EXPECT_EQ(sink.polls(), allowed + 1) << file << ": the decode went on after a stop";
            EXPECT_LT(sink.rows_received(), 24) << file;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Cut short

// A file cut anywhere (in the ftyp box, the meta box, the coded picture, its last byte) is
// refused with a report that names it, or, cut before its brands, not taken for HEIF at all.
TEST(HeifCut, AnywhereIsRefusedNamingTheFile)
{
    for (char const* file : { "heic-lossless.heic", "heic-q95-444.heic", "avif-lossless.avif",
             "avif-lossless-alpha.avif", "avif-10bit.avif", "avif-irot-3.avif" }) {
        Bytes const whole = fixture(file);
        for (size_t keep :
            { size_t(8), size_t(20), size_t(64), size_t(200), whole.size() / 3, whole.size() - 40, whole.size() - 1 }) {
            Bytes const cut(whole.begin(), whole.begin() + ptrdiff_t(keep));
            Outcome const out = decode(cut, file);
            ASSERT_TRUE(out.error) << file << " cut to " << keep << " bytes: decoded " << out.rows << " rows";
            EXPECT_TRUE(out.error->starts_with(std::string(file) + ": ")) << *out.error;
        }
    }
}

}
}
