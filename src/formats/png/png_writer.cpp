#include "formats/png/png_writer.h"

#include "base/error.h"
#include "formats/png/png_shared.h"
#include "threads/band_hand_off.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

namespace nijiori {

namespace {

// zlib level 6, zlib's own default: most of level 9's gain at a fraction of its time.
constexpr int DEFLATE_LEVEL = 6;

// Largest IDAT chunk we write. Any size is valid (PNG 1.2 section 4.1.3 only asks that the
// chunks be consecutive); keeping them modest keeps the buffer that gathers one small.
constexpr size_t IDAT_MAX = size_t(64) << 10;

constexpr int BYTES_PER_PIXEL = 3;

// ---- Filtering (PNG 1.2 section 6). Each row is filtered from itself and the row above
// alone, so any band of rows can be filtered without the others: a band can be filtered
// (and, with a deflate stream per band, compressed) on its own thread.

// Sum of the filtered bytes taken as signed differences (-128..127), the measure of PNG 1.2
// section 12.8's selection heuristic.
uint32_t signed_magnitude(uint8_t const* bytes, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        int const v = int8_t(bytes[i]);
        sum += uint32_t(v < 0 ? -v : v);
    }
    return sum;
}

void filter_sub(uint8_t const* __restrict row, size_t n, uint8_t* __restrict out)
{
    for (size_t i = 0; i < BYTES_PER_PIXEL && i < n; ++i)
        out[i] = row[i];
    for (size_t i = BYTES_PER_PIXEL; i < n; ++i)
        out[i] = uint8_t(row[i] - row[i - BYTES_PER_PIXEL]);
}

void filter_up(uint8_t const* __restrict row, uint8_t const* __restrict above, size_t n, uint8_t* __restrict out)
{
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(row[i] - above[i]);
}

void filter_average(uint8_t const* __restrict row, uint8_t const* __restrict above, size_t n, uint8_t* __restrict out)
{
    for (size_t i = 0; i < BYTES_PER_PIXEL && i < n; ++i)
        out[i] = uint8_t(row[i] - (above[i] >> 1));
    for (size_t i = BYTES_PER_PIXEL; i < n; ++i)
        out[i] = uint8_t(row[i] - ((row[i - BYTES_PER_PIXEL] + above[i]) >> 1));
}

void filter_paeth(uint8_t const* __restrict row, uint8_t const* __restrict above, size_t n, uint8_t* __restrict out)
{
    // In the first pixel a and c are 0, which makes the predictor b.
    for (size_t i = 0; i < BYTES_PER_PIXEL && i < n; ++i)
        out[i] = uint8_t(row[i] - above[i]);
    for (size_t i = BYTES_PER_PIXEL; i < n; ++i)
        out[i] = uint8_t(row[i] - paeth_predictor(row[i - BYTES_PER_PIXEL], above[i], above[i - BYTES_PER_PIXEL]));
}

// Scratch rows for the five candidate filterings of one row.
class RowFilter {
public:
    explicit RowFilter(size_t row_bytes)
        : m_row_bytes(row_bytes)
        , m_scratch(std::make_unique<uint8_t[]>(row_bytes * PNG_FILTER_COUNT))
    { }

    // Writes the filter type byte and the filtered row (row_bytes + 1 bytes) to `out`,
    // choosing the filter by PNG 1.2 section 12.8's heuristic: the smallest sum of the
    // filtered bytes taken as signed differences. `above` is the previous row, or zeros.
    void filter(uint8_t const* row, uint8_t const* above, uint8_t* out)
    {
        size_t const n = m_row_bytes;
        uint8_t* candidates[PNG_FILTER_COUNT];
        for (size_t f = 0; f < PNG_FILTER_COUNT; ++f)
            candidates[f] = m_scratch.get() + f * n;
        auto const candidate = [&](PngFilter filter) { return candidates[uint8_t(filter)]; };
        std::memcpy(candidate(PngFilter::None), row, n);
        filter_sub(row, n, candidate(PngFilter::Sub));
        filter_up(row, above, n, candidate(PngFilter::Up));
        filter_average(row, above, n, candidate(PngFilter::Average));
        filter_paeth(row, above, n, candidate(PngFilter::Paeth));
        uint8_t best = uint8_t(PngFilter::None);
        uint32_t best_sum = signed_magnitude(candidates[best], n);
        for (uint8_t f = 1; f < PNG_FILTER_COUNT; ++f) {
            uint32_t const sum = signed_magnitude(candidates[f], n);
            if (sum < best_sum) {
                best = f;
                best_sum = sum;
            }
        }
        out[0] = best;
        std::memcpy(out + 1, candidates[best], n);
    }

private:
    size_t m_row_bytes;
    std::unique_ptr<uint8_t[]> m_scratch;
};

// Filters rows [begin, end) of `image` into `out`, one filter byte and stride() bytes a row.
void filter_band(Raster const& image, int begin, int end, uint8_t const* zero_row, RowFilter& filter, uint8_t* out)
{
    size_t const stride = image.stride();
    for (int y = begin; y < end; ++y, out += stride + 1)
        filter.filter(image.row(y), y > 0 ? image.row(y - 1) : zero_row, out);
}

// One band of rows, filtered and deflated on its own as raw DEFLATE data (RFC 1951) with no
// history from the bands before it. Every band but the last ends with a full flush: the
// data is byte-aligned there and nothing in the next band refers back across the cut, so
// the pieces put one after another are one valid stream (this is how parallel gzip tools
// work). Each band's Adler-32 is joined into the zlib trailer as the bands are written.
class BandCompressor {
public:
    BandCompressor()
    {
        // Negative windowBits: raw deflate, no zlib header or trailer of its own. Level 6,
        // memLevel 8 and the default strategy are zlib's defaults, as for a whole stream.
        int const status = deflateInit2(&m_stream, DEFLATE_LEVEL, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        if (status != Z_OK)
            throw Error("PNG writer: zlib initialisation failed (" + std::to_string(status) + ")");
    }
    ~BandCompressor() { deflateEnd(&m_stream); }
    BandCompressor(BandCompressor const&) = delete;
    BandCompressor& operator=(BandCompressor const&) = delete;

    // Deflates `size` bytes into `out`, which holds compressed_capacity(size) bytes; returns
    // the compressed size.
    size_t compress(uint8_t const* data, size_t size, bool last, uint8_t* out, size_t capacity)
    {
        if (deflateReset(&m_stream) != Z_OK)
            throw Error("PNG writer: zlib reset failed");
        m_stream.next_in = const_cast<Bytef*>(data);
        m_stream.avail_in = uInt(size);
        m_stream.next_out = out;
        m_stream.avail_out = uInt(capacity);
        int const status = deflate(&m_stream, last ? Z_FINISH : Z_FULL_FLUSH);
        bool const complete
            = last ? status == Z_STREAM_END : status == Z_OK && m_stream.avail_in == 0 && m_stream.avail_out > 0;
        if (!complete)
            throw Error("PNG writer: zlib failed (" + std::to_string(status) + ")");
        return capacity - m_stream.avail_out;
    }

private:
    z_stream m_stream {};
};

// zlib's bound for one call's output, plus room for the full flush's empty stored block.
size_t compressed_capacity(size_t raw_bytes)
{
    return size_t(deflateBound(nullptr, uLong(raw_bytes))) + 16;
}

// What deflateInit2 allocates at windowBits 15 and memLevel 8, by zconf.h's formula
// (1 << (windowBits + 2)) + (1 << (memLevel + 9)), plus its few kilobytes of small objects.
constexpr size_t DEFLATE_STATE_BYTES = (size_t(1) << 17) + (size_t(1) << 17) + (size_t(8) << 10);

// Bands of the default size: about BANDS_WANTED of them, so that every core of a large
// machine has several to share and the last ones end together, whatever the mosaic's size
// (bands of a fixed megabyte left a 1920 x 1080 mosaic six, and cores idle). Each holds
// BAND_BYTES_MIN to BAND_BYTES_MAX of filtered rows: a band starts without the previous
// 32 KiB of history, which costs a 1920 x 1080 mosaic 0.9 % of its size at 64 KiB bands
// (0.3 % at 1 MiB); beyond a megabyte there is nothing more to share out.
constexpr uint64_t BANDS_WANTED = 128;
constexpr uint64_t BAND_BYTES_MIN = uint64_t(64) << 10;
constexpr uint64_t BAND_BYTES_MAX = uint64_t(1) << 20;

// Slots of the BandHandOff, one per band taken and not yet written: with t threads, bands are
// taken at most 2t ahead of the next one to write, so a slow band at the head holds back at
// most one band a thread besides those being compressed.
size_t band_slots(size_t threads)
{
    return threads == 1 ? 1 : 2 * threads;
}

// Cuts the zlib stream into IDAT chunks of IDAT_MAX bytes as it arrives and hands each
// complete chunk to the sink.
class IdatStream {
public:
    explicit IdatStream(ByteSink const& sink)
        : m_sink(sink)
        , m_chunk(std::make_unique_for_overwrite<uint8_t[]>(12 + IDAT_MAX))
    { }
    void write(uint8_t const* data, size_t size)
    {
        while (size > 0) {
            size_t const take = std::min(size, IDAT_MAX - m_length);
            std::memcpy(m_chunk.get() + 8 + m_length, data, take);
            m_length += take;
            data += take;
            size -= take;
            if (m_length == IDAT_MAX)
                flush();
        }
    }
    void finish()
    {
        if (m_length > 0)
            flush();
    }

private:
    void flush()
    {
        seal_png_chunk(m_chunk.get(), "IDAT", uint32_t(m_length));
        m_sink(std::span<uint8_t const>(m_chunk.get(), 12 + m_length));
        m_length = 0;
    }

    ByteSink const& m_sink;
    std::unique_ptr<uint8_t[]> m_chunk;
    size_t m_length = 0;
};

// Runs `work` on `threads` threads: the calling thread and threads - 1 others or, with
// while_waiting, `threads` others while the calling thread waits for them. Threads the
// system refuses are done without; when none starts, the calling thread works after all.
// `work` catches its own errors; what while_waiting throws goes to `fail`, which must make
// the work end.
void run_workers(size_t threads, ThreadSettings const& settings, std::function<void()> const& work,
    std::function<void(std::exception_ptr)> const& fail)
{
    bool const caller_waits = bool(settings.while_waiting);
    WorkerGroup helpers(settings, caller_waits ? threads : threads - 1, [&](std::stop_token) { work(); });
    if (!caller_waits || helpers.size() == 0)
        work();
    helpers.wait(fail);
}

// How the rows are cut into bands and how many threads share them.
struct BandPlan {
    int band_rows;
    size_t band_count;
    size_t threads;
};

// One band's deflate data, waiting in its slot for its turn.
struct CompressedBand {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
    uint32_t adler = 1; // of the band's filtered rows
    size_t raw_bytes = 0;
};

// Filters and compresses the bands on the plan's threads and writes their deflate data to
// `idat` in order (BandHandOff); returns the Adler-32 of all the filtered rows, joined from
// the bands' as they are written. Rethrows the first error once every thread has stopped.
uint32_t write_bands(Raster const& image, BandPlan const& plan, PngWriteOptions const& options, IdatStream& idat)
{
    size_t const stride = image.stride();
    size_t const filtered_row = stride + 1;
    size_t const band_bytes = size_t(plan.band_rows) * filtered_row;
    size_t const capacity = compressed_capacity(band_bytes);

    std::vector<CompressedBand> slots(band_slots(plan.threads));
    for (auto& slot : slots)
        slot.data = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    BandHandOff hand_off(plan.band_count, slots.size());

    uint32_t adler = 1;
    auto const write_band = [&](BandHandOff::Band band) {
        CompressedBand const& ready = slots[band.slot];
        adler = band.index == 0 ? ready.adler : uint32_t(adler32_combine(adler, ready.adler, z_off_t(ready.raw_bytes)));
        idat.write(ready.data.get(), ready.size);
    };
    auto const work = [&] {
        try {
            BandCompressor compressor;
            RowFilter filter(stride);
            auto zero_row = std::make_unique<uint8_t[]>(stride);
            auto filtered = std::make_unique_for_overwrite<uint8_t[]>(band_bytes);
            while (auto band = hand_off.take()) {
                int const begin = int(band->index) * plan.band_rows;
                int const end = std::min(image.height(), begin + plan.band_rows);
                CompressedBand& slot = slots[band->slot];
                slot.raw_bytes = size_t(end - begin) * filtered_row;
                filter_band(image, begin, end, zero_row.get(), filter, filtered.get());
                slot.size = compressor.compress(
                    filtered.get(), slot.raw_bytes, band->index + 1 == plan.band_count, slot.data.get(), capacity);
                slot.adler = uint32_t(adler32(adler32(0, nullptr, 0), filtered.get(), uInt(slot.raw_bytes)));
                hand_off.finish(*band, write_band);
            }
        } catch (...) {
            hand_off.fail(std::current_exception());
        }
    };
    run_workers(
        plan.threads, options.threads, work, [&](std::exception_ptr error) { hand_off.fail(std::move(error)); });
    if (std::exception_ptr const failure = hand_off.failure())
        std::rethrow_exception(failure);
    return adler;
}

}

int png_band_rows(int width, int height, size_t band_bytes)
{
    uint64_t const filtered_row = uint64_t(std::max(width, 0)) * BYTES_PER_PIXEL + 1;
    uint64_t const wanted = band_bytes
        ? band_bytes
        : std::clamp(filtered_row * uint64_t(std::max(height, 0)) / BANDS_WANTED, BAND_BYTES_MIN, BAND_BYTES_MAX);
    return int(std::clamp<uint64_t>(wanted / filtered_row, 1, uint64_t(std::max(height, 1))));
}

std::vector<uint8_t> filter_png_rows(Raster const& image)
{
    size_t const filtered_row = image.stride() + 1;
    std::vector<uint8_t> out(filtered_row * size_t(image.height()));
    auto zero_row = std::make_unique<uint8_t[]>(image.stride());
    RowFilter filter(image.stride());
    filter_band(image, 0, image.height(), zero_row.get(), filter, out.data());
    return out;
}

PngWriter::PngWriter(Raster const& image, PngWriteOptions options, std::string_view what)
    : m_image(image)
    , m_options(std::move(options))
{
    if (image.empty())
        throw Error("PNG writer: cannot write an empty image (" + std::to_string(image.width()) + " x "
            + std::to_string(image.height()) + ")");
    size_t const stride = image.stride();
    size_t const filtered_row = stride + 1;
    m_band_rows = png_band_rows(image.width(), image.height(), m_options.band_bytes);
    m_band_count = (size_t(image.height()) + size_t(m_band_rows) - 1) / size_t(m_band_rows);

    size_t const band_bytes = size_t(m_band_rows) * filtered_row;
    // Each thread: the filtered band, the five candidate rows and the zero row of RowFilter
    // and filter_band, and a deflate state. Each slot: one band's compressed data. Once: the
    // IDAT chunk being filled.
    size_t const per_thread = band_bytes + 6 * stride + DEFLATE_STATE_BYTES;
    auto const bytes_for = [&](size_t threads) {
        return uint64_t(threads) * per_thread + uint64_t(band_slots(threads)) * compressed_capacity(band_bytes) + 12
            + IDAT_MAX;
    };
    size_t threads = std::min(thread_count(m_options.threads), m_band_count);
    for (;;) {
        try {
            m_reservation = reserve_memory(what, bytes_for(threads));
            break;
        } catch (Error const&) {
            if (threads == 1)
                throw;
            threads /= 2;
        }
    }
    m_threads = threads;
}

void PngWriter::write(ByteSink const& sink) const
{
    // The signature and IHDR (PNG 1.2 section 4.1.1): width, height, bit depth 8, colour
    // type 2 (RGB), compression 0, filter method 0, no interlace.
    uint8_t head[8 + 12 + 13];
    std::memcpy(head, PNG_SIGNATURE, 8);
    uint8_t* const ihdr = head + 8;
    write_be32(ihdr + 8, uint32_t(m_image.width()));
    write_be32(ihdr + 12, uint32_t(m_image.height()));
    ihdr[16] = 8;
    ihdr[17] = 2;
    ihdr[18] = 0;
    ihdr[19] = 0;
    ihdr[20] = 0;
    seal_png_chunk(ihdr, "IHDR", 13);
    sink(std::span<uint8_t const>(head, sizeof head));

    // The zlib stream (RFC 1950) in IDAT chunks: CMF 0x78 (deflate, 32 KiB window), FLG 0x9c
    // (FLEVEL 2, zlib's default level 6, no preset dictionary; 0x789c is a multiple of 31),
    // the bands' deflate data, and the Adler-32 of all the filtered rows.
    IdatStream idat(sink);
    uint8_t const zlib_header[2] = { 0x78, 0x9c };
    idat.write(zlib_header, 2);
    uint32_t const adler = write_bands(m_image, BandPlan { m_band_rows, m_band_count, m_threads }, m_options, idat);
    uint8_t trailer[4];
    write_be32(trailer, adler);
    idat.write(trailer, 4);
    idat.finish();

    uint8_t iend[12];
    seal_png_chunk(iend, "IEND", 0);
    sink(std::span<uint8_t const>(iend, sizeof iend));
}

std::vector<uint8_t> encode_png(Raster const& image, size_t threads)
{
    PngWriteOptions options;
    options.threads.count = threads;
    PngWriter const writer(image, std::move(options));
    std::vector<uint8_t> out;
    writer.write([&](std::span<uint8_t const> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); });
    return out;
}

}
