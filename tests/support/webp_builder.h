#pragma once

#include "imaging/raster.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace nijiori::test {

enum class WebpCoding {
    Lossless,
    Lossy,
};

// `picture` coded by libwebp's own encoder, as cwebp would write it: a simple file (RIFF and
// one VP8 or VP8L chunk), or with `alpha` (one value a pixel, rows top first) the alpha too
// (lossy: VP8X, ALPH and VP8 chunks), the colours under transparent pixels kept as they are.
std::vector<uint8_t> encode_webp(
    Raster const& picture, WebpCoding coding, std::vector<uint8_t> const& alpha = {}, int quality = 90);

// The chunks of a WebP file after its 12-byte RIFF header, but for VP8X: of a file from
// encode_webp, the image chunks to put in a frame or an extended file of one's own.
std::vector<uint8_t> chunks_of(std::vector<uint8_t> const& webp);

// VP8X flags (WebP container specification, "Extended file format").
inline constexpr uint8_t VP8X_ANIMATION = 0x02;
inline constexpr uint8_t VP8X_XMP = 0x04;
inline constexpr uint8_t VP8X_EXIF = 0x08;
inline constexpr uint8_t VP8X_ALPHA = 0x10;

// Writes a WebP container chunk by chunk, with the sizes worked out from what is given, so
// that tests can put any chunk anywhere (and break a size afterwards).
class WebpBuilder {
public:
    WebpBuilder& vp8x(uint8_t flags, uint32_t canvas_width, uint32_t canvas_height);
    WebpBuilder& chunk(std::string_view fourcc, std::span<uint8_t const> payload); // padded to even
    WebpBuilder& anim(uint32_t background_bgra = 0, uint16_t loops = 0);
    // An ANMF chunk of a frame at (x, y) (even) of the given size, holding `frame_chunks`
    // (ALPH and VP8, or VP8L, as chunks_of gives them).
    WebpBuilder& frame(uint32_t x, uint32_t y, uint32_t width, uint32_t height, std::span<uint8_t const> frame_chunks,
        uint32_t duration = 100);
    WebpBuilder& raw(std::span<uint8_t const> bytes);

    // "RIFF", the size of what follows, "WEBP" and the chunks.
    std::vector<uint8_t> bytes() const;

private:
    std::vector<uint8_t> m_chunks;
};

}
