// The HEIF and AVIF decoder alone: our glue around libheif (the brands, the size checks and
// the reservation before the decode, the rows handed over from libheif's plane at its stride,
// the deep samples brought to 8 bits), and libheif's container reader and codecs behind it.

#include "decoder_fuzzing.h"
#include "formats/heif/heif_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    return nijiori::fuzzing::fuzz_decoder(nijiori::decode_heif, data, size);
}
