// The TIFF decoder alone: our glue around libtiff (the walk of the first page's directory, the
// file read from memory, the plan of the page's memory and the checks before it, the choice of
// conversion, the strips, tiles and planes put together into rows, the RGBA reader's bands, the
// buffers and their reservations), and the photo header read from the file's first 64 KiB and
// from the whole file.

#include "decoder_fuzzing.h"
#include "formats/tiff/tiff_decoder.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::span<uint8_t const> const bytes(data, size);
    for (bool const whole_file : { false, true }) {
        try {
            nijiori::read_tiff_header(
                whole_file ? bytes : bytes.first(std::min<size_t>(size, 64 << 10)), whole_file, "fuzz");
        } catch (nijiori::Error const&) { }
    }
    return nijiori::fuzzing::fuzz_decoder(nijiori::decode_tiff, data, size);
}
