#include "formats/heif/heif_decoder.h"

#include "base/byte_order.h"
#include "base/error.h"
#include "formats/heif/dav1d_plugin.h"
#include "formats/heif/heif_container.h"
#include "formats/heif/libheif_errors.h"
#include "formats/heif/picture_plan.h"
#include "formats/samples.h"
#include "imaging/raster.h"
#include "memory/memory_budget.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// HEIF (HEVC pictures) and AVIF (AV1 pictures) through libheif, to 8-bit RGB, in four steps:
// - Read the container ourselves (heif/heif_container.h) and plan the picture from it
//   (heif/picture_plan.h): its size once turned and cropped, a grid's tiles and an overlay's
//   canvas checked against what they claim, a derivation that refers to itself refused, the
//   size checked against the photo limit, and libheif's peak of memory computed, all before
//   libheif reads a byte. The same plan is the header (read_heif_header).
// - Reserve that peak in the memory budget; libheif's own size limit is set to the largest
//   side the plan found, so that a coded picture larger than its container says is refused
//   by libheif before its codec allocates it.
// - Decode with libheif: the primary picture as planes of RGB (4:4:4), or as its one grey
//   plane when it is coded monochrome. libheif makes the container's transformations (irot,
//   imir, clap) in the order listed, so the picture comes upright and the orientation
//   returned is always Normal; an EXIF Orientation in the file describes the same turn (or
//   none) and is never applied a second time. libheif is handed the file with the references
//   the picture does not need hidden (alpha, depth, thumbnails, metadata): the alpha is
//   dropped anyway, never blended, so it is not decoded at all, and a broken reference among
//   them no longer costs the colour picture.
// - Feed the rows: each row interleaved from the planes, deep samples (10, 12 bits) brought to
//   8 bits rounded (v * 255 / max to the nearest), a grey plane copied to R, G and B and, when
//   the file says it is in limited range (black 16, white 235 at 8 bits), expanded to full
//   range: libheif 1.15 copies a grey plane as it is.
//
// Threads: a grid's tiles are decoded on as many libheif tile threads as the sink spares, and
// an AV1 picture on as many dav1d threads (heif/dav1d_plugin.h); none otherwise.
//
// Stopping: libheif's decode is one call that cannot be interrupted (libheif 1.15 has no way
// to cancel it) and gives no rows before it ends. The sink is asked whether to stop before
// it, and before each row handed over after it.

namespace nijiori {

using namespace heif;

namespace {

ImageFormat format_of(Brand brand)
{
    return brand == Brand::Avif ? ImageFormat::Avif : ImageFormat::Heif;
}

char const* display_name(ImageFormat format)
{
    return format == ImageFormat::Avif ? "AVIF" : "HEIF";
}

// heif_init once for the process, whichever worker thread decodes first (heif_init loads
// and registers the codec plugins, which is not safe to do from two threads at once), our
// AV1 plugin registered beside them, and heif_deinit at exit.
class Library {
public:
    Library()
        : m_error(heif_init(nullptr))
    {
        if (m_error.code == heif_error_Ok)
            m_error = heif_register_decoder_plugin(dav1d_plugin());
    }
    ~Library() { heif_deinit(); }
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
        fail(name, "libheif could not start (" + libheif_detail(library.error().message) + ")");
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
using ImagePointer = std::unique_ptr<heif_image const, ImageRelease>;

// The container's faults in our words, the file's name before them.
template <typename Step>
auto in_our_words(std::string_view name, ImageFormat format, Step&& step) -> decltype(step())
{
    std::string const kind = display_name(format);
    try {
        return step();
    } catch (Truncated const&) {
        fail(name, "truncated file");
    } catch (NotValid const& fault) {
        fail(name, "not a valid " + kind + " file (" + fault.what() + ")");
    } catch (Unsupported const& fault) {
        fail(name, "unsupported " + kind + " feature (" + fault.what() + ")");
    } catch (TooLarge const& large) {
        check_photo_size(name, int64_t(std::min<uint64_t>(large.width, INT64_MAX)),
            int64_t(std::min<uint64_t>(large.height, INT64_MAX)));
        fail(name, "image too large"); // check_photo_size refuses what TooLarge is thrown for
    }
}

struct Planned {
    ImageFormat format;
    Container container;
    PicturePlan plan;
};

// Step 1: the container read and the picture planned; throws Truncated out of a file's first
// bytes that end too soon, for the caller to judge.
Planned read_and_plan(std::span<uint8_t const> bytes, bool whole_file)
{
    Planned planned { ImageFormat::Heif, read_container(bytes), {} };
    planned.format = format_of(planned.container.brand);
    planned.plan = plan_picture(planned.container, bytes, whole_file);
    return planned;
}

Planned read_and_plan_file(std::span<uint8_t const> bytes, std::string_view name)
{
    ImageFormat const format = format_of(classify_brands(bytes));
    Planned planned = in_our_words(name, format, [&] { return read_and_plan(bytes, true); });
    check_photo_size(name, planned.plan.width, planned.plan.height);
    return planned;
}

// libheif reads the file through this, which shows it the file with the types of the
// references the picture does not need replaced by one libheif does not know.
class HidingReader {
public:
    HidingReader(std::span<uint8_t const> bytes, std::vector<size_t> const& hidden)
        : m_bytes(bytes)
        , m_hidden(hidden)
    {
        std::ranges::sort(m_hidden);
    }

    static heif_reader const* api()
    {
        static heif_reader const reader { 1, position, read, seek, wait_for_file_size };
        return &reader;
    }

private:
    static constexpr uint8_t UNKNOWN_TYPE[4] = { 'n', 'o', 'n', 'e' };

    static int64_t position(void* self) { return int64_t(static_cast<HidingReader*>(self)->m_position); }

    static int read(void* data, size_t size, void* raw)
    {
        auto& self = *static_cast<HidingReader*>(raw);
        if (size > self.m_bytes.size() - self.m_position)
            return 1;
        if (size == 0) // libheif asks for nothing, at no buffer, for an empty box
            return 0;
        auto* const out = static_cast<uint8_t*>(data);
        std::memcpy(out, self.m_bytes.data() + self.m_position, size);
        for (size_t at : self.m_hidden)
            for (size_t i = 0; i < 4; ++i)
                if (at + i >= self.m_position && at + i < self.m_position + size)
                    out[at + i - self.m_position] = UNKNOWN_TYPE[i];
        self.m_position += size;
        return 0;
    }

    static int seek(int64_t position, void* raw)
    {
        auto& self = *static_cast<HidingReader*>(raw);
        if (position < 0 || uint64_t(position) > self.m_bytes.size())
            return 1;
        self.m_position = size_t(position);
        return 0;
    }

    static heif_reader_grow_status wait_for_file_size(int64_t size, void* raw)
    {
        auto const& self = *static_cast<HidingReader*>(raw);
        return size >= 0 && uint64_t(size) <= self.m_bytes.size() ? heif_reader_grow_status_size_reached
                                                                  : heif_reader_grow_status_size_beyond_eof;
    }

    std::span<uint8_t const> m_bytes;
    std::vector<size_t> m_hidden;
    size_t m_position = 0;
};

void check(heif_error const& error, Stage stage, std::string_view name, ImageFormat format)
{
    if (error.code != heif_error_Ok)
        fail(name, describe(error, stage, display_name(format)));
}

// What each dav1d thread beside the first adds (measured: 12.5 MB for 14 more threads on a
// picture of 6000 x 4000, 10 bits, 4:4:4).
constexpr uint64_t AV1_THREAD_BYTES = uint64_t(1) << 20;

// Step 2: the threads the decode may start, and the memory they take beside the plan's.
struct Threads {
    int tile_threads = 0; // 0: a grid's tiles on the calling thread
    int av1_threads = 1;
    MemoryReservation memory;
};

Threads plan_threads(PicturePlan const& plan, RowSink const& sink, std::string_view name)
{
    Threads threads;
    unsigned const spare = std::min(sink.spare_threads(), 255u);
    if (spare == 0)
        return threads;
    if (plan.grid) {
        // libheif's calling thread waits while its tile threads work: one more than spared.
        int const tile_threads = std::min(int(spare) + 1, plan.tiles);
        try {
            threads.memory = reserve_memory(name, uint64_t(tile_threads - 1) * plan.tile_thread_bytes);
            threads.tile_threads = tile_threads;
        } catch (Error const&) {
            // Not enough memory for more tiles at once: one at a time, as planned.
        }
    } else if (plan.av1) {
        try {
            threads.memory = reserve_memory(name, uint64_t(spare) * AV1_THREAD_BYTES);
            threads.av1_threads = int(spare) + 1;
        } catch (Error const&) { }
    }
    return threads;
}

// Step 3: libheif decodes the primary picture.
ImagePointer decode_picture(
    std::span<uint8_t const> bytes, std::string_view name, Planned const& planned, RowSink const& sink)
{
    ensure_library(name);
    std::unique_ptr<heif_context, ContextFree> const context(heif_context_alloc());
    if (!context)
        fail(name, "out of memory");
    heif_context_set_maximum_image_size_limit(context.get(), int(planned.plan.largest_side));
    HidingReader reader(bytes, planned.container.unneeded_references);
    check(heif_context_read_from_reader(context.get(), HidingReader::api(), &reader, nullptr), Stage::Reading, name,
        planned.format);
    heif_image_handle* primary = nullptr;
    check(heif_context_get_primary_image_handle(context.get(), &primary), Stage::Reading, name, planned.format);
    std::unique_ptr<heif_image_handle const, HandleRelease> const handle(primary);
    std::unique_ptr<heif_decoding_options, OptionsFree> const options(heif_decoding_options_alloc());
    if (!options)
        fail(name, "out of memory");

    throw_if_stopped(sink);
    Threads const threads = plan_threads(planned.plan, sink, name);
    heif_context_set_max_decoding_threads(context.get(), threads.tile_threads);
    ScopedAv1Threads const av1(threads.av1_threads, planned.plan.largest_coded_pixels);
    bool const grey = planned.plan.monochrome;
    heif_image* decoded = nullptr;
    check(heif_decode_image(primary, &decoded, grey ? heif_colorspace_monochrome : heif_colorspace_RGB,
              grey ? heif_chroma_monochrome : heif_chroma_444, options.get()),
        Stage::Decoding, name, planned.format);
    return ImagePointer(decoded);
}

// The decoded planes as 8-bit RGB rows: each sample through a table of its 2^bits values.
class RowMaker {
public:
    RowMaker(heif_image const* image, PicturePlan const& plan, std::string_view name, ImageFormat format)
        : m_width(size_t(plan.width))
        , m_row(m_width * 3)
    {
        heif_channel const colour[] = { heif_channel_R, heif_channel_G, heif_channel_B };
        m_planes = plan.monochrome ? 1 : 3;
        for (int c = 0; c < m_planes; ++c) {
            heif_channel const channel = plan.monochrome ? heif_channel_Y : colour[c];
            m_data[c] = heif_image_get_plane_readonly(image, channel, &m_stride[c]);
            if (!m_data[c])
                fail(name, std::string("damaged ") + display_name(format) + " image data (no picture came of it)");
            int const width = heif_image_get_width(image, channel);
            int const height = heif_image_get_height(image, channel);
            if (width != plan.width || height != plan.height)
                fail(name,
                    std::string("damaged ") + display_name(format) + " image data (a picture of "
                        + std::to_string(width) + " x " + std::to_string(height) + " where the container says "
                        + std::to_string(plan.width) + " x " + std::to_string(plan.height) + ")");
        }
        int const bits = heif_image_get_bits_per_pixel_range(image, plan.monochrome ? heif_channel_Y : heif_channel_R);
        if (bits < 1 || bits > 16)
            fail(name,
                std::string("damaged ") + display_name(format) + " image data (samples of " + std::to_string(bits)
                    + " bits)");
        m_deep = bits > 8;
        fill_table(unsigned(bits), plan.monochrome && limited_range(image, plan));
    }

    uint8_t const* row(int y)
    {
        uint8_t* out = m_row.data();
        uint8_t const* in[3];
        for (int c = 0; c < m_planes; ++c)
            in[c] = m_data[c] + ptrdiff_t(y) * m_stride[c];
        for (size_t x = 0; x < m_width; ++x) {
            for (int c = 0; c < 3; ++c) {
                uint8_t const* sample = in[m_planes == 1 ? 0 : c];
                *out++ = m_table[std::min<size_t>(m_deep ? load16(sample + 2 * x) : sample[x], m_table.size() - 1)];
            }
        }
        return m_row.data();
    }

private:
    static uint16_t load16(uint8_t const* at)
    {
        uint16_t value;
        std::memcpy(&value, at, 2); // libheif keeps deep samples in the machine's byte order
        return value;
    }

    // A grey picture's range: the container's nclx says it, else the codec's bitstream.
    static bool limited_range(heif_image const* image, PicturePlan const& plan)
    {
        if (plan.colour.code_points)
            return !plan.colour.code_points->full_range;
        heif_color_profile_nclx* nclx = nullptr;
        if (heif_image_get_nclx_color_profile(image, &nclx).code != heif_error_Ok || !nclx)
            return false;
        bool const limited = nclx->full_range_flag == 0;
        heif_nclx_color_profile_free(nclx);
        return limited;
    }

    // Full range: v * 255 / (2^bits - 1) rounded. Limited (ITU-T H.273, 8.3): black 16 and white
    // 235 at 8 bits, times 2^(bits - 8) deeper; (v - black) * 255 / (white - black) rounded,
    // clamped.
    void fill_table(unsigned bits, bool limited)
    {
        m_table.resize(size_t(1) << bits);
        uint32_t const black = 16u << (bits > 8 ? bits - 8 : 0);
        uint32_t const span = 219u << (bits > 8 ? bits - 8 : 0);
        for (uint32_t v = 0; v < m_table.size(); ++v) {
            if (!limited)
                m_table[v] = narrow_to_8_bits(v, bits);
            else
                m_table[v] = v <= black ? 0 : uint8_t(std::min<uint32_t>(((v - black) * 510 + span) / (2 * span), 255));
        }
    }

    size_t m_width;
    int m_planes = 3;
    uint8_t const* m_data[3] = {};
    int m_stride[3] = {};
    bool m_deep = false;
    std::vector<uint8_t> m_table;
    std::vector<uint8_t> m_row;
};

// Step 4: begin and every row.
DecodeInfo feed_rows(heif_image const* image, Planned const& planned, std::string_view name, RowSink& sink)
{
    PicturePlan const& plan = planned.plan;
    RowMaker rows(image, plan, name, planned.format);
    DecodeInfo info { planned.format, plan.width, plan.height, Orientation::Normal, plan.colour };
    // A monochrome picture's rows are grey (R = G = B): a grey profile describes them.
    if (plan.monochrome)
        info.colour.model = ColourModel::Grey;
    throw_if_stopped(sink);
    sink.begin(info);
    for (int y = 0; y < plan.height; ++y) {
        throw_if_stopped(sink);
        sink.put_row(y, rows.row(y));
    }
    return info;
}

}

bool sniff_heif(std::span<uint8_t const> bytes)
{
    return classify_brands(bytes) == Brand::Heif;
}

bool sniff_avif(std::span<uint8_t const> bytes)
{
    return classify_brands(bytes) == Brand::Avif;
}

std::optional<PictureHeader> read_heif_header(std::span<uint8_t const> bytes, bool whole_file, std::string_view name)
{
    ImageFormat const format = format_of(classify_brands(bytes));
    std::optional<Planned> const planned = in_our_words(name, format, [&]() -> std::optional<Planned> {
        try {
            return read_and_plan(bytes, whole_file);
        } catch (Truncated const&) {
            if (!whole_file)
                return std::nullopt; // the decode will see the whole file
            throw;
        }
    });
    if (!planned)
        return std::nullopt;
    PicturePlan const& plan = planned->plan;
    return PictureHeader { planned->format, plan.width, plan.height, plan.working_bytes, plan.decode_cost };
}

DecodeInfo decode_heif(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink)
{
    if (classify_brands(bytes) == Brand::None)
        fail(name, "not a HEIF or AVIF file");
    Planned const planned = read_and_plan_file(bytes, name);
    MemoryReservation const working = reserve_memory(name, planned.plan.working_bytes);
    throw_if_stopped(sink);
    ImagePointer const image = decode_picture(bytes, name, planned, sink);
    return feed_rows(image.get(), planned, name, sink);
}

}
