// format-bench: the time our decoders take for WebP, GIF, TIFF, HEIF and AVIF photos, against
// the library's own plain decode of the same files, alternated in one run:
//   format-bench [--rounds N] FILE...
//   format-bench --once ours|library FILE...   (each file decoded once that way, nothing timed:
//                                               for heaptrack)
// Each round decodes every file twice, one after the other: through decode_image (what
// generation runs, rows to a sink that drops them, the decoder's large buffers taken from a
// block pool kept for the whole run as a worker keeps its own), and through the library alone
// into a buffer reused from round to round:
// - WebP: WebPDecodeRGBInto, one call, no incremental steps and no container parsing of
//   ours (a still image; animations go through the demuxer to their first frame's bitstream);
// - GIF: giflib's DGifGetLine for every row of the first image into a reused row of indices,
//   looked up in the colour table into a reused RGB row; nothing walked after the image;
// - TIFF: libtiff's TIFFReadRGBAImageOriented, the whole first page as RGBA, top row first,
//   into a reused buffer, from the file in memory.
// - HEIF and AVIF: libheif's primary image decoded by heif_decode_image to interleaved 8-bit
//   RGB with default options, one call (libheif allocates its output each time).
// Prints, per file, the median milliseconds of each and their ratio. The file is read once,
// before the first round.

#include "base/error.h"
#include "files/file_input.h"
#include "formats/decode.h"
#include "formats/format_table.h"
#include "memory/block_pool.h"

#include <gif_lib.h>
#include <libheif/heif.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace nijiori;

class DroppingSink final : public RowSink {
public:
    explicit DroppingSink(BlockPool& pool)
        : m_pool(pool)
    { }
    void begin(DecodeInfo const&) override { }
    void put_row(int, uint8_t const* rgb) override { m_first += rgb[0]; }
    BlockPool* block_pool() override { return &m_pool; }
    unsigned m_first = 0; // so that nothing is optimised away

private:
    BlockPool& m_pool;
};

// The first frame's bitstream (the whole file for a still image).
std::span<uint8_t const> first_frame(std::vector<uint8_t> const& file)
{
    WebPData const data { file.data(), file.size() };
    WebPDemuxer* demux = WebPDemux(&data);
    if (!demux)
        throw Error("not a WebP file");
    WebPIterator frame {};
    std::span<uint8_t const> bitstream(file.data(), file.size());
    if ((WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG) && WebPDemuxGetFrame(demux, 1, &frame)) {
        bitstream = { frame.fragment.bytes, frame.fragment.size };
        WebPDemuxReleaseIterator(&frame);
    }
    WebPDemuxDelete(demux);
    return bitstream;
}

void plain_webp(std::span<uint8_t const> bitstream, std::vector<uint8_t>& buffer)
{
    int width = 0;
    int height = 0;
    if (!WebPGetInfo(bitstream.data(), bitstream.size(), &width, &height))
        throw Error("WebPGetInfo failed");
    size_t const bytes = size_t(width) * size_t(height) * 3;
    if (buffer.size() < bytes)
        buffer.resize(bytes);
    if (!WebPDecodeRGBInto(bitstream.data(), bitstream.size(), buffer.data(), buffer.size(), width * 3))
        throw Error("WebPDecodeRGBInto failed");
}

struct Reader {
    std::vector<uint8_t> const* bytes;
    size_t at = 0;
};

int read_gif(GifFileType* gif, GifByteType* to, int count)
{
    auto* reader = static_cast<Reader*>(gif->UserData);
    size_t const got = std::min(size_t(count), reader->bytes->size() - reader->at);
    std::memcpy(to, reader->bytes->data() + reader->at, got);
    reader->at += got;
    return int(got);
}

void plain_gif(std::vector<uint8_t> const& file, std::vector<uint8_t>& indices, std::vector<uint8_t>& rgb)
{
    Reader reader { &file };
    int error = 0;
    GifFileType* gif = DGifOpen(&reader, read_gif, &error);
    if (!gif)
        throw Error("DGifOpen failed");
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    bool ok = true;
    while (ok && DGifGetRecordType(gif, &type) == GIF_OK && type == EXTENSION_RECORD_TYPE) {
        int code = 0;
        GifByteType* block = nullptr;
        ok = DGifGetExtension(gif, &code, &block) == GIF_OK;
        while (ok && block)
            ok = DGifGetExtensionNext(gif, &block) == GIF_OK;
    }
    if (!ok || type != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(gif) != GIF_OK) {
        DGifCloseFile(gif, nullptr);
        throw Error("no image");
    }
    int const width = gif->Image.Width;
    ColorMapObject const* table = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
    indices.resize(size_t(width));
    rgb.resize(size_t(width) * 3);
    for (int y = 0; y < gif->Image.Height; ++y) {
        if (DGifGetLine(gif, indices.data(), width) != GIF_OK) {
            DGifCloseFile(gif, nullptr);
            throw Error("DGifGetLine failed");
        }
        for (int x = 0; x < width; ++x) {
            GifColorType const colour
                = table && indices[size_t(x)] < table->ColorCount ? table->Colors[indices[size_t(x)]] : GifColorType {};
            rgb[size_t(x) * 3] = colour.Red;
            rgb[size_t(x) * 3 + 1] = colour.Green;
            rgb[size_t(x) * 3 + 2] = colour.Blue;
        }
    }
    DGifCloseFile(gif, nullptr);
}

struct MemoryFile {
    std::vector<uint8_t> const* bytes;
    uint64_t at = 0;
};

tmsize_t read_tiff(thandle_t handle, void* to, tmsize_t size)
{
    auto* file = static_cast<MemoryFile*>(handle);
    uint64_t const left = file->at < file->bytes->size() ? file->bytes->size() - file->at : 0;
    size_t const got = size_t(std::min<uint64_t>(uint64_t(size), left));
    std::memcpy(to, file->bytes->data() + file->at, got);
    file->at += got;
    return tmsize_t(got);
}

tmsize_t write_tiff(thandle_t, void*, tmsize_t)
{
    return -1;
}

toff_t seek_tiff(thandle_t handle, toff_t offset, int whence)
{
    auto* file = static_cast<MemoryFile*>(handle);
    file->at = (whence == SEEK_CUR ? file->at : whence == SEEK_END ? file->bytes->size() : 0) + offset;
    return file->at;
}

int close_tiff(thandle_t)
{
    return 0;
}

toff_t size_of_tiff(thandle_t handle)
{
    return static_cast<MemoryFile*>(handle)->bytes->size();
}

int map_tiff(thandle_t handle, void** base, toff_t* size)
{
    auto* file = static_cast<MemoryFile*>(handle);
    *base = const_cast<uint8_t*>(file->bytes->data());
    *size = file->bytes->size();
    return 1;
}

void unmap_tiff(thandle_t, void*, toff_t)
{ }

void plain_tiff(std::vector<uint8_t> const& file, std::vector<uint32_t>& pixels)
{
    MemoryFile memory { &file };
    TIFF* tiff = TIFFClientOpen(
        "bench", "r", &memory, read_tiff, write_tiff, seek_tiff, close_tiff, size_of_tiff, map_tiff, unmap_tiff);
    if (!tiff)
        throw Error("TIFFClientOpen failed");
    uint32_t width = 0;
    uint32_t height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    pixels.resize(size_t(width) * height);
    bool const ok = TIFFReadRGBAImageOriented(tiff, width, height, pixels.data(), ORIENTATION_TOPLEFT, 1);
    TIFFClose(tiff);
    if (!ok)
        throw Error("TIFFReadRGBAImageOriented failed");
}

void plain_heif(std::vector<uint8_t> const& file)
{
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    heif_error error = heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr);
    if (error.code == heif_error_Ok)
        error = heif_context_get_primary_image_handle(context, &handle);
    if (error.code == heif_error_Ok)
        error = heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
    heif_image_release(image);
    heif_image_handle_release(handle);
    heif_context_free(context);
    if (error.code != heif_error_Ok)
        throw Error(std::string("libheif: ") + error.message);
}

double elapsed_ms(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}

int main(int argc, char** argv)
{
    int rounds = 7;
    std::string once; // "ours" or "library": one decode of each file, nothing timed
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--once" && i + 1 < argc)
            once = argv[++i];
        else
            paths.push_back(arg);
    }
    if (paths.empty()) {
        std::fprintf(stderr, "usage: format-bench [--rounds N | --once ours|library] FILE...\n");
        return 2;
    }
    try {
        struct Photo {
            std::string path;
            std::vector<uint8_t> bytes;
            ImageFormat format;
            DecodeInfo info;
            std::vector<double> ours;
            std::vector<double> library;
        };
        std::vector<Photo> photos;
        BlockPool pool;
        std::vector<uint8_t> buffer;
        std::vector<uint8_t> indices;
        std::vector<uint8_t> rgb;
        std::vector<uint32_t> rgba;
        auto plain = [&](Photo const& photo) {
            switch (photo.format) {
            case ImageFormat::Webp:
                plain_webp(first_frame(photo.bytes), buffer);
                break;
            case ImageFormat::Gif:
                plain_gif(photo.bytes, indices, rgb);
                break;
            case ImageFormat::Tiff:
                plain_tiff(photo.bytes, rgba);
                break;
            default:
                plain_heif(photo.bytes);
                break;
            }
        };
        for (auto const& path : paths) {
            Photo photo { path, {}, ImageFormat::Png, {}, {}, {} };
            read_file(path, photo.bytes);
            auto const format = sniff_format(photo.bytes);
            if (!format || *format == ImageFormat::Png || *format == ImageFormat::Jpeg || *format == ImageFormat::Bmp)
                fail(path, "not WebP, GIF, TIFF, HEIF or AVIF");
            photo.format = *format;
            if (once == "library") {
                plain(photo);
                continue;
            }
            DroppingSink sink(pool);
            photo.info = decode_image(photo.bytes, path, sink);
            photos.push_back(std::move(photo));
        }
        if (!once.empty())
            return 0;
        for (int round = 0; round < rounds; ++round) {
            for (Photo& photo : photos) {
                auto start = std::chrono::steady_clock::now();
                DroppingSink sink(pool);
                decode_image(photo.bytes, photo.path, sink);
                photo.ours.push_back(elapsed_ms(start));
                start = std::chrono::steady_clock::now();
                plain(photo);
                photo.library.push_back(elapsed_ms(start));
            }
        }
        std::printf("%-40s %6s %9s %9s %11s %6s\n", "file", "format", "megapixels", "ours_ms", "library_ms", "ratio");
        for (Photo const& photo : photos) {
            double const ours = median(photo.ours);
            double const library = median(photo.library);
            std::string const name = photo.path.substr(photo.path.rfind('/') + 1);
            std::printf("%-40s %6s %9.1f %9.1f %11.1f %6.3f\n", name.c_str(),
                std::string(format_name(photo.format)).c_str(), double(photo.info.width) * photo.info.height / 1e6,
                ours, library, ours / library);
        }
    } catch (std::exception const& error) {
        std::fprintf(stderr, "format-bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
