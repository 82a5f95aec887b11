// The BMP decoder alone: our own parser of a format full of offsets and sizes. Its header
// look is held to it (header_look_check.h).

#include "base/error.h"
#include "formats/bmp_decoder.h"
#include "formats/decode.h"
#include "header_look_check.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::span<uint8_t const> const bytes(data, size);
    nijiori::fuzzing::Verdict decoded;
    try {
        nijiori::RasterSink sink;
        nijiori::DecodeInfo const info = nijiori::decode_bmp(bytes, "fuzz.bmp", sink);
        decoded.width = info.width;
        decoded.height = info.height;
    } catch (nijiori::Error const& error) {
        decoded.refusal = error.what();
    }
    nijiori::fuzzing::check_header_look(nijiori::read_bmp_header, bytes, "fuzz.bmp", decoded);
    return 0;
}
