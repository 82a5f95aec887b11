#include "formats/gif_decoder.h"

#include "base/byte_order.h"
#include "base/error.h"
#include "colour/icc_profile.h"
#include "formats/planned_block.h"
#include "formats/samples.h"
#include "imaging/raster.h"
#include "memory/memory_budget.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// GIF (87a and 89a) through giflib's record-by-record reader, to 8-bit RGB, in three steps:
// read the blocks up to the first image's descriptor, plan the memory, feed its rows. A GIF
// is a logical screen on which its images are drawn one after another; the picture is the
// first image as it stands before anything moves, laid out as general-purpose image libraries
// show a GIF's first frame (Pillow's rules):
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
// - Colour: the ICC profile of the first ICCRGBG1 application extension before the first image.
//
// A non-interlaced first image streams into the sink as giflib unpacks its rows. An
// interlaced one comes in four passes, so its palette indices (a byte a pixel, asked of the
// memory budget before begin(), taken after it, from the worker's pool where there is one)
// are gathered first. The sink is asked whether to stop before every row giflib unpacks and
// every row it gets, and between the blocks that follow.
//
// Memory: giflib's own is fixed (its LZW tables, some 25 KB, and at most two colour tables):
// everything that grows with the picture is ours, the rows and an interlaced image's indices.
// A record of every image is what giflib would keep for a file read through it whole, which is
// why the frames after the first are walked by walk_to_trailer instead.
//
// After the first image, the rest of the file is walked block by block (images are skipped
// without decompressing them) to its trailer, so that a file cut anywhere, also in a later
// frame, is refused as truncated (see walk_to_trailer). A file that ends cleanly after a
// whole block, without the trailer byte, is taken as it is: some encoders leave the trailer
// out. Damaged image data (giflib stops at a code its tables do not hold, or at an end code
// before the last pixel) is refused: giflib recovers nothing from it.

namespace nijiori {

namespace {

// giflib's state beside its colour tables, and the two rows of RGB and one of indices we keep
// a picture column (measured with heaptrack: 25 KB for giflib).
constexpr uint64_t GIFLIB_BYTES = uint64_t(32) << 10;
constexpr uint64_t BYTES_PER_COLUMN = 7;

// One core's LZW decode and look-up of a pixel, in nanoseconds, for the claim order: a GIF of
// 6000 x 4000 took 7.3 a pixel (interlaced or not) where a baseline 4:2:0 JPEG of 12
// megapixels took 3.8, scaled here to the JPEG's 5.7 (70 ms for 12 megapixels).
constexpr uint64_t NS_PER_PIXEL = 11;

constexpr uint8_t INTERLACED = 0x40; // image descriptor flags (GIF89a section 20)
constexpr uint8_t HAS_COLOUR_TABLE = 0x80; // screen and image descriptor flags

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

// Our words for giflib's error codes.
std::string describe(int code, Reader const& reader)
{
    // Reading from memory fails only at its end.
    if (reader.ran_out)
        return "truncated file";
    switch (code) {
    case D_GIF_ERR_READ_FAILED: // giflib's code for an LZW code size above 8, too
        return "damaged GIF image data (LZW code size above 8)";
    case D_GIF_ERR_WRONG_RECORD:
        return "not a valid GIF file (unknown block type)";
    case D_GIF_ERR_NOT_ENOUGH_MEM:
        return "out of memory";
    case D_GIF_ERR_IMAGE_DEFECT:
    case D_GIF_ERR_DATA_TOO_BIG:
        return "damaged GIF image data";
    case D_GIF_ERR_EOF_TOO_SOON:
        return "damaged GIF image data (it ends before the image does)";
    default: // no GIF signature, no screen or image descriptor, a broken colour table
        return "not a valid GIF file";
    }
}

// Fails with giflib's error when `result` says one.
class GifReader {
public:
    GifReader(std::span<uint8_t const> bytes, std::string_view name)
        : m_reader { bytes }
        , m_name(name)
    {
        int error = 0;
        m_gif.reset(DGifOpen(&m_reader, read_bytes, &error));
        if (!m_gif)
            fail(name, describe(error, m_reader));
    }

    void check(int result) const
    {
        if (result == GIF_ERROR)
            fail(m_name, describe(m_gif->Error, m_reader));
    }

    GifFileType* operator->() const { return m_gif.get(); }
    GifFileType* get() const { return m_gif.get(); }
    Reader& reader() { return m_reader; }
    std::string_view name() const { return m_name; }

private:
    Reader m_reader;
    std::string_view m_name;
    GifFile m_gif;
};

// ---------------------------------------------------------------------------------------
// Read the blocks up to the first image

// What the file says of its first image and the picture it makes.
struct FirstImage {
    GifImageDesc image {}; // its colour table stays giflib's
    int transparent = -1; // none
    int64_t width = 0; // the picture: the screen, grown to hold the image
    int64_t height = 0;
    EmbeddedColour colour;

    bool empty() const { return image.Width == 0 || image.Height == 0; }
};

// Whether an application extension holds an ICC profile: its first sub-block the identifier
// "ICCRGBG1" and the authentication code "012", as ImageMagick writes it; the profile is the
// sub-blocks that follow, joined.
bool opens_profile(int code, GifByteType const* block)
{
    return code == APPLICATION_EXT_FUNC_CODE && block && block[0] == 11
        && std::memcmp(block + 1, "ICCRGBG1012", 11) == 0;
}

// An extension block before the first image, read to its end. Of them only the last graphic
// control extension matters, for its transparent index, and the first profile (kept up to one
// byte past MAX_PROFILE_BYTES, beyond which it is only noted as too large).
void read_extension(GifReader& gif, int code, GifByteType* block, FirstImage& first)
{
    // block[0] is the length of the sub-block that follows it; a graphic control
    // extension's is 4: flags, delay (2 bytes), transparent index.
    if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4)
        first.transparent = (block[1] & 1) ? int(block[4]) : -1;
    bool const profile = opens_profile(code, block) && first.colour.icc.empty() && first.colour.note.empty();
    std::vector<uint8_t> bytes;
    while (block) {
        gif.check(DGifGetExtensionNext(gif.get(), &block));
        if (profile && block && bytes.size() <= MAX_PROFILE_BYTES)
            bytes.insert(bytes.end(), block + 1, block + 1 + block[0]);
    }
    if (profile)
        keep_profile(first.colour, bytes);
}

FirstImage read_until_first_image(GifReader& gif)
{
    FirstImage first;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        gif.check(DGifGetRecordType(gif.get(), &type));
        if (type == IMAGE_DESC_RECORD_TYPE)
            break;
        if (type == TERMINATE_RECORD_TYPE)
            fail(gif.name(), "not a valid GIF file (no image)");
        int code = 0;
        GifByteType* block = nullptr;
        gif.check(DGifGetExtension(gif.get(), &code, &block));
        read_extension(gif, code, block, first);
    }
    gif.check(DGifGetImageDesc(gif.get()));
    first.image = gif->Image;
    first.width = std::max<int64_t>(gif->SWidth, int64_t(first.image.Left) + first.image.Width);
    first.height = std::max<int64_t>(gif->SHeight, int64_t(first.image.Top) + first.image.Height);
    return first;
}

// 256 entries whatever the table holds, so that any index is safe to look up; with no table
// at all, greys.
Palette make_palette(ColorMapObject const* table)
{
    Palette palette;
    if (!table) {
        for (size_t i = 0; i < palette.colours.size(); ++i)
            palette[i] = Rgb { uint8_t(i), uint8_t(i), uint8_t(i) };
        return palette;
    }
    int const count = std::clamp(table->ColorCount, 0, int(palette.colours.size()));
    for (int i = 0; i < count; ++i)
        palette[size_t(i)] = Rgb { table->Colors[i].Red, table->Colors[i].Green, table->Colors[i].Blue };
    return palette;
}

// ---------------------------------------------------------------------------------------
// Plan the memory

struct MemoryPlan {
    uint64_t working_bytes = 0; // giflib's and the rows
    size_t interlaced_bytes = 0; // an interlaced image's indices; 0: it streams

    uint64_t total() const { return working_bytes + (interlaced_bytes ? large_block_size(interlaced_bytes) : 0); }
};

MemoryPlan plan_memory(int64_t picture_width, int image_width, int image_height, bool interlaced)
{
    MemoryPlan plan;
    plan.working_bytes = GIFLIB_BYTES + uint64_t(picture_width) * BYTES_PER_COLUMN;
    if (interlaced && image_width > 0 && image_height > 0)
        plan.interlaced_bytes = size_t(image_width) * size_t(image_height);
    return plan;
}

// ---------------------------------------------------------------------------------------
// Feed the rows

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

// The first image's rows of palette indices, top first: unpacked as the sink asks for them, or
// for an interlaced image all at once into its block.
class ImageRows {
public:
    ImageRows(GifReader& gif, GifImageDesc const& image)
        : m_gif(gif)
        , m_width(image.Width)
        , m_row(size_t(image.Width))
    { }

    // Gathers an interlaced image's passes into `block` (width * height bytes).
    void gather(uint8_t* block, int height, RowSink const& sink)
    {
        m_block = block;
        for (int stored = 0; stored < height; ++stored) {
            throw_if_stopped(sink);
            int const y = interlaced_row(stored, height);
            m_gif.check(DGifGetLine(m_gif.get(), m_block + size_t(y) * size_t(m_width), m_width));
        }
    }

    // Row y; rows of a streamed image come in order.
    GifPixelType const* row(int y)
    {
        if (m_block)
            return m_block + size_t(y) * size_t(m_width);
        m_gif.check(DGifGetLine(m_gif.get(), m_row.data(), m_width));
        return m_row.data();
    }

private:
    GifReader& m_gif;
    int m_width;
    std::vector<GifPixelType> m_row;
    uint8_t* m_block = nullptr;
};

// The picture's rows to the sink: the image's, looked up and laid on its place, and rows of
// the colour around it.
void feed_rows(FirstImage const& first, Palette const& palette, ImageRows& image_rows, RowSink& sink)
{
    GifImageDesc const& image = first.image;
    std::vector<uint8_t> blank(size_t(first.width) * 3);
    Rgb const around = palette[size_t(std::max(first.transparent, 0))];
    for (size_t i = 0; i < blank.size(); i += 3) {
        blank[i] = around.r;
        blank[i + 1] = around.g;
        blank[i + 2] = around.b;
    }
    std::vector<uint8_t> row = blank;
    for (int y = 0; y < first.height; ++y) {
        throw_if_stopped(sink);
        int const image_row = y - image.Top;
        uint8_t const* out = blank.data();
        if (!first.empty() && image_row >= 0 && image_row < image.Height) {
            palette.look_up(image_rows.row(image_row), size_t(image.Width), row.data() + size_t(image.Left) * 3);
            out = row.data();
        }
        sink.put_row(y, out);
    }
}

// An image of no pixels still has its image data, to step over.
void skip_image_data(GifReader& gif)
{
    int code_size = 0;
    GifByteType* block = nullptr;
    gif.check(DGifGetCode(gif.get(), &code_size, &block));
    while (block)
        gif.check(DGifGetCodeNext(gif.get(), &block));
}

// After the first image, the rest of the file block by block to its trailer (GIF89a sections
// 20 to 27), each image stepped over whole, its data undecoded. Not through giflib: its
// reader keeps a record of every image descriptor it reads, with a copy of its colour table,
// even when asked for one record at a time, so that its memory would grow with the number of
// frames (a 5 MB file of 300,000 empty frames took 30 MB) beyond any budget.
void walk_to_trailer(Reader const& reader, std::string_view name, RowSink const& sink)
{
    ByteReader blocks(reader.bytes);
    blocks.seek(reader.at);
    auto skip_sub_blocks = [&] {
        while (uint8_t const length = blocks.read_u8())
            blocks.skip(length);
    };
    try {
        while (blocks.remaining() > 0) { // ends after a whole block, without the trailer
            throw_if_stopped(sink);
            switch (blocks.read_u8()) {
            case 0x3b: // trailer
                return;
            case 0x21: // extension: its label, then its sub-blocks
                blocks.skip(1);
                skip_sub_blocks();
                break;
            case 0x2c: { // image: position, size, flags, local colour table, LZW code size, data
                blocks.skip(8);
                uint8_t const flags = blocks.read_u8();
                if (flags & HAS_COLOUR_TABLE)
                    blocks.skip(size_t(3) << ((flags & 7) + 1));
                blocks.skip(1);
                skip_sub_blocks();
                break;
            }
            default:
                fail(name, "not a valid GIF file (unknown block type)");
            }
        }
    } catch (Truncated const&) {
        fail(name, "truncated file");
    }
}

}

bool sniff_gif(std::span<uint8_t const> bytes)
{
    return bytes.size() >= 6
        && (std::memcmp(bytes.data(), "GIF87a", 6) == 0 || std::memcmp(bytes.data(), "GIF89a", 6) == 0);
}

std::optional<PictureHeader> read_gif_header(std::span<uint8_t const> bytes, bool whole_file, std::string_view name)
{
    if (!sniff_gif(bytes))
        fail(name, "not a GIF file");
    // The blocks as giflib reads them up to the first image's descriptor (GIF89a sections 18
    // to 24): the screen descriptor and its colour table, then extensions, each a label and
    // sub-blocks.
    ByteReader blocks(bytes);
    try {
        blocks.skip(6);
        uint16_t const screen_width = blocks.read_u16();
        uint16_t const screen_height = blocks.read_u16();
        uint8_t const screen_flags = blocks.read_u8();
        blocks.skip(2);
        if (screen_flags & HAS_COLOUR_TABLE)
            blocks.skip(size_t(3) << ((screen_flags & 7) + 1));
        for (;;) {
            uint8_t const block = blocks.read_u8();
            if (block == 0x2c)
                break;
            if (block == 0x3b)
                fail(name, "not a valid GIF file (no image)");
            if (block != 0x21)
                fail(name, "not a valid GIF file (unknown block type)");
            blocks.skip(1);
            while (uint8_t const length = blocks.read_u8())
                blocks.skip(length);
        }
        uint16_t const left = blocks.read_u16();
        uint16_t const top = blocks.read_u16();
        uint16_t const width = blocks.read_u16();
        uint16_t const height = blocks.read_u16();
        uint8_t const flags = blocks.read_u8();
        int64_t const picture_width = std::max<int64_t>(screen_width, int64_t(left) + width);
        int64_t const picture_height = std::max<int64_t>(screen_height, int64_t(top) + height);
        MemoryPlan const plan = plan_memory(picture_width, width, height, (flags & INTERLACED) != 0);
        return PictureHeader { ImageFormat::Gif, int(picture_width), int(picture_height), plan.total(),
            uint64_t(picture_width) * uint64_t(picture_height) * NS_PER_PIXEL };
    } catch (Truncated const&) {
        if (whole_file)
            fail(name, "truncated file");
        return std::nullopt;
    }
}

DecodeInfo decode_gif(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink)
{
    GifReader gif(bytes, name);
    FirstImage const first = read_until_first_image(gif);
    check_photo_size(name, first.width, first.height);

    MemoryPlan const plan = plan_memory(first.width, first.image.Width, first.image.Height, first.image.Interlace);
    MemoryReservation const working = reserve_memory(name, plan.working_bytes);
    std::optional<PlannedBlock> indices;
    if (plan.interlaced_bytes)
        indices.emplace(sink.block_pool(), plan.interlaced_bytes, name);
    Palette const palette = make_palette(first.image.ColorMap ? first.image.ColorMap : gif->SColorMap);

    throw_if_stopped(sink);
    DecodeInfo const info { ImageFormat::Gif, int(first.width), int(first.height), Orientation::Normal, first.colour };
    sink.begin(info);
    ImageRows image_rows(gif, first.image);
    if (indices)
        image_rows.gather(indices->take(), first.image.Height, sink);
    feed_rows(first, palette, image_rows, sink);
    if (first.empty())
        skip_image_data(gif);
    walk_to_trailer(gif.reader(), name, sink);
    return info;
}

}
