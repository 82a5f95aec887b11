/*
 * Checksums chunks with libdeflate and frames data in place.
 */
#include "formats/png/png_shared.h"

#include <libdeflate.h>

#include <cstring>

namespace nijiori {

uint32_t png_crc(std::span<uint8_t const> bytes)
{
    return libdeflate_crc32(0, bytes.data(), bytes.size());
}

void seal_png_chunk(uint8_t* chunk, std::string_view type, uint32_t length)
{
    write_be32(chunk, length);
    std::memcpy(chunk + 4, type.data(), 4);
    // Must follow the type copy, which it reads; 13 data bytes give 17 summed, CRC at offset 21.
    write_be32(chunk + 8 + length, png_crc({ chunk + 4, size_t(length) + 4 }));
}

}
