#pragma once

#include "formats/decoder.h"
#include "formats/tiff/tiff_library.h"
#include "formats/tiff/tiff_plan.h"
#include "memory/block_pool.h"
#include "memory/memory_budget.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace nijiori::tiff {

// The page's stored rows, one at a time and in order, as libtiff decodes them: a strip at a
// time (of every plane we convert), or a scanline at a time where a strip is very large
// (libtiff decodes every codec a row at a time there), tiles a row of tiles at a time put side
// by side. Its buffers are those of `plan`, reserved when it is made.
class StoredRows {
public:
    StoredRows(TIFF* tiff, Page const& page, Plan const& plan, MemoryFile& file, std::string_view name, RowSink& sink);

    // Row y's planes: one pointer to the row of each plane we convert (contiguous samples: one
    // plane holding all of them). y goes 0, 1, ..., height - 1.
    void read(uint32_t y, uint8_t const** planes);

private:
    uint8_t* plane(int p) const { return m_band.data() + size_t(p) * m_plan.band_rows * m_plan.row_bytes; }
    void read_band(uint32_t top);
    void read_tiles(uint32_t top, uint32_t rows, int p);
    void join_tile_row(uint8_t* row, uint8_t const* tile_row, uint32_t x) const;

    TIFF* const m_tiff;
    Layout const& m_layout;
    Plan const& m_plan;
    MemoryFile& m_file;
    std::string_view const m_name;
    MemoryReservation const m_reservation;
    ScratchBlock const m_band;
    std::vector<uint8_t> m_piece; // one tile's rows inside the page
};

}
