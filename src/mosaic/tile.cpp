#include "mosaic/tile.h"

#include "base/error.h"
#include "files/file_input.h"
#include "formats/decode.h"

#include <memory>
#include <string_view>
#include <vector>

namespace nijiori {

namespace {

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
// row before the reduction (colour/colour_conversion.h says why not to the tile).
class TileSink final : public RowSink {
public:
    TileSink(double scale, std::optional<Size> canvas, BicubicResizer& resizer, BlockPool& blocks, std::stop_token stop,
        ConversionCache& colours)
        : m_scale(scale)
        , m_canvas(canvas)
        , m_resizer(resizer)
        , m_blocks(blocks)
        , m_stop(std::move(stop))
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
        m_conversion = m_colours.for_rows(info.colour).transform;
        if (m_conversion)
            m_converted_row.resize(size_t(width) * 3);
        if (m_part.width == m_stored.width && m_part.height == m_stored.height)
            m_resizer.reset(width, height, m_stored.width, m_stored.height);
        else
            m_resizer.reset(
                width, height, m_stored.width, m_stored.height, { m_part.x, m_part.y, m_part.width, m_part.height });
    }

    void put_row(int, uint8_t const* rgb) override
    {
        // A photo left out is still decoded to its end: a broken file must fail the same
        // way whatever its size.
        if (m_left_out)
            return;
        if (m_conversion) {
            m_conversion->convert(rgb, m_converted_row.data(), m_converted_row.size() / 3);
            rgb = m_converted_row.data();
        }
        m_resizer.add_row(rgb);
    }

    bool stop_requested() const override { return m_stop.stop_requested(); }

    BlockPool* block_pool() override { return &m_blocks; }
    ConversionCache* colour_cache() override { return &m_colours; }

    bool left_out() const { return m_left_out; }

private:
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
    ConversionCache& m_colours;
    std::shared_ptr<ColourTransform const> m_conversion; // null: the rows are sRGB already
    std::vector<uint8_t> m_converted_row;
    Size m_stored;
    Rect m_part;
    bool m_left_out = true;
};

void check_stop(std::stop_token const& stop)
{
    if (stop.stop_requested())
        throw Cancelled();
}

// Faults that do not name the photo (the memory budget names the image it refuses: "image
// of 20000 x 15000: needs ...") are given its path, so that a report says which photo.
template <typename Work>
auto naming_the_photo(std::string const& path, Work work)
{
    try {
        return work();
    } catch (Cancelled const&) {
        throw;
    } catch (Error const& error) {
        if (std::string_view(error.what()).starts_with(path))
            throw;
        fail(path, error.what());
    }
}

}

std::optional<Raster> make_tile(std::string const& path, double scale, TileScratch& scratch, std::stop_token stop,
    std::optional<Size> canvas, ConversionCache* colours)
{
    std::optional<ConversionCache> own_colours;
    if (!colours)
        colours = &own_colours.emplace();
    return naming_the_photo(path, [&]() -> std::optional<Raster> {
        check_stop(stop);
        read_file(path, scratch.file_bytes, &scratch.file_reservation);
        check_stop(stop);
        TileSink sink(scale, canvas, scratch.resizer, scratch.blocks, stop, *colours);
        DecodeInfo const info = decode_image(scratch.file_bytes, path, sink);
        if (sink.left_out())
            return std::nullopt;
        // The front door has held the decoder to returning what it began with, so the part
        // made for the orientation told before the rows is the part that shows.
        return apply_orientation(scratch.resizer.finish(), info.orientation);
    });
}

}
