#include "formats/heif/picture_plan.h"

#include "base/byte_order.h"
#include "imaging/raster.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

// The memory figures below were measured with heaptrack on photos of 6000 x 4000 decoded
// alone, peak beside the file, against what the plan reserves (MB):
//
//     HEIC 4:2:0 (heif-enc -q 85)          136   reserved 170   1.25
//     HEIC 4:4:4 (-p chroma=444)           210            256   1.22
//     AVIF 8 bits 4:2:0 (avifenc -y 420)   114            133   1.17   15 dav1d threads: 1.29
//     AVIF 10 bits 4:4:4                   313            370   1.18   15 dav1d threads: 1.18
//     HEIC grid of 12 x 8 tiles of 512      74             89   1.20   15 tile threads:  1.39
//     HEIC grid of 4032 x 3024, 8 x 6        39             49   1.27

namespace nijiori::heif {

namespace {

// Derivations nest no deeper than this (libheif nests overlays 3 deep at most).
constexpr int MAX_DERIVATION_DEPTH = 8;
// libheif 1.15 (as Debian ships it) composes at most this many pictures on an overlay.
constexpr size_t MAX_OVERLAY_INPUTS = 5;

// What libheif and its codecs hold while they decode one coded picture, besides libheif's
// copy of its planes, per byte of the decoded planes (samples x bytes a sample) and per pixel:
// libde265 keeps the decoded picture, its reference and per-block data (measured: 114 MB at
// 24 MP 4:2:0, 187 MB at 4:4:4); dav1d, with one frame in flight (formats/heif/dav1d_plugin.h),
// the picture with its borders and its loop-filter and motion data (163 MB at 24 MP 4:4:4, 10
// bits). libheif copies dav1d's planes while dav1d still holds them, libde265's once the
// decode's own data is freed.
constexpr double HEVC_CODEC_PER_PLANE_BYTE = 2.05;
constexpr double HEVC_CODEC_PER_PIXEL = 1.75;
constexpr double AV1_CODEC_PER_PLANE_BYTE = 1.15;
constexpr double AV1_CODEC_PER_PIXEL = 0.1;
// Per picture decoded: the codec's context and libheif's structures; and the coded data, held
// twice (libheif reads it into a buffer, the codec takes a copy).
constexpr uint64_t PER_PICTURE_BYTES = uint64_t(1) << 20;
// Per decode: libheif's reading of the container.
constexpr uint64_t FIXED_BYTES = uint64_t(4) << 20;

// Nanoseconds of decode on one core, per pixel and per sample (a pixel of 4:2:0 has one and a
// half), at 8 bits: measured with libde265 at 76 ns a pixel at 4:2:0 and 100 at 4:4:4, with
// dav1d at 27.5 at 4:2:0 and 37.5 at 4:4:4 and 10 bits (24 MP photos); and per coded picture
// (a grid's tile: 96 tiles of 512 x 512 cost 0.6 ms each beside the pixels). A baseline JPEG of
// 12 MP at 4:2:0 decodes in about 70 ms: 5.8 ns a pixel.
constexpr double HEVC_NS_PER_PIXEL = 52;
constexpr double HEVC_NS_PER_SAMPLE = 16;
constexpr double AV1_NS_PER_PIXEL = 17.5;
constexpr double AV1_NS_PER_SAMPLE = 6.7;
constexpr uint64_t NS_PER_PICTURE = 600'000;

// A picture as an item makes it.
struct Planned {
    uint64_t width = 0; // once the item's own transformations are made
    uint64_t height = 0;
    int bits = 8;
    uint64_t peak = 0; // the most libheif holds while it makes it
    uint64_t result = 0; // what it holds once made
    uint64_t cost = 0;
};

uint64_t sample_bytes(int bits)
{
    return bits > 8 ? 2 : 1;
}

uint64_t round_up_64(uint64_t side)
{
    return (side + 63) / 64 * 64;
}

// Samples a pixel, times two: 4:0:0 one, 4:2:0 one and a half, 4:2:2 two, 4:4:4 three.
uint64_t twice_samples(int chroma_format)
{
    static constexpr uint64_t TWICE[] = { 2, 3, 4, 6 };
    return TWICE[std::clamp(chroma_format, 0, 3)];
}

class Planner {
public:
    Planner(Container const& container, std::span<uint8_t const> bytes, bool whole_file)
        : m_container(container)
        , m_bytes(bytes)
        , m_whole_file(whole_file)
    { }

    PicturePlan plan()
    {
        Item const& primary = m_container.primary_item();
        PicturePlan plan;
        plan.monochrome = primary.is_coded() && primary.config && primary.config->chroma_format == 0;
        Planned const picture = plan_item(primary, plan.monochrome);
        plan.width = int(std::min<uint64_t>(picture.width, std::numeric_limits<int>::max()));
        plan.height = int(std::min<uint64_t>(picture.height, std::numeric_limits<int>::max()));
        plan.bits = picture.bits;
        plan.grid = primary.type == fourcc("grid");
        plan.tiles = m_tiles;
        // libheif checks every item's stated size against its limit as it reads the file.
        for (Item const& item : m_container.items)
            if (item.width)
                m_largest_side = std::max<uint64_t>({ m_largest_side, *item.width, *item.height });
        // (libheif refuses a grid or an overlay as wide as its limit: a side must stay below it.)
        plan.largest_side = uint32_t(std::min<uint64_t>(round_up_64(m_largest_side + 1), uint32_t(1) << 30));
        plan.tile_thread_bytes = m_tile_peak;
        plan.largest_coded_pixels = m_largest_coded;
        plan.av1 = m_av1;
        // With our own row of 8-bit samples; an eighth more for what encoders do differently
        // from the photos measured (the figures above come within 4 to 13 % of the peaks).
        plan.working_bytes = (FIXED_BYTES + picture.peak + picture.width * 3) / 8 * 9;
        plan.decode_cost = picture.cost;
        plan.colour = colour_of(primary);
        return plan;
    }

private:
    Planned plan_item(Item const& item, bool grey_output)
    {
        if (std::ranges::find(m_path, item.id) != m_path.end())
            throw NotValid("a derived picture made from itself");
        if (m_path.size() >= MAX_DERIVATION_DEPTH)
            throw Unsupported("derived pictures nested more than " + std::to_string(MAX_DERIVATION_DEPTH) + " deep");
        m_path.push_back(item.id);
        Planned planned;
        if (item.is_coded())
            planned = plan_coded(item, grey_output);
        else if (item.type == fourcc("grid"))
            planned = plan_grid(item);
        else if (item.type == fourcc("iovl"))
            planned = plan_overlay(item);
        else if (item.type == fourcc("iden"))
            planned = plan_identity(item);
        else
            throw Unsupported("pictures coded as " + fourcc_text(item.type));
        m_path.pop_back();
        apply_transforms(item, planned);
        m_largest_side = std::max({ m_largest_side, planned.width, planned.height });
        return planned;
    }

    // The size an item's `ispe` gives, before its transformations.
    static std::pair<uint64_t, uint64_t> stated_size(Item const& item)
    {
        if (!item.width || *item.width == 0 || *item.height == 0)
            throw NotValid("a picture with no size");
        return { *item.width, *item.height };
    }

    // libheif decodes the picture, copies its planes, and converts them to RGB (4:4:4
    // planes) unless the grey plane is asked for.
    Planned plan_coded(Item const& item, bool grey_output)
    {
        auto const [width, height] = stated_size(item);
        if (!item.config)
            throw NotValid("a coded picture without its codec's configuration");
        check_pixels(width, height);
        m_largest_coded = std::max(m_largest_coded, round_up_64(width) * round_up_64(height));
        CodecConfig const& config = *item.config;
        Planned planned { width, height, std::max(config.luma_bits, config.chroma_bits) };
        uint64_t const pixels = width * height;
        uint64_t const bytes = sample_bytes(planned.bits);
        uint64_t const twice = twice_samples(config.chroma_format);
        uint64_t const planes = pixels * twice * bytes / 2;
        bool const av1 = item.type == fourcc("av01");
        m_av1 = m_av1 || av1;
        double const codec_exact = av1
            ? double(planes) * AV1_CODEC_PER_PLANE_BYTE + double(pixels) * AV1_CODEC_PER_PIXEL
            : double(planes) * HEVC_CODEC_PER_PLANE_BYTE + double(pixels) * HEVC_CODEC_PER_PIXEL;
        uint64_t const coded = coded_bytes(item);
        uint64_t const codec = uint64_t(codec_exact) + PER_PICTURE_BYTES + 2 * coded;
        uint64_t const rgb = grey_output ? 0 : pixels * 3 * bytes;
        // libheif converts the planes while its buffer of the coded data is still held.
        planned.peak = std::max(codec + (av1 ? planes : 0), planes + rgb + coded);
        planned.result = grey_output ? planes : rgb;
        double const per_pixel = av1 ? AV1_NS_PER_PIXEL + AV1_NS_PER_SAMPLE * double(twice) / 2
                                     : HEVC_NS_PER_PIXEL + HEVC_NS_PER_SAMPLE * double(twice) / 2;
        planned.cost = uint64_t(double(pixels) * per_pixel) + NS_PER_PICTURE;
        return planned;
    }

    // ImageGrid (HEIF 6.6.2.3): version, flags, rows and columns less one, the output's size
    // in 16 or 32 bits (flags bit 0); the tiles, `dimg` in order, fill it row by row.
    Planned plan_grid(Item const& item)
    {
        std::vector<uint8_t> const data = descriptor(item);
        bool const wide = data.size() >= 2 && (data[1] & 1);
        if (data.size() < (wide ? 12u : 8u))
            throw NotValid("a grid's description of " + std::to_string(data.size()) + " bytes");
        uint64_t const rows = data[2] + 1u;
        uint64_t const columns = data[3] + 1u;
        uint64_t const width = wide ? read_be32(data.data() + 4) : read_be16(data.data() + 4);
        uint64_t const height = wide ? read_be32(data.data() + 8) : read_be16(data.data() + 6);
        check_stated(item, width, height, "a grid");
        if (item.derived_from.size() != rows * columns)
            throw NotValid("a grid of " + std::to_string(rows) + " x " + std::to_string(columns) + " tiles that lists "
                + std::to_string(item.derived_from.size()));
        check_pixels(width, height);
        Planned tile;
        for (uint32_t id : item.derived_from) {
            Planned const next = plan_item(input(id, "grid tile"), false);
            if (tile.width != 0 && (next.width != tile.width || next.height != tile.height))
                throw NotValid("grid tiles of different sizes");
            tile = next;
        }
        check_coverage(width, columns, tile.width, "wide");
        check_coverage(height, rows, tile.height, "tall");
        m_tiles += int(rows * columns);
        m_tile_peak = std::max(m_tile_peak, tile.peak);
        // libheif makes the canvas as deep as the grid's pixi says, else as its first tile.
        int const bits = item.pixi_bits ? std::clamp(item.pixi_bits, 8, 16) : tile.bits;
        uint64_t const canvas = width * height * 3 * sample_bytes(bits);
        return { width, height, bits, canvas + tile.peak, canvas, tile.cost * rows * columns };
    }

    // The tiles must cover the output (HEIF 6.6.2.3.1), and none lie wholly outside it.
    static void check_coverage(uint64_t output, uint64_t count, uint64_t tile, char const* side)
    {
        if (count * tile < output || (count - 1) * tile >= output)
            throw NotValid("a grid " + std::to_string(output) + " pixels " + side + " made of " + std::to_string(count)
                + " tiles " + std::to_string(tile) + " " + side);
    }

    // ImageOverlay (HEIF 6.6.2.2): version 0, flags, a fill colour of four 16-bit values, the
    // canvas's size and each input's offset, in 16 or 32 bits (flags bit 0).
    Planned plan_overlay(Item const& item)
    {
        std::vector<uint8_t> const data = descriptor(item);
        if (!data.empty() && data[0] != 0)
            throw Unsupported("overlay version " + std::to_string(data[0]));
        size_t const field = data.size() >= 2 && (data[1] & 1) ? 4 : 2;
        size_t const inputs = item.derived_from.size();
        if (inputs > MAX_OVERLAY_INPUTS)
            throw Unsupported("an overlay of more than " + std::to_string(MAX_OVERLAY_INPUTS) + " pictures");
        if (data.size() < 2 + 8 + 2 * field * (1 + inputs))
            throw NotValid("an overlay's description of " + std::to_string(data.size()) + " bytes");
        auto const read_field = [&](size_t at) { return field == 4 ? read_be32(&data[at]) : read_be16(&data[at]); };
        uint64_t const width = read_field(10);
        uint64_t const height = read_field(10 + field);
        check_stated(item, width, height, "an overlay canvas");
        check_pixels(width, height);
        Planned canvas { width, height, 8 };
        uint64_t first_result = 0;
        uint64_t composing = 0;
        for (uint32_t id : item.derived_from) {
            Planned const next = plan_item(input(id, "overlay input"), false);
            if (first_result == 0) {
                canvas.bits = std::max(8, next.bits);
                first_result = next.result;
            }
            composing = std::max(composing, next.peak + next.result);
            canvas.cost += next.cost;
        }
        canvas.result = width * height * 3 * sample_bytes(canvas.bits);
        canvas.peak = canvas.result + first_result + composing;
        return canvas;
    }

    Planned plan_identity(Item const& item)
    {
        if (item.derived_from.size() != 1)
            throw NotValid("an 'iden' picture of " + std::to_string(item.derived_from.size()) + " pictures");
        return plan_item(input(item.derived_from[0], "derived picture's input"), false);
    }

    // libheif makes each transformation in the order listed; a turn or a crop copies the
    // planes, a mirror does not.
    void apply_transforms(Item const& item, Planned& planned) const
    {
        for (Transform const& transform : item.transforms) {
            if (transform.kind == Transform::Kind::Rotate && transform.quarter_turns != 0) {
                if (transform.quarter_turns % 2)
                    std::swap(planned.width, planned.height);
                planned.peak = std::max(planned.peak, 2 * planned.result);
            } else if (transform.kind == Transform::Kind::Crop) {
                auto const [width, height] = cropped_size(transform.aperture, planned.width, planned.height);
                uint64_t const result = planned.result / (planned.width * planned.height) * width * height;
                planned.peak = std::max(planned.peak, planned.result + result);
                planned.width = width;
                planned.height = height;
                planned.result = result;
            }
        }
    }

    // The crop libheif 1.15 makes (its Box_clap): the aperture centred on the picture's
    // centre plus the offset, its left edge rounded down, the others to the nearest, clipped to
    // the picture.
    static std::pair<uint64_t, uint64_t> cropped_size(CleanAperture const& c, uint64_t width, uint64_t height)
    {
        auto const span = [](double size, double offset, uint64_t picture, bool floor_first) {
            double const centre = offset + (double(picture) - 1) / 2;
            double const first_exact = centre - (size - 1) / 2;
            double const first = floor_first ? std::floor(first_exact) : std::floor(first_exact + 0.5);
            double const last = std::floor(size - 1 + first + 0.5);
            double const from = std::max(first, 0.0);
            double const to = std::min(last, double(picture) - 1);
            if (!(from <= to))
                throw NotValid("a crop outside the picture");
            return uint64_t(to - from + 1);
        };
        uint64_t const w = span(double(c.width_n) / c.width_d, double(c.horizontal_n) / c.horizontal_d, width, true);
        uint64_t const h = span(double(c.height_n) / c.height_d, double(c.vertical_n) / c.vertical_d, height, false);
        return { w, h };
    }

    Item const& input(uint32_t id, char const* what) const
    {
        Item const* item = m_container.find(id);
        if (!item)
            throw NotValid(std::string("a ") + what + " that is no item of the file");
        return *item;
    }

    std::vector<uint8_t> descriptor(Item const& item) const
    {
        if (item.derived_from.empty())
            throw NotValid("a derived picture made from nothing");
        return item_data(m_container, item, m_bytes);
    }

    // A derived picture's own size against what its `ispe` says, when it says one.
    static void check_stated(Item const& item, uint64_t width, uint64_t height, char const* what)
    {
        if (item.width && (*item.width != width || *item.height != height))
            throw NotValid(std::string(what) + " of " + std::to_string(width) + " x " + std::to_string(height)
                + " whose size property says " + std::to_string(*item.width) + " x " + std::to_string(*item.height));
    }

    // Any picture libheif is to make must be one we could decode as a photo.
    static void check_pixels(uint64_t width, uint64_t height)
    {
        if (width == 0 || height == 0)
            throw NotValid("a picture of no pixels");
        if (width > uint64_t(MAX_RASTER_SIDE) || height > uint64_t(MAX_RASTER_SIDE)
            || width * height > MAX_PHOTO_PIXELS)
            throw TooLarge(width, height);
    }

    uint64_t coded_bytes(Item const& item) const
    {
        if (!item.located)
            throw NotValid("a coded picture with no data");
        if (m_whole_file)
            item_data_size(item, m_container, m_bytes.size()); // Truncated when cut short
        uint64_t total = 0;
        for (Extent const& extent : item.extents)
            total += extent.length; // 0 (to the end of the file) counts as nothing in either case
        return total;
    }

    // The primary's colour, or its first tile's for a grid that states none (as libheif takes it).
    EmbeddedColour colour_of(Item const& primary) const
    {
        Item const* from = &primary;
        if (primary.type == fourcc("grid") && primary.icc.empty() && !primary.nclx && !primary.derived_from.empty())
            if (Item const* tile = m_container.find(primary.derived_from.front()))
                from = tile;
        EmbeddedColour colour;
        colour.icc.assign(from->icc.begin(), from->icc.end());
        colour.code_points = from->nclx;
        return colour;
    }

    Container const& m_container;
    std::span<uint8_t const> m_bytes;
    bool m_whole_file;
    std::vector<uint32_t> m_path;
    uint64_t m_largest_side = 0;
    uint64_t m_tile_peak = 0;
    uint64_t m_largest_coded = 0;
    bool m_av1 = false;
    int m_tiles = 0;
};

}

PicturePlan plan_picture(Container const& container, std::span<uint8_t const> bytes, bool whole_file)
{
    return Planner(container, bytes, whole_file).plan();
}

}
