// What the fuzz targets of single decoders share: each input is decoded as a file with a sink
// that checks the row protocol and reads every byte of every row (up to begin() only for
// pictures above MAX_FUZZ_PIXELS); however it ends, every reservation in the memory budget
// must be given back. A decode that succeeds is repeated
// through a block pool kept from input to input, as a worker keeps it, with a stop asked at
// one of its polls (chosen by the input's size): that must end in Cancelled.

#pragma once

#include "base/error.h"
#include "formats/decode.h"
#include "memory/block_pool.h"
#include "memory/memory_budget.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

namespace nijiori::fuzzing {

using Decoder = DecodeInfo (*)(std::span<uint8_t const>, std::string_view, RowSink&);

// Aborts (a finding) when a decoder breaks the RowSink grammar; keeps no pixels.
class ProtocolSink final : public RowSink {
public:
    explicit ProtocolSink(BlockPool* pool = nullptr, long stop_at_poll = -1)
        : m_pool(pool)
        , m_stop_at_poll(stop_at_poll)
    { }

    void begin(DecodeInfo const& info) override
    {
        if (m_grammar.begin(info))
            std::abort();
        m_width = info.width;
    }
    void put_row(int y, uint8_t const* rgb) override
    {
        if (m_grammar.put_row(y))
            std::abort();
        // Every byte of the row must be there to read (AddressSanitizer checks).
        unsigned sum = 0;
        for (size_t i = 0; i < size_t(m_width) * 3; ++i)
            sum += rgb[i];
        m_checksum += sum;
    }
    bool stop_requested() const override { return m_stop_at_poll >= 0 && ++m_polls > m_stop_at_poll; }
    BlockPool* block_pool() override { return m_pool; }

    bool complete(DecodeInfo const& info) const { return !m_grammar.end(info); }
    long polls() const { return m_polls; }

private:
    BlockPool* m_pool;
    long m_stop_at_poll;
    mutable long m_polls = 0;
    SinkGrammar m_grammar;
    int m_width = 0;
    unsigned m_checksum = 0;
};

// Pictures above this many pixels are only decoded up to begin(): the fuzzer is to hunt bugs,
// not spend seconds on pictures whose cost is only their size (a few bytes of GIF or WebP
// can describe a large screen or canvas, decoded honestly).
constexpr uint64_t MAX_FUZZ_PIXELS = uint64_t(1) << 22;

// Stops a decode at begin(), which tells the stored size.
struct SizeFound {
    uint64_t pixels;
};
class SizeProbe final : public RowSink {
public:
    void begin(DecodeInfo const& info) override { throw SizeFound { uint64_t(info.width) * uint64_t(info.height) }; }
    void put_row(int, uint8_t const*) override { }
};

inline BlockPool& worker_pool();

// A format's header, read from the whole file and from its first 64 KiB, either throws Error,
// tells nothing, or tells the size the decode begins with (aborts otherwise).
inline void check_header(ReadHeaderFunction read_header, Decoder decode, uint8_t const* data, size_t size)
{
    worker_pool(); // the fuzzing budget
    std::span<uint8_t const> const bytes(data, size);
    std::optional<PictureHeader> header;
    try {
        header = read_header(bytes, true, "fuzz");
        read_header(bytes.first(std::min<size_t>(size, size_t(64) << 10)), size <= (size_t(64) << 10), "fuzz");
    } catch (Error const&) { }
    if (!header)
        return;
    try {
        SizeProbe probe;
        decode(bytes, "fuzz", probe);
    } catch (SizeFound const& found) {
        if (found.pixels != uint64_t(header->width) * uint64_t(header->height))
            std::abort(); // the header told another size than the decode
    } catch (Error const&) { }
}

inline BlockPool& worker_pool()
{
    // Large pictures within what a fuzzing process may take; the pool is never destroyed,
    // so that its reservations do not outlive the budget at exit.
    static BlockPool* const pool = [] {
        memory_budget().set_source([] { return uint64_t(512) << 20; });
        return new BlockPool;
    }();
    return *pool;
}

inline int fuzz_decoder(Decoder decode, uint8_t const* data, size_t size)
{
    BlockPool& pool = worker_pool();
    std::span<uint8_t const> const bytes(data, size);
    uint64_t const held_before = memory_budget().held();
    try {
        SizeProbe probe;
        decode(bytes, "fuzz", probe);
    } catch (SizeFound const& found) {
        if (found.pixels > MAX_FUZZ_PIXELS) {
            if (memory_budget().held() != held_before)
                std::abort();
            return 0;
        }
    } catch (Error const&) { }
    long polls = 0;
    bool decoded = false;
    try {
        ProtocolSink sink;
        DecodeInfo const info = decode(bytes, "fuzz", sink);
        if (!sink.complete(info))
            std::abort(); // success, but not every row came
        polls = sink.polls();
        decoded = true;
    } catch (Error const&) { }
    if (memory_budget().held() != held_before)
        std::abort(); // a reservation outlived the decode
    if (decoded && polls > 0) {
        ProtocolSink stopping(&pool, long(size % size_t(polls)));
        try {
            decode(bytes, "fuzz", stopping);
            std::abort(); // a stop was asked for
        } catch (Cancelled const&) {
        } catch (Error const&) {
            std::abort(); // the same bytes decoded a moment ago
        }
        pool.give_back_all();
    }
    return 0;
}

}
