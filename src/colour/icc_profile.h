#pragma once

// An embedded ICC profile as bytes, before Little CMS sees it: its size bound and the checks of
// its header that decide whether it can describe a photo's pixels at all. Nothing here parses
// more than the 128-byte header (ICC.1:2010 section 7.2).

#include "colour/embedded_colour.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nijiori {

// Largest profile a decoder keeps. A display or camera profile takes a few kilobytes, the print
// profiles photos carry (CMYK tables of 17 or 33 points a side) up to about 2 MB; 4 MiB leaves
// room for those while a file (or a PNG's compressed iCCP) claiming more costs nothing. A photo
// is decoded whatever its profile's size: a larger one is only ignored.
inline constexpr size_t MAX_PROFILE_BYTES = size_t(4) << 20;

// The pixels a profile is asked to describe.
enum class ProfileInput {
    Rgb,
    Grey,
    Cmyk,
};

// Keeps `bytes` as the picture's profile when they are no larger than MAX_PROFILE_BYTES, and
// otherwise notes that it is ignored. An empty profile is no profile.
void keep_profile(EmbeddedColour& colour, std::span<uint8_t const> bytes);

// Notes that the file holds a profile that could not be read whole ("segments missing", ...):
// the picture is then decoded as if it had none.
void drop_profile(EmbeddedColour& colour, std::string_view reason);

// Why the profile in `bytes` cannot describe pixels of `input`, from its header alone: too
// short, truncated, not an ICC profile, of a class that describes no device or colour space
// (device links, abstract and named-colour profiles), or of another colour space than the
// pixels'. nullopt when the header fits.
std::optional<std::string> header_fault(std::span<uint8_t const> bytes, ProfileInput input);

// "ignored: REASON", the words photo-probe shows for a profile left aside.
std::string ignored(std::string_view reason);

}
