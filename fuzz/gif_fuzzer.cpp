// The GIF decoder alone: our glue around giflib's record reader (the screen, the first image's
// place on it, the colour tables, interlacing, the walk to the trailer), and the header read
// from the first bytes, which must tell the size the decode begins with.

#include "decoder_fuzzing.h"
#include "formats/gif_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    nijiori::fuzzing::check_header(nijiori::read_gif_header, nijiori::decode_gif, data, size);
    return nijiori::fuzzing::fuzz_decoder(nijiori::decode_gif, data, size);
}
