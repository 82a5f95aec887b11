#pragma once

// libjpeg's faults in the words every format's refusals use.

#include <cstdio> // jpeglib.h needs FILE and size_t declared first
#include <string>

#include <jpeglib.h>

namespace nijiori {

// What stopped libjpeg (its error_exit, or a warning we made fatal), for the report after the
// file's name: "truncated file" for data that ends early, "not a valid JPEG file (DETAIL)" for
// markers and segments that do not make a JPEG file, "damaged JPEG image data (DETAIL)" for
// entropy-coded data libjpeg cannot decode, "image too large (W x H)" for sides beyond
// libjpeg's, "unsupported JPEG feature (DETAIL)" for a valid file libjpeg does not decode (12-bit
// samples, lossless or hierarchical coding), "out of memory". DETAIL is libjpeg's own message,
// or a shorter one of ours where libjpeg's would say "unsupported" twice.
std::string describe_jpeg_error(j_common_ptr cinfo);

}
