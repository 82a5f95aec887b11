// png-bench: saving a mosaic as 保存 saves it, against plain single-threaded zlib on the same
// filtered rows.
//
//   png-bench FOLDER [--runs N] [--size WxH --scale S] [--threads N]
//
// Builds mosaics from the photos in FOLDER with the program's generation code: the default
// 1920 x 1080 at ratio 0.1 and an 8000 x 6000 canvas covered with photos (ratio 0.5), or
// only W x H at ratio S. For each it times (median of N runs):
//   zlib_1thread  deflate at level 6, one thread, over the rows already filtered (filtering
//                 not counted, nothing written);
//   save_1thread  save_mosaic with one thread: filtering, compression and the file, flushed
//                 to disk;
//   save_Nthread  save_mosaic with 2, 4, 8 threads and one per core,
// each save also as a ratio to zlib_1thread.
// With --threads N only save_mosaic with N threads runs, and nothing else is held, so that
// the process's peak memory is the generation's or the save's: it prints the peak resident
// size before and after saving (also what /usr/bin/time -v reports).
//
// The files go to a fresh folder under $TMPDIR (or /tmp), removed after each run.

#include "files/path.h"
#include "formats/png/png_writer.h"
#include "median_time.h"
#include "mosaic/generate.h"
#include "mosaic/photo_folder.h"
#include "mosaic/save.h"
#include "threads/worker_count.h"

#include <zlib.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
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

double peak_resident_mb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024; // kilobytes on Linux
}

// Saves as 保存 does into `folder`, returns the file's size and removes it again.
size_t save_once(nijiori::Raster const& mosaic, std::string const& folder, size_t threads)
{
    nijiori::SaveOptions options;
    options.folder = folder;
    options.threads.count = threads;
    std::string const path = nijiori::join_path(folder, nijiori::save_mosaic(mosaic, std::time(nullptr), options));
    struct stat status { };
    ::stat(path.c_str(), &status);
    ::unlink(path.c_str());
    return size_t(status.st_size);
}

int run(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: png-bench FOLDER [--runs N] [--size WxH --scale S] [--threads N]\n");
        return 2;
    }
    struct Case {
        int width, height;
        double scale;
    };
    std::vector<Case> cases { { 1920, 1080, 0.1 }, { 8000, 6000, 0.5 } };
    std::string const photos = argv[1];
    int runs = 5;
    size_t only_threads = 0;
    Case custom { 0, 0, 0.5 };
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string const option = argv[i];
        if (option == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--size")
            std::sscanf(argv[i + 1], "%dx%d", &custom.width, &custom.height);
        else if (option == "--scale")
            custom.scale = std::atof(argv[i + 1]);
        else if (option == "--threads")
            only_threads = size_t(std::max(1, std::atoi(argv[i + 1])));
    }
    if (custom.width > 0 && custom.height > 0)
        cases = { custom };

    char const* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/png-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("png-bench: mkdtemp");
        return 1;
    }
    std::string const folder = pattern;

    for (Case c : cases) {
        // The mosaic to save, made by the generation 生成 runs.
        nijiori::MosaicSettings settings;
        settings.width = c.width;
        settings.height = c.height;
        settings.scale = c.scale;
        settings.background = { 255, 255, 255 };
        settings.folder = photos;
        nijiori::Random random(7);
        nijiori::ComposeOptions options;
        options.threads.count = 2;
        auto generated = nijiori::generate_mosaic(settings, random, options);
        if (!generated) {
            std::fprintf(stderr, "png-bench: %s: no photos\n", photos.c_str());
            return 1;
        }
        nijiori::Raster const& canvas = generated->image;
        std::printf("%dx%d raw %.1f MB\n", c.width, c.height, canvas.byte_size() / 1e6);

        if (only_threads) {
            double const before = peak_resident_mb();
            size_t bytes = 0;
            double const seconds
                = nijiori::bench::median_ms(runs, [&] { bytes = save_once(canvas, folder, only_threads); }) / 1000;
            std::printf("  save_%zuthread  %.3f s  %.2f MB  peak RSS %.0f MB before saving, %.0f MB after\n",
                only_threads, seconds, bytes / 1e6, before, peak_resident_mb());
            continue;
        }
        size_t zlib_bytes = 0;
        double zlib_seconds = 0;
        {
            std::vector<uint8_t> const filtered = nijiori::filter_png_rows(canvas);
            zlib_seconds = nijiori::bench::median_ms(runs, [&] { zlib_bytes = zlib_one_thread(filtered); }) / 1000;
            std::printf("  zlib_1thread  %.3f s  %.2f MB\n", zlib_seconds, zlib_bytes / 1e6);
        }
        size_t const cores = size_t(nijiori::default_worker_count());
        for (size_t n : { size_t(1), size_t(2), size_t(4), size_t(8), cores }) {
            if (n > cores || (n == 8 && cores == 8))
                continue;
            size_t bytes = 0;
            double const seconds
                = nijiori::bench::median_ms(runs, [&] { bytes = save_once(canvas, folder, n); }) / 1000;
            std::printf(
                "  save_%zuthread  %.3f s  %.2f MB  %.3f x zlib\n", n, seconds, bytes / 1e6, seconds / zlib_seconds);
        }
    }
    ::rmdir(folder.c_str());
    return 0;
}

}

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (std::exception const& error) {
        std::fprintf(stderr, "png-bench: %s\n", error.what());
        return 1;
    }
}
