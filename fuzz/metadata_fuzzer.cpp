// The metadata parsers alone, as the decoders call them: EXIF in TIFF form (IFD0), the
// hexadecimal "Raw profile type exif" text, XMP, and the walk over a PNG file's chunks that
// finds them. The first byte picks the parser, so one corpus serves all four.

#include "formats/metadata.h"
#include "formats/png/png_metadata.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size == 0)
        return 0;
    std::span<uint8_t const> rest(data + 1, size - 1);
    std::string_view text(reinterpret_cast<char const*>(rest.data()), rest.size());
    switch (data[0] % 4) {
    case 0:
        (void)nijiori::read_exif_ifd0(rest);
        break;
    case 1:
        if (auto bytes = nijiori::decode_raw_profile(text))
            (void)nijiori::read_exif_ifd0(*bytes);
        break;
    case 2:
        (void)nijiori::read_xmp_orientation(text);
        break;
    case 3:
        (void)nijiori::read_png_orientation(rest);
        break;
    }
    return 0;
}
