// The TIFF decoder alone: our glue around libtiff (the file read from memory, the check of the
// first page's values, the choice of conversion, the strips, tiles and planes put together
// into rows, the RGBA reader's bands, the buffers and their reservations).

#include "decoder_fuzzing.h"
#include "formats/tiff/tiff_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    return nijiori::fuzzing::fuzz_decoder(nijiori::decode_tiff, data, size);
}
