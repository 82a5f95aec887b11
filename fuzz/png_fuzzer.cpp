// decode_png held to libspng's own decoding of the same bytes (decode_png_with_libspng):
// both must refuse with the same message, or both give the same size, orientation and
// pixels. decode_png inflates the image data with libdeflate and unfilters it itself, and
// leaves to libspng whatever it cannot stand for; this finds where the two part.
//
// One known difference is let through: libdeflate decodes a few deflate codes that zlib
// (and so libspng) calls invalid and that no encoder writes, litlen codes 286 and 287 (as
// length 258) and distance codes 30 and 31 among them. Where decode_png decodes a file that
// libspng refuses for its image data, zlib is asked about the stream itself: if it names an
// invalid code, that is this difference (see decode_png), not a finding.
//
// Mutated files nearly always fail a CRC, which both refuse alike at once, so every input
// is also tried with the CRC of each chunk made right: then the mutations reach the zlib
// streams, the filters and the chunks' contents. Every other input decodes with a block
// pool kept from input to input, as a worker's.
//
// The header look (read_png_header) is held to decode_png too (header_look_check.h).

#include "base/error.h"
#include "formats/decode.h"
#include "formats/png/png_chunks.h"
#include "formats/png/png_decoder.h"
#include "formats/png/png_image_data.h"
#include "header_look_check.h"
#include "memory/block_pool.h"
#include "memory/memory_budget.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace nijiori;

// Pictures above this many pixels are skipped: the fuzzer is to hunt differences, not spend
// its time on sizes.
constexpr uint64_t MAX_FUZZ_PIXELS = uint64_t(1) << 18;

struct Outcome {
    bool refused = false;
    std::string message;
    int width = 0, height = 0;
    Orientation orientation = Orientation::Normal;
    int announcements = 0;
    std::vector<uint8_t> pixels;

    bool operator==(Outcome const&) const = default;
};

class CollectingSink final : public RowSink {
public:
    CollectingSink(Outcome& outcome, BlockPool* pool)
        : m_outcome(outcome)
        , m_pool(pool)
    { }
    void begin(DecodeInfo const& info) override
    {
        ++m_outcome.announcements;
        m_outcome.width = info.width;
        m_outcome.height = info.height;
        m_outcome.pixels.reserve(size_t(info.width) * size_t(info.height) * 3);
    }
    void put_row(int, uint8_t const* rgb) override
    {
        m_outcome.pixels.insert(m_outcome.pixels.end(), rgb, rgb + size_t(m_outcome.width) * 3);
    }
    BlockPool* block_pool() override { return m_pool; }

private:
    Outcome& m_outcome;
    BlockPool* m_pool;
};

using Decoder = DecodeInfo (*)(std::span<uint8_t const>, std::string_view, RowSink&);

Outcome decode_with(Decoder decoder, std::span<uint8_t const> bytes, BlockPool* pool)
{
    Outcome outcome;
    CollectingSink sink(outcome, pool);
    try {
        DecodeInfo const info = decoder(bytes, "fuzz.png", sink);
        outcome.orientation = info.orientation;
        if (info.width != outcome.width || info.height != outcome.height)
            std::abort(); // returned a size other than the one it began with
    } catch (Error const& error) {
        outcome = Outcome {};
        outcome.refused = true;
        outcome.message = error.what();
    }
    return outcome;
}

// The stored size claimed by IHDR, where the file has one where it should be.
std::optional<uint64_t> claimed_pixels(std::span<uint8_t const> bytes)
{
    if (bytes.size() < 24)
        return std::nullopt;
    return uint64_t(read_be32(bytes.data() + 16)) * read_be32(bytes.data() + 20);
}

// Every chunk that fits in the file given the CRC of its type and data.
std::vector<uint8_t> with_crcs_repaired(std::span<uint8_t const> bytes)
{
    std::vector<uint8_t> repaired(bytes.begin(), bytes.end());
    for (auto chunk = png_chunk_at(repaired, PNG_FIRST_CHUNK); chunk; chunk = png_chunk_at(repaired, chunk->end())) {
        uint32_t const crc
            = uint32_t(crc32(0, reinterpret_cast<Bytef const*>(chunk->type.data()), uInt(chunk->data.size() + 4)));
        uint8_t* at = repaired.data() + chunk->offset + 8 + chunk->data.size();
        at[0] = uint8_t(crc >> 24);
        at[1] = uint8_t(crc >> 16);
        at[2] = uint8_t(crc >> 8);
        at[3] = uint8_t(crc);
    }
    return repaired;
}

BlockPool& kept_pool()
{
    // Never destroyed: its blocks' reservations must not outlive the memory budget at exit.
    static BlockPool* const pool = [] {
        memory_budget().set_source([] { return uint64_t(512) << 20; });
        return new BlockPool;
    }();
    return *pool;
}

// zlib's own word on the image data of `png`, inflated up to the image's size: its message
// where it refuses the stream before that, else empty.
std::string zlib_verdict(std::span<uint8_t const> png)
{
    auto const layout = find_png_image_data(png);
    if (!layout)
        return {};
    std::vector<uint8_t> stream;
    for (auto chunk = png_chunk_at(png, layout->image_data_begin); chunk && chunk->offset < layout->image_data_end;
         chunk = png_chunk_at(png, chunk->end()))
        stream.insert(stream.end(), chunk->data.begin(), chunk->data.end());
    size_t const row = (size_t(layout->width) * png_channel_count(layout->colour_type) * layout->bit_depth + 7) / 8;
    std::vector<uint8_t> out((row + 1) * layout->height);
    z_stream z {};
    if (inflateInit(&z) != Z_OK)
        return {};
    z.next_in = stream.data();
    z.avail_in = uInt(stream.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    int status = Z_OK;
    while (status == Z_OK && z.avail_out > 0)
        status = inflate(&z, Z_NO_FLUSH);
    std::string message = status == Z_DATA_ERROR && z.msg ? z.msg : "";
    inflateEnd(&z);
    return message;
}

void compare(std::span<uint8_t const> bytes, BlockPool* pool)
{
    Outcome const whole = decode_with(decode_png, bytes, pool);
    fuzzing::Verdict decoded { std::nullopt, whole.width, whole.height };
    if (whole.refused)
        decoded.refusal = whole.message;
    fuzzing::check_header_look(read_png_header, bytes, "fuzz.png", decoded);
    Outcome const reference = decode_with(decode_png_with_libspng, bytes, nullptr);
    if (whole == reference)
        return;
    if (!whole.refused && reference.message == "fuzz.png: damaged PNG image data (IDAT stream error)") {
        std::string const zlib = zlib_verdict(bytes);
        if (zlib == "invalid literal/length code" || zlib == "invalid distance code")
            return;
    }
    std::fprintf(stderr, "decode_png: %s (%d x %d, %zu bytes)\nlibspng:    %s (%d x %d, %zu bytes)\n",
        whole.refused ? whole.message.c_str() : "decoded", whole.width, whole.height, whole.pixels.size(),
        reference.refused ? reference.message.c_str() : "decoded", reference.width, reference.height,
        reference.pixels.size());
    std::abort();
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::span<uint8_t const> const bytes(data, size);
    if (!sniff_png(bytes))
        return 0;
    if (auto const pixels = claimed_pixels(bytes); pixels && *pixels > MAX_FUZZ_PIXELS)
        return 0;
    BlockPool* const pool = size % 2 ? &kept_pool() : nullptr;
    kept_pool(); // the budget's source, set once
    compare(bytes, pool);
    std::vector<uint8_t> const repaired = with_crcs_repaired(bytes);
    if (!std::equal(repaired.begin(), repaired.end(), bytes.begin()))
        compare(repaired, pool);
    return 0;
}
