#include "formats/heif_decoder.h"

#include "base/byte_order.h"
#include "base/error.h"
#include "imaging/raster.h"
#include "memory/memory_budget.h"

#include <libheif/heif.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// HEIF (HEVC pictures) and AVIF (AV1 pictures) through libheif, to 8-bit RGB:
// - The picture is the file's primary image, decoded with libheif's default options: the
//   container's transformations (irot, imir, clap) are applied by libheif, so the size given
//   to sink.begin() is the turned and cropped size, and the orientation returned is always
//   Normal. An EXIF block in the file may carry an Orientation tag too; it describes the same
//   turn the container has already made (or none), so it is never applied a second time.
// - 8-bit pictures are asked of libheif as interleaved 8-bit RGB. Deeper ones (10, 12 bits)
//   are asked as 16-bit interleaved RGB (RRGGBB, little-endian) and brought to 8 bits here,
//   rounded: v * 255 / max to the nearest. libheif 1.15, asked for 8-bit RGB from a 10-bit
//   picture, drops the two low bits instead: from 10-bit samples 4 v + 3 it gave v, one level
//   below the rounded value wherever v < 85 (704 of the 2880 samples of avif-10bit.avif).
// - Alpha is dropped, never blended: every pixel keeps the colour it stores. (libheif still
//   decodes the alpha picture; asking for RGB without alpha only leaves it out of the output.)
// - Monochrome pictures come out grey: libheif copies the one plane to R, G and B.
// - The rows go to the sink straight from libheif's output plane, row by row at its stride;
//   only a deep picture's rows pass through one row of 8-bit samples on the way.
//
// Stopping: libheif's decode is one call that cannot be interrupted (libheif 1.15 has no way
// to cancel it) and gives no rows before it ends. The sink is asked whether to stop before
// it, and before each row handed over after it; a photo of 24 megapixels spends seconds inside
// it (2 to 5 s measured, format-bench), deaf to a stop.
//
// Memory: libheif and its codecs keep the whole picture several times over while it decodes,
// in memory of their own (libheif 1.15 takes no buffer from us, so nothing comes from the
// sink's block pool). All of it is reserved in the memory budget from the container's size
// before the codec sees a byte: see working_bytes, and the figures measured beside it. The
// codec is judged by the brands (an AVIF file's pictures are AV1, a HEIF file's HEVC); a file
// whose brands lie about it is reserved for the other codec's needs.
//
// Size: the picture's size (after the container's transformations) is checked against
// MAX_PHOTO_PIXELS before decoding, and libheif is told to refuse any image, grid or tile
// wider or taller than MAX_HEIF_SIDE while it reads the container.

namespace nijiori {

namespace {

// The longest side libheif may accept. A photo of MAX_PHOTO_PIXELS can be this wide and
// 4096 tall; check_photo_size refuses anything larger than MAX_PHOTO_PIXELS afterwards.
constexpr int MAX_HEIF_SIDE = 1 << 16;

// What is reserved in the memory budget before the decode, per sample of the coded picture
// (libheif 1.15 gives no chroma format before decoding, so every picture counts as 4:4:4, three
// samples a pixel, and one more for alpha; a sample is one byte at 8 bits, two deeper):
// - the codec's own memory: libde265 keeps its decoded picture and some per-block data
//   (measured 1.15 times the samples), dav1d its picture with borders, and, as it decodes
//   with frame threads on any machine of two cores or more, the coefficients of the whole
//   frame, 16-bit at 8 bits and 32-bit deeper (measured 4.2 times the samples at 8 bits);
// - libheif's copy of the codec's planes, and one more where the container turns, mirrors or
//   crops the picture (libheif transforms the planes before it converts them to RGB);
// - the RGB output, 3 or 6 bytes a pixel (libheif converts once the codec is done, so this
//   comes after the codec's peak, but it is counted too).
// Measured with heaptrack on photos of 6000 x 4000 made from one synthetic picture (peak beside
// the file, format-bench --once): HEIC (heif-enc -q 85, 4:2:0, 8 bits) 149 MB, of which the
// RGB output 72 MB, libheif's copy 36 MB, libde265 41 MB; reserved 364 MB. AVIF (avifenc -s 8,
// 4:4:4, 8 bits) 383 MB, of which dav1d 302.5 MB and libheif's copy 72 MB; reserved 580 MB.
// HEIC at 4:4:4 (-p chroma=444) 239 MB, reserved 364 MB; AVIF of 10 bits (-d 10, 4:4:4)
// 686 MB, reserved 1156 MB.
constexpr uint64_t HEVC_CODEC_PER_SAMPLE = 2;
constexpr uint64_t AV1_CODEC_PER_SAMPLE = 5;
constexpr uint64_t FIXED_BYTES = uint64_t(4) << 20;

// The file's kind by the brands of its `ftyp` box.
enum class Kind {
    None,
    Heif,
    Avif,
};

constexpr std::array<char const*, 6> HEVC_BRANDS = { "heic", "heix", "heim", "heis", "hevc", "hevx" };
constexpr std::array<char const*, 2> AV1_BRANDS = { "avif", "avis" };
constexpr std::array<char const*, 2> GENERIC_BRANDS = { "mif1", "msf1" };

template <size_t N>
bool is_one_of(uint8_t const* brand, std::array<char const*, N> const& brands)
{
    return std::ranges::any_of(brands, [&](char const* b) { return std::memcmp(brand, b, 4) == 0; });
}

// Decided by the major brand where it names a coding, else by the compatible brands (a
// coding's brand first, then the generic image brands, which HEIF files list alone).
Kind classify(std::span<uint8_t const> bytes)
{
    if (bytes.size() < 16 || std::memcmp(bytes.data() + 4, "ftyp", 4) != 0)
        return Kind::None;
    uint64_t box_size = read_be32(bytes.data());
    if (box_size == 0) // to the end of the file
        box_size = bytes.size();
    // A 64-bit size (1) or one too small to hold the major brand and version is no ftyp box
    // a HEIF writer makes.
    if (box_size < 16)
        return Kind::None;
    uint8_t const* const major = bytes.data() + 8;
    if (is_one_of(major, AV1_BRANDS))
        return Kind::Avif;
    if (is_one_of(major, HEVC_BRANDS))
        return Kind::Heif;
    size_t const end = size_t(std::min<uint64_t>(box_size, bytes.size()));
    bool generic = is_one_of(major, GENERIC_BRANDS);
    bool hevc = false;
    for (size_t at = 16; at + 4 <= end; at += 4) {
        uint8_t const* const brand = bytes.data() + at;
        if (is_one_of(brand, AV1_BRANDS))
            return Kind::Avif;
        hevc = hevc || is_one_of(brand, HEVC_BRANDS);
        generic = generic || is_one_of(brand, GENERIC_BRANDS);
    }
    return hevc || generic ? Kind::Heif : Kind::None;
}

// heif_init once for the process, whichever worker thread decodes first (heif_init loads
// and registers the codec plugins, which is not safe to do from two threads at once), and
// heif_deinit at exit.
class Library {
public:
    Library()
        : m_error(heif_init(nullptr))
    { }
    ~Library()
    {
        if (m_error.code == heif_error_Ok)
            heif_deinit();
    }
    Library(Library const&) = delete;
    Library& operator=(Library const&) = delete;

    heif_error const& error() const { return m_error; }

private:
    heif_error m_error;
};

void ensure_library(std::string_view name)
{
    static Library const library;
    if (library.error().code != heif_error_Ok)
        fail(name, std::string("libheif could not start: ") + library.error().message);
}

struct ContextFree {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleRelease {
    void operator()(heif_image_handle const* handle) const { heif_image_handle_release(handle); }
};
struct ImageRelease {
    void operator()(heif_image const* image) const { heif_image_release(image); }
};
struct OptionsFree {
    void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};

void check(heif_error const& error, std::string_view name)
{
    if (error.code != heif_error_Ok)
        fail(name,
            error.message && *error.message ? error.message
                                            : "libheif failed (error " + std::to_string(int(error.code)) + ")");
}

// Bytes libheif holds while it decodes a picture of `pixels`, `bits` deep, with or without
// alpha, besides the file (see the constants above).
uint64_t working_bytes(Kind kind, uint64_t pixels, int bits, bool alpha)
{
    uint64_t const sample_bytes = bits > 8 ? 2 : 1;
    uint64_t const samples = pixels * (alpha ? 4 : 3);
    uint64_t const codec = kind == Kind::Avif ? AV1_CODEC_PER_SAMPLE : HEVC_CODEC_PER_SAMPLE;
    uint64_t const copies = 2; // libheif's, and a transformed one
    return FIXED_BYTES + samples * sample_bytes * (codec + copies) + pixels * 3 * sample_bytes;
}

}

bool sniff_heif(std::span<uint8_t const> bytes)
{
    return classify(bytes) == Kind::Heif;
}

bool sniff_avif(std::span<uint8_t const> bytes)
{
    return classify(bytes) == Kind::Avif;
}

DecodeInfo decode_heif(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink)
{
    Kind const kind = classify(bytes);
    if (kind == Kind::None)
        fail(name, "not a HEIF or AVIF file");
    ensure_library(name);

    std::unique_ptr<heif_context, ContextFree> const context(heif_context_alloc());
    if (!context)
        fail(name, "out of memory");
    heif_context_set_maximum_image_size_limit(context.get(), MAX_HEIF_SIDE);
    // The tiles of a grid are decoded on this thread: decoders already run on several
    // workers at once, and each tile decoded in parallel would hold its own codec.
    heif_context_set_max_decoding_threads(context.get(), 0);
    // The bytes outlive the context.
    check(heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr), name);

    heif_image_handle* primary = nullptr;
    check(heif_context_get_primary_image_handle(context.get(), &primary), name);
    std::unique_ptr<heif_image_handle const, HandleRelease> const handle(primary);
    int const width = heif_image_handle_get_width(primary);
    int const height = heif_image_handle_get_height(primary);
    if (width <= 0 || height <= 0)
        fail(name, "no image size in the file");
    check_photo_size(name, width, height);
    int const luma_bits = heif_image_handle_get_luma_bits_per_pixel(primary);
    int const chroma_bits = heif_image_handle_get_chroma_bits_per_pixel(primary);
    int const bits = std::max(luma_bits, chroma_bits);
    bool const deep = bits > 8;
    bool const alpha = heif_image_handle_has_alpha_channel(primary) != 0;
    uint64_t const pixels = uint64_t(width) * uint64_t(height);
    MemoryReservation const working = reserve_memory(name, working_bytes(kind, pixels, bits, alpha));

    std::unique_ptr<heif_decoding_options, OptionsFree> const options(heif_decoding_options_alloc());
    if (!options)
        fail(name, "out of memory");

    ImageFormat const format = kind == Kind::Avif ? ImageFormat::Avif : ImageFormat::Heif;
    DecodeInfo const info { format, width, height, Orientation::Normal };
    throw_if_stopped(sink);
    sink.begin(info);
    throw_if_stopped(sink);
    heif_image* decoded = nullptr;
    check(heif_decode_image(primary, &decoded, heif_colorspace_RGB,
              deep ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB, options.get()),
        name);
    std::unique_ptr<heif_image const, ImageRelease> const image(decoded);
    if (heif_image_get_width(decoded, heif_channel_interleaved) != width
        || heif_image_get_height(decoded, heif_channel_interleaved) != height)
        fail(name, "the decoded picture is not the size its container says");
    int stride = 0;
    uint8_t const* const plane = heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
    if (!plane || stride < width * (deep ? 6 : 3))
        fail(name, "libheif gave no RGB picture");

    if (!deep) {
        for (int y = 0; y < height; ++y) {
            throw_if_stopped(sink);
            sink.put_row(y, plane + size_t(y) * size_t(stride));
        }
        return info;
    }

    // 16-bit samples of `range` bits to 8, rounded; anything above the range (libheif writes
    // none) counts as its top.
    int const range = std::clamp(heif_image_get_bits_per_pixel_range(decoded, heif_channel_interleaved), 9, 16);
    uint32_t const top = (uint32_t(1) << range) - 1;
    std::vector<uint8_t> to_8bit(top + 1);
    for (uint32_t v = 0; v <= top; ++v)
        to_8bit[v] = uint8_t((v * 255 + top / 2) / top);
    std::vector<uint8_t> row(size_t(width) * 3);
    for (int y = 0; y < height; ++y) {
        throw_if_stopped(sink);
        uint8_t const* in = plane + size_t(y) * size_t(stride);
        for (size_t i = 0; i < row.size(); ++i, in += 2)
            row[i] = to_8bit[std::min<uint32_t>(uint32_t(in[0]) | uint32_t(in[1]) << 8, top)];
        sink.put_row(y, row.data());
    }
    return info;
}

}
