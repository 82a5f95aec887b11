// The WebP decoder alone: our glue around libwebp's demuxer and incremental decoder (the
// canvas, the frame's offset, the steps, the buffers and their reservations, the count of
// libwebp's own memory), and the header read from the first bytes, which must tell the size
// the decode begins with.

#include "decoder_fuzzing.h"
#include "formats/webp_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    nijiori::fuzzing::check_header(nijiori::read_webp_header, nijiori::decode_webp, data, size);
    return nijiori::fuzzing::fuzz_decoder(nijiori::decode_webp, data, size);
}
