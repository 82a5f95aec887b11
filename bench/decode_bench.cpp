// decode-bench: one photo's costs, each the median of N runs:
//   decode   the whole photo into a raster (stored orientation);
//   resize   that raster to the tile of SCALE with the bicubic filter;
//   tile     make_tile, the streaming path generation uses (read, decode rows straight
//            into the resizer, turn the small tile).
//
//   decode-bench FILE [--scale S] [--runs N]

#include "files/file_input.h"
#include "formats/decode.h"
#include "imaging/resample/resample.h"
#include "median_time.h"
#include "mosaic/tile.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    using nijiori::bench::median_ms;
    if (argc < 2) {
        std::fprintf(stderr, "usage: decode-bench FILE [--scale S] [--runs N]\n");
        return 2;
    }
    std::string const file = argv[1];
    double scale = 0.1;
    int runs = 7;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--scale")
            scale = std::atof(argv[i + 1]);
        else if (arg == "--runs")
            runs = std::atoi(argv[i + 1]);
    }
    try {
        std::vector<uint8_t> bytes;
        nijiori::read_file(file, bytes);
        nijiori::DecodedImage decoded = nijiori::decode_image(bytes, file);
        nijiori::Size const tile = nijiori::scaled_size(decoded.raster.width(), decoded.raster.height(), scale);
        double const decode_ms = median_ms(runs, [&] { decoded = nijiori::decode_image(bytes, file); });
        double const resize_ms
            = median_ms(runs, [&] { (void)nijiori::resize_bicubic(decoded.raster, tile.width, tile.height); });
        nijiori::TileScratch scratch;
        double const tile_ms = median_ms(runs, [&] { (void)nijiori::make_tile(file, scale, scratch); });
        std::printf("%s %dx%d -> %dx%d\n", file.c_str(), decoded.raster.width(), decoded.raster.height(), tile.width,
            tile.height);
        std::printf("decode_ms %.1f\nresize_ms %.1f\ntile_ms %.1f\n", decode_ms, resize_ms, tile_ms);
    } catch (std::exception const& error) {
        std::fprintf(stderr, "decode-bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
