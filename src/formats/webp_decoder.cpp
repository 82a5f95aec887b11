#include "formats/webp_decoder.h"

#include "base/error.h"
#include "colour/icc_profile.h"
#include "formats/metadata.h"
#include "imaging/raster.h"
#include "memory/block_pool.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// WebP through libwebp, to 8-bit RGB:
// - The container (RIFF, VP8X, ANIM/ANMF, ALPH, EXIF, XMP) is read whole by libwebp's demux
//   library before any pixel: a file that ends before its RIFF chunk does is refused as
//   truncated, one whose chunks do not add up (no image, a frame outside the canvas, a chunk
//   longer than the RIFF chunk, a bitstream header that does not parse) as not a valid WebP
//   file. Bytes after the RIFF chunk are ignored, as libwebp ignores them. (A still image
//   whose last chunk lacks its pad byte is read as libwebp's own decoder reads it: see
//   read_container.)
// - The picture is the canvas. A still image is one frame that fills it. An animation shows
//   its first frame as it stands before anything moves: at its offset, on a canvas that is
//   black wherever the frame does not reach (the canvas starts out transparent black, and
//   the ANIM chunk's background colour is only a hint, which libwebp's own animation
//   decoder ignores too). The first frame is always drawn on that empty canvas, so its
//   blending method changes nothing.
// - Lossy (VP8) frames come out through libwebp's default, smooth chroma upsampling;
//   lossless (VP8L) frames exactly. Alpha (an ALPH chunk, or the alpha of lossless pixels) is
//   dropped, never blended: MODE_RGB gives every pixel the colour it stores. (A lossy
//   encoder may have changed the colour under transparent pixels; cwebp -exact keeps it.)
// - The frame is decoded incrementally: its bytes are given to libwebp a step at a time, and
//   after each step the rows it has finished go to the sink, so the rows flow while the rest
//   decodes. The sink is asked whether to stop before each step and before each row. A step
//   itself cannot be interrupted: a lossless frame whose few bytes describe a large uniform
//   picture decodes whole in its first step.
// - A frame whose bitstream needs more bytes than its chunk holds, or is damaged, is refused:
//   libwebp recovers nothing from either.
//
// Memory: libwebp decodes into a buffer of the whole frame (three bytes a pixel, taken from
// the worker's block pool where there is one, so that the next photo finds it already in
// memory), and keeps beside it, for a lossless frame, the whole frame again as 32-bit ARGB
// plus the sub-images of its transforms and entropy codes; for a lossy frame with alpha, the
// alpha plane and the pixels of the lossless decoder that unpacks it. For a lossy frame
// otherwise only a few macroblock rows. All of it is reserved in the memory budget from the
// header before the first byte is decoded (see working_bytes). One cost no header tells: a
// lossless stream's entropy-code tables, some kilobytes for each group of codes it declares.
// In the photos measured, the tables and the transforms' sub-images together took under 2 MB,
// well within the reservation's margin; but libwebp allows up to 65536 groups, so a crafted
// stream could make it take far more.
//
// Orientation: the Orientation tag of the EXIF chunk; when there is no EXIF chunk, or it is
// malformed, or its IFD0 has no Orientation tag, tiff:Orientation of the XMP chunk (the same
// precedence as in PNG files). The chunks are read whatever the VP8X flags say.
//
// Colour: the ICC profile of the ICCP chunk, whatever the VP8X flags say, read with the rest of
// the container.

namespace nijiori {

namespace {

// How many more of the frame's bytes each decoding step gets. A lossy photo of 24 megapixels
// takes some megabytes, so this is a hundred or more steps of a few milliseconds each: the
// sink's rows come in small batches, and a stop is seen soon.
constexpr size_t FEED_BYTES = size_t(64) << 10;
// A lossless frame of more than 8 * FEED_BYTES comes in eighths instead. Each time libwebp's
// lossless decoder runs out of bytes it goes back to the last row it saved and decodes on from
// there when more come; at FEED_BYTES a step, photos of 12 and 24 megapixels took 1.08 of the
// time libwebp takes in one call (format-bench, 15 rounds), in eighths 0.95 to 0.96. It reads
// a lossless stream's header only once it has an eighth of it anyway.
constexpr size_t LOSSLESS_STEPS = 8;

// What libwebp keeps besides the output buffer (libwebp 1.2, src/dec):
// - a lossless frame: its pixels as 32-bit ARGB and 16 rows more (VP8LDecoder::pixels_), and
//   the sub-images of the predictor and colour transforms and of the entropy-code map, each at
//   most a quarter byte a pixel (4 x 4 blocks of 4 bytes);
// - a lossy frame with alpha: the alpha plane twice (in the lossy decoder's own memory and in
//   the alpha decoder's), and the pixels of the lossless stream that codes the alpha, 1 byte a
//   pixel, or 4 where it uses colour transforms;
// - any frame: some rows of macroblocks or of ARGB pixels (16 luma rows and their chroma and
//   filter context for a lossy frame), and tables of a fixed size.
// Measured with heaptrack on cwebp's photos of 12 and 24 megapixels, libwebp took beside the
// output 4.15 bytes a pixel for a lossless frame, 6.08 for a lossy one with alpha (4000 x
// 3000: 48.3 MB, 12.5 MB and 12.0 MB), and 0.84 MB for a lossy one of 6000 x 4000 without.
constexpr uint64_t LOSSLESS_BYTES_PER_PIXEL = 5;
constexpr uint64_t ALPHA_BYTES_PER_PIXEL = 6;
constexpr uint64_t BYTES_PER_COLUMN = 256;
constexpr uint64_t FIXED_BYTES = uint64_t(1) << 20;

struct DemuxDelete {
    void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};
using Demuxer = std::unique_ptr<WebPDemuxer, DemuxDelete>;

struct IDecoderDelete {
    void operator()(WebPIDecoder* decoder) const { WebPIDelete(decoder); }
};
using IncrementalDecoder = std::unique_ptr<WebPIDecoder, IDecoderDelete>;

// One frame of the demuxer, released when done with.
class FrameIterator {
public:
    explicit FrameIterator(WebPDemuxer const* demux, int frame_number)
        : m_found(WebPDemuxGetFrame(demux, frame_number, &m_iterator) != 0)
    { }
    ~FrameIterator()
    {
        if (m_found)
            WebPDemuxReleaseIterator(&m_iterator);
    }
    FrameIterator(FrameIterator const&) = delete;
    FrameIterator& operator=(FrameIterator const&) = delete;

    bool found() const { return m_found; }
    WebPIterator const& operator*() const { return m_iterator; }
    WebPIterator const* operator->() const { return &m_iterator; }

private:
    WebPIterator m_iterator {};
    bool m_found;
};

// The payload of the first chunk of this type (nullopt when there is none).
std::optional<std::span<uint8_t const>> first_chunk(WebPDemuxer const* demux, char const (&fourcc)[5])
{
    WebPChunkIterator chunk {};
    if (!WebPDemuxGetChunk(demux, fourcc, 1, &chunk))
        return std::nullopt;
    std::span<uint8_t const> const payload(chunk.chunk.bytes, chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
    return payload;
}

std::optional<uint32_t> find_orientation(WebPDemuxer const* demux)
{
    if (auto const exif_chunk = first_chunk(demux, "EXIF")) {
        std::optional<ExifIfd0> const exif = read_exif_ifd0(*exif_chunk);
        if (exif && exif->orientation)
            return exif->orientation;
    }
    if (auto const xmp_chunk = first_chunk(demux, "XMP ")) {
        return read_xmp_orientation({ reinterpret_cast<char const*>(xmp_chunk->data()), xmp_chunk->size() });
    }
    return std::nullopt;
}

std::string describe(VP8StatusCode status)
{
    switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
        return "out of memory";
    case VP8_STATUS_BITSTREAM_ERROR:
        return "damaged image data";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
        return "unsupported WebP feature";
    case VP8_STATUS_SUSPENDED:
    case VP8_STATUS_NOT_ENOUGH_DATA:
        return "truncated image data";
    default:
        return "WebP decoder failed (status " + std::to_string(int(status)) + ")";
    }
}

// What the container holds of the picture.
struct Picture {
    int64_t canvas_width = 0;
    int64_t canvas_height = 0;
    std::span<uint8_t const> frame; // the first frame's chunks (ALPH and VP8, or VP8L)
    int left = 0; // where that frame lies on the canvas
    int top = 0;
    int width = 0;
    int height = 0;
    Orientation orientation = Orientation::Normal;
    EmbeddedColour colour;
};

// The container read by the demuxer: the canvas, the first frame and the orientation.
std::optional<Picture> demux_container(std::span<uint8_t const> bytes, std::string_view name)
{
    WebPData const data { bytes.data(), bytes.size() };
    Demuxer const demux(WebPDemux(&data));
    if (!demux)
        return std::nullopt;
    Picture picture;
    picture.canvas_width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    picture.canvas_height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
    FrameIterator const frame(demux.get(), 1);
    if (!frame.found() || !frame->complete)
        fail(name, "no image in the file");
    // The fragment points into `bytes`, not into the demuxer.
    picture.frame = { frame->fragment.bytes, frame->fragment.size };
    picture.left = frame->x_offset;
    picture.top = frame->y_offset;
    picture.width = frame->width;
    picture.height = frame->height;
    picture.orientation = orientation_from_tag(find_orientation(demux.get()));
    if (auto const profile = first_chunk(demux.get(), "ICCP"))
        keep_profile(picture.colour, *profile);
    return picture;
}

// The container, or the reason it cannot be read: a file shorter than its RIFF header says
// was cut. The demuxer refuses a file whose last chunk of an odd size lacks the pad byte that
// would end it on an even offset, which libwebp's own decoder reads (as dwebp shows it): such
// a still image is decoded from the whole file, without metadata. Anything else the demuxer
// refuses is malformed.
Picture read_container(std::span<uint8_t const> bytes, std::string_view name)
{
    if (auto picture = demux_container(bytes, name))
        return *picture;
    // decode_webp has checked the 12-byte header.
    uint64_t const riff_end
        = 8 + (uint64_t(bytes[4]) | uint64_t(bytes[5]) << 8 | uint64_t(bytes[6]) << 16 | uint64_t(bytes[7]) << 24);
    if (bytes.size() < riff_end)
        fail(name, "truncated file");
    WebPBitstreamFeatures whole {};
    if (WebPGetFeatures(bytes.data(), bytes.size(), &whole) != VP8_STATUS_OK || whole.has_animation)
        fail(name, "not a valid WebP file");
    Picture picture;
    picture.canvas_width = picture.width = whole.width;
    picture.canvas_height = picture.height = whole.height;
    picture.frame = bytes;
    return picture;
}

// Bytes libwebp takes besides the output buffer for a frame of `pixels` pixels, `width` wide
// (see the constants above).
uint64_t working_bytes(uint64_t pixels, uint64_t width, WebPBitstreamFeatures const& features)
{
    uint64_t bytes = FIXED_BYTES + width * BYTES_PER_COLUMN;
    if (features.format == 2) // lossless
        bytes += pixels * LOSSLESS_BYTES_PER_PIXEL;
    else if (features.has_alpha)
        bytes += pixels * ALPHA_BYTES_PER_PIXEL;
    return bytes;
}

}

bool sniff_webp(std::span<uint8_t const> bytes)
{
    return bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0
        && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0;
}

DecodeInfo decode_webp(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink)
{
    if (!sniff_webp(bytes))
        fail(name, "not a WebP file");
    Picture const picture = read_container(bytes, name);
    int64_t const canvas_width = picture.canvas_width;
    int64_t const canvas_height = picture.canvas_height;
    check_photo_size(name, canvas_width, canvas_height);
    int const left = picture.left;
    int const top = picture.top;
    int const width = picture.width;
    int const height = picture.height;
    // The demuxer has checked this; the rows below rely on it.
    if (width <= 0 || height <= 0 || left < 0 || top < 0 || left + int64_t(width) > canvas_width
        || top + int64_t(height) > canvas_height)
        fail(name, "first frame outside the canvas");

    WebPBitstreamFeatures features {};
    VP8StatusCode const header = WebPGetFeatures(picture.frame.data(), picture.frame.size(), &features);
    if (header != VP8_STATUS_OK)
        fail(name, describe(header));
    Orientation const orientation = picture.orientation;

    // Where the frame does not fill the canvas, its rows are laid on black ones.
    bool const composed = width != canvas_width || height != canvas_height;
    size_t const canvas_row_bytes = size_t(canvas_width) * 3;
    uint64_t const frame_pixels = uint64_t(width) * uint64_t(height);
    MemoryReservation const working = reserve_memory(
        name, working_bytes(frame_pixels, uint64_t(width), features) + (composed ? 2 * canvas_row_bytes : 0));
    size_t const stride = size_t(width) * 3;
    ScratchBlock const output(sink.block_pool(), stride * size_t(height), name);
    std::vector<uint8_t> blank(composed ? canvas_row_bytes : 0, 0);
    std::vector<uint8_t> canvas_row(composed ? canvas_row_bytes : 0, 0);

    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config))
        fail(name, "libwebp is not the version this program was built with");
    config.output.colorspace = MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = output.data();
    config.output.u.RGBA.stride = int(stride);
    config.output.u.RGBA.size = stride * size_t(height);
    // Declared after config, which it reads until it is deleted.
    IncrementalDecoder const decoder(WebPIDecode(nullptr, 0, &config));
    if (!decoder)
        fail(name, "out of memory");

    auto poll = [&] { throw_if_stopped(sink); };

    uint8_t const* const frame_bytes = picture.frame.data();
    size_t const frame_size = picture.frame.size();
    size_t fed = 0;
    int decoded = 0; // frame rows libwebp has finished
    size_t const feed = features.format == 2 ? std::max(FEED_BYTES, frame_size / LOSSLESS_STEPS) : FEED_BYTES;
    // Gives libwebp `feed` more bytes; true once the frame is whole.
    auto step = [&] {
        fed = std::min(frame_size, fed + feed);
        VP8StatusCode const status = WebPIUpdate(decoder.get(), frame_bytes, fed);
        if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED)
            fail(name, describe(status));
        // Until libwebp has read the bitstream's header (a lossless one waits for an eighth
        // of the frame's bytes first), there are no rows and the output has no size yet.
        int last_y = 0;
        int got_width = 0;
        int got_height = 0;
        if (WebPIDecGetRGB(decoder.get(), &last_y, &got_width, &got_height, nullptr) && got_height > 0) {
            if (got_width != width || got_height != height)
                fail(name, "the frame's bitstream is not the size its header says");
            decoded = std::clamp(last_y, decoded, height);
        }
        if (status == VP8_STATUS_OK) {
            if (decoded != height)
                fail(name, "WebP decoder ended before the last row");
            return true;
        }
        // Every byte given and libwebp still waits for more.
        if (fed == frame_size)
            fail(name, describe(VP8_STATUS_NOT_ENOUGH_DATA));
        return false;
    };

    int next = 0; // the next canvas row for the sink
    auto emit_ready = [&] {
        while (next < canvas_height) {
            int const frame_row = next - top;
            uint8_t const* row = nullptr;
            if (frame_row < 0 || frame_row >= height) {
                row = blank.data();
            } else if (frame_row >= decoded) {
                break;
            } else if (!composed) {
                row = output.data() + size_t(frame_row) * stride;
            } else {
                std::memcpy(canvas_row.data() + size_t(left) * 3, output.data() + size_t(frame_row) * stride, stride);
                row = canvas_row.data();
            }
            poll();
            sink.put_row(next, row);
            ++next;
        }
    };

    poll();
    // Before the first step: a small file may describe its whole picture in it.
    DecodeInfo const info { ImageFormat::Webp, int(canvas_width), int(canvas_height), orientation, picture.colour };
    sink.begin(info);
    bool done = step();
    emit_ready();
    while (!done) {
        poll();
        done = step();
        emit_ready();
    }
    return info;
}

}
