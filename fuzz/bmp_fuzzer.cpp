// The BMP decoder alone: our own parser of a format full of offsets and sizes.

#include "base/error.h"
#include "formats/bmp_decoder.h"
#include "formats/decode.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    try {
        nijiori::RasterSink sink;
        (void)nijiori::decode_bmp({ data, size }, "fuzz.bmp", sink);
    } catch (nijiori::Error const&) { }
    return 0;
}
