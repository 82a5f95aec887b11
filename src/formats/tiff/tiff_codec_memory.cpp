#include "formats/tiff/tiff_codec_memory.h"

#include "base/byte_order.h"

#include <algorithm>

// The figures below were measured with heaptrack on 24-megapixel pages (libtiff 4.5,
// libjpeg-turbo 2.1, zlib and libdeflate, zstd 1.5, liblzma 5.4, libwebp 1.2, Lerc 4): each is
// at least what the library took and as little more as a round figure allows.

namespace nijiori::tiff {

namespace {

// Unknown pieces of a Zstandard or LZMA page: the window and dictionary of libtiff's own writer
// at its default levels.
constexpr uint64_t USUAL_ZSTD_WINDOW = uint64_t(4) << 20;
constexpr uint64_t USUAL_LZMA_DICTIONARY = uint64_t(8) << 20;
// The largest window zstd decodes without being told it may (ZSTD_WINDOWLOG_LIMIT_DEFAULT).
constexpr uint64_t MAX_ZSTD_WINDOW = uint64_t(1) << 27;

uint64_t product(uint64_t a, uint64_t b)
{
    uint64_t result = 0;
    return __builtin_mul_overflow(a, b, &result) ? UINT64_MAX : result;
}

uint64_t sum(uint64_t a, uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A progressive JPEG's coefficients, which libjpeg holds for the whole piece: 64 of 2 bytes a
// block, every component's blocks padded to its sampling factors (libjpeg's jdcoefct.c), read
// from its frame header (ITU T.81 B.2.2). 0 for a sequential JPEG.
uint64_t coefficient_bytes(ByteReader const& jpeg, size_t frame)
{
    auto const height = jpeg.u16_at(frame + 5);
    auto const width = jpeg.u16_at(frame + 7);
    auto const components = jpeg.u8_at(frame + 9);
    if (!height || !width || !components)
        return 0;
    unsigned most_across = 1;
    unsigned most_down = 1;
    for (unsigned c = 0; c < *components; ++c) {
        uint8_t const factors = jpeg.u8_at(frame + 11 + 3 * c).value_or(0x11);
        most_across = std::max(most_across, unsigned(factors >> 4));
        most_down = std::max(most_down, unsigned(factors & 15));
    }
    auto blocks = [](uint64_t side, unsigned factor, unsigned most) {
        uint64_t const samples = (side * std::max(factor, 1u) + most - 1) / most;
        uint64_t const count = (samples + 7) / 8;
        return (count + factor - 1) / std::max(factor, 1u) * std::max(factor, 1u);
    };
    uint64_t bytes = uint64_t(128) << 10; // and the state of its progressive scans
    for (unsigned c = 0; c < *components; ++c) {
        uint8_t const factors = jpeg.u8_at(frame + 11 + 3 * c).value_or(0x11);
        bytes += blocks(*width, factors >> 4, most_across) * blocks(*height, factors & 15, most_down) * 128;
    }
    return bytes;
}

uint64_t jpeg_coefficient_bytes(std::span<uint8_t const> coded)
{
    ByteReader jpeg(coded, ByteOrder::Big);
    size_t at = 2; // after SOI
    while (true) {
        auto const mark = jpeg.u8_at(at);
        auto const marker = jpeg.u8_at(at + 1);
        if (!mark || !marker || *mark != 0xff)
            return 0;
        if (*marker == 0xff) {
            ++at; // fill byte
            continue;
        }
        bool const frame = *marker >= 0xc0 && *marker <= 0xcf && *marker != 0xc4 && *marker != 0xc8 && *marker != 0xcc;
        if (frame)
            return (*marker & 0x03) == 0x02 ? coefficient_bytes(jpeg, at) : 0; // SOF2, 6, 10, 14: progressive
        if (*marker == 0xda || *marker == 0xd9)
            return 0; // a scan, or the end, before any frame header
        auto const length = jpeg.u16_at(at + 2);
        if (!length)
            return 0;
        at += 2 + *length;
    }
}

// A Zstandard frame's window (RFC 8878 section 3.1.1.1.2), which zstd allocates to decode it.
uint64_t zstd_window_bytes(std::span<uint8_t const> coded)
{
    ByteReader zstd(coded, ByteOrder::Little);
    if (zstd.u32_at(0) != 0xfd2fb528u)
        return 0;
    auto const descriptor = zstd.u8_at(4);
    if (!descriptor)
        return 0;
    uint64_t window = 0;
    if (*descriptor & 0x20) {
        // Single segment: the window is the frame's content size, after the dictionary ID.
        static constexpr unsigned DICTIONARY_ID_BYTES[] = { 0, 1, 2, 4 };
        static constexpr unsigned CONTENT_SIZE_BYTES[] = { 1, 2, 4, 8 };
        size_t const at = 5 + DICTIONARY_ID_BYTES[*descriptor & 3];
        unsigned const bytes = CONTENT_SIZE_BYTES[*descriptor >> 6];
        for (unsigned i = 0; i < bytes; ++i)
            window |= uint64_t(zstd.u8_at(at + i).value_or(0)) << (8 * i);
        if (bytes == 2)
            window += 256;
    } else {
        auto const window_descriptor = zstd.u8_at(5);
        if (!window_descriptor)
            return 0;
        uint64_t const base = uint64_t(1) << (10 + (*window_descriptor >> 3));
        window = base + base / 8 * (*window_descriptor & 7);
    }
    return std::min(window, MAX_ZSTD_WINDOW);
}

// An .xz stream's LZMA2 dictionary (the .xz file format 1.1.0, sections 2.1, 3.1 and 5.3.1),
// which liblzma allocates to decode it.
uint64_t lzma_dictionary_bytes(std::span<uint8_t const> coded)
{
    ByteReader xz(coded, ByteOrder::Little);
    static constexpr uint8_t MAGIC[] = { 0xfd, '7', 'z', 'X', 'Z', 0 };
    auto const magic = xz.bytes_at(0, sizeof MAGIC);
    auto const flags = xz.u8_at(12 + 1);
    if (!magic || !std::ranges::equal(*magic, MAGIC) || !flags)
        return 0;
    size_t at = 12 + 2; // after the stream header, the block header's size and flags
    auto skip_number = [&] {
        for (int i = 0; i < 9; ++i)
            if (!(xz.u8_at(at++).value_or(0) & 0x80))
                return;
    };
    if (*flags & 0x40)
        skip_number(); // compressed size
    if (*flags & 0x80)
        skip_number(); // uncompressed size
    uint64_t dictionary = 0;
    for (int filter = 0; filter <= (*flags & 3); ++filter) {
        auto const id = xz.u8_at(at);
        auto const size = xz.u8_at(at + 1);
        if (!id || !size || *size > 0x7f)
            return dictionary;
        if (*id == 0x21 && *size == 1) {
            // LZMA2: 2 or 3 times a power of two, from 4 KiB.
            unsigned const bits = xz.u8_at(at + 2).value_or(0) & 0x3f;
            dictionary = bits >= 40 ? UINT32_MAX : uint64_t(2 | (bits & 1)) << (bits / 2 + 11);
        }
        at += 2 + *size;
    }
    return dictionary;
}

}

// What a codec works in beside its output, for pieces `width` wide and `rows` long of
// `piece_bytes` decoded.
uint64_t codec_working_bytes(Layout const& layout, uint64_t width, uint64_t rows, uint64_t piece_bytes)
{
    uint64_t const pixels = product(width, rows);
    switch (layout.compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_PACKBITS:
        return 0;
    case COMPRESSION_LZW:
        return uint64_t(96) << 10;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        return uint64_t(56) << 10; // zlib's state and window, libdeflate's decompressor
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG:
        // libjpeg's tables and a few rows of every component, in and out of its colour
        // conversion.
        return sum(uint64_t(48) << 10, product(32, width));
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
        // Runs of the row and of the one above it, 4 bytes each.
        return sum(uint64_t(16) << 10, product(16, sum(width, 32)));
    case COMPRESSION_LZMA:
        return uint64_t(64) << 10;
    case COMPRESSION_ZSTD:
        return uint64_t(512) << 10; // its context and a block in and out, beside the window
    case COMPRESSION_WEBP:
        return sum(uint64_t(256) << 10, product(4, pixels)); // the piece decoded as RGBA
    case COMPRESSION_LERC:
        return sum(uint64_t(128) << 10, sum(piece_bytes, pixels)); // the piece and its mask
    default:
        // JBIG, PixarLog, SGI Log, NeXT, ThunderScan...: a copy of the piece at most, as
        // floats for the log codecs.
        return sum(uint64_t(128) << 10, product(product(4, pixels), layout.samples));
    }
}

uint64_t piece_codec_bytes(Layout const& layout, std::span<uint8_t const> coded)
{
    // libtiff reverses the bits of such data in a copy of its own (of a chopped strip's rows
    // only, for uncompressed data: see layout_of).
    uint64_t reversed = layout.fill_order == FILLORDER_LSB2MSB ? coded.size() : 0;
    if (layout.compression == COMPRESSION_NONE && !layout.tiled)
        reversed = std::min(reversed, rows_bytes(layout, layout.width, piece_rows(layout)));
    switch (layout.compression) {
    case COMPRESSION_JPEG:
        return reversed + jpeg_coefficient_bytes(coded);
    case COMPRESSION_ZSTD:
        return reversed + zstd_window_bytes(coded);
    case COMPRESSION_LZMA:
        return reversed + lzma_dictionary_bytes(coded);
    default:
        return reversed;
    }
}

uint64_t usual_codec_bytes(Layout const& layout)
{
    if (layout.compression == COMPRESSION_ZSTD)
        return USUAL_ZSTD_WINDOW;
    if (layout.compression == COMPRESSION_LZMA)
        return USUAL_LZMA_DICTIONARY;
    return 0;
}

}
