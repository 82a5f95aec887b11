#include "mosaic/preview.h"

#include "imaging/error.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace nijiori {

namespace {

void check_sides(int width, int height)
{
    if (width < 0 || height < 0)
        throw Error("invalid canvas size (" + std::to_string(width) + " x " + std::to_string(height) + ")");
}

// Reduces `source` by averaging blocks, one output row at a time, so that a caller can
// stream the rows on without holding the reduced image.
class BlockAverager {
public:
    BlockAverager(Raster const& source, int factor_x, int factor_y)
        : m_source(source)
        , m_factor_x(factor_x)
        , m_factor_y(factor_y)
        , m_width(int((int64_t(source.width()) + factor_x - 1) / factor_x))
        , m_height(int((int64_t(source.height()) + factor_y - 1) / factor_y))
        , m_column_sums(source.stride())
    {
    }

    int width() const { return m_width; }
    int height() const { return m_height; }

    // Output row j, width() * 3 bytes.
    void make_row(int j, uint8_t* out)
    {
        int const y_begin = j * m_factor_y;
        int const y_end = std::min(m_source.height(), y_begin + m_factor_y);
        size_t const n = m_source.stride();
        // Column sums first: a plain add over whole rows, which vectorises. factor_y * 255
        // fits easily in 32 bits (factor_y <= 2^24).
        uint32_t* __restrict sums = m_column_sums.data();
        std::fill_n(sums, n, 0u);
        for (int y = y_begin; y < y_end; ++y) {
            uint8_t const* __restrict row = m_source.row(y);
            for (size_t k = 0; k < n; ++k)
                sums[k] += row[k];
        }
        uint64_t const rows = uint64_t(y_end - y_begin);
        int const width = m_source.width();
        for (int i = 0; i < m_width; ++i) {
            int const x_begin = i * m_factor_x;
            int const x_end = std::min(width, x_begin + m_factor_x);
            uint64_t const count = uint64_t(x_end - x_begin) * rows;
            for (int c = 0; c < 3; ++c) {
                uint64_t total = 0;
                for (int x = x_begin; x < x_end; ++x)
                    total += sums[3 * size_t(x) + size_t(c)];
                out[3 * size_t(i) + size_t(c)] = uint8_t((total + count / 2) / count);
            }
        }
    }

private:
    Raster const& m_source;
    int m_factor_x;
    int m_factor_y;
    int m_width;
    int m_height;
    std::vector<uint32_t> m_column_sums;
};

}

Size preview_size(int width, int height)
{
    check_sides(width, height);
    if (width == 0 || height == 0)
        return { 0, 0 };
    if (width <= PREVIEW_SIDE && height <= PREVIEW_SIDE)
        return { width, height };
    int64_t const w = width, h = height, side = PREVIEW_SIDE;
    if (height >= width) {
        // w' / 500 against W / H: the distances are r / (500 H) and (H - r) / (500 H) for the
        // floor q and q + 1, where 500 W = q H + r.
        int64_t const q = side * w / h, r = side * w % h;
        int64_t const rounded = 2 * r <= h ? q : q + 1;
        return { int(std::max<int64_t>(rounded, 1)), PREVIEW_SIDE };
    }
    // 500 / h' against W / H: with 500 H = q W + r, the distances are r / (q H) for q and
    // (W - r) / ((q + 1) H) for q + 1; q = 0 would be infinitely wide.
    int64_t const q = side * h / w, r = side * h % w;
    int64_t rounded;
    if (q == 0)
        rounded = 1;
    else
        rounded = r * (q + 1) <= (w - r) * q ? q : q + 1;
    return { PREVIEW_SIDE, int(std::max<int64_t>(rounded, 1)) };
}

Size preview_block_factors(int width, int height)
{
    Size const target = preview_size(width, height);
    if (target.width == 0 || target.height == 0)
        return { 1, 1 };
    return {
        int(std::max<int64_t>(1, int64_t(width) / (2 * int64_t(target.width)))),
        int(std::max<int64_t>(1, int64_t(height) / (2 * int64_t(target.height)))),
    };
}

Raster average_blocks(Raster const& source, int factor_x, int factor_y)
{
    if (factor_x < 1 || factor_y < 1)
        throw Error("invalid block size (" + std::to_string(factor_x) + " x " + std::to_string(factor_y) + ")");
    BlockAverager averager(source, factor_x, factor_y);
    Raster out = Raster::create(averager.width(), averager.height());
    if (out.empty())
        return out;
    for (int j = 0; j < out.height(); ++j)
        averager.make_row(j, out.row(j));
    return out;
}

Raster make_preview(Raster const& canvas)
{
    Size const target = preview_size(canvas.width(), canvas.height());
    if (target.width == canvas.width() && target.height == canvas.height())
        return canvas.clone();
    if (target.width == 0 || target.height == 0)
        return Raster::create(0, 0);
    Size const factors = preview_block_factors(canvas.width(), canvas.height());
    if (factors.width == 1 && factors.height == 1)
        return resize_bicubic(canvas, target.width, target.height);

    // The averaged rows go straight into the resampler: the reduced canvas is never held.
    BlockAverager averager(canvas, factors.width, factors.height);
    BicubicResizer resizer(averager.width(), averager.height(), target.width, target.height);
    std::vector<uint8_t> row(size_t(averager.width()) * 3);
    for (int j = 0; j < averager.height(); ++j) {
        averager.make_row(j, row.data());
        resizer.add_row(row.data());
    }
    return resizer.finish();
}

}
