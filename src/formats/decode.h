#pragma once

#include "formats/format_table.h"
#include "imaging/orientation.h"
#include "imaging/raster.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace nijiori {

class BlockPool;

// Receives a decoded image in its stored orientation, as packed 8-bit RGB rows, top row
// first. begin() is called once before any row, with the stored size; then put_row() for
// y = 0, 1, ..., height - 1 exactly once each. A decoder that fails part-way throws, and
// the receiver must treat whatever it got as garbage.
class RowSink {
public:
    virtual ~RowSink() = default;
    virtual void begin(int width, int height) = 0;
    virtual void put_row(int y, uint8_t const* rgb) = 0;
    // Asked now and then while a decoder works, also inside whole-image decodes that run
    // long before the first row (progressive JPEG, interlaced PNG, RLE BMP); true makes the
    // decoder give up with Cancelled at its next check.
    virtual bool stop_requested() const { return false; }
    // Called once, before begin(), with the orientation the decoder will return (every
    // decoder reads it from the file's bytes before the pixels), so that a sink can tell
    // which stored rows and columns end up where once the photo is turned.
    virtual void orientation_known(Orientation) { }
    // Where a decoder may take its large working blocks so that they outlive the image, for
    // the next one decoded with this sink's owner (one worker's pool); nullptr: none, the
    // decoder allocates and frees its own.
    virtual BlockPool* block_pool() { return nullptr; }
};

// A RowSink that keeps the rows as a Raster.
class RasterSink final : public RowSink {
public:
    void begin(int width, int height) override;
    void put_row(int y, uint8_t const* rgb) override;
    Raster take() { return std::move(m_raster); }

private:
    Raster m_raster;
};

// What a decoder found besides the pixels.
struct DecodeInfo {
    ImageFormat format = ImageFormat::Png;
    int width = 0;  // stored size
    int height = 0;
    Orientation orientation = Orientation::Normal; // as the file's metadata prescribes
};

// Decodes a file held in `bytes` by the decoder that its first bytes call for (the table of
// formats/format_table.h), never by its name. `name` is used in error messages only. Rows go to `sink` in stored orientation;
// the orientation to apply is returned (and told to the sink before the rows). Throws Error
// naming the file on any fault.
DecodeInfo decode_image(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink);

// The decoded photo, stored orientation, plus what its metadata says.
struct DecodedImage {
    DecodeInfo info;
    Raster raster;
};
DecodedImage decode_image(std::span<uint8_t const> bytes, std::string_view name);

}
