#include "imaging/formats/png_decoder.h"

#include "imaging/error.h"
#include "imaging/formats/png_metadata.h"
#include "imaging/raster.h"

#include <spng.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// PNG through libspng, to 8-bit RGB in the stored colours:
// - 8 bits and below decode to SPNG_FMT_RGB8: palette looked up, grey expanded by bit
//   replication, alpha dropped (never blended), tRNS ignored, no gamma correction.
// - 16 bits decode to the file's own sample layout (SPNG_FMT_PNG, host byte order) and each
//   sample is rounded to 8 bits here: (v * 255 + 32767) / 65535. Keeping just the high byte
//   would darken every value by up to one level.
// - Non-interlaced images stream row by row into the sink; Adam7 images need all seven
//   passes before any row is whole, so they are decoded into a whole-image buffer first,
//   one pass row at a time (libspng's progressive decoding), asking the sink between rows
//   whether to stop: a large interlaced photo takes seconds before its first row.
// - Bad CRCs in critical chunks (IHDR, PLTE, IDAT, IEND), bad zlib data, too little image
//   data and a file that ends before IEND are errors. An ancillary chunk with a bad CRC is
//   dropped (PNG 1.2 chapter 13, error checking, leaves ancillary chunks to the decoder).
//   pngsuite/xcsn0g01.png (bad IDAT CRC) is therefore refused, the way the suite marks it.
//   The zlib stream's own Adler-32 is not checked: the IDAT CRCs already cover every byte
//   of it as stored, and on screenshots, which inflate to many times their size, summing
//   the inflated bytes took about a tenth of the decode.
//
// Orientation: read_png_orientation (png_metadata.h) finds it in the file's chunks before
// the pixels are decoded, wherever the metadata stands.
// Text chunks are held by libspng while the image decodes, so their size is capped
// (MAX_CHUNK_BYTES each after decompression, MAX_CHUNK_CACHE in all); a file beyond that is
// refused rather than allowed to take unbounded memory. Below the caps a large text chunk
// costs nothing but its memory: pillow-images/png_decompression_dos.png (three zTXt chunks
// of 2 MiB each once inflated) decodes.

namespace nijiori {

namespace {

// Bounds on what libspng keeps of ancillary chunks (text, eXIf, iCCP). XMP packets with
// editing history and embedded thumbnails reach a few megabytes; 16 MiB per chunk leaves
// room for those while a decompression bomb stops early.
constexpr size_t MAX_CHUNK_BYTES = MAX_PNG_TEXT_BYTES;
constexpr size_t MAX_CHUNK_CACHE = size_t(64) << 20;

struct SpngFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngContext = std::unique_ptr<spng_ctx, SpngFree>;

std::string describe(int code)
{
    // libspng reports a buffer that runs out as "end of stream"; for a file that means this.
    if (code == SPNG_IO_EOF || code == SPNG_EOF)
        return "truncated file";
    return spng_strerror(code);
}

void check(int code, std::string_view name)
{
    if (code != 0)
        fail(name, describe(code));
}

uint32_t be32(uint8_t const* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint8_t reduce16(uint16_t value)
{
    return uint8_t((uint32_t(value) * 255 + 32767) / 65535);
}

// One row of 16-bit samples in the PNG's own layout (1 to 4 channels, host byte order) to
// packed 8-bit RGB.
void reduce_row16(uint8_t const* samples, unsigned channels, uint32_t width, uint8_t* rgb)
{
    for (uint32_t x = 0; x < width; ++x) {
        uint16_t v[4];
        std::memcpy(v, samples + size_t(x) * channels * 2, channels * 2);
        if (channels < 3) { // grey, grey + alpha
            uint8_t grey = reduce16(v[0]);
            rgb[0] = grey;
            rgb[1] = grey;
            rgb[2] = grey;
        } else { // RGB, RGBA
            rgb[0] = reduce16(v[0]);
            rgb[1] = reduce16(v[1]);
            rgb[2] = reduce16(v[2]);
        }
        rgb += 3;
    }
}

unsigned channel_count(uint8_t colour_type)
{
    switch (colour_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
        return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR:
        return 3;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
        return 4;
    default:
        return 1;
    }
}

// libspng takes a file that ends inside IEND's CRC for whole: the code its reader returns at
// the end of the data is the one it uses for "drop this chunk". IEND is always the same 12
// bytes, so a whole file holds them.
bool has_complete_iend(std::span<uint8_t const> bytes)
{
    static constexpr char IEND[] = { 0, 0, 0, 0, 'I', 'E', 'N', 'D', '\xae', '\x42', '\x60', '\x82' };
    std::string_view file(reinterpret_cast<char const*>(bytes.data()), bytes.size());
    return file.rfind(std::string_view(IEND, sizeof IEND)) != std::string_view::npos;
}

}

bool sniff_png(std::span<uint8_t const> bytes)
{
    static constexpr uint8_t signature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    return bytes.size() >= sizeof signature && std::memcmp(bytes.data(), signature, sizeof signature) == 0;
}

DecodeInfo decode_png(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink)
{
    SpngContext ctx(spng_ctx_new(SPNG_CTX_IGNORE_ADLER32));
    if (!ctx)
        fail(name, "out of memory");
    check(spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()), name);
    check(spng_set_chunk_limits(ctx.get(), MAX_CHUNK_BYTES, MAX_CHUNK_CACHE), name);
    // libspng works out its row sizes when it reads IHDR and reports rows over 4 GiB as an
    // "arithmetic overflow"; with our own bound on the sides it refuses those first.
    check(spng_set_image_limits(ctx.get(), MAX_RASTER_SIDE, MAX_RASTER_SIDE), name);

    spng_ihdr ihdr {};
    int const header = spng_get_ihdr(ctx.get(), &ihdr);
    if ((header == SPNG_EUSER_WIDTH || header == SPNG_EUSER_HEIGHT) && bytes.size() >= 24) {
        // IHDR is the first chunk (libspng has checked that), so the sides are at bytes 16
        // and 20; report them as for any other photo too large.
        check_photo_size(name, be32(bytes.data() + 16), be32(bytes.data() + 20));
    }
    check(header, name);
    check_photo_size(name, ihdr.width, ihdr.height);
    int const width = int(ihdr.width);
    int const height = int(ihdr.height);

    bool const deep = ihdr.bit_depth == 16;
    int const format = deep ? SPNG_FMT_PNG : SPNG_FMT_RGB8;
    unsigned const channels = channel_count(ihdr.color_type);
    size_t const rgb_bytes = size_t(width) * 3;
    size_t const row_bytes = deep ? size_t(width) * channels * 2 : rgb_bytes;
    // 16-bit rows are reduced into this one; 8-bit rows go to the sink as decoded.
    std::vector<uint8_t> reduced(deep ? rgb_bytes : 0);

    auto emit = [&](int y, uint8_t const* row) {
        if (deep) {
            reduce_row16(row, channels, ihdr.width, reduced.data());
            row = reduced.data();
        }
        sink.put_row(y, row);
    };

    auto poll = [&] {
        if (sink.stop_requested())
            throw Cancelled();
    };

    // Wherever the metadata stands, before or after the image data, the orientation is known
    // before the first pixel.
    Orientation const orientation = orientation_from_tag(read_png_orientation(bytes));
    sink.orientation_known(orientation);

    check(spng_decode_image(ctx.get(), nullptr, 0, format, SPNG_DECODE_PROGRESSIVE), name);
    if (ihdr.interlace_method == SPNG_INTERLACE_NONE) {
        std::vector<uint8_t> row(row_bytes);
        sink.begin(width, height);
        for (int y = 0; y < height; ++y) {
            poll();
            int code = spng_decode_row(ctx.get(), row.data(), row.size());
            // The last row comes with SPNG_EOI.
            if (code != 0 && !(code == SPNG_EOI && y == height - 1))
                fail(name, describe(code));
            emit(y, row.data());
        }
    } else {
        size_t image_bytes = 0;
        check(spng_decoded_image_size(ctx.get(), format, &image_bytes), name);
        MemoryReservation const reservation = reserve_memory(name, image_bytes);
        auto image = std::make_unique_for_overwrite<uint8_t[]>(image_bytes);
        // Each row of each Adam7 pass lands in its image row (row_num), filling that pass's
        // columns; after the seventh pass every pixel has been written. The last pass row
        // usually comes with SPNG_EOI; for some sizes (1 x 1) only the next question does.
        for (;;) {
            poll();
            spng_row_info row {};
            int code = spng_get_row_info(ctx.get(), &row);
            if (code == SPNG_EOI)
                break;
            check(code, name);
            code = spng_decode_row(ctx.get(), image.get() + size_t(row.row_num) * row_bytes, row_bytes);
            if (code == SPNG_EOI)
                break;
            check(code, name);
        }
        sink.begin(width, height);
        for (int y = 0; y < height; ++y) {
            poll();
            emit(y, image.get() + size_t(y) * row_bytes);
        }
    }

    // The chunks after the image data, up to IEND: a file cut short there is still
    // truncated, and a damaged one is refused as if it stood before the image data.
    check(spng_decode_chunks(ctx.get()), name);
    if (!has_complete_iend(bytes))
        fail(name, describe(SPNG_IO_EOF));

    return DecodeInfo { ImageFormat::Png, width, height, orientation };
}

}
