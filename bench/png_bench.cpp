// png-bench: the PNG writer against plain single-threaded zlib on the same filtered rows.
//
//   png-bench FOLDER [--runs N]
//
// Builds two mosaics from the photos in FOLDER with the program's generation code: the
// default 1920 x 1080 at ratio 0.1, and an 8000 x 6000 canvas covered with photos (ratio
// 0.5). For each it times (median of N runs):
//   zlib_1thread   deflate at level 6, one thread, over the rows already filtered
//                  (filtering not counted);
//   encode_1thread encode_png with one thread (filtering included);
//   encode_Nthread encode_png with one thread per core.

#include "imaging/png_writer.h"
#include "median_time.h"
#include "mosaic/generate.h"
#include "mosaic/photo_folder.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

size_t zlib_one_thread(std::vector<uint8_t> const& filtered)
{
    z_stream stream {};
    deflateInit2(&stream, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&stream, uLong(filtered.size())));
    stream.next_in = const_cast<Bytef*>(filtered.data());
    stream.avail_in = uInt(filtered.size());
    stream.next_out = out.data();
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    size_t const size = stream.total_out;
    deflateEnd(&stream);
    return size;
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: png-bench FOLDER [--runs N]\n");
        return 2;
    }
    std::string const folder = argv[1];
    int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    struct Case {
        int width, height;
        double scale;
    };
    for (Case c : { Case { 1920, 1080, 0.1 }, Case { 8000, 6000, 0.5 } }) {
        nijiori::Raster canvas = nijiori::Raster::filled(c.width, c.height, { 255, 255, 255 });
        nijiori::Random random(7);
        auto names = nijiori::list_photo_names(folder);
        std::shuffle(names.begin(), names.end(), random);
        nijiori::ComposeOptions options;
        options.workers = 2;
        nijiori::compose_mosaic(canvas, folder, names, c.scale, random, options);

        std::vector<uint8_t> const filtered = nijiori::filter_png_rows(canvas);
        size_t zlib_bytes = 0, one_bytes = 0, many_bytes = 0;
        double const zlib_seconds = nijiori::bench::median_ms(runs, [&] { zlib_bytes = zlib_one_thread(filtered); }) / 1000;
        double const one_seconds = nijiori::bench::median_ms(runs, [&] { one_bytes = nijiori::encode_png(canvas, 1).size(); }) / 1000;
        size_t const threads = nijiori::default_png_threads();
        double const many_seconds = nijiori::bench::median_ms(runs, [&] { many_bytes = nijiori::encode_png(canvas, threads).size(); }) / 1000;
        std::printf("%dx%d raw %.1f MB\n", c.width, c.height, canvas.byte_size() / 1e6);
        std::printf("  zlib_1thread   %.3f s  %.2f MB\n", zlib_seconds, zlib_bytes / 1e6);
        std::printf("  encode_1thread %.3f s  %.2f MB\n", one_seconds, one_bytes / 1e6);
        std::printf("  encode_%zuthread %.3f s  %.2f MB  (%.2f x zlib_1thread)\n", threads, many_seconds, many_bytes / 1e6, many_seconds / zlib_seconds);
    }
    return 0;
}
