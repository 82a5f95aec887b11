#include "formats/png/png_image_data.h"

#include "base/error.h"
#include "formats/decoder.h"
#include "formats/png/png_filters.h"
#include "memory/block_pool.h"
#include "memory/large_block.h"
#include "memory/memory_budget.h"

#include <libdeflate.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace nijiori {

namespace {

// Colour types (PNG 1.2 section 4.1.1); 0 is grey.
constexpr uint8_t RGB = 2, PALETTE = 3, GREY_ALPHA = 4, RGBA = 6;

// The large blocks of one decode: from the sink's pool (given back when done), or allocated
// here; reserved in the budget either way.
class WorkBlocks {
public:
    explicit WorkBlocks(BlockPool* pool)
        : m_pool(pool)
    { }
    ~WorkBlocks()
    {
        if (m_pool)
            m_pool->give_back_all();
    }
    WorkBlocks(WorkBlocks const&) = delete;
    WorkBlocks& operator=(WorkBlocks const&) = delete;

    // Blocks of at least each of `sizes` bytes, in their order; empty when the budget
    // refuses them (or the system has no memory), with none of them kept.
    std::vector<uint8_t*> take(std::vector<size_t> const& sizes)
    {
        std::vector<uint8_t*> blocks;
        try {
            if (m_pool) {
                m_pool->prepare(sizes, "PNG image data");
                for (size_t size : sizes) {
                    blocks.push_back(static_cast<uint8_t*>(m_pool->take(size)));
                    if (!blocks.back())
                        return release();
                }
            } else {
                for (size_t size : sizes) {
                    Owned owned { reserve_memory("PNG image data", large_block_size(size)),
                        { static_cast<uint8_t*>(allocate_large_block(size)), LargeBlockDeleter { size } } };
                    if (!owned.data)
                        throw std::bad_alloc();
                    blocks.push_back(owned.data.get());
                    m_owned.push_back(std::move(owned));
                }
            }
        } catch (Cancelled const&) {
            throw;
        } catch (Error const&) {
            return release();
        } catch (std::bad_alloc const&) {
            return release();
        }
        return blocks;
    }

private:
    std::vector<uint8_t*> release()
    {
        m_owned.clear();
        if (m_pool)
            m_pool->give_back_all();
        return {};
    }

    struct Owned {
        MemoryReservation reservation; // released after the memory (declared first)
        std::unique_ptr<uint8_t[], LargeBlockDeleter> data;
    };
    BlockPool* m_pool;
    std::vector<Owned> m_owned;
};

struct FreeDecompressor {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The zlib header (RFC 1950 section 2.2) as zlib's inflate checks it: deflate with a
// window of at most 32 KiB, the check bits right, no preset dictionary.
bool zlib_header_accepted(uint8_t cmf, uint8_t flg)
{
    return (cmf * 256u + flg) % 31 == 0 && (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (flg & 0x20) == 0;
}

// The zlib stream inflated into exactly `out`: true when its deflate data fills `out` and
// ends there. What follows the deflate data (the Adler-32, or anything else) is not read.
bool inflate_exactly(std::span<uint8_t const> zlib, std::span<uint8_t> out)
{
    if (zlib.size() < 2 || !zlib_header_accepted(zlib[0], zlib[1]))
        return false;
    std::unique_ptr<libdeflate_decompressor, FreeDecompressor> const decompressor(libdeflate_alloc_decompressor());
    if (!decompressor)
        return false;
    size_t read = 0, written = 0;
    auto const result = libdeflate_deflate_decompress_ex(
        decompressor.get(), zlib.data() + 2, zlib.size() - 2, out.data(), out.size(), &read, &written);
    return result == LIBDEFLATE_SUCCESS && written == out.size();
}

// The zlib stream of the image data: the one chunk's data where it is all in one, else the
// run's data copied together into `copy` (libdeflate takes its input whole).
std::span<uint8_t const> zlib_stream(std::span<uint8_t const> png, PngImageLayout const& layout, uint8_t* copy)
{
    std::span<uint8_t const> stream;
    size_t copied = 0;
    for (auto chunk = png_chunk_at(png, layout.image_data_begin); chunk && chunk->offset < layout.image_data_end;
         chunk = png_chunk_at(png, chunk->end())) {
        if (copy) {
            std::memcpy(copy + copied, chunk->data.data(), chunk->data.size());
            copied += chunk->data.size();
        } else if (!chunk->data.empty()) {
            stream = chunk->data;
        }
    }
    return copy ? std::span<uint8_t const>(copy, copied) : stream;
}

// Each scanline's first byte names one of the five filter types.
bool filter_types_known(uint8_t const* lines, size_t line_bytes, size_t height)
{
    for (size_t y = 0; y < height; ++y)
        if (lines[y * line_bytes] >= PNG_FILTER_COUNT)
            return false;
    return true;
}

// One unfiltered scanline to packed 8-bit RGB, the way libspng converts each layout to
// SPNG_FMT_RGB8 (and decode_png rounds 16-bit samples).
class RgbRows {
public:
    RgbRows(PngImageLayout const& layout, Palette const& palette)
        : m_width(layout.width)
        , m_depth(layout.bit_depth)
        , m_colour(layout.colour_type)
        , m_channels(png_channel_count(layout.colour_type))
        , m_palette(palette)
        , m_rgb(m_colour == RGB && m_depth == 8 ? 0 : size_t(m_width) * 3)
        , m_indices(m_depth < 8 ? size_t(m_width) : 0)
    {
        // Grey of 1, 2 or 4 bits looked up as if it were a palette of its levels.
        if (m_depth < 8 && m_colour != PALETTE) {
            for (uint32_t v = 0; v < (1u << m_depth); ++v) {
                uint8_t const grey = narrow_to_8_bits(v, m_depth);
                m_grey_levels[v] = Rgb { grey, grey, grey };
            }
        }
    }

    // The row's RGB: the scanline itself where it is RGB already.
    uint8_t const* convert(uint8_t const* samples)
    {
        if (m_depth == 16)
            reduce_16(samples);
        else if (m_depth < 8)
            unpack(samples);
        else if (m_colour == RGB)
            return samples;
        else if (m_colour == PALETTE)
            look_up(samples);
        else if (m_colour == RGBA)
            drop_alpha(samples);
        else
            widen_grey(samples, m_channels);
        return m_rgb.data();
    }

private:
    void drop_alpha(uint8_t const* __restrict rgba)
    {
        uint8_t* __restrict out = m_rgb.data();
        for (uint32_t x = 0; x < m_width; ++x) {
            out[3 * x] = rgba[4 * x];
            out[3 * x + 1] = rgba[4 * x + 1];
            out[3 * x + 2] = rgba[4 * x + 2];
        }
    }

    // Grey, or grey and alpha (step 2): the grey in all three channels.
    void widen_grey(uint8_t const* __restrict samples, unsigned step)
    {
        uint8_t* __restrict out = m_rgb.data();
        for (uint32_t x = 0; x < m_width; ++x) {
            uint8_t const grey = samples[size_t(x) * step];
            out[3 * x] = grey;
            out[3 * x + 1] = grey;
            out[3 * x + 2] = grey;
        }
    }

    void look_up(uint8_t const* indices) { m_palette.look_up(indices, m_width, m_rgb.data()); }

    // 1, 2 or 4 bits a sample, leftmost pixel in the high bits (PNG 1.2 section 2.3): palette
    // indices, or grey widened to 8 bits by repeating its bits (PNG 1.2 section 12.5).
    void unpack(uint8_t const* packed)
    {
        unpack_samples(packed, m_depth, m_width, m_indices.data());
        (m_colour == PALETTE ? m_palette : m_grey_levels).look_up(m_indices.data(), m_width, m_rgb.data());
    }

    // Big-endian 16-bit samples; grey (with or without alpha) into all three channels.
    void reduce_16(uint8_t const* samples)
    {
        uint8_t* out = m_rgb.data();
        size_t const pixel = size_t(m_channels) * 2;
        for (uint32_t x = 0; x < m_width; ++x, out += 3, samples += pixel) {
            if (m_channels < 3) {
                uint8_t const grey = narrow_to_8_bits(read_be16(samples), 16);
                out[0] = grey;
                out[1] = grey;
                out[2] = grey;
            } else {
                out[0] = narrow_to_8_bits(read_be16(samples), 16);
                out[1] = narrow_to_8_bits(read_be16(samples + 2), 16);
                out[2] = narrow_to_8_bits(read_be16(samples + 4), 16);
            }
        }
    }

    uint32_t m_width;
    unsigned m_depth;
    uint8_t m_colour;
    unsigned m_channels;
    Palette const& m_palette;
    Palette m_grey_levels;
    std::vector<uint8_t> m_rgb;
    std::vector<uint8_t> m_indices; // a row of sub-byte samples, one a byte
};

}

unsigned png_channel_count(uint8_t colour_type)
{
    switch (colour_type) {
    case GREY_ALPHA:
        return 2;
    case RGB:
        return 3;
    case RGBA:
        return 4;
    default: // grey, palette
        return 1;
    }
}

std::optional<PngImageLayout> find_png_image_data(std::span<uint8_t const> png)
{
    PngImageLayout layout;
    auto chunk = png_chunk_at(png, PNG_FIRST_CHUNK);
    if (!chunk || !chunk->is("IHDR") || chunk->data.size() != 13 || !png_chunk_crc_matches(*chunk))
        return std::nullopt;
    layout.header = *chunk;
    uint8_t const* header = chunk->data.data();
    layout.width = read_be32(header);
    layout.height = read_be32(header + 4);
    layout.bit_depth = header[8];
    layout.colour_type = header[9];
    layout.interlace = header[12];

    do {
        chunk = png_chunk_at(png, chunk->end());
        if (!chunk || chunk->is("IEND"))
            return std::nullopt;
    } while (!chunk->is("IDAT"));
    layout.image_data_begin = chunk->offset;
    for (; chunk && chunk->is("IDAT"); chunk = png_chunk_at(png, chunk->end())) {
        if (!png_chunk_crc_matches(*chunk))
            return std::nullopt;
        layout.compressed_bytes += chunk->data.size();
        layout.data_chunks += chunk->data.empty() ? 0 : 1;
        layout.image_data_end = chunk->end();
    }
    return layout;
}

bool decode_png_image_data(std::span<uint8_t const> png, PngImageLayout const& layout, Palette const& palette,
    DecodeInfo const& info, RowSink& sink)
{
    unsigned const bits_per_pixel = png_channel_count(layout.colour_type) * layout.bit_depth;
    unsigned const pixel_bytes = bits_per_pixel < 8 ? 1 : bits_per_pixel / 8;
    size_t const row_bytes = (size_t(layout.width) * bits_per_pixel + 7) / 8;
    size_t const line_bytes = row_bytes + 1; // the filter type first
    size_t const image_bytes = line_bytes * layout.height;
    bool const gathered = layout.data_chunks > 1;

    throw_if_stopped(sink);
    WorkBlocks work(sink.block_pool());
    std::vector<size_t> sizes { image_bytes };
    if (gathered)
        sizes.push_back(layout.compressed_bytes);
    std::vector<uint8_t*> const blocks = work.take(sizes);
    if (blocks.empty())
        return false;
    uint8_t* const lines = blocks[0];

    std::span<uint8_t const> const zlib = zlib_stream(png, layout, gathered ? blocks[1] : nullptr);
    if (!inflate_exactly(zlib, { lines, image_bytes }) || !filter_types_known(lines, line_bytes, layout.height))
        return false;

    RgbRows rgb(layout, palette);
    sink.begin(info);
    for (size_t y = 0; y < layout.height; ++y) {
        throw_if_stopped(sink);
        uint8_t* const line = lines + y * line_bytes;
        uint8_t const* const above = y > 0 ? line - line_bytes + 1 : nullptr;
        unfilter_png_row(PngFilter(line[0]), line + 1, above, row_bytes, pixel_bytes);
        sink.put_row(int(y), rgb.convert(line + 1));
    }
    return true;
}

}
