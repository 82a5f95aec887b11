/*
 * Produces WebP files for tests, either whole from libwebp's encoder or assembled chunk by chunk.
 * The two meet in chunks_of, which takes the image chunks out of an encoded file so that they can
 * be put in a frame or another container. The builder's methods append to one byte vector in call
 * order and return the builder for chaining; the RIFF header is added only when the bytes are
 * asked for. Nothing checks that the chunks form a valid sequence.
 */
#include "support/webp_builder.h"

#include <webp/encode.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace nijiori::test {

namespace {

// Keeps the low 24 bits, least significant byte first; higher bits are dropped.
void put24(std::vector<uint8_t>& out, uint32_t value)
{
    out.insert(out.end(), { uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16) });
}

void put32(std::vector<uint8_t>& out, uint32_t value)
{
    out.insert(out.end(), { uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24) });
}

// Frees the pixel memory that the picture owns, not the struct, which lives on the stack.
struct PictureFree {
    void operator()(WebPPicture* picture) const { WebPPictureFree(picture); }
};

struct WriterClear {
    void operator()(WebPMemoryWriter* writer) const { WebPMemoryWriterClear(writer); }
};

}

std::vector<uint8_t> encode_webp(
    Raster const& picture, WebpCoding coding, std::vector<uint8_t> const& alpha, int quality)
{
    WebPConfig config;
    if (!WebPConfigInit(&config))
        throw std::runtime_error("WebPConfigInit failed");
    config.lossless = coding == WebpCoding::Lossless;
    config.quality = float(quality);
    // Without this the encoder may change the colours under fully transparent pixels to compress
    // better.
    config.exact = 1;
    WebPPicture webp_picture;
    if (!WebPPictureInit(&webp_picture))
        throw std::runtime_error("WebPPictureInit failed");
    // Taken only once the picture is initialised, so that every later throw releases its pixels.
    std::unique_ptr<WebPPicture, PictureFree> const owner(&webp_picture);
    // Set before the import, which reads it to choose between storing ARGB, as lossless coding
    // needs, and converting to YUV.
    webp_picture.use_argb = config.lossless;
    webp_picture.width = picture.width();
    webp_picture.height = picture.height();
    bool imported = false;
    if (alpha.empty()) {
        imported = WebPPictureImportRGB(&webp_picture, picture.data(), int(picture.stride()));
    } else {
        std::vector<uint8_t> rgba;
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x) {
                Rgb const colour = picture.pixel(x, y);
                // Too short an alpha vector makes at() throw std::out_of_range; values beyond the
                // last pixel are ignored.
                rgba.insert(rgba.end(),
                    { colour.r, colour.g, colour.b, alpha.at(size_t(y) * size_t(picture.width()) + size_t(x)) });
            }
        }
        imported = WebPPictureImportRGBA(&webp_picture, rgba.data(), picture.width() * 4);
    }
    if (!imported)
        throw std::runtime_error("WebPPictureImport failed");
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    std::unique_ptr<WebPMemoryWriter, WriterClear> const written(&writer);
    webp_picture.writer = WebPMemoryWrite;
    webp_picture.custom_ptr = &writer;
    if (!WebPEncode(&config, &webp_picture))
        throw std::runtime_error("WebPEncode failed: " + std::to_string(int(webp_picture.error_code)));
    // Copies the bytes out before the writer's memory is released on return.
    return std::vector<uint8_t>(writer.mem, writer.mem + writer.size);
}

std::vector<uint8_t> chunks_of(std::vector<uint8_t> const& webp)
{
    if (webp.size() < 12)
        throw std::invalid_argument("not a WebP file");
    std::vector<uint8_t> out;
    for (size_t at = 12; at + 8 <= webp.size();) {
        uint32_t const size = uint32_t(webp[at + 4]) | uint32_t(webp[at + 5]) << 8 | uint32_t(webp[at + 6]) << 16
            | uint32_t(webp[at + 7]) << 24;
        // An odd payload has a padding byte that its size leaves out: a size of 5 takes 8 + 5 + 1
        // = 14 bytes. A chunk claiming more than the file holds is cut at the file's end.
        size_t const end = std::min(webp.size(), at + 8 + size + (size & 1));
        if (std::string_view(reinterpret_cast<char const*>(webp.data() + at), 4) != "VP8X")
            out.insert(out.end(), webp.begin() + std::ptrdiff_t(at), webp.begin() + std::ptrdiff_t(end));
        at = end;
    }
    return out;
}

// Three reserved zero bytes follow the flags, and each side is stored less one, so a canvas 64
// wide is written as 63.
WebpBuilder& WebpBuilder::vp8x(uint8_t flags, uint32_t canvas_width, uint32_t canvas_height)
{
    std::vector<uint8_t> payload = { flags, 0, 0, 0 };
    put24(payload, canvas_width - 1);
    put24(payload, canvas_height - 1);
    return chunk("VP8X", payload);
}

WebpBuilder& WebpBuilder::chunk(std::string_view fourcc, std::span<uint8_t const> payload)
{
    if (fourcc.size() != 4)
        throw std::invalid_argument("a chunk's type has four characters");
    m_chunks.insert(m_chunks.end(), fourcc.begin(), fourcc.end());
    // The size recorded is that of the payload alone, without the padding byte added below.
    put32(m_chunks, uint32_t(payload.size()));
    m_chunks.insert(m_chunks.end(), payload.begin(), payload.end());
    if (payload.size() % 2 != 0)
        m_chunks.push_back(0);
    return *this;
}

// The colour goes out low byte first, so blue is its lowest byte and alpha its highest. A loop
// count of 0 means to repeat forever.
WebpBuilder& WebpBuilder::anim(uint32_t background_bgra, uint16_t loops)
{
    std::vector<uint8_t> payload;
    put32(payload, background_bgra);
    payload.insert(payload.end(), { uint8_t(loops), uint8_t(loops >> 8) });
    return chunk("ANIM", payload);
}

WebpBuilder& WebpBuilder::frame(
    uint32_t x, uint32_t y, uint32_t width, uint32_t height, std::span<uint8_t const> frame_chunks, uint32_t duration)
{
    std::vector<uint8_t> payload;
    // Positions are stored halved, so an odd one loses its last bit: 5 is written as 2 and reads
    // back as 4.
    put24(payload, x / 2);
    put24(payload, y / 2);
    put24(payload, width - 1);
    put24(payload, height - 1);
    put24(payload, duration);
    payload.push_back(0); // no disposal, alpha blending
    payload.insert(payload.end(), frame_chunks.begin(), frame_chunks.end());
    return chunk("ANMF", payload);
}

// Adds neither header nor padding, so an odd length shifts whatever follows to an odd offset.
WebpBuilder& WebpBuilder::raw(std::span<uint8_t const> bytes)
{
    m_chunks.insert(m_chunks.end(), bytes.begin(), bytes.end());
    return *this;
}

std::vector<uint8_t> WebpBuilder::bytes() const
{
    std::vector<uint8_t> out = { 'R', 'I', 'F', 'F' };
    // The RIFF size counts the four bytes of "WEBP" but not its own 8-byte header; with no chunks
    // it is 4, in a file of 12 bytes.
    put32(out, uint32_t(m_chunks.size() + 4));
    out.insert(out.end(), { 'W', 'E', 'B', 'P' });
    out.insert(out.end(), m_chunks.begin(), m_chunks.end());
    return out;
}

}
