#pragma once

// libtiff as the TIFF decoder uses it: the file read from memory (mapped from our buffer, so
// that libtiff copies no strip it can decode where it lies), every allocation of libtiff's
// capped, its messages kept instead of printed, and its failures told in our words.

#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace nijiori::tiff {

// The largest single allocation libtiff may make: a page whose directory claims absurd counts
// is refused instead of allocated (libtiff's own limit, TIFFOpenOptionsSetMaxSingleMemAlloc).
constexpr tmsize_t MAX_LIBRARY_ALLOCATION = tmsize_t(256) << 20;

// A file as libtiff reads it, and the first error libtiff told since the last forget_error().
struct MemoryFile {
    std::span<uint8_t const> bytes;
    uint64_t at = 0;
    std::string error;

    // Before a call whose failure is to be reported: what libtiff said before it (about a tag
    // it skipped, say) is no cause of that failure.
    void forget_error() { error.clear(); }
};

struct TiffClose {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using Tiff = std::unique_ptr<TIFF, TiffClose>;

// The first page's directory read by libtiff; throws Error naming `name` when libtiff refuses
// the file.
Tiff open_tiff(MemoryFile& file, std::string_view name);

// A tag's value, or libtiff's default for it, or `otherwise` where libtiff has none.
template <typename T>
T field_or(TIFF* tiff, uint32_t tag, T otherwise)
{
    T value {};
    return TIFFGetFieldDefaulted(tiff, tag, &value) ? value : otherwise;
}

// Our words for each kind of failure (the same in every format).
enum class Fault {
    Truncated, // "truncated file": the file ends before what it declares
    NotValid, // "not a valid TIFF file": the structure is not a TIFF page's
    Damaged, // "damaged TIFF image data": the coded pixels do not decode
    Unsupported, // "unsupported TIFF image": a kind of page we do not read
};

std::string_view fault_words(Fault fault);

// Throws Error("NAME: <fault's words> (<detail>)"). The detail is `detail` when given, else
// libtiff's last error made one short line: no file name, no "Sorry,", no number too large to
// mean anything to a person (such a text is left out). A libtiff text that tells of data past
// the end of the file makes the fault Truncated, whatever `fault` says.
[[noreturn]] void fail_as(Fault fault, std::string_view name, MemoryFile const& file, std::string_view detail = {});
[[noreturn]] void fail_as(Fault fault, std::string_view name, std::string_view detail = {});

// libtiff's message made a detail for a report: see fail_as. Empty when nothing is worth
// telling.
std::string short_detail(std::string_view message);

}
