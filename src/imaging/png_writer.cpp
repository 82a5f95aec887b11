#include "imaging/png_writer.h"

#include "imaging/error.h"

#include <zlib.h>

#include <algorithm>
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

// Rows are filtered and handed to zlib in bands of about this many bytes.
constexpr size_t BAND_BYTES = size_t(256) << 10;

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

// The zlib stream of the image data, cut into IDAT chunks as it is produced. deflate writes
// straight into `out`, after an 8-byte chunk header filled in once the chunk is full.
class IdatWriter {
public:
    explicit IdatWriter(std::vector<uint8_t>& out)
        : m_out(out)
    {
        // windowBits 15 and memLevel 8 are zlib's defaults; with level 6 the stream's header
        // says FLEVEL 2, "default algorithm" (RFC 1950 section 2.2).
        int const status = deflateInit2(&m_stream, DEFLATE_LEVEL, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
        if (status != Z_OK)
            throw Error("PNG writer: zlib initialisation failed (" + std::to_string(status) + ")");
    }
    ~IdatWriter() { deflateEnd(&m_stream); }
    // zlib's state points back at the z_stream: it must stay where it is.
    IdatWriter(IdatWriter const&) = delete;
    IdatWriter& operator=(IdatWriter const&) = delete;

    size_t bound(size_t raw_bytes) { return deflateBound(&m_stream, uLong(raw_bytes)); }

    // `size` is at most one band plus one row: a few hundred megabytes at the very worst,
    // well within zlib's unsigned int counts.
    void write(uint8_t const* data, size_t size) { run(data, size, Z_NO_FLUSH); }
    void finish() { run(nullptr, 0, Z_FINISH); }

private:
    void open_chunk()
    {
        m_chunk_start = m_out.size();
        m_out.resize(m_chunk_start + 8 + IDAT_MAX);
        m_stream.next_out = m_out.data() + m_chunk_start + 8;
        m_stream.avail_out = uInt(IDAT_MAX);
        m_open = true;
    }

    void close_chunk()
    {
        m_open = false;
        size_t const length = IDAT_MAX - m_stream.avail_out;
        if (length == 0) {
            m_out.resize(m_chunk_start);
            return;
        }
        m_out.resize(m_chunk_start + 8 + length + 4);
        uint8_t* chunk = m_out.data() + m_chunk_start;
        put_u32(chunk, uint32_t(length));
        std::memcpy(chunk + 4, "IDAT", 4);
        put_u32(chunk + 8 + length, uint32_t(crc32(crc32(0, nullptr, 0), chunk + 4, uInt(4 + length))));
    }

    void run(uint8_t const* data, size_t size, int flush)
    {
        m_stream.next_in = const_cast<Bytef*>(data);
        m_stream.avail_in = uInt(size);
        for (;;) {
            if (!m_open)
                open_chunk();
            int const status = deflate(&m_stream, flush);
            if (status == Z_STREAM_ERROR)
                throw Error("PNG writer: zlib failed");
            if (status == Z_STREAM_END) {
                close_chunk();
                return;
            }
            if (m_stream.avail_out == 0)
                close_chunk(); // full; zlib may have more to give
            else if (m_stream.avail_in == 0 && flush == Z_NO_FLUSH)
                return; // all taken; deflate holds back what it has not yet written
        }
    }

    std::vector<uint8_t>& m_out;
    z_stream m_stream {};
    size_t m_chunk_start = 0;
    bool m_open = false;
};

}

std::vector<uint8_t> encode_png(Raster const& image)
{
    if (image.empty())
        throw Error("PNG writer: cannot write an empty image (" + std::to_string(image.width()) + " x " + std::to_string(image.height()) + ")");

    size_t const stride = image.stride();
    size_t const filtered_row = stride + 1;
    size_t const raw_bytes = filtered_row * size_t(image.height());

    std::vector<uint8_t> out;
    IdatWriter idat(out);
    // Reserved, not touched: deflate writes into it as it goes, and the pages it never
    // reaches cost nothing.
    size_t const idat_bytes = idat.bound(raw_bytes);
    out.reserve(8 + 25 + idat_bytes + (idat_bytes / IDAT_MAX + 2) * 12 + IDAT_MAX + 12);

    out.insert(out.end(), std::begin(PNG_SIGNATURE), std::end(PNG_SIGNATURE));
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

    // Filtering a band needs only the raster, so bands are independent. To compress on two
    // threads, each band would be deflated raw (negative windowBits) on its own, primed with
    // the previous band's last 32 KiB (deflateSetDictionary) and ended with Z_SYNC_FLUSH
    // (the last with Z_FINISH); the pieces then follow one zlib header, and the trailer is
    // the bands' Adler-32s joined with adler32_combine.
    int const band_rows = int(std::clamp<size_t>(BAND_BYTES / filtered_row, 1, size_t(image.height())));
    auto band = std::make_unique<uint8_t[]>(size_t(band_rows) * filtered_row);
    auto zero_row = std::make_unique<uint8_t[]>(stride);
    RowFilter filter(stride);
    for (int y = 0; y < image.height(); y += band_rows) {
        int const end = std::min(image.height(), y + band_rows);
        filter_band(image, y, end, zero_row.get(), filter, band.get());
        idat.write(band.get(), size_t(end - y) * filtered_row);
    }
    idat.finish();

    append_chunk(out, "IEND", nullptr, 0);
    return out;
}

}
