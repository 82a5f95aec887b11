// The WebP decoder alone: our glue around libwebp's demuxer and incremental decoder (the
// canvas, the frame's offset, the steps, the buffers and their reservations).

#include "decoder_fuzzing.h"
#include "formats/webp_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    return nijiori::fuzzing::fuzz_decoder(nijiori::decode_webp, data, size);
}
