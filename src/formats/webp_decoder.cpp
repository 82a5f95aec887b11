#include "formats/webp_decoder.h"

#include "base/byte_order.h"
#include "base/error.h"
#include "colour/icc_profile.h"
#include "formats/metadata.h"
#include "formats/planned_block.h"
#include "imaging/raster.h"
#include "memory/allocation_guard.h"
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

// WebP through libwebp, to 8-bit RGB, in the steps libwebp's own decoder takes (ParseRIFF,
// ParseVP8X, then its incremental decoder's states): read the container, plan the memory, then
// feed the frame's bytes a step at a time and hand on the rows each step finishes.
//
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
// otherwise only a few macroblock rows. That much is reserved in the memory budget from the
// header before the first byte is decoded (plan_memory). What no header tells, a lossless
// stream's entropy-code tables (some kilobytes for each group of codes it declares, and it
// may declare 65536, 774 MiB of them for a picture of 2048 x 2048), is counted as libwebp
// allocates it: its allocations on this thread go through an AllocationGuard, which reserves
// what it takes beyond the plan, and fails the allocation when the budget refuses, so that
// libwebp gives up and the photo is refused with the budget's report.
//
// Orientation: the Orientation tag of the EXIF chunk; when there is no EXIF chunk, or it is
// malformed, or its IFD0 has no Orientation tag, tiff:Orientation of the XMP chunk (the same
// precedence as in PNG files). The chunks are read whatever the VP8X flags say.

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
// Measured with heaptrack on cwebp's photos of 6000 x 4000 (a null sink, the file's bytes
// taken off), libwebp took beside the output 4.2 bytes a pixel for a lossless frame, 6.1 for a
// lossy one with alpha and 2.2 MB for a lossy one without: the whole decode 164, 209 and 71
// MiB, against reservations of 187, 233 and 72.5 MiB. A lossless stream's entropy tables beyond
// these figures are counted as they come.
constexpr uint64_t LOSSLESS_BYTES_PER_PIXEL = 5;
constexpr uint64_t ALPHA_BYTES_PER_PIXEL = 7;
constexpr uint64_t BYTES_PER_COLUMN = 256;
constexpr uint64_t FIXED_BYTES = uint64_t(1) << 20;

// One core's decode of a pixel, in nanoseconds, for the claim order: the same photos decoded
// into a null sink took 17.4 (lossless), 19.9 (lossy) and 22.8 (lossy with alpha) nanoseconds a
// pixel where a baseline 4:2:0 JPEG of 12 megapixels took 3.8, scaled here to the JPEG's 5.7
// (70 ms for 12 megapixels).
constexpr uint64_t LOSSLESS_NS_PER_PIXEL = 26;
constexpr uint64_t LOSSY_NS_PER_PIXEL = 30;
constexpr uint64_t ALPHA_NS_PER_PIXEL = 4; // on top of the lossy frame's

void watch_libwebp()
{
    static bool const watched = watch_library_allocations({ "libwebp.so", "libwebpdemux.so" });
    (void)watched;
}

// ---------------------------------------------------------------------------------------
// Our words for libwebp's outcomes

std::string describe(VP8StatusCode status)
{
    switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
    case VP8_STATUS_USER_ABORT: // libwebp's frame set-up, which fails only when out of memory
        return "out of memory";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
        return "unsupported WebP feature";
    case VP8_STATUS_SUSPENDED:
    case VP8_STATUS_NOT_ENOUGH_DATA:
        return "damaged WebP image data (it ends early)";
    default:
        return "damaged WebP image data";
    }
}

// A failure of libwebp: the budget's refusal when the guard refused libwebp memory (libwebp
// then reports that it ran out), else what the status says.
[[noreturn]] void fail_decoding(std::string_view name, VP8StatusCode status, AllocationGuard const& guard)
{
    if (guard.refusal())
        throw Error(*guard.refusal());
    fail(name, describe(status));
}

// ---------------------------------------------------------------------------------------
// Read the container

struct DemuxDelete {
    void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};
using Demuxer = std::unique_ptr<WebPDemuxer, DemuxDelete>;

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

// What the metadata chunks tell of the picture: its orientation, its colours.
void read_metadata_chunks(WebPDemuxer const* demux, Picture& picture)
{
    picture.orientation = orientation_from_tag(find_orientation(demux));
    // The ICCP chunk's profile (WebP container specification, "Color profile"), whatever the
    // VP8X flags say; parsed once the header has passed its checks.
    if (auto const profile = first_chunk(demux, "ICCP"))
        keep_profile(picture.colour, *profile);
}

// The container read by the demuxer: the canvas, the first frame and the metadata.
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
        fail(name, "not a valid WebP file (no image)");
    // The fragment points into `bytes`, not into the demuxer.
    picture.frame = { frame->fragment.bytes, frame->fragment.size };
    picture.left = frame->x_offset;
    picture.top = frame->y_offset;
    picture.width = frame->width;
    picture.height = frame->height;
    read_metadata_chunks(demux.get(), picture);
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
    uint64_t const riff_end = 8 + uint64_t(read_le32(bytes.data() + 4));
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

// The first frame's bitstream header, checked against the canvas it lies on.
WebPBitstreamFeatures read_frame_header(Picture const& picture, std::string_view name)
{
    check_photo_size(name, picture.canvas_width, picture.canvas_height);
    // The demuxer has checked this; the rows below rely on it.
    if (picture.width <= 0 || picture.height <= 0 || picture.left < 0 || picture.top < 0
        || picture.left + int64_t(picture.width) > picture.canvas_width
        || picture.top + int64_t(picture.height) > picture.canvas_height)
        fail(name, "not a valid WebP file (the first frame lies outside the canvas)");
    WebPBitstreamFeatures features {};
    VP8StatusCode const header = WebPGetFeatures(picture.frame.data(), picture.frame.size(), &features);
    if (header == VP8_STATUS_NOT_ENOUGH_DATA)
        fail(name, "truncated file");
    if (header != VP8_STATUS_OK)
        fail(name, header == VP8_STATUS_UNSUPPORTED_FEATURE ? describe(header) : "not a valid WebP file");
    return features;
}

// ---------------------------------------------------------------------------------------
// Plan the memory

// What a frame's decode holds: libwebp's own memory (see the constants above) and the buffer
// it decodes into; where the frame does not fill the canvas, two canvas rows to lay it on.
struct MemoryPlan {
    uint64_t library_bytes = 0;
    size_t output_bytes = 0;
    size_t canvas_row_bytes = 0; // 0: the frame is the canvas

    uint64_t total() const { return library_bytes + large_block_size(output_bytes) + 2 * canvas_row_bytes; }
};

MemoryPlan plan_memory(int64_t canvas_width, int64_t canvas_height, int width, int height, bool lossless, bool alpha)
{
    uint64_t const pixels = uint64_t(width) * uint64_t(height);
    MemoryPlan plan;
    plan.library_bytes = FIXED_BYTES + uint64_t(width) * BYTES_PER_COLUMN;
    if (lossless)
        plan.library_bytes += pixels * LOSSLESS_BYTES_PER_PIXEL;
    else if (alpha)
        plan.library_bytes += pixels * ALPHA_BYTES_PER_PIXEL;
    plan.output_bytes = size_t(width) * 3 * size_t(height);
    if (width != canvas_width || height != canvas_height)
        plan.canvas_row_bytes = size_t(canvas_width) * 3;
    return plan;
}

uint64_t decode_cost(uint64_t pixels, bool lossless, bool alpha)
{
    if (lossless)
        return pixels * LOSSLESS_NS_PER_PIXEL;
    return pixels * (LOSSY_NS_PER_PIXEL + (alpha ? ALPHA_NS_PER_PIXEL : 0));
}

// ---------------------------------------------------------------------------------------
// Feed the frame's bytes and hand on its rows

struct IDecoderDelete {
    void operator()(WebPIDecoder* decoder) const { WebPIDelete(decoder); }
};

// libwebp's incremental decoder of one frame into `output`, fed a step at a time.
class FrameDecoder {
public:
    FrameDecoder(
        Picture const& picture, bool lossless, uint8_t* output, std::string_view name, AllocationGuard const& guard)
        : m_bytes(picture.frame)
        , m_width(picture.width)
        , m_height(picture.height)
        , m_step(lossless ? std::max(FEED_BYTES, m_bytes.size() / LOSSLESS_STEPS) : FEED_BYTES)
        , m_name(name)
        , m_guard(guard)
    {
        if (!WebPInitDecoderConfig(&m_config))
            fail(name, "libwebp is not the version this program was built with");
        size_t const stride = size_t(m_width) * 3;
        m_config.output.colorspace = MODE_RGB;
        m_config.output.is_external_memory = 1;
        m_config.output.u.RGBA.rgba = output;
        m_config.output.u.RGBA.stride = int(stride);
        m_config.output.u.RGBA.size = stride * size_t(m_height);
        m_decoder.reset(WebPIDecode(nullptr, 0, &m_config));
        if (!m_decoder)
            fail_decoding(name, VP8_STATUS_OUT_OF_MEMORY, guard);
    }

    // Gives libwebp the next step's bytes; true once the frame is whole.
    bool step()
    {
        m_fed = std::min(m_bytes.size(), m_fed + m_step);
        VP8StatusCode const status = WebPIUpdate(m_decoder.get(), m_bytes.data(), m_fed);
        if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED)
            fail_decoding(m_name, status, m_guard);
        // Until libwebp has read the bitstream's header (a lossless one waits for an eighth
        // of the frame's bytes first), there are no rows and the output has no size yet.
        int last_y = 0;
        int got_width = 0;
        int got_height = 0;
        if (WebPIDecGetRGB(m_decoder.get(), &last_y, &got_width, &got_height, nullptr) && got_height > 0) {
            if (got_width != m_width || got_height != m_height)
                fail(m_name, "damaged WebP image data (the frame is not the size its header says)");
            m_rows = std::clamp(last_y, m_rows, m_height);
        }
        if (status == VP8_STATUS_OK) {
            if (m_rows != m_height)
                fail(m_name, "damaged WebP image data (it ends before the last row)");
            return true;
        }
        // Every byte given and libwebp still waits for more.
        if (m_fed == m_bytes.size())
            fail_decoding(m_name, VP8_STATUS_NOT_ENOUGH_DATA, m_guard);
        return false;
    }

    int rows() const { return m_rows; } // frame rows libwebp has finished

private:
    std::span<uint8_t const> m_bytes;
    int m_width;
    int m_height;
    size_t m_step;
    std::string_view m_name;
    AllocationGuard const& m_guard;
    WebPDecoderConfig m_config {};
    // After the config, which libwebp reads until the decoder is deleted.
    std::unique_ptr<WebPIDecoder, IDecoderDelete> m_decoder;
    size_t m_fed = 0;
    int m_rows = 0;
};

// The canvas rows for the sink, as far as the frame's decoded rows reach: black above, below
// and beside the frame.
class CanvasRows {
public:
    CanvasRows(Picture const& picture, uint8_t const* frame_rows)
        : m_picture(picture)
        , m_frame_rows(frame_rows)
        , m_stride(size_t(picture.width) * 3)
        , m_composed(picture.width != picture.canvas_width || picture.height != picture.canvas_height)
        , m_blank(m_composed ? size_t(picture.canvas_width) * 3 : 0, 0)
        , m_row(m_blank)
    { }

    // Gives the sink every canvas row that the first `decoded` frame rows complete.
    void hand_on(int decoded, RowSink& sink)
    {
        while (m_next < m_picture.canvas_height) {
            int const frame_row = m_next - m_picture.top;
            uint8_t const* row = nullptr;
            if (frame_row < 0 || frame_row >= m_picture.height) {
                row = m_blank.data();
            } else if (frame_row >= decoded) {
                return;
            } else if (!m_composed) {
                row = m_frame_rows + size_t(frame_row) * m_stride;
            } else {
                std::memcpy(
                    m_row.data() + size_t(m_picture.left) * 3, m_frame_rows + size_t(frame_row) * m_stride, m_stride);
                row = m_row.data();
            }
            throw_if_stopped(sink);
            sink.put_row(m_next, row);
            ++m_next;
        }
    }

private:
    Picture const& m_picture;
    uint8_t const* m_frame_rows;
    size_t m_stride;
    bool m_composed;
    std::vector<uint8_t> m_blank;
    std::vector<uint8_t> m_row;
    int m_next = 0;
};

// ---------------------------------------------------------------------------------------
// The header from the file's first bytes (WebP container specification: the RIFF header,
// then a simple file's VP8 or VP8L chunk, or an extended file's VP8X chunk, its metadata
// chunks and its image or first ANMF chunk).

// What the header tells of the first frame.
struct FrameHeader {
    int width = 0;
    int height = 0;
    bool lossless = false;
    bool alpha = false;
};

// A VP8 key frame's header (RFC 6386 9.1): its size; a VP8L stream's (RFC 9649 3.2). nullopt:
// too short to tell.
std::optional<FrameHeader> read_bitstream(
    std::string_view fourcc, std::span<uint8_t const> payload, bool alpha, std::string_view name)
{
    FrameHeader frame;
    frame.alpha = alpha;
    if (fourcc == "VP8 ") {
        if (payload.size() < 10)
            return std::nullopt;
        if ((payload[0] & 1) != 0 || payload[3] != 0x9d || payload[4] != 0x01 || payload[5] != 0x2a)
            fail(name, "not a valid WebP file");
        frame.width = read_le16(payload.data() + 6) & 0x3fff;
        frame.height = read_le16(payload.data() + 8) & 0x3fff;
        return frame;
    }
    if (payload.size() < 5)
        return std::nullopt;
    uint32_t const bits = read_le32(payload.data() + 1);
    if (payload[0] != 0x2f || bits >> 29 != 0)
        fail(name, "not a valid WebP file");
    frame.lossless = true;
    frame.width = int(bits & 0x3fff) + 1;
    frame.height = int(bits >> 14 & 0x3fff) + 1;
    frame.alpha = alpha || (bits >> 28 & 1) != 0;
    return frame;
}

// The image chunks of an extended file, or of an ANMF frame: the first VP8 or VP8L chunk, an
// ALPH chunk before it telling that a lossy frame has alpha. Metadata and unknown chunks are
// stepped over. nullopt: the bytes end first.
std::optional<FrameHeader> find_image_chunk(ByteReader chunks, std::string_view name, bool alpha = false)
{
    while (chunks.has(8)) {
        std::span<uint8_t const> const fourcc_bytes = chunks.read_bytes(4);
        std::string_view const fourcc(reinterpret_cast<char const*>(fourcc_bytes.data()), 4);
        uint32_t const size = chunks.read_u32();
        // What the bytes hold of the payload, which follows the 8 bytes just read.
        std::span<uint8_t const> const payload(fourcc_bytes.data() + 8, std::min<size_t>(size, chunks.remaining()));
        if (fourcc == "VP8 " || fourcc == "VP8L")
            return read_bitstream(fourcc, payload, alpha, name);
        if (fourcc == "ANMF")
            return payload.size() < 16 ? std::nullopt : find_image_chunk(ByteReader(payload.subspan(16)), name, alpha);
        if (fourcc == "ALPH")
            alpha = true;
        size_t const padded = size_t(size) + (size & 1);
        if (!chunks.has(padded))
            return std::nullopt;
        chunks.skip(padded);
    }
    return std::nullopt;
}

}

bool sniff_webp(std::span<uint8_t const> bytes)
{
    return bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0
        && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0;
}

std::optional<PictureHeader> read_webp_header(std::span<uint8_t const> bytes, bool whole_file, std::string_view name)
{
    if (!sniff_webp(bytes))
        fail(name, "not a WebP file");
    // As read_container judges a whole file shorter than its RIFF chunk, or whose chunks it
    // cannot follow.
    if (whole_file && bytes.size() < 8 + uint64_t(read_le32(bytes.data() + 4)))
        fail(name, "truncated file");
    auto incomplete = [&]() -> std::optional<PictureHeader> {
        if (!whole_file)
            return std::nullopt;
        fail(name, "not a valid WebP file");
    };
    ByteReader chunks(bytes.subspan(12));
    if (!chunks.has(8))
        return incomplete();
    std::string_view const fourcc(reinterpret_cast<char const*>(bytes.data() + 12), 4);
    std::optional<FrameHeader> frame;
    int64_t canvas_width = 0;
    int64_t canvas_height = 0;
    if (fourcc == "VP8X") {
        if (!chunks.has(18))
            return incomplete();
        canvas_width = int64_t(read_le32(bytes.data() + 24) & 0xffffff) + 1;
        canvas_height = int64_t(read_le32(bytes.data() + 26) >> 8) + 1;
        uint32_t const size = read_le32(bytes.data() + 16);
        if (!chunks.has(8 + size_t(size) + (size & 1)))
            return incomplete();
        chunks.skip(8 + size_t(size) + (size & 1));
        frame = find_image_chunk(chunks, name);
    } else if (fourcc == "VP8 " || fourcc == "VP8L") {
        frame = find_image_chunk(chunks, name);
        if (frame) {
            canvas_width = frame->width;
            canvas_height = frame->height;
        }
    } else {
        fail(name, "not a valid WebP file");
    }
    if (!frame)
        return incomplete();
    MemoryPlan const plan
        = plan_memory(canvas_width, canvas_height, frame->width, frame->height, frame->lossless, frame->alpha);
    uint64_t const pixels = uint64_t(frame->width) * uint64_t(frame->height);
    return PictureHeader { ImageFormat::Webp, int(canvas_width), int(canvas_height), plan.total(),
        decode_cost(pixels, frame->lossless, frame->alpha) };
}

DecodeInfo decode_webp(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink)
{
    if (!sniff_webp(bytes))
        fail(name, "not a WebP file");
    watch_libwebp();
    // Made first and gone last: libwebp's memory is counted from the demuxer to the decoder's
    // deletion.
    AllocationGuard guard(name);
    Picture const picture = read_container(bytes, name);
    WebPBitstreamFeatures const features = read_frame_header(picture, name);
    bool const lossless = features.format == 2;

    MemoryPlan const plan = plan_memory(
        picture.canvas_width, picture.canvas_height, picture.width, picture.height, lossless, features.has_alpha);
    guard.reserve_at_least(plan.library_bytes);
    MemoryReservation const canvas_rows = reserve_memory(name, 2 * plan.canvas_row_bytes);
    // The budget is asked for the output before begin() too, so that a photo it cannot hold
    // is refused before any row; the block itself is taken after it.
    PlannedBlock output(sink.block_pool(), plan.output_bytes, name);

    throw_if_stopped(sink);
    DecodeInfo const info { ImageFormat::Webp, int(picture.canvas_width), int(picture.canvas_height),
        picture.orientation, picture.colour };
    sink.begin(info);
    uint8_t* const frame_rows = output.take();
    FrameDecoder frame(picture, lossless, frame_rows, name, guard);
    CanvasRows canvas(picture, frame_rows);
    // Right after begin(): a small file may describe its whole picture in the first step.
    bool done = frame.step();
    canvas.hand_on(frame.rows(), sink);
    while (!done) {
        throw_if_stopped(sink);
        done = frame.step();
        canvas.hand_on(frame.rows(), sink);
    }
    return info;
}

}
