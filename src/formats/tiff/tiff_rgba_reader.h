#pragma once

#include "formats/decoder.h"
#include "formats/tiff/tiff_library.h"
#include "formats/tiff/tiff_plan.h"

#include <string_view>

namespace nijiori::tiff {

// The page through libtiff's RGBA reader, for the samples we have no conversion of our own for
// (subsampled YCbCr without JPEG, LogLuv, old-style JPEG, signed samples...): a band of rows
// at a time, as stored (the reader is never asked to turn the page by its Orientation tag: it
// would only flip it, never transpose it). What the reader cannot read is refused with its
// reason, before begin().
void read_through_rgba(
    TIFF* tiff, Page const& page, Plan const& plan, MemoryFile& file, std::string_view name, RowSink& sink);

}
