// A whole generation over photos tagged with colour profiles, of every format, under the photo
// names: each pasted tile is Little CMS's conversion of its photo, those whose profile is sRGB
// or is ignored the photo as stored.

#include "formats/decode.h"
#include "imaging/resample/resample.h"
#include "mosaic/generate.h"
#include "support/colour_reference.h"
#include "support/fixtures.h"
#include "support/reference_mosaic.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

namespace nijiori::test {
namespace {

TEST(TaggedGeneration, EveryFormatUnderThePhotoNames)
{
    TempDir folder;
    char const* const photo_suffixes[] = { ".jpg", ".png", ".JPEG", ".bmp" };
    size_t photos = 0;
    std::vector<std::filesystem::path> fixtures;
    for (auto const& entry : std::filesystem::directory_iterator(std::string(NIJIORI_TEST_DATA_DIR) + "/colour")) {
        std::string const suffix = entry.path().extension().string();
        if (suffix != ".sh" && suffix != ".c" && suffix != ".icc" && suffix != ".tsv")
            fixtures.push_back(entry.path());
    }
    std::sort(fixtures.begin(), fixtures.end());
    for (auto const& path : fixtures)
        std::filesystem::copy_file(
            path, folder.file(path.stem().string() + photo_suffixes[photos++ % std::size(photo_suffixes)]));
    ASSERT_GE(photos, 13u);

    // Each tile is Little CMS's conversion of its photo, reduced.
    MosaicSettings settings;
    settings.width = 300;
    settings.height = 200;
    settings.scale = 0.5;
    settings.background = { 10, 20, 30 };
    settings.folder = folder.path();
    // Those read as untagged: an sRGB profile, a damaged one, one of another colour space.
    std::string const untagged[] = { "jpeg-srgb", "png-damaged-profile", "webp-grey-profile" };
    Raster const expected = reference_mosaic(settings, 5, [&](std::string const& path) -> std::optional<Raster> {
        std::string const stem = std::filesystem::path(path).stem().string();
        Raster photo;
        if (std::ranges::find(untagged, stem) == std::end(untagged)) {
            photo = converted_by_little_cms(stored_samples(path));
        } else {
            std::string const bytes = read_bytes(path);
            photo = decode_image(std::span(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size()), path).raster;
        }
        Size const size = scaled_size(photo.width(), photo.height(), settings.scale);
        return resize_bicubic(photo, size.width, size.height);
    });
    Random random(5);
    ComposeOptions options;
    options.threads.count = 3;
    auto const made = generate_mosaic(settings, random, options);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->photos, photos);
    EXPECT_TRUE(same_pixels(made->image, expected));
}

}
}
