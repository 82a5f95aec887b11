#pragma once

#include "formats/decode.h"

#include <cstring>
#include <exception>
#include <optional>

namespace nijiori::test {

// What CheckingSink throws when told to: not an Error, so tests can tell it from the
// decoder's own faults.
struct SinkStopped : std::exception {
    char const* what() const noexcept override { return "sink stopped"; }
};

// The tests' one collecting sink: keeps the decoded rows like RasterSink and checks the
// RowSink grammar on the way (SinkGrammar: one begin(), then every row exactly once, top to
// bottom). Can be told to throw at a row, to check that a decoder lets a sink's exception
// through and cleans up.
class CheckingSink final : public RowSink {
public:
    explicit CheckingSink(int throw_at_row = -1)
        : m_throw_at_row(throw_at_row)
    { }

    void begin(DecodeInfo const& info) override
    {
        ++m_begins;
        if (m_grammar.begin(info)) {
            ++m_faults;
            return;
        }
        m_info = info;
        m_raster = Raster::create(info.width, info.height);
    }

    void put_row(int y, uint8_t const* rgb) override
    {
        if (y == m_throw_at_row)
            throw SinkStopped();
        if (m_grammar.put_row(y)) {
            ++m_faults;
            return;
        }
        std::memcpy(m_raster.row(y), rgb, m_raster.stride());
    }

    // Lets the decoder keep its large blocks in `pool` (nullptr: none).
    void use_pool(BlockPool* pool) { m_pool = pool; }
    BlockPool* block_pool() override { return m_pool; }

    // True when begin() came once and every row came once, in order.
    bool complete() const { return m_begins == 1 && m_faults == 0 && m_grammar.rows() == m_raster.height(); }
    // begin() calls so far: none means the decoder gave up before asking for pixel memory.
    int begins() const { return m_begins; }
    // What the first begin() told.
    std::optional<DecodeInfo> const& begun_with() const { return m_info; }
    int rows_received() const { return m_grammar.rows(); }
    Raster take() { return std::move(m_raster); }

private:
    Raster m_raster;
    BlockPool* m_pool = nullptr;
    int m_throw_at_row;
    SinkGrammar m_grammar;
    std::optional<DecodeInfo> m_info;
    int m_begins = 0;
    int m_faults = 0;
};

}
