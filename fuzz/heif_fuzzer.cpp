// The HEIF and AVIF decoder alone: our container reader (the boxes, grid and overlay
// descriptions, the derivations and the plan of memory), the header read from the file's first
// bytes and from the whole file, and libheif's reading and codecs behind them. Beside the
// checks every decoder's target makes (decoder_fuzzing.h), the header must agree with the
// decode: read from a prefix of the file (chosen by the input's size) it is nothing or the
// whole file's header, and a decode that begins tells the size that header tells. Seeds:
// the fixtures and fuzz/seeds/heif (grids, overlays, derivations); fuzz/heif.dict names the
// boxes and codes.

#include "base/error.h"
#include "decoder_fuzzing.h"
#include "formats/heif/heif_decoder.h"

#include <cstdlib>
#include <optional>

namespace {

using nijiori::PictureHeader;

std::optional<PictureHeader> header_of(std::span<uint8_t const> bytes, bool whole_file)
{
    try {
        return nijiori::read_heif_header(bytes, whole_file, "fuzz");
    } catch (nijiori::Error const&) {
        return std::nullopt;
    }
}

bool same(PictureHeader const& a, PictureHeader const& b)
{
    return a.format == b.format && a.width == b.width && a.height == b.height && a.working_bytes == b.working_bytes
        && a.decode_cost == b.decode_cost;
}

// Stops the decode at begin(), keeping what it told.
struct Begun {
    int width;
    int height;
};
class BeginProbe final : public nijiori::RowSink {
public:
    void begin(nijiori::DecodeInfo const& info) override { throw Begun { info.width, info.height }; }
    void put_row(int, uint8_t const*) override { }
};

void check_header(std::span<uint8_t const> bytes)
{
    std::optional<PictureHeader> const whole = header_of(bytes, true);
    if (whole && !bytes.empty()) {
        std::optional<PictureHeader> const prefix = header_of(bytes.first(bytes.size() % 4096 + 1), false);
        if (prefix && !same(*prefix, *whole))
            std::abort(); // the first bytes told another header than the whole file
    }
    if (!whole || uint64_t(whole->width) * uint64_t(whole->height) > nijiori::fuzzing::MAX_FUZZ_PIXELS)
        return;
    try {
        BeginProbe probe;
        nijiori::decode_heif(bytes, "fuzz", probe);
    } catch (Begun const& begun) {
        if (begun.width != whole->width || begun.height != whole->height)
            std::abort(); // the decode began with another size than its header
    } catch (nijiori::Error const&) { }
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    check_header({ data, size });
    return nijiori::fuzzing::fuzz_decoder(nijiori::decode_heif, data, size);
}
