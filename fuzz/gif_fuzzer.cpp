// The GIF decoder alone: our glue around giflib's record reader (the screen, the first image's
// place on it, the colour tables, interlacing, the walk to the trailer).

#include "decoder_fuzzing.h"
#include "formats/gif_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    return nijiori::fuzzing::fuzz_decoder(nijiori::decode_gif, data, size);
}
