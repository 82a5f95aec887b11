#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace nijiori {

// The Orientation tag (274) a PNG's metadata prescribes, read from the file's chunks
// wherever they stand, before or after the image data, so that it is known before any pixel
// is decoded. nullopt when nothing prescribes one.
//
// EXIF first: the eXIf chunk (Extensions to PNG, version 1.5.0), else the first ImageMagick
// "Raw profile type exif" (or "APP1") text chunk, tEXt, zTXt or iTXt, whose hexadecimal
// EXIF parses. When there is no EXIF, or it has no Orientation tag, tiff:Orientation of the
// first XMP packet (iTXt "XML:com.adobe.xmp") that has one. (Pillow's convention of raw EXIF
// bytes in a tEXt chunk named "exif" is not read.)
//
// The bytes are untrusted: a chunk with a bad CRC is not read (PNG 1.2 chapter 13 leaves
// damaged ancillary chunks to the decoder, which drops them), malformed text is absent, and
// compressed text is inflated only up to MAX_PNG_TEXT_BYTES, beyond which it is absent
// too. The walk ends at IEND or where the chunk layout can no longer be followed.
std::optional<uint32_t> read_png_orientation(std::span<uint8_t const> png);

// Largest text chunk, once inflated, that read_png_orientation reads; the decoder refuses a
// file holding a larger one.
inline constexpr size_t MAX_PNG_TEXT_BYTES = size_t(16) << 20;

}
