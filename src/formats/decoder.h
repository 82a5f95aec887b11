#pragma once

// The decoders' contract: what every format's decoder offers and what it owes the sink it
// decodes into. Decoders and the format table include this header only; the front door that
// picks a decoder for a file is formats/decode.h.

#include "colour/embedded_colour.h"
#include "imaging/orientation.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nijiori {

class BlockPool;
class ConversionCache;

// Every format we decode. A photo's format is found from its first bytes (format_table.cpp);
// its name only decides that a file is considered at all.
enum class ImageFormat {
    Png,
    Jpeg,
    Bmp,
    Webp,
    Gif,
    Tiff,
    Heif,
    Avif,
};

// A picture as its file's header states it, read from the file's first bytes before any pixel
// is decoded (a format's read_header): enough to refuse a photo too large or a file that is
// not what it claims, at once, and to plan its decode.
struct PictureHeader {
    ImageFormat format;
    int width = 0; // stored size
    int height = 0;
    // What the decode will hold in the memory budget at its peak: the decoder's own buffers and
    // the library's memory, besides the file's bytes and whatever the sink takes for itself. It
    // is what the decoder's own reservations add up to (never less), so that memory can be
    // planned, and waited for, before the decode starts.
    uint64_t working_bytes = 0;
    // What the decode costs, in nanoseconds on one core of a machine of today: the pixels times
    // what a pixel of this coding costs (progressive or not, chroma subsampling, bit depth,
    // lossless or not, grid tiles), as measured. Only the order of photos' costs matters: the
    // costliest photos are claimed first.
    uint64_t decode_cost = 0;
};

// What a decoder tells of a picture before its first row, and returns when it is done.
struct DecodeInfo {
    ImageFormat format;
    int width = 0; // stored size
    int height = 0;
    Orientation orientation = Orientation::Normal; // as the file's metadata prescribes
    // What the file says of its pixels' colours, for the rows as given. A decoder that turns
    // colours itself (CMYK through its profile) tells nothing of what it has already applied.
    EmbeddedColour colour;

    friend bool operator==(DecodeInfo const&, DecodeInfo const&) = default;
};

// Receives a decoded picture in its stored orientation, as packed 8-bit RGB rows. The calls
// of one decode come in this order:
//
//     decode   := begin rows
//     begin    := begin(info)                  once, with the stored size and orientation
//     rows     := put_row(0) put_row(1) ... put_row(info.height - 1)
//
// stop_requested() and block_pool() may be asked at any time, before begin() too. A decoder
// calls begin() before it allocates anything that grows with the picture's rows, and returns
// the info it began with once every row is given. A decoder that fails part-way throws (Error,
// or Cancelled once a stop was asked for), and the receiver must treat whatever it got as
// garbage. A receiver may throw from any call; the decoder lets it through and cleans up.
class RowSink {
public:
    virtual ~RowSink() = default;
    // The picture's stored size and the orientation to apply to it: a sink can tell from it
    // which stored rows and columns end up where once the photo is turned.
    virtual void begin(DecodeInfo const& info) = 0;
    // Row y of the stored picture, info.width pixels of R, G, B.
    virtual void put_row(int y, uint8_t const* rgb) = 0;
    // Asked now and then while a decoder works, also inside whole-image decodes that run
    // long before the first row (progressive JPEG, interlaced PNG, RLE BMP); true makes the
    // decoder give up with Cancelled at its next check (throw_if_stopped).
    virtual bool stop_requested() const { return false; }
    // Where a decoder may take its large working blocks so that they outlive the image, for
    // the next one decoded with this sink's owner (one worker's pool); nullptr: none, the
    // decoder allocates and frees its own.
    virtual BlockPool* block_pool() { return nullptr; }
    // Threads the decode may start besides the one it runs on (a codec's tile or frame
    // threads), asked when it is about to start them: cores that would otherwise be idle. 0: run
    // on the calling thread alone.
    virtual unsigned spare_threads() const { return 0; }
    // Where a decoder that converts colours itself (CMYK through its profile) finds the
    // conversions already built for this sink's owner (one generation's); nullptr: it builds its
    // own.
    virtual ConversionCache* colour_cache() { return nullptr; }
};

// Throws Cancelled when the sink asks the decoder to stop.
void throw_if_stopped(RowSink const& sink);

// The order of the calls above as a rule, with no sink in it: fed each call, it says whether
// the call may come now. The front door's sink holds every decoder to it, the tests' and the
// fuzzers' sinks check it alike.
class SinkGrammar {
public:
    // Each returns the fault ("begin() came twice", ...) or nullopt when the call may come.
    std::optional<std::string> begin(DecodeInfo const& info);
    std::optional<std::string> put_row(int y);
    // The decoder returned `info`: every row must have come, and `info` be what it began with.
    std::optional<std::string> end(DecodeInfo const& info) const;

    bool begun() const { return m_info.has_value(); }
    int rows() const { return m_rows; }

private:
    std::optional<DecodeInfo> m_info;
    int m_rows = 0;
};

// What a format offers. A format's file holds these functions; the table (format_table.h)
// lists them.
//
// True when the bytes begin as a file of this format does. Looks at the first bytes only,
// never past the end of `bytes`; a file too short to tell is not recognised.
using SniffFunction = bool (*)(std::span<uint8_t const> bytes);
// The header of a file whose first bytes are `bytes` (the whole file when `whole_file`): its
// picture's stated size and what decoding it takes. Reads only what the header needs; never
// decodes a pixel. nullopt when `bytes` end before the header does and are not the whole file
// (the decode finds out then). Throws Error naming the file for a fault the header shows.
using ReadHeaderFunction
    = std::optional<PictureHeader> (*)(std::span<uint8_t const> bytes, bool whole_file, std::string_view name);
// Decodes the whole file held in `bytes` into `sink` and returns what it began with. `name` is
// used in error messages only. Throws Error naming the file on any fault.
using DecodeFunction = DecodeInfo (*)(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink);

}
