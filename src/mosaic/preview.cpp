#include "mosaic/preview.h"

#include "base/error.h"
#include "imaging/resample/resample.h"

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

// Division by a fixed divisor d, for numerators below 256 d (a block's sum plus half its
// pixel count), as a multiplication: with M = ceil(2^s / d) and 2^s >= 256 d^2,
// floor(n M / 2^s) = floor(n / d) for every such n. Much cheaper than dividing each of the
// millions of block sums of a large canvas.
class ByteDivider {
public:
    explicit ByteDivider(uint64_t divisor)
        : m_divisor(divisor)
    {
        int bits = 0;
        while ((uint64_t(1) << bits) < divisor)
            ++bits;
        m_shift = 8 + 2 * bits;
        // n M stays below 2^(shift + 9), which must fit 64 bits; beyond, divide plainly.
        if (m_shift + 9 <= 64)
            m_multiplier = ((uint64_t(1) << m_shift) + divisor - 1) / divisor;
    }

    uint8_t quotient(uint64_t numerator) const
    {
        return uint8_t(m_multiplier ? (numerator * m_multiplier) >> m_shift : numerator / m_divisor);
    }

private:
    uint64_t m_divisor;
    uint64_t m_multiplier = 0;
    int m_shift = 0;
};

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
    {
        // 16-bit column sums hold up to 257 rows of 255; they halve the work of the pass
        // over the source, which is most of the work.
        if (factor_y <= 257)
            m_sums16.resize(source.stride());
        else
            m_sums32.resize(source.stride());
    }

    int width() const { return m_width; }
    int height() const { return m_height; }

    // Output row j, width() * 3 bytes.
    void make_row(int j, uint8_t* out)
    {
        if (!m_sums16.empty())
            make_row(j, m_sums16.data(), out);
        else
            make_row(j, m_sums32.data(), out);
    }

private:
    template <typename Sum>
    void make_row(int j, Sum* __restrict sums, uint8_t* out)
    {
        int const y_begin = j * m_factor_y;
        int const y_end = std::min(m_source.height(), y_begin + m_factor_y);
        size_t const n = m_source.stride();
        // Column sums first: a plain add over whole rows, which vectorises.
        std::fill_n(sums, n, Sum(0));
        for (int y = y_begin; y < y_end; ++y) {
            uint8_t const* __restrict row = m_source.row(y);
            for (size_t k = 0; k < n; ++k)
                sums[k] = Sum(sums[k] + row[k]);
        }
        uint64_t const rows = uint64_t(y_end - y_begin);
        int const width = m_source.width();
        int const full_blocks = width / m_factor_x;
        // Every block of the row has factor_x * rows pixels but perhaps the last.
        ByteDivider const full(uint64_t(m_factor_x) * rows);
        for (int i = 0; i < full_blocks; ++i)
            average(
                sums + 3 * size_t(i) * size_t(m_factor_x), m_factor_x, m_factor_x * rows, full, out + 3 * size_t(i));
        if (full_blocks < m_width) {
            int const last = width - full_blocks * m_factor_x;
            average(sums + 3 * size_t(full_blocks) * size_t(m_factor_x), last, uint64_t(last) * rows,
                ByteDivider(uint64_t(last) * rows), out + 3 * size_t(full_blocks));
        }
    }

    // The rounded means of `columns` adjacent RGB column sums over `count` pixels.
    template <typename Sum>
    static void average(Sum const* sums, int columns, uint64_t count, ByteDivider const& divider, uint8_t* out)
    {
        uint64_t r = 0, g = 0, b = 0;
        for (int x = 0; x < columns; ++x) {
            r += sums[3 * x];
            g += sums[3 * x + 1];
            b += sums[3 * x + 2];
        }
        uint64_t const half = count / 2;
        out[0] = divider.quotient(r + half);
        out[1] = divider.quotient(g + half);
        out[2] = divider.quotient(b + half);
    }

    Raster const& m_source;
    int m_factor_x;
    int m_factor_y;
    int m_width;
    int m_height;
    std::vector<uint16_t> m_sums16;
    std::vector<uint32_t> m_sums32;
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
