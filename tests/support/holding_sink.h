#pragma once

#include "formats/decoder.h"
#include "memory/memory_budget.h"

#include <cstdint>
#include <vector>

namespace nijiori::test {

// Keeps no pixels but the first row, so that a test of a large picture takes no memory of its
// own; records what the budget held when begin() came.
class HoldingSink final : public RowSink {
public:
    void begin(DecodeInfo const& info) override
    {
        held_at_begin = memory_budget().held();
        width = info.width;
        ++begins;
    }
    void put_row(int y, uint8_t const* rgb) override
    {
        if (y == 0)
            first_row.assign(rgb, rgb + size_t(width) * 3);
        ++rows;
    }
    uint64_t held_at_begin = 0;
    int width = 0;
    int begins = 0;
    int rows = 0;
    std::vector<uint8_t> first_row;
};

}
