// Photos tagged with a colour profile, in every format we read profiles from (the fixtures of
// tests/data/colour, made by Debian's tools): each tile against Little CMS's own conversion of
// the same file's pixels, read without their profile, then reduced as generation reduces.

#include "colour/colour_conversion.h"
#include "formats/decode.h"
#include "imaging/resample/resample.h"
#include "mosaic/tile.h"
#include "support/colour_reference.h"
#include "support/fixtures.h"
#include "support/pixel_assert.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <map>

namespace nijiori::test {
namespace {

std::string const COLOUR_DATA = std::string(NIJIORI_TEST_DATA_DIR) + "/colour/";

std::vector<uint8_t> read_file_bytes(std::string const& path)
{
    std::string const bytes = read_bytes(path);
    return { bytes.begin(), bytes.end() };
}

// profiles.tsv: the size and CRC-32 of each profile the fixtures embed.
std::map<std::string, std::pair<size_t, uint32_t>> const& embedded_profiles()
{
    static auto const profiles = [] {
        std::map<std::string, std::pair<size_t, uint32_t>> table;
        std::ifstream file(COLOUR_DATA + "profiles.tsv");
        std::string name;
        size_t size = 0;
        std::string crc;
        while (file >> name >> size >> crc)
            table[name] = { size, uint32_t(std::stoul(crc, nullptr, 16)) };
        return table;
    }();
    return profiles;
}

testing::AssertionResult is_profile(std::vector<uint8_t> const& bytes, std::string const& name)
{
    auto const found = embedded_profiles().find(name);
    if (found == embedded_profiles().end())
        return testing::AssertionFailure() << name << " is not in profiles.tsv";
    uint32_t const crc = uint32_t(crc32(0, bytes.data(), uInt(bytes.size())));
    if (bytes.size() != found->second.first || crc != found->second.second)
        return testing::AssertionFailure() << "a profile of " << bytes.size() << " bytes, not " << name;
    return testing::AssertionSuccess();
}

Raster reduced(Raster const& image, double scale)
{
    Size const size = scaled_size(image.width(), image.height(), scale);
    return resize_bicubic(image, size.width, size.height);
}

struct ProfileCase {
    char const* fixture;
    char const* note; // what photo-probe shows
    char const* profile; // the profile embedded, as profiles.tsv names it; nullptr: read as untagged
};

// Every tile is Little CMS's conversion of the photo's pixels, reduced: the same bytes. A
// profile ignored leaves the tile exactly as the untagged photo's.
ProfileCase const CASES[] = {
    { "jpeg-adobe-rgb.jpg", "Compatible with Adobe RGB (1998)", "AdobeRGB1998.icc" },
    { "jpeg-display-p3.jpg", "Display P3", "display-p3.icc" },
    { "jpeg-cmyk.jpg", "Artifex CMYK SWOP Profile", "default_cmyk.icc" },
    { "jpeg-srgb.jpg", "sRGB", nullptr },
    { "png-wide-gamut.png", "Wide Gamut RGB", "WideGamutRGB.icc" },
    { "png-grey-gamma-1.8.png", "Artifex Software sGray ICC Profile", "sgray.icc" },
    { "png-damaged-profile.png", "ignored: damaged profile (Too many tags (-1))", nullptr },
    { "webp-display-p3.webp", "Display P3", "display-p3.icc" },
    { "webp-grey-profile.webp", "ignored: a grey profile for RGB pixels", nullptr },
    { "tiff-prophoto.tif", "ProPhoto RGB", "ProPhotoRGB.icc" },
    { "tiff-cmyk.tif", "Artifex CMYK SWOP Profile", "default_cmyk.icc" },
    { "gif-prophoto.gif", "ProPhoto RGB", "ProPhotoRGB.icc" },
    { "bmp-adobe-rgb.bmp", "Compatible with Adobe RGB (1998)", "AdobeRGB1998.icc" },
};

class EmbeddedProfiles : public testing::TestWithParam<ProfileCase> { };

TEST_P(EmbeddedProfiles, TileIsLittleCmsConversionOfTheStoredPixels)
{
    ProfileCase const& c = GetParam();
    std::string const path = COLOUR_DATA + c.fixture;
    std::vector<uint8_t> const file = read_file_bytes(path);
    TileScratch scratch;
    ConversionCache colours;
    auto tile_at = [&](double scale) {
        std::optional<Raster> tile = make_tile(path, scale, scratch, {}, std::nullopt, {}, &colours);
        EXPECT_TRUE(tile.has_value());
        return tile ? std::move(*tile) : Raster();
    };

    DecodedImage const decoded = decode_image(file, path);
    EXPECT_EQ(describe_colour(decoded.info.colour, colours), c.note);
    if (!c.profile) {
        EXPECT_TRUE(same_pixels(tile_at(1), decoded.raster)) << "as if untagged";
        EXPECT_TRUE(same_pixels(tile_at(0.5), reduced(decoded.raster, 0.5))) << "as if untagged";
        return;
    }

    StoredSamples const samples = stored_samples(path);
    ASSERT_TRUE(is_profile(samples.profile, c.profile));
    Raster const converted = converted_by_little_cms(samples);
    EXPECT_TRUE(same_pixels(tile_at(1), converted));
    EXPECT_TRUE(same_pixels(tile_at(0.5), reduced(converted, 0.5)));
    if (samples.format != TYPE_CMYK_8 && samples.format != TYPE_CMYK_8_REV) {
        // A profile whose colours are not sRGB's makes a difference (the decoder converts CMYK
        // itself, so that its rows are converted already).
        EXPECT_FALSE(same_pixels(decoded.raster, converted, 3));
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryFormat, EmbeddedProfiles, testing::ValuesIn(CASES), [](testing::TestParamInfo<ProfileCase> const& info) {
        std::string name = info.param.fixture;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

}
}
