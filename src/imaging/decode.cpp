#include "imaging/decode.h"

#include "imaging/bmp_decoder.h"
#include "imaging/error.h"
#include "imaging/jpeg_decoder.h"
#include "imaging/png_decoder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nijiori {

std::string_view format_name(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Png:
        return "png";
    case ImageFormat::Jpeg:
        return "jpeg";
    case ImageFormat::Bmp:
        return "bmp";
    }
    return "?";
}

std::optional<ImageFormat> sniff_format(std::span<uint8_t const> bytes)
{
    static constexpr uint8_t png_signature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), png_signature, 8) == 0)
        return ImageFormat::Png;
    // JPEG: SOI followed by the start of a marker.
    if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff)
        return ImageFormat::Jpeg;
    // BMP: "BM" then, after the file size and reserved words, the pixel offset; the DIB
    // header size that follows tells the variant (checked by the decoder).
    if (bytes.size() >= 18 && bytes[0] == 'B' && bytes[1] == 'M')
        return ImageFormat::Bmp;
    return std::nullopt;
}

void RasterSink::begin(int width, int height)
{
    m_raster = Raster::create(width, height);
}

void RasterSink::put_row(int y, uint8_t const* rgb)
{
    std::memcpy(m_raster.row(y), rgb, m_raster.stride());
}

DecodeInfo decode_image(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink)
{
    auto format = sniff_format(bytes);
    if (!format)
        fail(name, bytes.empty() ? "empty file" : "not a PNG, JPEG or BMP file");
    switch (*format) {
    case ImageFormat::Png:
        return decode_png(bytes, name, sink);
    case ImageFormat::Jpeg:
        return decode_jpeg(bytes, name, sink);
    case ImageFormat::Bmp:
        return decode_bmp(bytes, name, sink);
    }
    fail(name, "unknown format");
}

DecodedImage decode_image(std::span<uint8_t const> bytes, std::string_view name)
{
    RasterSink sink;
    DecodedImage decoded;
    decoded.info = decode_image(bytes, name, sink);
    decoded.raster = sink.take();
    return decoded;
}

namespace {

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

}

void read_file(std::string const& path, std::vector<uint8_t>& out)
{
    // O_NONBLOCK: opening a FIFO for reading must not wait for a writer; we refuse it
    // right after, when fstat shows what it is.
    FileDescriptor file { ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) };
    if (file.fd < 0)
        fail(path, std::strerror(errno));
    struct stat status {};
    if (::fstat(file.fd, &status) != 0)
        fail(path, std::strerror(errno));
    if (S_ISDIR(status.st_mode))
        fail(path, "is a folder, not a photo");
    if (!S_ISREG(status.st_mode))
        fail(path, "not a regular file");
    // A regular file never blocks; back to ordinary reads.
    int flags = ::fcntl(file.fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);

    auto too_large = [&](uint64_t bytes) { fail(path, "file too large (" + std::to_string(bytes) + " bytes)"); };
    // A sparse file can claim any size at no cost to whoever made it.
    if (uint64_t(status.st_size) > MAX_PHOTO_FILE_BYTES)
        too_large(uint64_t(status.st_size));
    out.clear();
    size_t expected = size_t(status.st_size);
    // Checked against the budget; the buffer itself belongs to the caller, who reuses it.
    reserve_memory(path, expected);
    out.resize(expected);
    size_t filled = 0;
    for (;;) {
        if (filled == out.size()) {
            // The file grew since fstat, and may still be growing.
            if (filled > MAX_PHOTO_FILE_BYTES)
                too_large(filled);
            out.resize(out.size() + 65536);
        }
        ssize_t got = ::read(file.fd, out.data() + filled, out.size() - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail(path, std::strerror(errno));
        }
        if (got == 0)
            break;
        filled += size_t(got);
    }
    if (filled > MAX_PHOTO_FILE_BYTES)
        too_large(filled);
    out.resize(filled);
}

}
