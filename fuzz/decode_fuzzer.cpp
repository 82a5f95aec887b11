// Whole-file decoding from bytes, every format, with the orientation applied: what
// generation does with each photo, minus the file system. Before it, the look at the header
// that generation takes ahead, on the whole file and on its first half: a header that a
// decode then contradicts (another size) is a fault.

#include "base/error.h"
#include "formats/decode.h"
#include "imaging/orientation.h"
#include "imaging/resample/resample.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace {

std::optional<nijiori::PictureHeader> look(std::span<uint8_t const> bytes, bool whole_file)
{
    try {
        return nijiori::read_picture_header(bytes, whole_file, "fuzz");
    } catch (nijiori::Error const&) {
        return std::nullopt;
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::optional<nijiori::PictureHeader> const header = look({ data, size }, true);
    (void)look({ data, size / 2 }, false);
    try {
        nijiori::DecodedImage decoded = nijiori::decode_image({ data, size }, "fuzz");
        if (header && (header->width != decoded.info.width || header->height != decoded.info.height))
            __builtin_trap();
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
