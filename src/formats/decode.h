#pragma once

// The front door: a file's decoder is picked here by its first bytes, never by its name, and
// every decoder's stated size passes the pixel limit here before its first row.

#include "formats/decoder.h"
#include "imaging/raster.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace nijiori {

// The header of the file whose first bytes are `bytes` (the whole file when `whole_file`), by
// the format its first bytes call for: its stated size, checked against the pixel limit. nullopt
// when the bytes end before the header does, or the format reads no header ahead of its decode.
// Throws Error naming the file for an empty file, one of no format we know, and any fault the
// header shows.
std::optional<PictureHeader> read_picture_header(
    std::span<uint8_t const> bytes, bool whole_file, std::string_view name);

// Decodes a file held in `bytes` by the decoder that its first bytes call for (the table of
// format_table.h). `name` is used in error messages only. Rows go to `sink` in stored
// orientation, after begin() has told the size and the orientation to apply, which is also
// returned. The size the file's header states (the format's read_header) passes check_photo_size
// before the decoder runs, the size it tells begin() before the sink hears of it, and the decoder
// is held to the sink's grammar (a decoder that breaks it fails the file). Throws Error naming
// the file on any fault.
DecodeInfo decode_image(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink);

// A RowSink that keeps the rows as a Raster.
class RasterSink final : public RowSink {
public:
    void begin(DecodeInfo const& info) override;
    void put_row(int y, uint8_t const* rgb) override;
    Raster take() { return std::move(m_raster); }

private:
    Raster m_raster;
};

// The decoded photo, stored orientation, plus what its metadata says.
struct DecodedImage {
    DecodeInfo info;
    Raster raster;
};
DecodedImage decode_image(std::span<uint8_t const> bytes, std::string_view name);

}
