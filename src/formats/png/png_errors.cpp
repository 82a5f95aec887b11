#include "formats/png/png_errors.h"

#include "formats/png/png_chunks.h"

#include <spng.h>

namespace nijiori {

namespace {

// True when the first critical chunk (PNG 1.2 section 4.3: its type begins with a capital)
// whose CRC fails is an IDAT chunk. libspng says only that a CRC failed; it drops ancillary
// chunks whose CRC fails, so the one it refused is a critical one.
bool image_data_crc_fails(std::span<uint8_t const> png)
{
    for (auto chunk = png_chunk_at(png, PNG_FIRST_CHUNK); chunk; chunk = png_chunk_at(png, chunk->end())) {
        bool const critical = (chunk->type[0] & 0x20) == 0;
        if (critical && !png_chunk_crc_matches(*chunk))
            return chunk->is("IDAT");
    }
    return false;
}

}

std::string describe_spng_error(int code, std::span<uint8_t const> png)
{
    std::string const detail = std::string(" (") + spng_strerror(code) + ")";
    switch (code) {
    case SPNG_IO_EOF: // libspng's "end of stream": the buffer, which is the file, ran out
    case SPNG_EOF:
        return "truncated file";
    case SPNG_EIDAT_TOO_SHORT:
    case SPNG_EIDAT_STREAM:
    case SPNG_EZLIB:
    case SPNG_EFILTER:
        return "damaged PNG image data" + detail;
    case SPNG_ECHUNK_CRC:
        return (image_data_crc_fails(png) ? "damaged PNG image data" : "not a valid PNG file") + detail;
    case SPNG_ECHUNK_LIMITS:
        return "metadata too large" + detail;
    case SPNG_EMEM:
        return "out of memory";
    case SPNG_IO_ERROR:
    case SPNG_EINVAL:
    case SPNG_EOVERFLOW:
    case SPNG_EBUFSIZ:
    case SPNG_EIO:
    case SPNG_EBUF_SET:
    case SPNG_EBADSTATE:
    case SPNG_EFMT:
    case SPNG_EFLAGS:
    case SPNG_ECHUNKAVAIL:
    case SPNG_ENCODE_ONLY:
    case SPNG_EOI:
    case SPNG_EZLIB_INIT:
    case SPNG_EINTERNAL:
    case SPNG_ECTXTYPE:
    case SPNG_ENOSRC:
    case SPNG_ENODST:
    case SPNG_EOPSTATE:
    case SPNG_ENOTFINAL:
        return "PNG decoder failed" + detail;
    default: // the header, the chunks and their order
        return "not a valid PNG file" + detail;
    }
}

}
