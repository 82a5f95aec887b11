// What the table of fixtures (formats_test.cpp) does not show of the HEIF and AVIF decoder:
// which brands make which format, the size checks and the memory reservation that come
// before libheif decodes anything (files built here that claim more than they hold among
// them), grids and overlays, the header, the colour the container states, libheif's words
// turned into ours, a stop asked for, and files cut at any point.

#include "formats/heif/heif_decoder.h"

#include "base/byte_order.h"
#include "base/error.h"
#include "files/file_input.h"
#include "formats/format_table.h"
#include "formats/heif/libheif_errors.h"
#include "memory/memory_budget.h"
#include "support/budget_guard.h"
#include "support/checking_sink.h"
#include "support/heif_builder.h"
#include "support/pixel_assert.h"
#include "support/stopping_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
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
    Bytes bytes { 0, 0, 0, 0, 'f', 't', 'y', 'p' };
    auto const put = [&](char const* brand) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(uint8_t(brand[i]));
    };
    put(major);
    bytes.insert(bytes.end(), 4, 0);
    for (char const* brand : compatible)
        put(brand);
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
// Built files that claim more than they hold

// The coded pictures of two fixtures (HEVC and AV1, 40 x 24), to build grids and overlays of.
test::CodedPicture hevc_tile()
{
    return test::coded_picture_of(fixture("heic-lossless.heic"));
}

test::CodedPicture av1_tile()
{
    return test::coded_picture_of(fixture("avif-lossless.avif"));
}

// A grid item 1 of `rows` x `columns` tiles 2, 3, ... of `tile` (each stated as `tile_width`
// x `tile_height`, its own size when 0), its description saying `width` x `height` and its
// ispe `ispe_width` x `ispe_height` (the description's size when 0).
test::HeifFile grid_file(test::CodedPicture const& tile, int rows, int columns, uint32_t width, uint32_t height,
    uint32_t ispe_width = 0, uint32_t ispe_height = 0, uint32_t tile_width = 0, uint32_t tile_height = 0)
{
    test::HeifFile file;
    file.brand = tile.type == "av01" ? "avif" : "heic";
    test::HeifItem grid;
    grid.id = 1;
    grid.type = "grid";
    grid.properties = { test::ispe_box(ispe_width ? ispe_width : width, ispe_height ? ispe_height : height) };
    grid.data = test::grid_description(rows, columns, width, height);
    grid.in_idat = true;
    file.items.push_back(grid);
    test::HeifReference tiles { "dimg", 1, {} };
    for (int i = 0; i < rows * columns; ++i) {
        file.items.push_back(test::coded_item(uint32_t(2 + i), tile, tile_width, tile_height));
        tiles.to.push_back(uint32_t(2 + i));
    }
    file.references.push_back(tiles);
    return file;
}

// An overlay item 1 of a canvas of `width` x `height` (its ispe `ispe_width` x `ispe_height`,
// the canvas's size when 0) and one input of `tile` at each offset.
test::HeifFile overlay_file(test::CodedPicture const& tile, uint32_t width, uint32_t height,
    std::vector<std::pair<int32_t, int32_t>> const& offsets, uint32_t ispe_width = 0, uint32_t ispe_height = 0)
{
    test::HeifFile file;
    file.brand = tile.type == "av01" ? "avif" : "heic";
    test::HeifItem overlay;
    overlay.id = 1;
    overlay.type = "iovl";
    overlay.properties = { test::ispe_box(ispe_width ? ispe_width : width, ispe_height ? ispe_height : height) };
    overlay.data = test::overlay_description(width, height, offsets);
    overlay.in_idat = true;
    file.items.push_back(overlay);
    test::HeifReference inputs { "dimg", 1, {} };
    for (size_t i = 0; i < offsets.size(); ++i) {
        file.items.push_back(test::coded_item(uint32_t(2 + i), tile));
        inputs.to.push_back(uint32_t(2 + i));
    }
    file.references.push_back(inputs);
    return file;
}

// A grid of 2 x 2 tiles whose references are `to` (item 1 is the grid, 2 and up its tiles).
test::HeifFile grid_referring_to(std::vector<uint32_t> to)
{
    test::HeifFile file = grid_file(hevc_tile(), 2, 2, 120, 120);
    file.references[0].to = std::move(to);
    return file;
}

// Item 1, an 'iden' of item 2, itself an 'iden' of item 1.
test::HeifFile identity_cycle()
{
    test::HeifFile file;
    for (uint32_t id : { 1u, 2u }) {
        test::HeifItem item;
        item.id = id;
        item.type = "iden";
        item.properties = { test::ispe_box(40, 24) };
        file.items.push_back(item);
        file.references.push_back({ "dimg", id, { 3 - id } });
    }
    return file;
}

struct ClaimCase {
    char const* label;
    std::function<test::HeifFile()> file;
    char const* message; // after "claims.heic: " (or ".avif")
};

void PrintTo(ClaimCase const& c, std::ostream* os)
{
    *os << c.label;
}

// 32768 and 65535 are as large as a grid's description can state in 16 bits and just past
// what libheif 1.15 would allocate for without refusing: libheif reserves nothing, and the
// program was killed for a file of 1.4 KB.
ClaimCase const CLAIM_CASES[] = {
    { "GridOf32768SquareWhoseIspeSays128", [] { return grid_file(hevc_tile(), 2, 2, 32768, 32768, 128, 128); },
        "not a valid HEIF file (a grid of 32768 x 32768 whose size property says 128 x 128)" },
    { "GridOf65535SquareWhoseIspeSays128", [] { return grid_file(hevc_tile(), 2, 2, 65535, 65535, 128, 128); },
        "not a valid HEIF file (a grid of 65535 x 65535 whose size property says 128 x 128)" },
    { "AvifGridOf65535SquareWhoseIspeSays128", [] { return grid_file(av1_tile(), 2, 2, 65535, 65535, 128, 128); },
        "not a valid AVIF file (a grid of 65535 x 65535 whose size property says 128 x 128)" },
    { "GridOf32768SquareSaidTwice", [] { return grid_file(hevc_tile(), 2, 2, 32768, 32768, 0, 0, 16384, 16384); },
        "image too large (32768 x 32768)" },
    { "GridOfTilesLargerThanAnyPhoto", [] { return grid_file(hevc_tile(), 1, 1, 128, 128, 0, 0, 40000, 40000); },
        "image too large (40000 x 40000)" },
    { "OverlayCanvasWhoseIspeSays40x24",
        [] {
            return overlay_file(hevc_tile(), 30000, 30000, { { 0, 0 } }, 40, 24);
        },
        "not a valid HEIF file (an overlay canvas of 30000 x 30000 whose size property says 40 x 24)" },
    { "OverlayCanvasLargerThanAnyPhoto",
        [] {
            return overlay_file(hevc_tile(), 65535, 65535, { { 0, 0 } });
        },
        "image too large (65535 x 65535)" },
    { "OverlayOfSixPictures",
        [] { return overlay_file(hevc_tile(), 40, 24, std::vector<std::pair<int32_t, int32_t>>(6)); },
        "unsupported HEIF feature (an overlay of more than 5 pictures)" },
    { "GridOf2x2ListingThreeTiles",
        [] {
            return grid_referring_to({ 2, 3, 4 });
        },
        "not a valid HEIF file (a grid of 2 x 2 tiles that lists 3)" },
    { "GridOf2x2ListingFiveTiles",
        [] {
            return grid_referring_to({ 2, 3, 4, 5, 5 });
        },
        "not a valid HEIF file (a grid of 2 x 2 tiles that lists 5)" },
    // heif-enc codes the 40 x 24 fixture as a tile of 64 x 64.
    { "GridWhoseTilesDoNotCoverIt", [] { return grid_file(hevc_tile(), 2, 2, 140, 128); },
        "not a valid HEIF file (a grid 140 pixels wide made of 2 tiles 64 wide)" },
    { "GridWhoseTilesLieOutsideIt", [] { return grid_file(hevc_tile(), 2, 3, 128, 128); },
        "not a valid HEIF file (a grid 128 pixels wide made of 3 tiles 64 wide)" },
    { "GridWhoseTilesLieBelowIt", [] { return grid_file(av1_tile(), 3, 2, 80, 48); },
        "not a valid AVIF file (a grid 48 pixels tall made of 3 tiles 24 tall)" },
    { "GridOfTilesOfTwoSizes",
        [] {
            test::HeifFile file = grid_file(hevc_tile(), 2, 2, 120, 120);
            file.items[4].properties[1] = test::ispe_box(64, 32);
            return file;
        },
        "not a valid HEIF file (grid tiles of different sizes)" },
    { "GridThatIsItsOwnTile",
        [] {
            return grid_referring_to({ 2, 1, 3, 4 });
        },
        "not a valid HEIF file (a derived picture made from itself)" },
    { "IdentitiesOfEachOther", identity_cycle, "not a valid HEIF file (a derived picture made from itself)" },
    { "GridTileThatIsNoItem",
        [] {
            return grid_referring_to({ 2, 3, 4, 99 });
        },
        "not a valid HEIF file (a grid tile that is no item of the file)" },
    { "GridOfNoTiles",
        [] {
            test::HeifFile file = grid_file(hevc_tile(), 1, 1, 40, 24);
            file.references.clear();
            return file;
        },
        "not a valid HEIF file (a derived picture made from nothing)" },
};

class HeifClaims : public testing::TestWithParam<ClaimCase> { };

// Refused from the container alone, by the decode and by the header alike: nothing reserved,
// no begin(), and libheif never sees the file. The budget would give 64 GiB: a refusal for
// memory would be a fault of the plan.
TEST_P(HeifClaims, AreRefusedBeforeLibheifAllocates)
{
    ClaimCase const& c = GetParam();
    test::HeifFile const description = c.file();
    std::string const name = description.brand == "avif" ? "claims.avif" : "claims.heic";
    Bytes const bytes = test::build_heif(description);
    EXPECT_LT(bytes.size(), 4096u) << "a file of a few kilobytes claims it";
    test::ScopedMemoryBudget budget(uint64_t(64) << 30);
    uint64_t const before = memory_budget().held();
    Outcome const out = decode(bytes, name);
    ASSERT_TRUE(out.error) << "decoded";
    EXPECT_EQ(*out.error, name + ": " + c.message);
    EXPECT_EQ(out.begins, 0);
    EXPECT_EQ(memory_budget().held(), before);
    try {
        read_heif_header(bytes, true, name);
        ADD_FAILURE() << "the header was read";
    } catch (Error const& error) {
        EXPECT_EQ(std::string(error.what()), name + ": " + c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Built, HeifClaims, testing::ValuesIn(CLAIM_CASES), [](auto const& info) { return info.param.label; });

// A grid whose claims hold but whose canvas does not fit: the budget's sentence, for the
// figure the header states, before libheif allocates.
TEST(HeifClaims, AGridTooLargeForTheBudgetIsRefusedForIt)
{
    Bytes const bytes = test::build_heif(grid_file(hevc_tile(), 16, 16, 16000, 16000, 0, 0, 1000, 1000));
    std::optional<PictureHeader> const header = read_heif_header(bytes, true, "big.heic");
    ASSERT_TRUE(header);
    EXPECT_GT(header->working_bytes, uint64_t(768) << 20) << "its canvas alone is 16000 x 16000 x 3";
    test::ScopedMemoryBudget budget(uint64_t(512) << 20);
    Outcome const out = decode(bytes, "big.heic");
    ASSERT_TRUE(out.error);
    EXPECT_EQ(*out.error,
        "big.heic: needs " + mebibytes(header->working_bytes) + " of memory, more than is available ("
            + mebibytes(uint64_t(512) << 20) + ")");
    EXPECT_EQ(out.begins, 0);
}

// ---------------------------------------------------------------------------------------
// Grids and overlays that hold what they claim

// Keeps the rows and answers spare_threads() as told.
class SpareSink final : public RowSink {
public:
    explicit SpareSink(unsigned spare)
        : m_spare(spare)
    { }
    void begin(DecodeInfo const& info) override { m_raster = Raster::create(info.width, info.height); }
    void put_row(int y, uint8_t const* rgb) override { std::memcpy(m_raster.row(y), rgb, m_raster.stride()); }
    unsigned spare_threads() const override { return m_spare; }
    Raster take() { return std::move(m_raster); }

private:
    unsigned m_spare;
    Raster m_raster;
};

Raster decoded(Bytes const& bytes, unsigned spare = 0)
{
    SpareSink sink(spare);
    decode_heif(bytes, "built", sink);
    return sink.take();
}

// `tile` repeated `columns` x `rows` times and cut to `width` x `height`.
Raster tiled(Raster const& tile, int columns, int rows, int width, int height)
{
    Raster out = Raster::create(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            std::memcpy(out.row(y) + 3 * x, tile.row(y % tile.height()) + 3 * (x % tile.width()), 3);
    EXPECT_LE(width, columns * tile.width());
    EXPECT_LE(height, rows * tile.height());
    return out;
}

// Each tile where the grid puts it, the last column and row cut to the output, whatever the
// number of tile threads (libheif's, or dav1d's for AV1).
TEST(HeifGrid, TilesFillTheOutputRowByRow)
{
    for (test::CodedPicture const& tile : { hevc_tile(), av1_tile() }) {
        int const w = int(tile.width);
        int const h = int(tile.height);
        Raster const alone = decoded(test::build_heif(grid_file(tile, 1, 1, tile.width, tile.height)));
        for (auto [width, height] : { std::pair { 2 * w, 2 * h }, std::pair { 2 * w - 10, 2 * h - 8 } }) {
            Bytes const bytes = test::build_heif(grid_file(tile, 2, 2, uint32_t(width), uint32_t(height)));
            Raster const expected = tiled(alone, 2, 2, width, height);
            for (unsigned spare : { 0u, 1u, 5u })
                EXPECT_TRUE(test::same_pixels(decoded(bytes, spare), expected))
                    << tile.type << " " << width << " x " << height << ", " << spare << " spare threads";
        }
    }
}

// An AV1 picture decodes alike on dav1d's own thread and on the threads spared for it.
TEST(HeifThreads, AnAv1PictureIsTheSameOnAnyNumberOfThreads)
{
    for (char const* file : { "avif-lossless.avif", "avif-10bit.avif", "avif-grey-limited.avif" }) {
        Bytes const bytes = fixture(file);
        Raster const alone = decoded(bytes, 0);
        for (unsigned spare : { 1u, 7u })
            EXPECT_TRUE(test::same_pixels(decoded(bytes, spare), alone)) << file << ", " << spare << " spare threads";
    }
}

// The canvas's colour where no input lies, each input at its offset, later ones on top.
TEST(HeifOverlay, InputsLieAtTheirOffsetsOnTheCanvas)
{
    Raster const alone = decoded(fixture("avif-lossless.avif"));
    Raster const out = decoded(test::build_heif(overlay_file(av1_tile(), 60, 36, { { 0, 0 }, { 20, 12 } })));
    ASSERT_EQ(out.width(), 60);
    ASSERT_EQ(out.height(), 36);
    EXPECT_EQ(out.pixel(0, 0), alone.pixel(0, 0));
    EXPECT_EQ(out.pixel(19, 11), alone.pixel(19, 11));
    EXPECT_EQ(out.pixel(20, 12), alone.pixel(0, 0)) << "the second input covers the first";
    EXPECT_EQ(out.pixel(59, 35), alone.pixel(39, 23));
    EXPECT_EQ(out.pixel(59, 0), (Rgb { 0, 0, 0 })) << "the canvas, black";
}

// ---------------------------------------------------------------------------------------
// One line in our words

struct WordsCase {
    char const* label;
    std::function<Bytes()> bytes;
    char const* message; // after "words.heic: " (or ".avif")
    char const* name = "words.heic";
};

void PrintTo(WordsCase const& c, std::ostream* os)
{
    *os << c.label;
}

Bytes cut(char const* file, size_t keep)
{
    Bytes bytes = fixture(file);
    bytes.resize(std::min(keep, bytes.size()));
    return bytes;
}

Bytes cut_in_half(char const* file)
{
    Bytes bytes = fixture(file);
    bytes.resize(bytes.size() / 2);
    return bytes;
}

// The fixture's ftyp box, then `garbage`.
Bytes after_ftyp(char const* file, Bytes const& garbage)
{
    Bytes bytes = fixture(file);
    bytes.resize(read_be32(bytes.data()));
    bytes.insert(bytes.end(), garbage.begin(), garbage.end());
    return bytes;
}

WordsCase const WORDS_CASES[] = {
    { "HeicCutInHalf", [] { return cut_in_half("heic-q95-444.heic"); }, "truncated file" },
    { "HeicCutInItsMeta", [] { return cut("heic-q95-444.heic", 100); }, "truncated file" },
    { "HeicCutInABoxHeader", [] { return cut("heic-q95-444.heic", 36); }, "truncated file" },
    { "HeicCutBeforeItsLastByte", [] { return cut("heic-q95-444.heic", fixture("heic-q95-444.heic").size() - 1); },
        "truncated file" },
    { "AvifCutInHalf", [] { return cut_in_half("avif-lossless.avif"); }, "truncated file", "words.avif" },
    { "AvifCutInItsMeta", [] { return cut("avif-lossless.avif", 120); }, "truncated file", "words.avif" },
    { "HeicGarbageAfterFtyp", [] { return after_ftyp("heic-q95-444.heic", Bytes(64, 0xa5)); },
        "not a valid HEIF file (garbage where a box should be)" },
    { "AvifGarbageAfterFtyp", [] { return after_ftyp("avif-lossless.avif", Bytes(64, 0xa5)); },
        "not a valid AVIF file (garbage where a box should be)", "words.avif" },
    { "HeicOnlyAFreeBox", [] { return after_ftyp("heic-q95-444.heic", test::heif_box("free", Bytes(8))); },
        "not a valid HEIF file (no 'meta' box)" },
    { "HeicBoxOfImpossibleSize",
        [] {
            return after_ftyp("heic-q95-444.heic", { 0, 0, 0, 4, 'm', 'e', 't', 'a' });
        },
        "not a valid HEIF file (a box of impossible size)" },
    { "HeicClaimsTooMuch", [] { return with_size(fixture("heic-q95-444.heic"), 20000, 20000); },
        "image too large (20000 x 20000)" },
    { "AvifClaimsTooMuch", [] { return with_size(fixture("avif-lossless.avif"), 20000, 20000); },
        "image too large (20000 x 20000)", "words.avif" },
    { "AvifClaimsMoreThanItsCodedFrame", [] { return with_size(fixture("avif-lossless.avif"), 400, 240); },
        "damaged AVIF image data (a picture of 40 x 24 where the container says 400 x 240)", "words.avif" },
    { "HeicPrimaryThatIsNoItem",
        [] {
            test::HeifFile file = grid_file(hevc_tile(), 1, 1, 40, 24);
            file.primary = 7;
            return test::build_heif(file);
        },
        "not a valid HEIF file (the primary picture is no item of the file)" },
    { "HeicPictureCodedAsJpeg",
        [] {
            test::HeifFile file = grid_file(hevc_tile(), 1, 1, 40, 24);
            file.items[1].type = "jpeg";
            return test::build_heif(file);
        },
        "unsupported HEIF feature (pictures coded as 'jpeg')" },
};

class HeifWords : public testing::TestWithParam<WordsCase> { };

TEST_P(HeifWords, SayTheFaultInOneLine)
{
    WordsCase const& c = GetParam();
    Outcome const out = decode(c.bytes(), c.name);
    ASSERT_TRUE(out.error) << "decoded";
    EXPECT_EQ(*out.error, std::string(c.name) + ": " + c.message);
    EXPECT_EQ(out.error->find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Files, HeifWords, testing::ValuesIn(WORDS_CASES), [](auto const& info) { return info.param.label; });

// libheif's own text, where it follows our words: its part alone, on one short line.
TEST(HeifWords, LibheifsTextIsCutToItsOwnPart)
{
    struct Case {
        char const* message;
        char const* detail;
    };
    Case const cases[] = {
        { "Invalid input: No 'meta' box", "No 'meta' box" },
        { "Decoder plugin generated an error: Unspecified", "" },
        { "Invalid input: Unspecified: Too many auxiliary image references", "Too many auxiliary image references" },
        { "Memory allocation error: Security limit exceeded: Image size 40000x40000 exceeds the maximum image size "
          "32768x32768\n",
            "Image size 40000x40000 exceeds the maximum image size 32768x32768" },
        { "Invalid input: Unspecified: got 18446744069414584502 bytes", "" },
        { "Success", "Success" },
        { nullptr, "" },
    };
    for (Case const& c : cases)
        EXPECT_EQ(heif::libheif_detail(c.message), c.detail) << (c.message ? c.message : "null");
    heif_error const end { heif_error_Invalid_input, heif_suberror_End_of_data, "Invalid input: End of data" };
    EXPECT_EQ(heif::describe(end, heif::Stage::Decoding, "HEIF"), "truncated file");
    heif_error const plugin { heif_error_Decoder_plugin_error, heif_suberror_Unspecified,
        "Decoder plugin generated an error: Unspecified" };
    EXPECT_EQ(heif::describe(plugin, heif::Stage::Decoding, "AVIF"), "damaged AVIF image data");
    heif_error const grid { heif_error_Invalid_input, heif_suberror_Missing_grid_images,
        "Invalid input: Missing grid images: Nonexistent grid image referenced" };
    EXPECT_EQ(heif::describe(grid, heif::Stage::Decoding, "HEIF"),
        "not a valid HEIF file (Nonexistent grid image referenced)");
}

// ---------------------------------------------------------------------------------------
// The header

// The size the decode begins with and the memory it reserves, from the container alone,
// read from the file's first bytes as well as from the whole file.
TEST(HeifHeader, TellsWhatTheDecodeTakes)
{
    for (char const* file : { "heic-lossless.heic", "heic-q95-444.heic", "avif-lossless.avif", "avif-10bit.avif",
             "avif-grey-limited.avif", "avif-transforms-before-size.avif", "avif-clap.avif", "avif-irot-3.avif" }) {
        Bytes const bytes = fixture(file);
        std::optional<PictureHeader> const header = read_heif_header(bytes, true, file);
        ASSERT_TRUE(header) << file;
        std::optional<PictureHeader> const from_start
            = read_heif_header(std::span(bytes).first(std::min<size_t>(bytes.size(), 600)), false, file);
        if (from_start) {
            EXPECT_EQ(from_start->width, header->width) << file;
            EXPECT_EQ(from_start->working_bytes, header->working_bytes) << file;
            EXPECT_EQ(from_start->decode_cost, header->decode_cost) << file;
        }
        EXPECT_GT(header->decode_cost, 0u) << file;
        test::CheckingSink sink;
        DecodeInfo const info = decode_heif(bytes, file, sink);
        EXPECT_EQ(header->format, info.format) << file;
        EXPECT_EQ(header->width, info.width) << file;
        EXPECT_EQ(header->height, info.height) << file;
        // The decode reserves what the header says, no more: it fails with a byte less.
        test::ScopedMemoryBudget budget(header->working_bytes - 1);
        Outcome const out = decode(bytes, file);
        ASSERT_TRUE(out.error) << file;
        EXPECT_TRUE(out.error->starts_with(std::string(file) + ": needs " + mebibytes(header->working_bytes)))
            << *out.error;
    }
}

// A file whose meta box lies past the first bytes has no header there; cut within the meta
// box, neither; its whole bytes say it.
TEST(HeifHeader, WaitsForTheWholeFileWhenTheFirstBytesEndTooSoon)
{
    Bytes const bytes = fixture("heic-q95-444.heic");
    EXPECT_FALSE(read_heif_header(std::span(bytes).first(100), false, "cut.heic"));
    EXPECT_FALSE(read_heif_header(std::span(bytes).first(30), false, "cut.heic"));
    try {
        read_heif_header(std::span(bytes).first(100), true, "cut.heic");
        ADD_FAILURE() << "a header from a cut file";
    } catch (Error const& error) {
        EXPECT_EQ(std::string(error.what()), "cut.heic: truncated file");
    }
    Bytes mdat_first = fixture("avif-lossless.avif");
    // An mdat of 64 KiB between ftyp and meta: the first 64 KiB end before meta does.
    size_t const ftyp = read_be32(mdat_first.data());
    Bytes const filler = test::heif_box("free", Bytes(65536));
    mdat_first.insert(mdat_first.begin() + ptrdiff_t(ftyp), filler.begin(), filler.end());
    EXPECT_FALSE(read_heif_header(std::span(mdat_first).first(65536), false, "late.avif"));
}

// ---------------------------------------------------------------------------------------
// Colour as the container states it

TEST(HeifColour, TheColrBoxesAreFound)
{
    // Adobe RGB (1998) as colord-data ships it: 18604 bytes, "acsp" at 36 as every ICC profile.
    for (char const* file : { "avif-icc.avif", "heic-icc.heic" }) {
        test::CheckingSink sink;
        DecodeInfo const info = decode_heif(fixture(file), file, sink);
        ASSERT_EQ(info.colour.icc.size(), 18604u) << file;
        EXPECT_EQ(std::memcmp(info.colour.icc.data() + 36, "acsp", 4), 0) << file;
    }
    test::CheckingSink p3;
    DecodeInfo const info = decode_heif(fixture("avif-nclx-p3.avif"), "p3.avif", p3);
    EXPECT_TRUE(info.colour.icc.empty());
    EXPECT_EQ(info.colour.code_points, (CodePoints { 12, 13, 0, true }));
    test::CheckingSink plain;
    EXPECT_EQ(decode_heif(fixture("heic-lossless.heic"), "plain.heic", plain).colour, EmbeddedColour {});
}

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
