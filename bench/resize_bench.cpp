// Times the bicubic reduction of a synthetic photo, the work generation does for every
// photo: resize_bicubic (fresh buffers each time) and a BicubicResizer reused from photo to
// photo. Then large enlargements, made whole and as only the corner a 1920 x 1080 canvas
// shows. Prints the median of several runs.
#include "imaging/resample/resample.h"
#include "median_time.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

using namespace nijiori;

namespace {

// Smooth gradients with some noise on top, roughly what a photo offers the filter.
Raster synthetic_photo(int width, int height)
{
    Raster image = Raster::create(width, height);
    std::minstd_rand random(42);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = image.row(y);
        for (int x = 0; x < width; ++x) {
            int const grain = int(random() % 17) - 8;
            row[3 * x] = uint8_t(std::clamp(x * 255 / width + grain, 0, 255));
            row[3 * x + 1] = uint8_t(std::clamp(y * 255 / height + grain, 0, 255));
            row[3 * x + 2] = uint8_t(std::clamp((x + y) % 256 + grain, 0, 255));
        }
    }
    return image;
}

}

int main(int argc, char** argv)
{
    using nijiori::bench::median_ms;
    int const runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    struct {
        int in_w, in_h, out_w, out_h;
    } const cases[] = {
        { 4000, 3000, 400, 300 },
        { 4000, 3000, 1000, 750 }, // by 4: 17 taps, padded to 24
        { 6000, 4000, 600, 400 },
        { 6000, 4000, 120, 80 },
        { 6000, 4000, 3000, 2000 },
    };
    std::printf("median of %d runs\n", runs);
    for (auto const& c : cases) {
        Raster const photo = synthetic_photo(c.in_w, c.in_h);
        double const megapixels = double(c.in_w) * c.in_h / 1e6;
        unsigned checksum = 0;
        double const fresh = median_ms(runs, [&] {
            Raster small = resize_bicubic(photo, c.out_w, c.out_h);
            checksum += small.data()[small.byte_size() / 2];
        });
        BicubicResizer resizer;
        double const reused = median_ms(runs, [&] {
            resizer.reset(c.in_w, c.in_h, c.out_w, c.out_h);
            for (int y = 0; y < c.in_h; ++y)
                resizer.add_row(photo.row(y));
            Raster small = resizer.finish();
            checksum += small.data()[small.byte_size() / 2];
        });
        std::printf("%5d x %-5d -> %4d x %-4d  resize_bicubic %7.2f ms (%6.1f MP/s)   reused resizer %7.2f ms (%6.1f "
                    "MP/s)  [%u]\n",
            c.in_w, c.in_h, c.out_w, c.out_h, fresh, megapixels / fresh * 1e3, reused, megapixels / reused * 1e3,
            checksum % 10);
    }

    struct {
        int in_w, in_h, out_w, out_h;
        bool whole_too; // the whole tile fits in memory comfortably
    } const enlargements[] = {
        { 2000, 1500, 8000, 6000, true },
        { 2000, 1500, 20000, 15000, false },
    };
    BicubicResizer::Window const canvas { 0, 0, 1920, 1080 };
    for (auto const& c : enlargements) {
        Raster const photo = synthetic_photo(c.in_w, c.in_h);
        BicubicResizer resizer;
        unsigned checksum = 0;
        auto time = [&](auto reset) {
            return median_ms(runs, [&] {
                reset();
                for (int y = 0; y < c.in_h; ++y)
                    resizer.add_row(photo.row(y));
                Raster tile = resizer.finish();
                checksum += tile.data()[tile.byte_size() / 2];
            });
        };
        double const corner = time([&] { resizer.reset(c.in_w, c.in_h, c.out_w, c.out_h, canvas); });
        std::printf("%5d x %-5d -> %5d x %-5d  corner %d x %d %7.2f ms", c.in_w, c.in_h, c.out_w, c.out_h, canvas.width,
            canvas.height, corner);
        if (c.whole_too)
            std::printf("   whole %8.2f ms", time([&] { resizer.reset(c.in_w, c.in_h, c.out_w, c.out_h); }));
        std::printf("  [%u]\n", checksum % 10);
    }
}
