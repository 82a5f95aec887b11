#include "imaging/png_writer.h"

#include "imaging/error.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace nijiori {

namespace {

constexpr uint8_t PNG_SIGNATURE[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };

// zlib level 6, zlib's own default: most of level 9's gain at a fraction of its time.
constexpr int DEFLATE_LEVEL = 6;

// Largest IDAT chunk we write. Any size is valid (PNG 1.2 section 4.1.3 only asks that the
// chunks be consecutive); keeping them modest limits the slack at the end of the last one.
constexpr size_t IDAT_MAX = size_t(64) << 10;

constexpr int BYTES_PER_PIXEL = 3;

void put_u32(uint8_t* to, uint32_t value)
{
    to[0] = uint8_t(value >> 24);
    to[1] = uint8_t(value >> 16);
    to[2] = uint8_t(value >> 8);
    to[3] = uint8_t(value);
}

// PNG 1.2 section 5.4: length, type, data, CRC of type and data.
void append_chunk(std::vector<uint8_t>& out, char const (&type)[5], uint8_t const* data, uint32_t length)
{
    size_t const at = out.size();
    out.resize(at + 12 + length);
    put_u32(&out[at], length);
    std::memcpy(&out[at + 4], type, 4);
    if (length)
        std::memcpy(&out[at + 8], data, length);
    uint32_t const crc = uint32_t(crc32(crc32(0, nullptr, 0), &out[at + 4], 4 + length));
    put_u32(&out[at + 8 + length], crc);
}

// ---- Filtering (PNG 1.2 section 6). Each row is filtered from itself and the row above
// alone, so any band of rows can be filtered without the others: a band can be filtered
// (and, with a deflate stream per band, compressed) on its own thread.

enum FilterType : uint8_t {
    FILTER_NONE = 0,
    FILTER_SUB = 1,
    FILTER_UP = 2,
    FILTER_AVERAGE = 3,
    FILTER_PAETH = 4,
};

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

// PNG 1.2 section 6.6: the neighbour (left a, above b, upper left c) nearest to a + b - c,
// preferring a, then b, on ties.
inline int paeth_predictor(int a, int b, int c)
{
    int const pa = std::abs(b - c);
    int const pb = std::abs(a - c);
    int const pc = std::abs(a + b - 2 * c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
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
        , m_scratch(std::make_unique<uint8_t[]>(row_bytes * 5))
    {
    }

    // Writes the filter type byte and the filtered row (row_bytes + 1 bytes) to `out`,
    // choosing the filter by PNG 1.2 section 12.8's heuristic: the smallest sum of the
    // filtered bytes taken as signed differences. `above` is the previous row, or zeros.
    void filter(uint8_t const* row, uint8_t const* above, uint8_t* out)
    {
        size_t const n = m_row_bytes;
        uint8_t* candidates[5];
        for (int f = 0; f < 5; ++f)
            candidates[f] = m_scratch.get() + size_t(f) * n;
        std::memcpy(candidates[FILTER_NONE], row, n);
        filter_sub(row, n, candidates[FILTER_SUB]);
        filter_up(row, above, n, candidates[FILTER_UP]);
        filter_average(row, above, n, candidates[FILTER_AVERAGE]);
        filter_paeth(row, above, n, candidates[FILTER_PAETH]);
        int best = FILTER_NONE;
        uint32_t best_sum = signed_magnitude(candidates[FILTER_NONE], n);
        for (int f = FILTER_SUB; f <= FILTER_PAETH; ++f) {
            uint32_t const sum = signed_magnitude(candidates[f], n);
            if (sum < best_sum) {
                best = f;
                best_sum = sum;
            }
        }
        out[0] = uint8_t(best);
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
// work). The band's Adler-32 is taken here too, to be joined into the zlib trailer.
struct CompressedBand {
    std::vector<uint8_t> deflated;
    uint32_t adler = 1;
    size_t raw_bytes = 0;
};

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

    void compress(uint8_t const* data, size_t size, bool last, CompressedBand& out)
    {
        if (deflateReset(&m_stream) != Z_OK)
            throw Error("PNG writer: zlib reset failed");
        out.raw_bytes = size;
        out.adler = uint32_t(adler32(adler32(0, nullptr, 0), data, uInt(size)));
        // The bound covers the flush marker as well; reserved, so pages deflate never
        // reaches are never touched.
        out.deflated.resize(deflateBound(&m_stream, uLong(size)) + 16);
        m_stream.next_in = const_cast<Bytef*>(data);
        m_stream.avail_in = uInt(size);
        m_stream.next_out = out.deflated.data();
        m_stream.avail_out = uInt(out.deflated.size());
        int const status = deflate(&m_stream, last ? Z_FINISH : Z_FULL_FLUSH);
        bool const complete = last ? status == Z_STREAM_END : status == Z_OK && m_stream.avail_in == 0 && m_stream.avail_out > 0;
        if (!complete)
            throw Error("PNG writer: zlib failed (" + std::to_string(status) + ")");
        out.deflated.resize(out.deflated.size() - m_stream.avail_out);
    }

private:
    z_stream m_stream {};
};

// Rows per band: large enough that cutting the history costs next to nothing in size
// (a band starts without the previous 32 KiB), small enough to share out on two cores.
constexpr size_t COMPRESS_BAND_BYTES = size_t(1) << 20;

// Cuts the compressed stream into IDAT chunks of at most IDAT_MAX bytes as it is written,
// straight into the file's bytes.
class IdatWriter {
public:
    explicit IdatWriter(std::vector<uint8_t>& out)
        : m_out(out)
    {
    }
    void write(uint8_t const* data, size_t size)
    {
        while (size > 0) {
            if (!m_open)
                open_chunk();
            size_t const take = std::min(size, IDAT_MAX - m_length);
            std::memcpy(m_out.data() + m_start + 8 + m_length, data, take);
            m_length += take;
            data += take;
            size -= take;
            if (m_length == IDAT_MAX)
                close_chunk();
        }
    }
    void finish()
    {
        if (m_open)
            close_chunk();
    }

private:
    void open_chunk()
    {
        m_start = m_out.size();
        m_out.resize(m_start + 8 + IDAT_MAX);
        m_length = 0;
        m_open = true;
    }
    void close_chunk()
    {
        m_out.resize(m_start + 8 + m_length + 4);
        uint8_t* chunk = m_out.data() + m_start;
        put_u32(chunk, uint32_t(m_length));
        std::memcpy(chunk + 4, "IDAT", 4);
        put_u32(chunk + 8 + m_length, uint32_t(crc32(crc32(0, nullptr, 0), chunk + 4, uInt(4 + m_length))));
        m_open = false;
    }

    std::vector<uint8_t>& m_out;
    size_t m_start = 0;
    size_t m_length = 0;
    bool m_open = false;
};

}

size_t default_png_threads()
{
    return std::max(1u, std::thread::hardware_concurrency());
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

namespace {

}

std::vector<uint8_t> encode_png(Raster const& image, size_t threads)
{
    if (image.empty())
        throw Error("PNG writer: cannot write an empty image (" + std::to_string(image.width()) + " x " + std::to_string(image.height()) + ")");
    if (threads == 0)
        threads = default_png_threads();

    size_t const stride = image.stride();
    size_t const filtered_row = stride + 1;
    int const band_rows = int(std::clamp<size_t>(COMPRESS_BAND_BYTES / filtered_row, 1, size_t(image.height())));
    size_t const band_count = (size_t(image.height()) + size_t(band_rows) - 1) / size_t(band_rows);
    threads = std::min(threads, band_count);

    // Bands are filtered and compressed on `threads` threads, each taking the next band in
    // turn; the pieces are put together in order.
    std::vector<CompressedBand> bands(band_count);
    std::atomic<size_t> next_band { 0 };
    std::atomic<bool> failed { false };
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto const work = [&] {
        try {
            BandCompressor compressor;
            RowFilter filter(stride);
            auto zero_row = std::make_unique<uint8_t[]>(stride);
            std::vector<uint8_t> filtered(size_t(band_rows) * filtered_row);
            for (size_t band; !failed && (band = next_band.fetch_add(1)) < band_count;) {
                int const begin = int(band) * band_rows;
                int const end = std::min(image.height(), begin + band_rows);
                filter_band(image, begin, end, zero_row.get(), filter, filtered.data());
                compressor.compress(filtered.data(), size_t(end - begin) * filtered_row, band + 1 == band_count, bands[band]);
            }
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            if (!failure)
                failure = std::current_exception();
            failed = true;
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (size_t i = 1; i < threads; ++i)
            helpers.emplace_back(work);
        work();
    }
    if (failure)
        std::rethrow_exception(failure);

    size_t deflated_bytes = 0;
    for (auto const& band : bands)
        deflated_bytes += band.deflated.size();
    std::vector<uint8_t> out(std::begin(PNG_SIGNATURE), std::end(PNG_SIGNATURE));
    out.reserve(8 + 25 + deflated_bytes + 6 + (deflated_bytes / IDAT_MAX + 2) * 12 + 12);
    // PNG 1.2 section 4.1.1: width, height, bit depth 8, colour type 2 (RGB), compression 0,
    // filter method 0, no interlace.
    uint8_t header[13];
    put_u32(header, uint32_t(image.width()));
    put_u32(header + 4, uint32_t(image.height()));
    header[8] = 8;
    header[9] = 2;
    header[10] = 0;
    header[11] = 0;
    header[12] = 0;
    append_chunk(out, "IHDR", header, sizeof header);

    // The zlib stream (RFC 1950): CMF 0x78 (deflate, 32 KiB window), FLG 0x9c (FLEVEL 2,
    // zlib's default level 6, no preset dictionary; 0x789c is a multiple of 31), the bands'
    // deflate data, and the Adler-32 of all the filtered rows, joined from the bands'.
    uint32_t adler = bands.front().adler;
    for (size_t i = 1; i < bands.size(); ++i)
        adler = uint32_t(adler32_combine(adler, bands[i].adler, z_off_t(bands[i].raw_bytes)));
    IdatWriter idat(out);
    uint8_t const zlib_header[2] = { 0x78, 0x9c };
    idat.write(zlib_header, 2);
    for (auto& band : bands) {
        idat.write(band.deflated.data(), band.deflated.size());
        std::vector<uint8_t>().swap(band.deflated);
    }
    uint8_t trailer[4];
    put_u32(trailer, adler);
    idat.write(trailer, 4);
    idat.finish();

    append_chunk(out, "IEND", nullptr, 0);
    return out;
}

}
