#include "formats/jpeg/jpeg_header.h"

#include "base/byte_order.h"
#include "base/error.h"
#include "memory/large_block.h"

#include <algorithm>
#include <string>

namespace nijiori {

namespace {

// Markers (ITU T.81 Table B.1).
constexpr uint8_t SOF0 = 0xc0, SOF15 = 0xcf, DHT = 0xc4, JPG = 0xc8, DAC = 0xcc;
constexpr uint8_t RST0 = 0xd0, RST7 = 0xd7, SOI = 0xd8, EOI = 0xd9, SOS = 0xda, TEM = 0x01;

// libjpeg's limits (jmorecfg.h, jpeglib.h).
constexpr int MAX_COMPONENTS = 10;
constexpr int MAX_SAMPLING = 4;

bool is_frame(uint8_t marker)
{
    return marker >= SOF0 && marker <= SOF15 && marker != DHT && marker != JPG && marker != DAC;
}

// What libjpeg decodes: SOF0 and SOF1 (sequential Huffman), SOF2 (progressive Huffman), SOF9
// and SOF10 (their arithmetic-coded twins). Not lossless (SOF3, SOF11), hierarchical (SOF5 to
// SOF7, SOF13 to SOF15).
bool decoded_by_libjpeg(uint8_t marker)
{
    uint8_t const n = marker - SOF0;
    return n == 0 || n == 1 || n == 2 || n == 9 || n == 10;
}

// The next marker's code, from where a segment or a standalone marker ended: libjpeg skips any
// bytes that are not 0xFF there (a warning only), then the fill bytes.
uint8_t next_marker(ByteReader& reader)
{
    for (;;) {
        while (reader.read_u8() != 0xff) { }
        uint8_t code = reader.read_u8();
        while (code == 0xff)
            code = reader.read_u8();
        if (code != 0)
            return code; // 0xFF00 is a stuffed byte, not a marker
    }
}

[[noreturn]] void invalid(std::string_view name)
{
    fail(name, "not a valid JPEG file");
}

// The frame header's fields after its marker.
JpegFrame read_frame(ByteReader& reader, uint8_t marker, std::string_view name)
{
    uint16_t const length = reader.read_u16();
    uint8_t const precision = reader.read_u8();
    JpegFrame frame;
    frame.height = reader.read_u16();
    frame.width = reader.read_u16();
    int const count = reader.read_u8();
    if (frame.width == 0 || frame.height == 0 || count == 0 || length != 8 + 3 * count)
        invalid(name);
    if (!decoded_by_libjpeg(marker))
        fail(name, "unsupported JPEG coding (SOF" + std::to_string(marker - SOF0) + ")");
    if (precision != 8)
        fail(name, "unsupported JPEG coding (" + std::to_string(precision) + "-bit samples)");
    if (count > MAX_COMPONENTS)
        invalid(name);
    for (int i = 0; i < count; ++i) {
        reader.skip(1); // component identifier
        uint8_t const factors = reader.read_u8();
        reader.skip(1); // quantisation table
        JpegSampling const sampling { factors >> 4, factors & 15 };
        if (sampling.horizontal < 1 || sampling.horizontal > MAX_SAMPLING || sampling.vertical < 1
            || sampling.vertical > MAX_SAMPLING)
            invalid(name);
        frame.components.push_back(sampling);
    }
    frame.progressive = marker == SOF0 + 2 || marker == SOF0 + 10;
    frame.multi_scan = frame.progressive;
    return frame;
}

// Walks the markers to the first scan header. Throws Truncated where the bytes end.
std::optional<JpegFrame> walk(ByteReader& reader, std::string_view name, std::optional<JpegFrame>& frame)
{
    if (reader.read_u8() != 0xff || reader.read_u8() != SOI)
        invalid(name);
    for (;;) {
        uint8_t const marker = next_marker(reader);
        if (marker == TEM || (marker >= RST0 && marker <= RST7))
            continue; // no segment
        if (marker == SOI || marker == EOI)
            invalid(name); // a second start, or the end before any scan
        if (is_frame(marker)) {
            if (frame)
                invalid(name);
            frame = read_frame(reader, marker, name);
            continue;
        }
        size_t const start = reader.position();
        uint16_t const length = reader.read_u16();
        if (marker == SOS) {
            if (!frame)
                invalid(name);
            size_t const in_scan = reader.read_u8();
            frame->multi_scan = frame->multi_scan || in_scan < frame->components.size();
            return frame;
        }
        // libjpeg skips what a segment declares beyond its length field, however short.
        reader.seek(start + std::max<size_t>(length, 2));
    }
}

// What libjpeg-turbo's decode (accurate integer IDCT, fancy upsampling, to RGB) costs on one
// core, in nanoseconds: per pixel, and per coded sample (a pixel has 1 of grey, 1.5 at 4:2:0,
// 2 at 4:2:2, 3 at 4:4:4), baseline and progressive. Fitted to decode-bench's decode times
// of one 24-megapixel camera picture encoded by cjpeg at quality 90 in each layout, baseline
// and made progressive by jpegtran (ms: grey 82 and 311, 4:2:0 92 and 358, 4:2:2 99 and 400,
// 4:4:4 110 and 462), with the entropy decoding taken as 5.6 ns per coded byte (the same
// picture at quality 60 and 98: 67 ms for 4.8 MB, 139 ms for 17.5 MB) at the 3.3 bits a pixel
// of camera photos (2.3 ns a pixel). The model is within 10% of those and of the camera JPEGs
// of 12 to 24 megapixels measured beside them (12 MP 4:2:0: 51 ms baseline, 169 progressive).
// Arithmetic coding, slower to decode, is costed as Huffman.
struct CodingCost {
    double per_pixel;
    double per_sample;
};
constexpr CodingCost BASELINE { 0.8 + 2.3, 0.4 };
constexpr CodingCost PROGRESSIVE { 7.95 + 2.3, 2.95 };

uint64_t decode_cost(JpegFrame const& frame)
{
    int max_h = 1, max_v = 1;
    for (JpegSampling const& s : frame.components) {
        max_h = std::max(max_h, s.horizontal);
        max_v = std::max(max_v, s.vertical);
    }
    double samples_per_pixel = 0;
    for (JpegSampling const& s : frame.components)
        samples_per_pixel += double(s.horizontal * s.vertical) / double(max_h * max_v);
    CodingCost const cost = frame.progressive ? PROGRESSIVE : BASELINE;
    double const pixels = double(frame.width) * double(frame.height);
    return uint64_t(pixels * (cost.per_pixel + cost.per_sample * samples_per_pixel));
}

}

std::optional<JpegFrame> read_jpeg_frame(std::span<uint8_t const> bytes, bool whole_file, std::string_view name)
{
    ByteReader reader(bytes, ByteOrder::Big);
    std::optional<JpegFrame> frame;
    try {
        return walk(reader, name, frame);
    } catch (Truncated const&) {
        if (frame && !whole_file)
            return frame; // the scans lie beyond the bytes looked at
        if (whole_file)
            fail(name, "truncated file");
        return std::nullopt;
    }
}

std::vector<uint64_t> jpeg_coefficient_bytes(uint32_t width, uint32_t height, std::span<JpegSampling const> components)
{
    int max_h = 1, max_v = 1;
    for (JpegSampling const& s : components) {
        max_h = std::max(max_h, s.horizontal);
        max_v = std::max(max_v, s.vertical);
    }
    auto divide_up = [](uint64_t n, uint64_t d) { return (n + d - 1) / d; };
    auto round_up = [&](uint64_t n, uint64_t multiple) { return divide_up(n, multiple) * multiple; };
    std::vector<uint64_t> bytes;
    for (JpegSampling const& s : components) {
        // A component's blocks (jdinput.c initial_setup), 8 x 8 samples each.
        uint64_t const across = divide_up(uint64_t(width) * uint64_t(s.horizontal), uint64_t(max_h) * 8);
        uint64_t const down = divide_up(uint64_t(height) * uint64_t(s.vertical), uint64_t(max_v) * 8);
        bytes.push_back(round_up(across, uint64_t(s.horizontal)) * round_up(down, uint64_t(s.vertical)) * 64 * 2);
    }
    return bytes;
}

std::optional<PictureHeader> read_jpeg_header(std::span<uint8_t const> bytes, bool whole_file, std::string_view name)
{
    std::optional<JpegFrame> const frame = read_jpeg_frame(bytes, whole_file, name);
    if (!frame)
        return std::nullopt;
    PictureHeader header { ImageFormat::Jpeg, int(frame->width), int(frame->height) };
    if (frame->multi_scan) {
        // Each array in a block of its own, from the sink's pool (BlockPool::prepare).
        for (uint64_t array : jpeg_coefficient_bytes(frame->width, frame->height, frame->components))
            header.working_bytes += large_block_size(size_t(array));
    }
    header.decode_cost = decode_cost(*frame);
    return header;
}

}
