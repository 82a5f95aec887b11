#include "imaging/decode_work.h"

#include "imaging/decode.h"
#include "imaging/unique_fd.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace nijiori {

namespace {

constexpr uint64_t PROGRESSIVE_JPEG_PER_PIXEL = 3;
constexpr uint64_t PNG_PER_FILE_BYTE = 3;
constexpr uint64_t BMP_PIXELS_PER_UNIT = 16;
// A JPEG photo has about 0.4 bytes a pixel.
constexpr uint64_t JPEG_PIXELS_PER_FILE_BYTE_TIMES_TWO = 5;

struct JpegFrame {
    uint64_t pixels;
    bool progressive;
};

// Walks the marker segments (ITU T.81 B.1.1) up to the first frame header (SOFn: C0-C3,
// C5-C7, C9-CB, CD-CF; C4, C8 and CC are other markers), whose process says whether the
// picture comes in several scans (progressive: C2, C6, CA, CE).
std::optional<JpegFrame> read_jpeg_frame(std::span<uint8_t const> head)
{
    size_t at = 2; // past SOI
    while (at + 4 <= head.size()) {
        if (head[at] != 0xff)
            return std::nullopt;
        uint8_t const marker = head[at + 1];
        if (marker == 0xff) { // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) { // no length follows
            at += 2;
            continue;
        }
        if (marker == 0xda || marker == 0xd9) // scan data or the end before any frame
            return std::nullopt;
        size_t const length = size_t(head[at + 2]) << 8 | head[at + 3];
        bool const frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame) {
            // Length, precision, then the number of lines and of samples a line.
            if (length < 8 || at + 9 > head.size())
                return std::nullopt;
            uint64_t const height = uint64_t(head[at + 5]) << 8 | head[at + 6];
            uint64_t const width = uint64_t(head[at + 7]) << 8 | head[at + 8];
            bool const progressive = marker == 0xc2 || marker == 0xc6 || marker == 0xca || marker == 0xce;
            return JpegFrame { width * height, progressive };
        }
        if (length < 2)
            return std::nullopt;
        at += 2 + length;
    }
    return std::nullopt;
}

uint32_t little_endian_16(uint8_t const* bytes)
{
    return uint32_t(bytes[1]) << 8 | bytes[0];
}

uint32_t little_endian_32(uint8_t const* bytes)
{
    return uint32_t(bytes[3]) << 24 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[1]) << 8 | bytes[0];
}

}

uint64_t estimate_decode_work(std::span<uint8_t const> head, uint64_t file_size)
{
    uint64_t const as_jpeg = file_size * JPEG_PIXELS_PER_FILE_BYTE_TIMES_TWO / 2;
    switch (sniff_format(head).value_or(ImageFormat::Jpeg)) {
    case ImageFormat::Jpeg:
        if (auto const frame = read_jpeg_frame(head))
            return frame->pixels * (frame->progressive ? PROGRESSIVE_JPEG_PER_PIXEL : 1);
        return as_jpeg;
    case ImageFormat::Png:
        return file_size * PNG_PER_FILE_BYTE;
    case ImageFormat::Bmp:
        // The DIB header's size at 14, then width and height: 16-bit for BITMAPCOREHEADER
        // (12 bytes), 32-bit and signed (negative: top-down) for the others.
        if (head.size() >= 26) {
            bool const core = little_endian_32(head.data() + 14) == 12;
            int64_t const width = core ? int64_t(little_endian_16(head.data() + 18)) : int64_t(int32_t(little_endian_32(head.data() + 18)));
            int64_t const height = core ? int64_t(little_endian_16(head.data() + 20)) : int64_t(int32_t(little_endian_32(head.data() + 22)));
            return uint64_t(std::abs(width * height)) / BMP_PIXELS_PER_UNIT;
        }
        return as_jpeg;
    }
    return as_jpeg;
}

uint64_t estimate_decode_work(std::string const& path) noexcept
{
    try {
        UniqueFd const file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat status {};
        if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
            return 0;
        std::vector<uint8_t> head(std::min<uint64_t>(DECODE_WORK_HEAD, uint64_t(status.st_size)));
        size_t got = 0;
        while (got < head.size()) {
            ssize_t const read = ::pread(file.get(), head.data() + got, head.size() - got, off_t(got));
            if (read <= 0)
                break;
            got += size_t(read);
        }
        head.resize(got);
        return estimate_decode_work(head, uint64_t(status.st_size));
    } catch (...) {
        return 0;
    }
}

}
