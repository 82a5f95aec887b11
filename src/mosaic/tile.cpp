#include "mosaic/tile.h"

#include "imaging/decode.h"
#include "imaging/error.h"
#include "imaging/file_input.h"

#include <string_view>
#include "imaging/orientation.h"

namespace nijiori {

namespace {

// Feeds the decoder's rows straight into the horizontal pass of the resizer, so a
// full-size photo is never held whole. The tile is made in the stored orientation and
// turned afterwards: each side is truncated separately, so trunc(stored_w * scale) is the
// upright tile's width or height alike, and the separable filter gives the same picture
// (up to rounding) whichever way round the passes run. A stopped generation is seen by the
// decoder through stop_requested(), which then gives up with Cancelled.
class TileSink final : public RowSink {
public:
    TileSink(double scale, BicubicResizer& resizer, std::stop_token stop)
        : m_scale(scale)
        , m_resizer(resizer)
        , m_stop(std::move(stop))
    {
    }

    void begin(int width, int height) override
    {
        Size const tile = scaled_size(width, height, m_scale);
        m_left_out = tile.width == 0 || tile.height == 0;
        if (!m_left_out)
            m_resizer.reset(width, height, tile.width, tile.height);
    }

    void put_row(int, uint8_t const* rgb) override
    {
        // A photo left out is still decoded to its end: a broken file must fail the same
        // way whatever its size.
        if (!m_left_out)
            m_resizer.add_row(rgb);
    }

    bool stop_requested() const override { return m_stop.stop_requested(); }

    bool left_out() const { return m_left_out; }

private:
    double m_scale;
    BicubicResizer& m_resizer;
    std::stop_token m_stop;
    bool m_left_out = true;
};

void check_stop(std::stop_token const& stop)
{
    if (stop.stop_requested())
        throw Cancelled();
}

// Faults that do not name the photo (the memory budget names the image it refuses: "image
// of 20000 x 15000: needs ...") are given its path, so that a report says which photo.
template<typename Work>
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

std::optional<Raster> make_tile(std::string const& path, double scale, TileScratch& scratch, std::stop_token stop)
{
    return naming_the_photo(path, [&]() -> std::optional<Raster> {
        check_stop(stop);
        read_file(path, scratch.file_bytes, &scratch.file_reservation);
        check_stop(stop);
        TileSink sink(scale, scratch.resizer, stop);
        DecodeInfo const info = decode_image(scratch.file_bytes, path, sink);
        if (sink.left_out())
            return std::nullopt;
        return apply_orientation(scratch.resizer.finish(), info.orientation);
    });
}

}
