/*
 * Decodes a page band by band into packed 32-bit pixels and hands the sink 8-bit RGB, top row
 * first. Refusals and memory reservation come before begin(); a strip or tile that fails to decode
 * throws after it, when earlier rows may already be delivered.
 */
#include "formats/tiff/tiff_rgba_reader.h"

#include "memory/block_pool.h"
#include "memory/memory_budget.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace nijiori::tiff {

namespace {

struct RgbaImageEnd {
    void operator()(TIFFRGBAImage* image) const { TIFFRGBAImageEnd(image); }
};

void put_rgba_rows(
    uint32_t const* pixels, uint32_t top, uint32_t rows, uint32_t width, std::vector<uint8_t>& rgb, RowSink& sink)
{
    for (uint32_t r = 0; r < rows; ++r) {
        throw_if_stopped(sink);
        uint32_t const* from = pixels + size_t(r) * width;
        for (uint32_t x = 0; x < width; ++x) {
            // The macros shift the channels out of the pixel's value, so the machine's byte order
            // does not matter; alpha is dropped.
            rgb[size_t(x) * 3] = uint8_t(TIFFGetR(from[x]));
            rgb[size_t(x) * 3 + 1] = uint8_t(TIFFGetG(from[x]));
            rgb[size_t(x) * 3 + 2] = uint8_t(TIFFGetB(from[x]));
        }
        sink.put_row(int(top + r), rgb.data());
    }
}

}

void read_through_rgba(
    TIFF* tiff, Page const& page, Plan const& plan, MemoryFile& file, std::string_view name, RowSink& sink)
{
    char message[1024] = "";
    if (!TIFFRGBAImageOK(tiff, message))
        fail_as(Fault::Unsupported, name, short_detail(message));
    MemoryReservation const reservation = reserve_memory(name, plan.reserved());
    ScratchBlock const band(sink.block_pool(), plan.band_bytes, name);
    TIFFRGBAImage image {};
    // The 1 is stop-on-error: without it libtiff would carry on past a bad strip or tile instead
    // of failing the Get below.
    if (!TIFFRGBAImageBegin(&image, tiff, 1, message))
        fail_as(Fault::Unsupported, name, short_detail(message));
    // Made only once Begin has succeeded; it then frees the image's tables on every exit, throws
    // included.
    std::unique_ptr<TIFFRGBAImage, RgbaImageEnd> const end(&image);
    // The same orientation as the page's: no flip, the rows as stored.
    image.req_orientation = image.orientation;
    auto* const pixels = reinterpret_cast<uint32_t*>(band.data());
    uint32_t const width = page.layout.width;
    uint32_t const height = page.layout.height;
    std::vector<uint8_t> rgb(size_t(width) * 3);
    sink.begin(decode_info(page));
    for (uint32_t top = 0; top < height; top += plan.band_rows) {
        throw_if_stopped(sink);
        // The last band may be short: 100 rows in bands of 48 give 48, 48 and 4.
        uint32_t const rows = std::min(plan.band_rows, height - top);
        image.row_offset = int(top);
        image.col_offset = 0;
        file.forget_error();
        if (!TIFFRGBAImageGet(&image, pixels, width, rows))
            fail_as(Fault::Damaged, name, file);
        put_rgba_rows(pixels, top, rows, width, rgb, sink);
    }
}

}
