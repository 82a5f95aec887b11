#include "formats/jpeg/jpeg_errors.h"

// jpeglib.h first: jerror.h lists some messages only when jconfig.h says so.
#include <jerror.h>

namespace nijiori {

namespace {

enum class Fault {
    Truncated,
    NotJpeg,
    DamagedData,
    TooLarge,
    Unsupported,
    OutOfMemory,
    Internal, // libjpeg used wrongly, or a feature of its own we never ask for
};

Fault fault_of(int code)
{
    switch (code) {
    case JWRN_JPEG_EOF: // made fatal by the decoder: the bytes end before EOI
    case JERR_INPUT_EOF:
    case JERR_INPUT_EMPTY:
        return Fault::Truncated;
    case JERR_BAD_DCT_COEF: // a progressive or arithmetic-coded coefficient out of range
        return Fault::DamagedData;
    case JERR_IMAGE_TOO_BIG:
    case JERR_WIDTH_OVERFLOW:
        return Fault::TooLarge;
    case JERR_BAD_PRECISION:
    case JERR_SOF_UNSUPPORTED:
    case JERR_COMPONENT_COUNT: // more than libjpeg's 10; the standard allows 255
    case JERR_ARITH_NOTIMPL:
    case JERR_CCIR601_NOTIMPL:
    case JERR_CONVERSION_NOTIMPL:
    case JERR_FRACT_SAMPLE_NOTIMPL:
    case JERR_NOTIMPL:
    case JERR_NOT_COMPILED:
        return Fault::Unsupported;
    case JERR_OUT_OF_MEMORY:
        return Fault::OutOfMemory;
    case JERR_BAD_ALIGN_TYPE:
    case JERR_BAD_ALLOC_CHUNK:
    case JERR_BAD_BUFFER_MODE:
    case JERR_BAD_DCTSIZE:
    case JERR_BAD_IN_COLORSPACE:
    case JERR_BAD_LIB_VERSION:
    case JERR_BAD_POOL_ID:
    case JERR_BAD_STATE:
    case JERR_BAD_STRUCT_SIZE:
    case JERR_BAD_VIRTUAL_ACCESS:
    case JERR_BUFFER_SIZE:
    case JERR_CANT_SUSPEND:
    case JERR_MODE_CHANGE:
    case JERR_NO_BACKING_STORE:
    case JERR_TOO_LITTLE_DATA:
    case JERR_VIRTUAL_BUG:
    case JWRN_TOO_MUCH_DATA:
        return Fault::Internal;
    default: // the markers, the tables, the frame and scan headers
        return Fault::NotJpeg;
    }
}

std::string libjpeg_text(j_common_ptr cinfo)
{
    char text[JMSG_LENGTH_MAX] = {};
    cinfo->err->format_message(cinfo, text);
    return text;
}

std::string unsupported_detail(j_common_ptr cinfo)
{
    jpeg_error_mgr const& err = *cinfo->err;
    switch (err.msg_code) {
    case JERR_BAD_PRECISION:
        return std::to_string(err.msg_parm.i[0]) + "-bit samples";
    case JERR_SOF_UNSUPPORTED: // SOF3 and SOF5 to SOF15 but SOF9 and SOF10 (ITU-T T.81 table B.1)
        return "SOF" + std::to_string(err.msg_parm.i[0] - 0xc0) + ": lossless or hierarchical coding";
    default:
        return libjpeg_text(cinfo);
    }
}

}

std::string describe_jpeg_error(j_common_ptr cinfo)
{
    switch (fault_of(cinfo->err->msg_code)) {
    case Fault::Truncated:
        return "truncated file";
    case Fault::DamagedData:
        return "damaged JPEG image data (" + libjpeg_text(cinfo) + ")";
    case Fault::TooLarge: {
        // Found once the frame header is read, so its sides are known.
        if (!cinfo->is_decompressor)
            break;
        auto const* frame = reinterpret_cast<j_decompress_ptr>(cinfo);
        return "image too large (" + std::to_string(frame->image_width) + " x " + std::to_string(frame->image_height)
            + ")";
    }
    case Fault::Unsupported:
        return "unsupported JPEG feature (" + unsupported_detail(cinfo) + ")";
    case Fault::OutOfMemory:
        return "out of memory";
    case Fault::Internal:
        return "JPEG decoder failed (" + libjpeg_text(cinfo) + ")";
    case Fault::NotJpeg:
        return "not a valid JPEG file (" + libjpeg_text(cinfo) + ")";
    }
    return "JPEG decoder failed (" + libjpeg_text(cinfo) + ")";
}

}
