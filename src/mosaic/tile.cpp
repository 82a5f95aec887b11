#include "mosaic/tile.h"

#include "base/error.h"
#include "files/file_input.h"
#include "formats/decode.h"
#include "threads/row_relay.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

namespace nijiori {

namespace {

// Photos of fewer pixels are reduced on their decoding thread: starting a thread for them
// would cost more than it saves.
constexpr uint64_t MIN_RELAYED_PIXELS = uint64_t(1) << 20;

// Feeds the decoder's rows straight into the horizontal pass of the resizer, so a
// full-size photo is never held whole. The tile is made in the stored orientation and
// turned afterwards: each side is truncated separately, so trunc(stored_w * scale) is the
// upright tile's width or height alike, and the separable filter gives the same picture
// (up to rounding) whichever way round the passes run. A stopped generation is seen by the
// decoder through stop_requested(), which then gives up with Cancelled.
//
// With a canvas size, only the part of the tile that can show is made: its upright top-left
// corner of min(w', W) x min(h', H), found in stored coordinates for the photo's
// orientation, which the decoder tells with the size before the first row.
//
// Colours: the conversion to sRGB that the photo's profile calls for is looked up once the
// decoder has told it (after the front door has checked the photo's size) and applied to each
// row before the reduction (colour/colour_conversion.h says why not to the tile): by the
// resizer, as it splits the columns it reads into its planes, where the conversion can write
// those planes itself; else into a row of its own, which the resizer then takes.
class TileSink final : public RowSink {
public:
    TileSink(double scale, std::optional<Size> canvas, BicubicResizer& resizer, BlockPool& blocks, std::stop_token stop,
        std::function<unsigned()> const& spare_threads, ConversionCache& colours)
        : m_scale(scale)
        , m_canvas(canvas)
        , m_resizer(resizer)
        , m_blocks(blocks)
        , m_stop(std::move(stop))
        , m_spare_threads(spare_threads)
        , m_colours(colours)
    { }

    void begin(DecodeInfo const& info) override
    {
        m_orientation = info.orientation;
        int const width = info.width;
        int const height = info.height;
        m_stored = scaled_size(width, height, m_scale);
        m_left_out = m_stored.width == 0 || m_stored.height == 0;
        if (m_left_out)
            return;
        m_part = visible_part();
        if (m_part.width == m_stored.width && m_part.height == m_stored.height)
            m_resizer.reset(width, height, m_stored.width, m_stored.height);
        else
            m_resizer.reset(
                width, height, m_stored.width, m_stored.height, { m_part.x, m_part.y, m_part.width, m_part.height });
        m_conversion = m_colours.for_rows(info.colour).transform;
        m_splitter = m_conversion && m_resizer.splits_rows() ? m_conversion->plane_splitter() : nullptr;
        if (m_conversion && !m_splitter)
            m_converted_row.resize(size_t(width) * 3);
        m_relay_wanted = uint64_t(width) * uint64_t(height) >= MIN_RELAYED_PIXELS;
        m_row_bytes = size_t(width) * 3;
        if (m_relay_wanted && spare_threads() > 0)
            start_relay();
    }

    void put_row(int, uint8_t const* rgb) override
    {
        // A photo left out is still decoded to its end: a broken file must fail the same
        // way whatever its size.
        if (m_left_out)
            return;
        if (m_relay) {
            m_relay->put(rgb);
            return;
        }
        reduce_row(rgb);
        // A core may have come free since: the other photos' workers finish theirs.
        if (m_relay_wanted && ++m_rows_alone % RELAY_ASKING_ROWS == 0 && spare_threads() > 0)
            start_relay();
    }

    bool stop_requested() const override { return m_stop.stop_requested(); }

    BlockPool* block_pool() override { return &m_blocks; }
    ConversionCache* colour_cache() override { return &m_colours; }

    // The workers that would idle otherwise, shared among the photos in flight (the tile
    // pipeline's ClaimPolicy::spare_threads), but the one that reduces the rows.
    unsigned spare_threads() const override
    {
        unsigned const spare = m_spare_threads ? m_spare_threads() : 0;
        return m_relay && spare > 0 ? spare - 1 : spare;
    }

    bool left_out() const { return m_left_out; }

    // Returns once every row the decoder gave is in the resizer.
    void finish_rows()
    {
        if (m_relay)
            m_relay->finish();
    }

private:
    // Rows reduced here between two askings for a spare core.
    static constexpr unsigned RELAY_ASKING_ROWS = 32;

    // A spare core reduces the rows (and converts their colours) while this thread decodes
    // the next ones: the reduction is about a tenth of a JPEG's decoding, so that much of a
    // photo's time goes where a core idles otherwise. The tile comes out the same: the rows
    // reduced here before it started are in the resizer before the relay's thread exists.
    void start_relay()
    {
        m_relay_wanted = false; // asked for once it starts, or it never will
        m_relay_reservation = reserve_memory("rows on their way to the resizer", RowRelay::held_bytes(m_row_bytes));
        m_relay.emplace(ThreadSettings {}, m_row_bytes, [this](uint8_t const* rgb) { reduce_row(rgb); });
        if (!m_relay->started()) {
            m_relay.reset();
            m_relay_reservation.release();
        }
    }

    void reduce_row(uint8_t const* rgb)
    {
        if (m_splitter) {
            m_resizer.add_row(rgb, *m_splitter);
            return;
        }
        if (m_conversion) {
            m_conversion->convert(rgb, m_converted_row.data(), m_converted_row.size() / 3);
            rgb = m_converted_row.data();
        }
        m_resizer.add_row(rgb);
    }

    // The stored part of the tile that shows once the photo is turned upright.
    Rect visible_part() const
    {
        if (!m_canvas)
            return { 0, 0, m_stored.width, m_stored.height };
        return stored_rect_of_upright_corner(
            m_orientation, m_stored.width, m_stored.height, m_canvas->width, m_canvas->height);
    }

    double m_scale;
    std::optional<Size> m_canvas;
    Orientation m_orientation = Orientation::Normal;
    BicubicResizer& m_resizer;
    BlockPool& m_blocks;
    std::stop_token m_stop;
    std::function<unsigned()> const& m_spare_threads;
    ConversionCache& m_colours;
    std::shared_ptr<ColourTransform const> m_conversion; // null: the rows are sRGB already
    // Non-null where the conversion writes the resizer's planes itself: the row is never
    // written converted and packed.
    BicubicResizer::PlaneSplitter const* m_splitter = nullptr;
    std::vector<uint8_t> m_converted_row;
    Size m_stored;
    Rect m_part;
    bool m_left_out = true;
    bool m_relay_wanted = false; // a photo large enough, while no relay was started
    size_t m_row_bytes = 0;
    unsigned m_rows_alone = 0; // rows reduced on this thread
    MemoryReservation m_relay_reservation;
    std::optional<RowRelay> m_relay; // last: its thread stops before the rest goes
};

void check_stop(std::stop_token const& stop)
{
    if (stop.stop_requested())
        throw Cancelled();
}

// A library's text on one line: its line breaks become spaces, and none ends it.
std::string one_line(std::string_view text)
{
    auto const breaks = [](char c) { return c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    if (std::ranges::none_of(text, breaks))
        return std::string(text);
    std::string line;
    line.reserve(text.size());
    for (char c : text) {
        if (!breaks(c))
            line += c;
        else if (!line.empty() && line.back() != ' ')
            line += ' ';
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    return line;
}

// "<path>: <what>", unless `what` names the photo already.
std::string naming(std::string const& path, std::string_view what)
{
    std::string const line = one_line(what);
    if (line.starts_with(path))
        return line;
    return path + ": " + (line.empty() ? std::string("unknown fault") : line);
}

// Every fault of a photo's work as one line that names the photo (rethrow_naming_the_photo).
template <typename Work>
auto naming_the_photo(std::string const& path, Work work)
{
    try {
        return work();
    } catch (...) {
        rethrow_naming_the_photo(path);
    }
}

// Bytes a photo's plan counts when its format reads no header ahead: the decoders then
// reserve what they need as they go, and a photo that runs short is planned again with what
// it was found to want.
constexpr uint64_t NO_HEADER_WORKING_BYTES = 0;
// Nanoseconds of decode per byte of a file whose header is not read ahead: a baseline camera
// JPEG's, as decode-bench measures it (51 ms for a 12-megapixel photo of 5.1 MB).
constexpr uint64_t NO_HEADER_NS_PER_FILE_BYTE = 10;

// The first bytes looked at: enough for the header of an ordinary file of every format.
constexpr size_t HEAD_BYTES = 64 * 1024;

// What the tile sink holds for a photo of width x height: the tile (turned, a second copy of
// it for a moment), the resizer's ring of filtered rows, at most what shows on `canvas`, and
// the rows on their way to the resizer where a spare core reduces them.
uint64_t sink_bytes(int width, int height, double scale, std::optional<Size> canvas)
{
    Size const tile = scaled_size(width, height, scale);
    uint64_t pixels = uint64_t(tile.width) * uint64_t(tile.height);
    uint64_t row_pixels = uint64_t(tile.width);
    if (canvas) {
        pixels = std::min(pixels, uint64_t(canvas->width) * uint64_t(canvas->height));
        row_pixels = std::min(row_pixels, uint64_t(std::max(canvas->width, canvas->height)));
    }
    // Bicubic taps over a reduction by r: about 4r + 1 source rows (support 2 each side).
    uint64_t const ring_rows
        = tile.height > 0 ? std::min<uint64_t>(uint64_t(height), 4 * uint64_t(height) / uint64_t(tile.height) + 5) : 0;
    uint64_t const relay
        = uint64_t(width) * uint64_t(height) >= MIN_RELAYED_PIXELS ? RowRelay::held_bytes(size_t(width) * 3) : 0;
    return 2 * large_block_size(size_t(pixels * 3)) + ring_rows * row_pixels * 3 * sizeof(int16_t) + relay;
}

}

void rethrow_naming_the_photo(std::string const& path)
{
    try {
        throw;
    } catch (Cancelled const&) {
        throw;
    } catch (MemoryRefused const& error) {
        throw MemoryRefused(naming(path, error.what()));
    } catch (std::bad_alloc const&) {
        throw MemoryRefused(path + ": out of memory");
    } catch (std::exception const& error) {
        throw Error(naming(path, error.what()));
    } catch (...) {
        throw Error(path + ": unknown fault");
    }
}

uint64_t TileScratch::kept_bytes() const
{
    return file_reservation.bytes() + blocks.free_bytes() + resizer.reserved_bytes();
}

void TileScratch::release_kept() noexcept
{
    FileBytes().swap(file_bytes);
    file_reservation.release();
    resizer = BicubicResizer();
    blocks.release_free();
}

PhotoPlan plan_tile(std::string const& path, double scale, std::optional<Size> canvas)
{
    return naming_the_photo(path, [&] {
        FileHead head;
        read_file_head(path, HEAD_BYTES, head);
        PhotoPlan plan;
        plan.memory = large_block_size(size_t(std::min(head.file_bytes, MAX_PHOTO_FILE_BYTES)));
        std::optional<PictureHeader> const header = read_picture_header(head.bytes, head.whole_file, path);
        if (!header) {
            plan.cost = head.file_bytes * NO_HEADER_NS_PER_FILE_BYTE;
            plan.memory += NO_HEADER_WORKING_BYTES;
            return plan;
        }
        plan.cost = header->decode_cost;
        plan.memory += header->working_bytes + sink_bytes(header->width, header->height, scale, canvas);
        return plan;
    });
}

std::optional<Raster> make_tile(std::string const& path, double scale, TileScratch& scratch, std::stop_token stop,
    std::optional<Size> canvas, std::function<unsigned()> const& spare_threads, ConversionCache* colours)
{
    std::optional<ConversionCache> own_colours;
    if (!colours)
        colours = &own_colours.emplace();
    return naming_the_photo(path, [&]() -> std::optional<Raster> {
        check_stop(stop);
        read_file(path, scratch.file_bytes, &scratch.file_reservation);
        check_stop(stop);
        TileSink sink(scale, canvas, scratch.resizer, scratch.blocks, stop, spare_threads, *colours);
        DecodeInfo const info = decode_image(scratch.file_bytes, path, sink);
        sink.finish_rows();
        if (sink.left_out())
            return std::nullopt;
        // The front door has held the decoder to returning what it began with, so the part
        // made for the orientation told before the rows is the part that shows.
        return apply_orientation(scratch.resizer.finish(), info.orientation);
    });
}

}
