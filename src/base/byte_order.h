#pragma once

#include <cstdint>

namespace nijiori {

// A 32-bit number stored most significant byte first, as PNG chunks and ISO-BMFF boxes
// (HEIF, AVIF) store every number.
inline uint32_t read_be32(uint8_t const* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}
