#include "formats/tiff/tiff_stored_rows.h"

#include "formats/samples.h"

#include <algorithm>
#include <cstring>

namespace nijiori::tiff {

namespace {

// Sets sample `index` of a row of `bits`-bit samples (1, 2 or 4) packed from the most
// significant bit: packed_sample's counterpart.
void put_packed_sample(uint8_t* row, size_t index, unsigned bits, unsigned value)
{
    size_t const bit = index * bits;
    unsigned const shift = 8 - bits - unsigned(bit % 8);
    unsigned const mask = ((1u << bits) - 1) << shift;
    row[bit / 8] = uint8_t((row[bit / 8] & ~mask) | (value << shift));
}

}

StoredRows::StoredRows(
    TIFF* tiff, Page const& page, Plan const& plan, MemoryFile& file, std::string_view name, RowSink& sink)
    : m_tiff(tiff)
    , m_layout(page.layout)
    , m_plan(plan)
    , m_file(file)
    , m_name(name)
    , m_reservation(reserve_memory(name, plan.reserved()))
    , m_band(sink.block_pool(), plan.band_bytes, name)
    , m_piece(plan.piece_bytes)
{
    // libtiff writes rows of its own size into ours: they must be the rows we planned.
    bool const same_rows = uint64_t(TIFFScanlineSize64(tiff)) == plan.row_bytes
        && (!m_layout.tiled || uint64_t(TIFFTileRowSize64(tiff)) == row_bytes(m_layout, m_layout.tile_width));
    if (!same_rows)
        fail_as(Fault::Unsupported, name, "rows of another size than their layout's");
}

void StoredRows::read(uint32_t y, uint8_t const** planes)
{
    if (m_plan.by_scanline) {
        m_file.forget_error();
        if (TIFFReadScanline(m_tiff, m_band.data(), y, 0) < 0)
            fail_as(Fault::Damaged, m_name, m_file);
        planes[0] = m_band.data();
        return;
    }
    if (y % m_plan.band_rows == 0)
        read_band(y);
    uint32_t const row = y % m_plan.band_rows;
    for (int p = 0; p < m_plan.planes; ++p)
        planes[p] = plane(p) + size_t(row) * m_plan.row_bytes;
}

void StoredRows::read_band(uint32_t top)
{
    uint32_t const rows = std::min(m_plan.band_rows, m_layout.height - top);
    m_file.forget_error();
    for (int p = 0; p < m_plan.planes; ++p) {
        if (m_layout.tiled) {
            read_tiles(top, rows, p);
            continue;
        }
        tmsize_t const size = tmsize_t(rows * m_plan.row_bytes);
        if (TIFFReadEncodedStrip(m_tiff, TIFFComputeStrip(m_tiff, top, uint16_t(p)), plane(p), size) < size)
            fail_as(Fault::Damaged, m_name, m_file);
    }
}

// The tiles across the page at row `top`, of plane `p`, laid side by side. Only the rows of a
// tile inside the page are decoded (a tile may be longer than its page).
void StoredRows::read_tiles(uint32_t top, uint32_t rows, int p)
{
    uint64_t const tile_row_bytes = row_bytes(m_layout, m_layout.tile_width);
    for (uint32_t x = 0; x < m_layout.width; x += m_layout.tile_width) {
        uint32_t const tile = TIFFComputeTile(m_tiff, x, top, 0, uint16_t(p));
        if (TIFFReadEncodedTile(m_tiff, tile, m_piece.data(), tmsize_t(m_piece.size())) < 0)
            fail_as(Fault::Damaged, m_name, m_file);
        for (uint32_t r = 0; r < rows; ++r)
            join_tile_row(plane(p) + r * m_plan.row_bytes, m_piece.data() + r * tile_row_bytes, x);
    }
}

// Puts a tile's row at pixel x of the band's row. A tile whose width in bits is not a whole
// number of bytes (1, 2 or 4-bit samples in tiles of a width libtiff only warns about) starts
// inside a byte: its samples are put one by one.
void StoredRows::join_tile_row(uint8_t* row, uint8_t const* tile_row, uint32_t x) const
{
    uint64_t const samples = m_layout.separate ? 1 : m_layout.samples;
    uint64_t const pixel_bits = samples * m_layout.bits;
    uint64_t const width = std::min<uint64_t>(m_layout.tile_width, m_layout.width - x);
    uint64_t const first_bit = x * pixel_bits;
    if (first_bit % 8 == 0) {
        std::memcpy(row + first_bit / 8, tile_row, (width * pixel_bits + 7) / 8);
        return;
    }
    unsigned const bits = m_layout.bits; // 1, 2 or 4: wider samples fill whole bytes
    for (uint64_t i = 0; i < width * samples; ++i)
        put_packed_sample(row, x * samples + i, bits, packed_sample(tile_row, i, bits));
}

}
