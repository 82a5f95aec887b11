#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace nijiori {

// libspng's error `code` for the file `png`, in the words of every format's refusals:
// "truncated file" for a file that ends early, "damaged PNG image data (DETAIL)" for image
// data that does not inflate or unfilter to the image (or whose chunks fail their CRC), "not a
// valid PNG file (DETAIL)" for a header, chunk or chunk order that PNG forbids, "metadata too
// large (DETAIL)" past the bounds on what is kept of text and metadata chunks, "out of memory".
// DETAIL is libspng's own text (spng_strerror).
std::string describe_spng_error(int code, std::span<uint8_t const> png);

}
