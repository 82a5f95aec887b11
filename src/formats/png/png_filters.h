#pragma once

#include "formats/png/png_shared.h"

#include <cstddef>
#include <cstdint>

namespace nijiori {

// Undoes the filter of one scanline in place (PNG 1.2 sections 6.3 to 6.6): `row` holds its
// `bytes` filtered bytes (without the filter-type byte), `previous` the scanline above it,
// already unfiltered, or nullptr for the first scanline, whose row above counts as zeros.
// `pixel_bytes` is the bytes per complete pixel, at least 1 (sub-byte samples count as 1),
// at most 8. `filter` is one of PngFilter; the caller has checked it.
//
// Sub, Average and Paeth carry along the row (each byte needs the one pixel_bytes before it
// unfiltered), so what runs in parallel is a pixel's channels: on x86-64, 8-bit RGB and RGBA
// rows (3 and 4 bytes a pixel: photos and screenshots) are unfiltered a whole pixel at a
// time in SSE2 registers, which every x86-64 processor has. Other layouts take plain loops.
void unfilter_png_row(PngFilter filter, uint8_t* row, uint8_t const* previous, size_t bytes, unsigned pixel_bytes);

// The same with plain loops only: byte by byte as the standard writes it, the yardstick the
// tests hold the other to.
void unfilter_png_row_portable(
    PngFilter filter, uint8_t* row, uint8_t const* previous, size_t bytes, unsigned pixel_bytes);

}
