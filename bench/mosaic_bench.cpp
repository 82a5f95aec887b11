// mosaic-bench: times one generation of a folder with the program's own generation code
// (generate_mosaic, which the 生成 button calls), without a window.
//
//   mosaic-bench FOLDER [--workers N] [--width W --height H --scale S] [--seed N] [--out FILE]
//
// Prints the time of each stage, photos per second and the peak resident memory; the last
// line is "total_seconds X". With --out, the mosaic is also written to FILE as a binary PPM
// (after the timing), so that two builds' mosaics can be compared byte for byte. A failed generation (a canvas or tile the memory budget
// refuses, a broken photo) is reported on standard error with status 1.

#include "imaging/raster.h"
#include "mosaic/generate.h"
#include "mosaic/preview.h"
#include "threads/worker_count.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <sys/resource.h>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int usage()
{
    std::fprintf(
        stderr, "usage: mosaic-bench FOLDER [--workers N] [--width W --height H --scale S] [--seed N] [--out FILE]\n");
    return 2;
}

}

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    std::string folder = argv[1];
    int workers = nijiori::default_worker_count();
    int width = 1920;
    int height = 1080;
    double scale = 0.1;
    std::optional<uint64_t> seed;
    std::string out_path;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        char const* value = argv[++i];
        if (arg == "--workers")
            workers = std::atoi(value);
        else if (arg == "--width")
            width = std::atoi(value);
        else if (arg == "--height")
            height = std::atoi(value);
        else if (arg == "--scale")
            scale = std::atof(value);
        else if (arg == "--seed")
            seed = std::strtoull(value, nullptr, 10);
        else if (arg == "--out")
            out_path = value;
        else
            return usage();
    }

    try {
        auto const start = std::chrono::steady_clock::now();
        nijiori::Random random = seed ? nijiori::Random(*seed) : nijiori::seeded_random();

        nijiori::MosaicSettings settings;
        settings.width = width;
        settings.height = height;
        settings.scale = scale;
        settings.background = { 255, 255, 255 };
        settings.folder = folder;
        nijiori::ComposeOptions options;
        options.threads.count = size_t(workers);
        // Each step's time, from the end of the one before.
        double step_seconds[3] = {};
        auto stage = std::chrono::steady_clock::now();
        auto after_step = [&](nijiori::GenerationStep step) {
            step_seconds[int(step)] = seconds_since(stage);
            stage = std::chrono::steady_clock::now();
        };
        std::optional<nijiori::GeneratedMosaic> made = nijiori::generate_mosaic(settings, random, options, after_step);
        if (!made) {
            std::fprintf(stderr, "mosaic-bench: %s: no photos\n", folder.c_str());
            return 1;
        }
        double const canvas_seconds = step_seconds[int(nijiori::GenerationStep::Canvas)];
        double const list_seconds = step_seconds[int(nijiori::GenerationStep::Listing)];
        double const compose_seconds = step_seconds[int(nijiori::GenerationStep::Composing)];

        stage = std::chrono::steady_clock::now();
        nijiori::Raster preview = nijiori::make_preview(made->image);
        double const preview_seconds = seconds_since(stage);

        double const total = seconds_since(start);
        rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("photos %zu\nworkers %d\ncanvas %dx%d scale %g\n", made->photos, workers, width, height, scale);
        std::printf("canvas_seconds %.4f\nlist_seconds %.4f\ncompose_seconds %.4f\npreview_seconds %.4f\n",
            canvas_seconds, list_seconds, compose_seconds, preview_seconds);
        std::printf(
            "photos_per_second %.2f\npeak_rss_mb %.1f\n", made->photos / compose_seconds, usage.ru_maxrss / 1024.0);
        if (!out_path.empty()) {
            nijiori::Raster const& image = made->image;
            std::ofstream out(out_path, std::ios::binary);
            out << "P6\n" << image.width() << ' ' << image.height() << "\n255\n";
            out.write(reinterpret_cast<char const*>(image.data()), std::streamsize(image.byte_size()));
            if (!out.flush()) {
                std::fprintf(stderr, "mosaic-bench: cannot write %s\n", out_path.c_str());
                return 1;
            }
        }
        std::printf("preview %dx%d\ntotal_seconds %.4f\n", preview.width(), preview.height(), total);
    } catch (std::exception const& error) {
        std::fprintf(stderr, "mosaic-bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
