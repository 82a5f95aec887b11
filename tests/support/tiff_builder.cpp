/*
 * Builds TIFF files in memory in two ways: through libtiff, with its file calls redirected to a
 * growing byte vector, or field by field with offsets computed here. On the libtiff path the tags
 * are set first, then the sample layout is worked out and checked against the data given, and
 * tiles or strips are written plane by plane before the directory. The result is taken only after
 * the TIFF is closed. A failed check on that path throws std::runtime_error.
 */
#include "support/tiff_builder.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace nijiori::test {

namespace {

// libtiff writes into this, from memory.
struct Buffer {
    std::vector<uint8_t> bytes;
    // The file position, shared by reads, writes and seeks; a seek may leave it past the end of
    // the bytes.
    uint64_t at = 0;
};

// Gives no more than what is left: with 10 bytes and the position at 8, a request for 4 returns 2,
// and one at or past the end returns 0.
tmsize_t read_buffer(thandle_t handle, void* to, tmsize_t size)
{
    auto* buffer = static_cast<Buffer*>(handle);
    uint64_t const count
        = std::min<uint64_t>(uint64_t(size), buffer->at < buffer->bytes.size() ? buffer->bytes.size() - buffer->at : 0);
    std::memcpy(to, buffer->bytes.data() + buffer->at, count);
    buffer->at += count;
    return tmsize_t(count);
}

tmsize_t write_buffer(thandle_t handle, void* from, tmsize_t size)
{
    auto* buffer = static_cast<Buffer*>(handle);
    // Writing past the end grows the vector, and a gap left by an earlier seek is filled with
    // zeros; writing inside it overwrites, as when libtiff goes back to patch an offset.
    if (buffer->bytes.size() < buffer->at + uint64_t(size))
        buffer->bytes.resize(buffer->at + uint64_t(size));
    std::memcpy(buffer->bytes.data() + buffer->at, from, size_t(size));
    buffer->at += uint64_t(size);
    return size;
}

toff_t seek_buffer(thandle_t handle, toff_t offset, int whence)
{
    auto* buffer = static_cast<Buffer*>(handle);
    uint64_t const base = whence == SEEK_CUR ? buffer->at : whence == SEEK_END ? buffer->bytes.size() : 0;
    // The offset is unsigned, so a negative one arrives wrapped and the addition wraps it back: -4
    // from the end of 100 bytes gives 96.
    buffer->at = base + offset;
    return buffer->at;
}

int close_buffer(thandle_t)
{
    return 0;
}

toff_t size_of_buffer(thandle_t handle)
{
    return static_cast<Buffer*>(handle)->bytes.size();
}

// Returning 0 says that the file cannot be mapped, so libtiff falls back on the read callback.
int no_map(thandle_t, void**, toff_t*)
{
    return 0;
}

void no_unmap(thandle_t, void*, toff_t)
{ }

void check(int ok, char const* what)
{
    if (!ok)
        throw std::runtime_error(std::string("tiff_of: ") + what);
}

}

namespace {

// The order matters: libtiff checks the extra samples against the samples per pixel, and takes the
// length of each colour map channel from the bits per sample, so both are set before.
void set_fields(TIFF* tiff, TiffPage const& page)
{
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, page.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, page.samples);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, page.sample_format);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, page.photometric);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, page.compression);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, page.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, page.orientation);
    if (page.extra_samples > 0) {
        std::vector<uint16_t> const kinds(page.extra_samples, EXTRASAMPLE_UNASSALPHA);
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, page.extra_samples, kinds.data());
    }
    if (!page.colour_map.empty()) {
        // The three channels lie end to end: at 8 bits, 768 values make 256 entries, with green
        // starting at 256 and blue at 512.
        size_t const entries = page.colour_map.size() / 3;
        TIFFSetField(tiff, TIFFTAG_COLORMAP, page.colour_map.data(), page.colour_map.data() + entries,
            page.colour_map.data() + 2 * entries);
    }
    if (!page.white_point.empty())
        TIFFSetField(tiff, TIFFTAG_WHITEPOINT, page.white_point.data());
}

// The page's samples as planes of rows.
struct Planes {
    size_t plane_samples;
    size_t row_bytes;
    size_t plane_bytes;
    size_t count;
};

// Separate planes hold one sample a pixel and there are as many as samples; otherwise a single
// plane holds them all interleaved.
Planes planes_of(TiffPage const& page)
{
    size_t const plane_samples = page.separate ? 1 : page.samples;
    // Rounds up to a whole byte: 10 pixels of one 1-bit sample take 2 bytes.
    size_t const row_bytes = (size_t(page.width) * plane_samples * page.bits + 7) / 8;
    return { plane_samples, row_bytes, row_bytes * page.height, page.separate ? size_t(page.samples) : 1 };
}

void write_tiles(TIFF* tiff, TiffPage const& page, Planes const& planes)
{
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, page.tile_side);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, page.tile_side);
    size_t const pixel_bits = planes.plane_samples * page.bits;
    // A side that is a multiple of 16 makes this division exact at any bit depth, and likewise the
    // one for the tile's left edge below.
    size_t const tile_row_bytes = page.tile_side * pixel_bits / 8;
    std::vector<uint8_t> tile(tile_row_bytes * page.tile_side);
    for (size_t p = 0; p < planes.count; ++p)
        for (uint32_t y = 0; y < page.height; y += page.tile_side)
            for (uint32_t x = 0; x < page.width; x += page.tile_side) {
                // The buffer is reused and edge tiles are stored at full size, so clearing it
                // keeps the previous tile's samples out of the padding. For 20 RGB pixels of 8
                // bits in tiles of 16, the second tile starts at byte 48 and copies only 12 of its
                // 48 bytes a row.
                std::fill(tile.begin(), tile.end(), 0);
                size_t const at = size_t(x) * pixel_bits / 8;
                for (uint32_t r = 0; r < page.tile_side && y + r < page.height; ++r)
                    std::memcpy(tile.data() + r * tile_row_bytes,
                        page.data.data() + p * planes.plane_bytes + (y + r) * planes.row_bytes + at,
                        std::min(tile_row_bytes, planes.row_bytes - at));
                check(TIFFWriteTile(tiff, tile.data(), x, y, 0, uint16_t(p)) >= 0, "cannot write a tile");
            }
}

void write_strips(TIFF* tiff, TiffPage const& page, Planes const& planes)
{
    uint32_t const rows = page.rows_per_strip ? page.rows_per_strip : page.height;
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows);
    // Rounds up, so 10 rows in strips of 4 make 3 strips, the last holding 2 rows.
    uint32_t const strips_per_plane = (page.height + rows - 1) / rows;
    for (size_t p = 0; p < planes.count; ++p)
        for (uint32_t s = 0; s < strips_per_plane; ++s) {
            uint32_t const count = std::min(rows, page.height - s * rows);
            auto* const strip
                = const_cast<uint8_t*>(page.data.data() + p * planes.plane_bytes + size_t(s) * rows * planes.row_bytes);
            // Strips are numbered through all planes: with 3 strips a plane, the second plane
            // starts at strip 3.
            check(TIFFWriteEncodedStrip(
                      tiff, uint32_t(p * strips_per_plane + s), strip, tmsize_t(count * planes.row_bytes))
                    >= 0,
                "cannot write a strip");
        }
}

}

std::vector<uint8_t> tiff_of(TiffPage const& page)
{
    Buffer buffer;
    // In libtiff's modes "b" means big-endian, not binary, and "l" little-endian; "8" asks for
    // BigTIFF.
    std::string mode = page.big_endian ? "wb" : "wl";
    if (page.big_tiff)
        mode += "8";
    TIFF* tiff = TIFFClientOpen("built", mode.c_str(), &buffer, read_buffer, write_buffer, seek_buffer, close_buffer,
        size_of_buffer, no_map, no_unmap);
    check(tiff != nullptr, "cannot open");
    set_fields(tiff, page);
    Planes const planes = planes_of(page);
    // Both writers index the data by this layout without checks of their own, so the size must
    // match exactly before either runs.
    check(page.data.size() == planes.plane_bytes * planes.count, "data of the wrong size");
    if (page.tile_side > 0)
        write_tiles(tiff, page, planes);
    else
        write_strips(tiff, page, planes);
    check(TIFFWriteDirectory(tiff), "cannot write the directory");
    // Closing flushes what libtiff still holds, so the buffer is read only afterwards.
    TIFFClose(tiff);
    return buffer.bytes;
}

// The page's defaults supply the 8-bit RGB layout. The size check in the other overload means the
// raster's rows must be packed, with no padding between them.
std::vector<uint8_t> tiff_of(Raster const& raster, uint16_t orientation)
{
    TiffPage page;
    page.width = uint32_t(raster.width());
    page.height = uint32_t(raster.height());
    page.rows_per_strip = 1;
    page.orientation = orientation;
    page.data.assign(raster.data(), raster.data() + raster.byte_size());
    return tiff_of(page);
}

namespace {

void put_le(std::vector<uint8_t>& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

}

std::vector<uint8_t> raw_tiff(std::vector<RawTiffEntry> entries, std::vector<uint8_t> const& data)
{
    std::sort(
        entries.begin(), entries.end(), [](RawTiffEntry const& a, RawTiffEntry const& b) { return a.tag < b.tag; });
    std::vector<uint8_t> out { 'I', 'I', 42, 0 };
    uint64_t const ifd = RAW_TIFF_DATA_OFFSET + data.size();
    put_le(out, ifd, 4);
    out.insert(out.end(), data.begin(), data.end());
    // The values follow the entry count (2 bytes), the entries (12 each) and the next-directory
    // offset (4): with no data and two entries, the directory is at 8 and the values start at 38.
    uint64_t const values_at = ifd + 2 + 12 * entries.size() + 4;
    std::vector<uint8_t> values;
    put_le(out, entries.size(), 2);
    for (RawTiffEntry const& entry : entries) {
        std::vector<uint8_t> raw = entry.bytes;
        uint32_t count = entry.count;
        // Raw bytes keep the count given with them, even a false one. An entry of another type
        // without bytes also keeps its count, over a value field of zeros.
        if (entry.bytes.empty() && (entry.type == TIFF_SHORT || entry.type == TIFF_LONG)) {
            raw.clear();
            for (uint32_t value : entry.values)
                put_le(raw, value, entry.type == TIFF_SHORT ? 2 : 4);
            count = uint32_t(entry.values.size());
        }
        put_le(out, entry.tag, 2);
        put_le(out, entry.type, 2);
        put_le(out, count, 4);
        // Up to 4 bytes sit in the entry itself, padded with zeros at the end: two SHORT values
        // fit, while three take 6 bytes and are replaced by an offset.
        if (raw.size() <= 4) {
            raw.resize(4, 0);
            out.insert(out.end(), raw.begin(), raw.end());
        } else {
            put_le(out, values_at + values.size(), 4);
            values.insert(values.end(), raw.begin(), raw.end());
        }
    }
    put_le(out, 0, 4); // no next directory
    out.insert(out.end(), values.begin(), values.end());
    return out;
}

}
