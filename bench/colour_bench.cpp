// colour-bench: how far converting a photo's reduced tile to sRGB lands from converting the
// photo first and reducing it after, and what each costs.
//
//   colour-bench [--scale S] FILE...        photos converted through their own profiles
//   colour-bench [--scale S] --chart SEED   a saturated chart, 4000 x 3000, as Display P3
//
// For each photo whose colours are converted: the largest and the mean difference of the
// tile's samples (in levels of 8 bits), the share of samples more than 2 levels off and of
// pixels more than 5 off, and the nanoseconds a pixel the whole photo's conversion takes, with
// how it converts (Little CMS, or our loops for its matrix-shaper evaluator and which). The
// last line, "total", is over every photo. Photos whose profile is sRGB, is ignored or absent
// are listed as skipped.

#include "colour/colour_conversion.h"
#include "files/file_input.h"
#include "formats/decode.h"
#include "imaging/resample/resample.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace nijiori;

struct Difference {
    int max = 0;
    double sum = 0;
    uint64_t samples = 0;
    uint64_t samples_over_2 = 0;
    uint64_t pixels = 0;
    uint64_t pixels_over_5 = 0;
    double conversion_seconds = 0;
    uint64_t converted_pixels = 0;

    void add(Difference const& other)
    {
        max = std::max(max, other.max);
        sum += other.sum;
        samples += other.samples;
        samples_over_2 += other.samples_over_2;
        pixels += other.pixels;
        pixels_over_5 += other.pixels_over_5;
        conversion_seconds += other.conversion_seconds;
        converted_pixels += other.converted_pixels;
    }

    void print(std::string const& what, char const* method = nullptr) const
    {
        std::printf(
            "%s\tmax %d\tmean %.3f\tsamples > 2: %.3f %%\tpixels > 5: %.3f %%\tconversion %.2f ns/pixel%s%s%s\n",
            what.c_str(), max, sum / double(samples), 100.0 * double(samples_over_2) / double(samples),
            100.0 * double(pixels_over_5) / double(pixels), conversion_seconds * 1e9 / double(converted_pixels),
            method ? " (" : "", method ? method : "", method ? ")" : "");
    }
};

Difference compare(Raster const& tile, Raster const& reference)
{
    Difference d;
    for (int y = 0; y < tile.height(); ++y) {
        for (int x = 0; x < tile.width(); ++x) {
            int pixel_max = 0;
            for (int c = 0; c < 3; ++c) {
                size_t const i = size_t(x) * 3 + size_t(c);
                int const off = std::abs(int(tile.row(y)[i]) - int(reference.row(y)[i]));
                pixel_max = std::max(pixel_max, off);
                d.sum += off;
                d.samples_over_2 += off > 2;
            }
            d.max = std::max(d.max, pixel_max);
            d.pixels_over_5 += pixel_max > 5;
        }
    }
    d.samples = uint64_t(tile.byte_size());
    d.pixels = uint64_t(tile.width()) * uint64_t(tile.height());
    return d;
}

// The tile converted against the photo converted first, then reduced.
Difference measure(Raster photo, ColourTransform const& transform, double scale)
{
    Size const size = scaled_size(photo.width(), photo.height(), scale);
    Raster tile = resize_bicubic(photo, size.width, size.height);
    for (int y = 0; y < tile.height(); ++y)
        transform.convert(tile.row(y), tile.row(y), size_t(tile.width()));
    auto const start = std::chrono::steady_clock::now();
    for (int y = 0; y < photo.height(); ++y)
        transform.convert(photo.row(y), photo.row(y), size_t(photo.width()));
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Difference d = compare(tile, resize_bicubic(photo, size.width, size.height));
    d.conversion_seconds = seconds;
    d.converted_pixels = uint64_t(photo.width()) * uint64_t(photo.height());
    return d;
}

// Blocks of saturated colours and of darker ones, 1-pixel stripes of pure red on every third
// band of 200 columns, and a noise of up to 40 levels over all of it.
Raster saturated_chart(uint32_t seed)
{
    int const width = 4000;
    int const height = 3000;
    Raster chart = Raster::create(width, height);
    std::mt19937 random(seed);
    std::vector<Rgb> blocks(size_t((width / 37 + 1) * (height / 23 + 1)));
    for (Rgb& block : blocks) {
        auto level = [&] {
            uint32_t const choice = random() % 4;
            return uint8_t(choice == 0 ? 0 : choice == 1 ? 255 : random() % 256);
        };
        block = { level(), level(), level() };
    }
    std::uniform_int_distribution<int> noise(-20, 20);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Rgb colour = blocks[size_t((y / 23) * (width / 37 + 1) + x / 37)];
            if ((x / 200) % 3 == 0 && x % 2 == 1)
                colour = { 255, 0, 0 };
            auto noisy = [&](uint8_t v) { return uint8_t(std::clamp(int(v) + noise(random), 0, 255)); };
            chart.set_pixel(x, y, { noisy(colour.r), noisy(colour.g), noisy(colour.b) });
        }
    }
    return chart;
}

int usage()
{
    std::fprintf(stderr, "usage: colour-bench [--scale S] FILE...\n       colour-bench [--scale S] --chart SEED\n");
    return 2;
}

}

int main(int argc, char** argv)
{
    double scale = 0.1;
    std::optional<uint32_t> chart_seed;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "--scale" && i + 1 < argc)
            scale = std::atof(argv[++i]);
        else if (arg == "--chart" && i + 1 < argc)
            chart_seed = uint32_t(std::strtoul(argv[++i], nullptr, 10));
        else if (arg.starts_with("--"))
            return usage();
        else
            files.push_back(arg);
    }
    if (files.empty() == !chart_seed)
        return usage();

    try {
        ConversionCache cache;
        Difference total;
        if (chart_seed) {
            EmbeddedColour p3;
            p3.code_points = CodePoints { 12, 13, 6, true };
            ColourConversion const conversion = cache.for_rows(p3);
            Difference const d = measure(saturated_chart(*chart_seed), *conversion.transform, scale);
            d.print(
                "chart " + std::to_string(*chart_seed) + " (" + conversion.note + ")", conversion.transform->method());
            total.add(d);
        }
        std::vector<uint8_t> bytes;
        for (auto const& file : files) {
            read_file(file, bytes);
            DecodedImage decoded = decode_image(bytes, file);
            ColourConversion const conversion = cache.for_rows(decoded.info.colour);
            if (!conversion.transform) {
                std::printf("%s\tskipped (%s)\n", file.c_str(), conversion.note.c_str());
                continue;
            }
            Difference const d = measure(std::move(decoded.raster), *conversion.transform, scale);
            d.print(file, conversion.transform->method());
            total.add(d);
        }
        if (total.pixels > 0)
            total.print("total");
    } catch (std::exception const& error) {
        std::fprintf(stderr, "colour-bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
