// Whole-file decoding from bytes, every format, with the orientation applied: what
// generation does with each photo, minus the file system.

#include "base/error.h"
#include "formats/decode.h"
#include "imaging/orientation.h"
#include "imaging/resample/resample.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    try {
        nijiori::DecodedImage decoded = nijiori::decode_image({ data, size }, "fuzz");
        // Keep the fuzzer hunting bugs rather than spending its time on huge pictures.
        if (uint64_t(decoded.raster.width()) * uint64_t(decoded.raster.height()) <= 4u << 20) {
            nijiori::Raster upright = nijiori::apply_orientation(std::move(decoded.raster), decoded.info.orientation);
            auto size = nijiori::scaled_size(upright.width(), upright.height(), 0.37);
            if (size.width > 0 && size.height > 0)
                (void)nijiori::resize_bicubic(upright, size.width, size.height);
        }
    } catch (nijiori::Error const&) { }
    return 0;
}
