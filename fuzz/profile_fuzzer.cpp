// The colour profile path: the input (but its last byte) is an ICC profile, embedded in a small
// photo the last byte chooses (a JPEG in YCbCr, grey or Adobe's CMYK, its profile split over
// APP2 segments by libjpeg; a PNG in RGB or grey, its profile in iCCP), which is then made
// into its tile as generation makes it (make_tile, with the profile read, checked, parsed by
// Little CMS and applied to the rows or the tile).
//
// Oracles: a profile never costs a photo, so the tile is always made; and a profile that is
// ignored (or is sRGB's) leaves the tile exactly as the same photo's without a profile.

#include "base/error.h"
#include "colour/colour_conversion.h"
#include "formats/decode.h"
#include "memory/memory_budget.h"
#include "memory_file.h"
#include "mosaic/tile.h"

#include <jpeglib.h>
#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace nijiori;

constexpr int WIDTH = 16;
constexpr int HEIGHT = 8;

enum class Container {
    JpegColour,
    JpegGrey,
    JpegCmyk,
    PngColour,
    PngGrey,
    Count,
};

int channels(Container container)
{
    switch (container) {
    case Container::JpegGrey:
    case Container::PngGrey:
        return 1;
    case Container::JpegCmyk:
        return 4;
    default:
        return 3;
    }
}

// Saturated colours, greys and every ink level across the picture.
std::vector<uint8_t> samples(Container container)
{
    int const n = channels(container);
    std::vector<uint8_t> pixels(size_t(WIDTH) * HEIGHT * size_t(n));
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t((i * 37 + (i / size_t(n)) * 11) & 0xff);
    return pixels;
}

std::vector<uint8_t> jpeg_with(Container container, std::span<uint8_t const> profile)
{
    jpeg_compress_struct cinfo {};
    jpeg_error_mgr errors {};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = WIDTH;
    cinfo.image_height = HEIGHT;
    cinfo.input_components = channels(container);
    cinfo.in_color_space = container == Container::JpegGrey ? JCS_GRAYSCALE
        : container == Container::JpegCmyk                  ? JCS_CMYK
                                                            : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    if (!profile.empty())
        jpeg_write_icc_profile(&cinfo, profile.data(), unsigned(profile.size()));
    std::vector<uint8_t> pixels = samples(container);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = pixels.data() + size_t(cinfo.next_scanline) * WIDTH * size_t(cinfo.input_components);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<uint8_t> file(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return file;
}

void append_chunk(std::vector<uint8_t>& png, char const* type, std::span<uint8_t const> data)
{
    uint32_t const length = uint32_t(data.size());
    uint8_t const length_bytes[4]
        = { uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length) };
    png.insert(png.end(), length_bytes, length_bytes + 4);
    size_t const typed = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    uint32_t const crc = uint32_t(crc32(0, png.data() + typed, uInt(4 + data.size())));
    uint8_t const crc_bytes[4] = { uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc) };
    png.insert(png.end(), crc_bytes, crc_bytes + 4);
}

std::vector<uint8_t> deflated(std::span<uint8_t const> data)
{
    uLongf size = compressBound(uLong(data.size()));
    std::vector<uint8_t> out(size);
    if (compress2(out.data(), &size, data.data(), uLong(data.size()), 1) != Z_OK)
        std::abort();
    out.resize(size);
    return out;
}

std::vector<uint8_t> png_with(Container container, std::span<uint8_t const> profile)
{
    int const n = channels(container);
    std::vector<uint8_t> png = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    uint8_t const header[13] = { 0, 0, 0, WIDTH, 0, 0, 0, HEIGHT, 8, uint8_t(n == 1 ? 0 : 2), 0, 0, 0 };
    append_chunk(png, "IHDR", header);
    if (!profile.empty()) {
        std::vector<uint8_t> iccp = { 'f', 'u', 'z', 'z', 0, 0 };
        std::vector<uint8_t> const compressed = deflated(profile);
        iccp.insert(iccp.end(), compressed.begin(), compressed.end());
        append_chunk(png, "iCCP", iccp);
    }
    std::vector<uint8_t> const pixels = samples(container);
    std::vector<uint8_t> scanlines;
    for (int y = 0; y < HEIGHT; ++y) {
        scanlines.push_back(0); // filter type None
        auto const row = pixels.begin() + ptrdiff_t(y) * WIDTH * n;
        scanlines.insert(scanlines.end(), row, row + WIDTH * n);
    }
    append_chunk(png, "IDAT", deflated(scanlines));
    append_chunk(png, "IEND", {});
    return png;
}

std::vector<uint8_t> photo_with(Container container, std::span<uint8_t const> profile)
{
    if (container == Container::PngColour || container == Container::PngGrey)
        return png_with(container, profile);
    return jpeg_with(container, profile);
}

struct Worker {
    Worker()
    {
        memory_budget().set_source([] { return uint64_t(512) << 20; });
    }

    Raster tile_of(std::vector<uint8_t> const& photo, ConversionCache& cache)
    {
        file.hold(photo.data(), photo.size());
        try {
            std::optional<Raster> tile = make_tile(file.path(), 1.0, scratch, {}, std::nullopt, {}, &cache);
            if (!tile)
                std::abort();
            return std::move(*tile);
        } catch (Error const& error) {
            std::fprintf(stderr, "a profile cost the photo: %s\n", error.what());
            std::abort();
        }
    }

    fuzzing::MemoryFile file;
    TileScratch scratch;
    // Each container's tile without a profile.
    std::array<std::optional<Raster>, size_t(Container::Count)> untagged;
};

// Kept for the whole run and never destroyed: the scratch's reservations must not outlive
// the memory budget at exit.
Worker& worker()
{
    static Worker* const kept = new Worker;
    return *kept;
}

bool same(Raster const& a, Raster const& b)
{
    return a.width() == b.width() && a.height() == b.height() && std::memcmp(a.data(), b.data(), a.byte_size()) == 0;
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1)
        return 0;
    auto const container = Container(data[size - 1] % uint8_t(Container::Count));
    std::span<uint8_t const> const profile(data, size - 1);

    Worker& w = worker();
    auto& untagged = w.untagged[size_t(container)];
    if (!untagged) {
        ConversionCache none;
        untagged = w.tile_of(photo_with(container, {}), none);
    }
    std::vector<uint8_t> const photo = photo_with(container, profile);
    // A cache of this input's own: what one photo leaves in it must not change the next.
    ConversionCache cache;
    Raster const tile = w.tile_of(photo, cache);

    // Whether the profile was applied, asked of the cache the tile was made with (not of the
    // notes: a profile's description can read anything, "ignored: ..." too).
    bool applied = false;
    if (container == Container::JpegCmyk) {
        EmbeddedColour cmyk;
        cmyk.icc.assign(profile.begin(), profile.end());
        applied = take_cmyk_conversion(cmyk, &cache, true) != nullptr;
    } else {
        applied = cache.for_rows(decode_image(photo, "fuzz").info.colour).transform != nullptr;
    }
    if (!applied && !same(tile, *untagged))
        std::abort(); // a profile left aside changed the pixels
    return 0;
}
