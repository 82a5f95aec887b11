#pragma once

#include "formats/decode.h"
#include "support/checking_sink.h"

#include <cstring>

namespace nijiori::test {

// Keeps the decoded rows like RasterSink, answers its first `polls_allowed` stop_requested()
// calls with false and every later one with true (never true for a negative count), and
// counts the calls: how many a decode made in all, and how many before begin() and before the
// first row, in the work a decoder does before it has its first row. Told to, it throws SinkStopped instead of
// answering true, to check that a decoder lets the sink's exception through.
class StoppingSink final : public RowSink {
public:
    enum class Stop {
        Answer,
        Throw,
    };

    explicit StoppingSink(int polls_allowed = -1, Stop how = Stop::Answer)
        : m_polls_allowed(polls_allowed)
        , m_how(how)
    { }

    void begin(DecodeInfo const& info) override
    {
        ++m_begins;
        m_polls_before_begin = m_polls;
        m_raster = Raster::create(info.width, info.height);
    }

    void put_row(int y, uint8_t const* rgb) override
    {
        if (m_rows == 0)
            m_polls_before_first_row = m_polls;
        std::memcpy(m_raster.row(y), rgb, m_raster.stride());
        ++m_rows;
    }

    bool stop_requested() const override
    {
        ++m_polls;
        bool const stop = m_polls_allowed >= 0 && m_polls > m_polls_allowed;
        if (stop && m_how == Stop::Throw)
            throw SinkStopped();
        return stop;
    }

    int begins() const { return m_begins; }
    int polls() const { return m_polls; }
    int polls_before_begin() const { return m_polls_before_begin; }
    int polls_before_first_row() const { return m_polls_before_first_row; }
    int rows_received() const { return m_rows; }
    Raster take() { return std::move(m_raster); }

private:
    int m_polls_allowed;
    Stop m_how;
    mutable int m_polls = 0;
    int m_polls_before_begin = 0;
    int m_polls_before_first_row = 0;
    int m_begins = 0;
    int m_rows = 0;
    Raster m_raster;
};

}
