#pragma once

#include "imaging/decode.h"

#include <cstring>

namespace nijiori::test {

// Keeps the decoded rows like RasterSink, answers its first `polls_allowed` stop_requested()
// calls with false and every later one with true (never true for a negative count), and
// counts the calls: how many a decode made in all and how many before begin(), in the work
// a decoder does before it has its first row.
class StoppingSink final : public RowSink {
public:
    explicit StoppingSink(int polls_allowed = -1)
        : m_polls_allowed(polls_allowed)
    {
    }

    void begin(int width, int height) override
    {
        ++m_begins;
        m_polls_before_begin = m_polls;
        m_raster = Raster::create(width, height);
    }

    void put_row(int y, uint8_t const* rgb) override
    {
        std::memcpy(m_raster.row(y), rgb, m_raster.stride());
        ++m_rows;
    }

    bool stop_requested() const override
    {
        ++m_polls;
        return m_polls_allowed >= 0 && m_polls > m_polls_allowed;
    }

    int begins() const { return m_begins; }
    int polls() const { return m_polls; }
    int polls_before_begin() const { return m_polls_before_begin; }
    int rows_received() const { return m_rows; }
    Raster take() { return std::move(m_raster); }

private:
    int m_polls_allowed;
    mutable int m_polls = 0;
    int m_polls_before_begin = 0;
    int m_begins = 0;
    int m_rows = 0;
    Raster m_raster;
};

}
