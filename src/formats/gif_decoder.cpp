#include "formats/gif_decoder.h"

#include "base/error.h"
#include "colour/icc_profile.h"
#include "imaging/raster.h"
#include "memory/block_pool.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// GIF (87a and 89a) through giflib's record-by-record reader, to 8-bit RGB. A GIF is a
// logical screen on which its images are drawn one after another; the picture is the first
// image as it stands before anything moves, laid out as general-purpose image libraries show
// a GIF's first frame (Pillow's rules):
// - The picture is the logical screen, grown to hold the first image where that reaches
//   past the screen's right or bottom edge.
// - Pixels the first image does not cover take the colour of its transparent index when its
//   graphic control extension names one, else of index 0. (The screen's background colour
//   index is not used: the libraries that draw frames on the screen start it out
//   transparent, then show transparent as that colour or as index 0.)
// - Colours are looked up in the image's local colour table, else in the global one; with
//   neither, index i is the grey (i, i, i). An index beyond the table is black, as in our BMP
//   and PNG decoders.
// - Transparency is dropped, never blended: a transparent pixel shows its table colour.
// - GIF carries no orientation: always as stored.
// - Colour: the ICC profile of the first "ICCRGBG1" application extension (with the
//   authentication code "012", as ImageMagick writes it) before the first image: its
//   sub-blocks joined.
//
// A non-interlaced first image streams into the sink as giflib unpacks its rows. An
// interlaced one comes in four passes, so its palette indices (a byte a pixel, reserved in
// the memory budget, in a block of the worker's pool where there is one) are gathered first.
// The sink is asked whether to stop before every row giflib unpacks and every row it gets,
// and between the blocks that follow.
//
// After the first image, the rest of the file is walked block by block (images are skipped
// without decompressing them) to its trailer, so that a file cut anywhere, also in a later
// frame, is refused as truncated (see walk_to_trailer). A file that ends cleanly after a
// whole block, without the trailer byte, is taken as it is: some encoders leave the trailer
// out. Damaged image data (giflib stops at a code its tables do not hold, or at an end code
// before the last pixel) is refused: giflib recovers nothing from it.

namespace nijiori {

namespace {

// giflib reads through this: the file's bytes and how far it has got.
struct Reader {
    std::span<uint8_t const> bytes;
    size_t at = 0;
    bool ran_out = false; // a read asked for more than was left
};

int read_bytes(GifFileType* gif, GifByteType* to, int count)
{
    auto* reader = static_cast<Reader*>(gif->UserData);
    size_t const wanted = count > 0 ? size_t(count) : 0;
    size_t const got = std::min(wanted, reader->bytes.size() - reader->at);
    if (got > 0)
        std::memcpy(to, reader->bytes.data() + reader->at, got);
    reader->at += got;
    if (got < wanted)
        reader->ran_out = true;
    return int(got);
}

struct GifClose {
    void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};
using GifFile = std::unique_ptr<GifFileType, GifClose>;

std::string describe(int code, Reader const& reader)
{
    // Reading from memory fails only at its end.
    if (reader.ran_out)
        return "truncated file";
    switch (code) {
    case D_GIF_ERR_READ_FAILED: // giflib's code for an LZW code size above 8, too
        return "invalid image data";
    case D_GIF_ERR_NOT_GIF_FILE:
        return "not a GIF file";
    case D_GIF_ERR_WRONG_RECORD:
        return "unknown block type";
    case D_GIF_ERR_NOT_ENOUGH_MEM:
        return "out of memory";
    case D_GIF_ERR_IMAGE_DEFECT:
        return "damaged image data";
    case D_GIF_ERR_EOF_TOO_SOON:
        return "image data ends before the image is complete";
    case D_GIF_ERR_DATA_TOO_BIG:
        return "more pixels than the image holds";
    default:
        return "GIF decoder failed (error " + std::to_string(code) + ")";
    }
}

// 256 entries, whatever the table holds, so that any index is safe to look up.
using Palette = std::array<Rgb, 256>;

Palette make_palette(ColorMapObject const* table)
{
    Palette palette {};
    if (!table) {
        for (size_t i = 0; i < palette.size(); ++i)
            palette[i] = Rgb { uint8_t(i), uint8_t(i), uint8_t(i) };
        return palette;
    }
    int const count = std::clamp(table->ColorCount, 0, int(palette.size()));
    for (int i = 0; i < count; ++i)
        palette[size_t(i)] = Rgb { table->Colors[i].Red, table->Colors[i].Green, table->Colors[i].Blue };
    return palette;
}

void look_up(Palette const& palette, GifPixelType const* indices, int count, uint8_t* rgb)
{
    for (int x = 0; x < count; ++x) {
        Rgb const colour = palette[indices[x]];
        rgb[0] = colour.r;
        rgb[1] = colour.g;
        rgb[2] = colour.b;
        rgb += 3;
    }
}

void fill(std::vector<uint8_t>& row, Rgb colour)
{
    for (size_t i = 0; i + 2 < row.size(); i += 3) {
        row[i] = colour.r;
        row[i + 1] = colour.g;
        row[i + 2] = colour.b;
    }
}

// The image rows of an interlaced GIF in the order they are stored (GIF89a appendix E): every
// eighth row from 0, every eighth from 4, every fourth from 2, every second from 1.
int interlaced_row(int stored, int height)
{
    static constexpr int START[] = { 0, 4, 2, 1 };
    static constexpr int STEP[] = { 8, 8, 4, 2 };
    for (int pass = 0; pass < 4; ++pass) {
        int const rows = START[pass] < height ? (height - START[pass] + STEP[pass] - 1) / STEP[pass] : 0;
        if (stored < rows)
            return START[pass] + stored * STEP[pass];
        stored -= rows;
    }
    return -1; // beyond the image: not reached for stored < height
}

// The profile an ICCRGBG1 application extension holds, gathered sub-block by sub-block as
// giflib hands them out; one past MAX_PROFILE_BYTES and it is only noted as too large.
class IccExtension {
public:
    // Whether `block` (the extension's first sub-block, its length first) opens one.
    static bool opens(int code, GifByteType const* block)
    {
        return code == APPLICATION_EXT_FUNC_CODE && block && block[0] == 11
            && std::memcmp(block + 1, "ICCRGBG1012", 11) == 0;
    }

    void add(GifByteType const* block)
    {
        if (m_bytes.size() <= MAX_PROFILE_BYTES)
            m_bytes.insert(m_bytes.end(), block + 1, block + 1 + block[0]);
    }

    void keep_in(EmbeddedColour& colour) const { keep_profile(colour, m_bytes); }

private:
    std::vector<uint8_t> m_bytes;
};

// After the first image, the rest of the file block by block to its trailer (GIF89a sections
// 20 to 27), each image stepped over whole, its data undecoded. Not through giflib: its
// reader keeps a record of every image descriptor it reads, with a copy of its colour table,
// even when asked for one record at a time, so that its memory would grow with the number of
// frames (a 5 MB file of 300,000 empty frames took 30 MB) beyond any budget.
template <typename Poll>
void walk_to_trailer(Reader& reader, std::string_view name, Poll const& poll)
{
    std::span<uint8_t const> const bytes = reader.bytes;
    size_t& at = reader.at;
    auto need = [&](size_t count) {
        if (bytes.size() - at < count)
            fail(name, "truncated file");
    };
    auto skip_sub_blocks = [&] {
        for (;;) {
            need(1);
            size_t const length = bytes[at++];
            if (length == 0)
                return;
            need(length);
            at += length;
        }
    };
    for (;;) {
        if (at == bytes.size())
            return; // ends after a whole block, without the trailer
        poll();
        switch (bytes[at++]) {
        case 0x3b: // trailer
            return;
        case 0x21: // extension: its label, then its sub-blocks
            need(1);
            ++at;
            skip_sub_blocks();
            break;
        case 0x2c: { // image: position, size, flags, local colour table, LZW code size, data
            need(9);
            uint8_t const flags = bytes[at + 8];
            at += 9;
            if (flags & 0x80) {
                size_t const table_bytes = size_t(3) << ((flags & 7) + 1);
                need(table_bytes);
                at += table_bytes;
            }
            need(1);
            ++at;
            skip_sub_blocks();
            break;
        }
        default:
            fail(name, "unknown block type");
        }
    }
}

}

bool sniff_gif(std::span<uint8_t const> bytes)
{
    return bytes.size() >= 6
        && (std::memcmp(bytes.data(), "GIF87a", 6) == 0 || std::memcmp(bytes.data(), "GIF89a", 6) == 0);
}

DecodeInfo decode_gif(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink)
{
    Reader reader { bytes };
    int open_error = 0;
    GifFile const gif(DGifOpen(&reader, read_bytes, &open_error));
    if (!gif)
        fail(name, describe(open_error, reader));
    auto check = [&](int result) {
        if (result == GIF_ERROR)
            fail(name, describe(gif->Error, reader));
    };
    auto poll = [&] { throw_if_stopped(sink); };

    // The blocks before the first image: of them only the last graphic control extension
    // matters, for its transparent index.
    int transparent = -1; // none
    std::optional<IccExtension> profile;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        check(DGifGetRecordType(gif.get(), &type));
        if (type == IMAGE_DESC_RECORD_TYPE)
            break;
        if (type == TERMINATE_RECORD_TYPE)
            fail(name, "no image in the file");
        int code = 0;
        GifByteType* block = nullptr;
        check(DGifGetExtension(gif.get(), &code, &block));
        // block[0] is the length of the sub-block that follows it; a graphic control
        // extension's is 4: flags, delay (2 bytes), transparent index.
        if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4)
            transparent = (block[1] & 1) ? int(block[4]) : -1;
        bool const reading_profile = !profile && IccExtension::opens(code, block);
        if (reading_profile)
            profile.emplace();
        while (block) {
            check(DGifGetExtensionNext(gif.get(), &block));
            if (block && reading_profile)
                profile->add(block);
        }
    }

    check(DGifGetImageDesc(gif.get()));
    GifImageDesc const image = gif->Image;
    int64_t const width = std::max<int64_t>(gif->SWidth, int64_t(image.Left) + image.Width);
    int64_t const height = std::max<int64_t>(gif->SHeight, int64_t(image.Top) + image.Height);
    check_photo_size(name, width, height);

    Palette const palette = make_palette(image.ColorMap ? image.ColorMap : gif->SColorMap);
    size_t const row_bytes = size_t(width) * 3;
    std::vector<uint8_t> blank(row_bytes);
    fill(blank, palette[size_t(std::max(transparent, 0))]);
    std::vector<uint8_t> row = blank;
    std::vector<GifPixelType> indices(size_t(image.Width));
    bool const empty = image.Width == 0 || image.Height == 0;

    poll();
    std::optional<ScratchBlock> interlaced_block;
    GifPixelType* interlaced = nullptr;
    if (image.Interlace && !empty) {
        interlaced_block.emplace(sink.block_pool(), size_t(image.Width) * size_t(image.Height), name);
        interlaced = interlaced_block->data();
        for (int stored = 0; stored < image.Height; ++stored) {
            poll();
            int const y = interlaced_row(stored, image.Height);
            check(DGifGetLine(gif.get(), interlaced + size_t(y) * size_t(image.Width), image.Width));
        }
    }

    DecodeInfo info { ImageFormat::Gif, int(width), int(height), Orientation::Normal };
    if (profile)
        profile->keep_in(info.colour);
    sink.begin(info);
    for (int y = 0; y < height; ++y) {
        poll();
        int const image_row = y - image.Top;
        uint8_t const* out = blank.data();
        if (!empty && image_row >= 0 && image_row < image.Height) {
            GifPixelType const* line = nullptr;
            if (interlaced) {
                line = interlaced + size_t(image_row) * size_t(image.Width);
            } else {
                check(DGifGetLine(gif.get(), indices.data(), image.Width));
                line = indices.data();
            }
            look_up(palette, line, image.Width, row.data() + size_t(image.Left) * 3);
            out = row.data();
        }
        sink.put_row(y, out);
    }
    if (empty) {
        // No pixels to unpack, but the image data is there to step over.
        int code_size = 0;
        GifByteType* block = nullptr;
        check(DGifGetCode(gif.get(), &code_size, &block));
        while (block)
            check(DGifGetCodeNext(gif.get(), &block));
    }

    walk_to_trailer(reader, name, poll);
    return info;
}

}
