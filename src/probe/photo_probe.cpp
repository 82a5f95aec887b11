// photo-probe: shows how 虹織 sees photos. One tab-separated line per file:
//   FILE  ok  FORMAT  STORED_W  STORED_H  ORIENTATION  UPRIGHT_W  UPRIGHT_H  PROFILE [TILE_W TILE_H | skipped]
//   FILE  error  MESSAGE
// PROFILE is what the photo's colours are taken as: its embedded profile's description (or
// what its code points name), "none", or "ignored: REASON" for a profile left aside.
// With --tile SCALE --out DIR it also writes DIR/NAME.png, the exact tile that generation
// would paste for that ratio. Exit status 0 when every file decoded, 1 otherwise, 2 on
// wrong usage.

#include "base/error.h"
#include "base/unique_fd.h"
#include "colour/colour_conversion.h"
#include "files/file_input.h"
#include "files/path.h"
#include "formats/decode.h"
#include "formats/format_table.h"
#include "formats/png/png_writer.h"
#include "imaging/orientation.h"
#include "mosaic/photo_folder.h"
#include "mosaic/tile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: photo-probe [--tile SCALE --out DIR] FILE...\n");
    return 2;
}

std::string base_name(std::string const& path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void write_file(std::string const& path, std::vector<uint8_t> const& bytes)
{
    nijiori::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file)
        nijiori::fail(path, std::strerror(errno));
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            nijiori::fail(path, std::strerror(n < 0 ? errno : EIO));
        written += size_t(n);
    }
    // A failed close can be the first news of a failed write (e.g. NFS): checked, so not
    // left to the holder.
    if (::close(file.release()) != 0)
        nijiori::fail(path, std::strerror(errno));
}

// Single-line messages keep the output one record per line.
std::string one_line(std::string text)
{
    for (char& c : text) {
        if (c == '\n' || c == '\t' || c == '\r')
            c = ' ';
    }
    return text;
}

}

int main(int argc, char** argv)
{
    std::optional<double> scale;
    std::string out_dir;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--tile" && i + 1 < argc) {
            char* end = nullptr;
            scale = std::strtod(argv[++i], &end);
            if (!end || *end != '\0')
                return usage();
        } else if (arg == "--out" && i + 1 < argc) {
            out_dir = argv[++i];
        } else if (arg == "--") {
            for (++i; i < argc; ++i)
                files.emplace_back(argv[i]);
        } else if (arg.starts_with("--")) {
            return usage();
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty() || scale.has_value() != !out_dir.empty())
        return usage();

    int status = 0;
    std::vector<uint8_t> bytes;
    nijiori::TileScratch scratch;
    nijiori::ConversionCache colours;
    for (auto const& file : files) {
        try {
            nijiori::read_file(file, bytes);
            nijiori::DecodedImage decoded = nijiori::decode_image(bytes, file);
            auto const& info = decoded.info;
            bool const swap = nijiori::swaps_axes(info.orientation);
            int const upright_width = swap ? info.height : info.width;
            int const upright_height = swap ? info.width : info.height;
            std::string line = file + "\tok\t" + std::string(nijiori::format_name(info.format)) + "\t"
                + std::to_string(info.width) + "\t" + std::to_string(info.height) + "\t"
                + std::to_string(int(info.orientation)) + "\t" + std::to_string(upright_width) + "\t"
                + std::to_string(upright_height) + "\t" + one_line(nijiori::describe_colour(info.colour, colours));
            if (scale) {
                std::optional<nijiori::Raster> tile
                    = nijiori::make_tile(file, *scale, scratch, {}, std::nullopt, {}, &colours);
                if (!tile) {
                    line += "\tskipped";
                } else {
                    write_file(nijiori::join_path(out_dir, base_name(file) + ".png"), nijiori::encode_png(*tile));
                    line += "\t" + std::to_string(tile->width()) + "\t" + std::to_string(tile->height());
                }
            }
            std::printf("%s\n", line.c_str());
        } catch (std::exception const& error) {
            std::printf("%s\terror\t%s\n", file.c_str(), one_line(error.what()).c_str());
            status = 1;
        }
    }
    return status;
}
