/*
 * Checks a profile's header fields against the pixels it is meant to describe, and records in an
 * EmbeddedColour whether a profile was kept or set aside. header_fault reads fixed offsets and
 * compares them with four-character signatures, so its length test has to come before any of those
 * reads. It returns the bare reason, while keep_profile and drop_profile pass theirs through
 * ignored() to form the note. No state is held between calls.
 */
#include "colour/icc_profile.h"

#include "base/byte_order.h" // ICC profiles are big-endian (ICC.1:2010 section 7.1.2)

#include <array>

namespace nijiori {

namespace {

// The header's fields used here (ICC.1:2010 section 7.2, Table 17).
constexpr size_t HEADER_BYTES = 128;
constexpr size_t SIZE_FIELD = 0;
constexpr size_t CLASS_FIELD = 12;
constexpr size_t SPACE_FIELD = 16;
constexpr size_t SIGNATURE_FIELD = 36;

// The first character goes into the top byte, matching a big-endian read of the same four bytes:
// "RGB " gives 0x52474220. Going through uint8_t keeps a negative char from sign-extending over
// the other bytes.
constexpr uint32_t signature(char const (&text)[5])
{
    return uint32_t(uint8_t(text[0])) << 24 | uint32_t(uint8_t(text[1])) << 16 | uint32_t(uint8_t(text[2])) << 8
        | uint32_t(uint8_t(text[3]));
}

// Colour space signatures (section 7.2.6, Table 19), and the words a note names them by.
struct SpaceName {
    uint32_t signature;
    char const* profile; // "an RGB profile"
};
constexpr std::array SPACE_NAMES {
    SpaceName { signature("RGB "), "an RGB profile" },
    SpaceName { signature("GRAY"), "a grey profile" },
    SpaceName { signature("CMYK"), "a CMYK profile" },
    SpaceName { signature("Lab "), "an L*a*b* profile" },
    SpaceName { signature("XYZ "), "an XYZ profile" },
    SpaceName { signature("YCbr"), "a YCbCr profile" },
    SpaceName { signature("CMY "), "a CMY profile" },
    SpaceName { signature("HSV "), "an HSV profile" },
    SpaceName { signature("HLS "), "an HLS profile" },
    SpaceName { signature("Luv "), "an L*u*v* profile" },
    SpaceName { signature("Yxy "), "a Yxy profile" },
};

std::string profile_of_space(uint32_t space)
{
    for (auto const& known : SPACE_NAMES)
        if (known.signature == space)
            return known.profile;
    return "a profile of an unknown colour space";
}

uint32_t space_of(ProfileInput input)
{
    switch (input) {
    case ProfileInput::Rgb:
        return signature("RGB ");
    case ProfileInput::Grey:
        return signature("GRAY");
    case ProfileInput::Cmyk:
        return signature("CMYK");
    }
    // Reached only by a value outside the enumeration; 0 equals none of the signatures in
    // SPACE_NAMES.
    return 0;
}

// Profile classes (section 7.2.5, Table 18) that cannot stand for a photo's colours.
std::optional<std::string> class_fault(uint32_t profile_class)
{
    if (profile_class == signature("scnr") || profile_class == signature("mntr") || profile_class == signature("prtr")
        || profile_class == signature("spac"))
        return std::nullopt;
    if (profile_class == signature("link"))
        return "a device link profile";
    if (profile_class == signature("abst"))
        return "an abstract profile";
    if (profile_class == signature("nmcl"))
        return "a named colour profile";
    return "a profile of unknown class";
}

}

void keep_profile(EmbeddedColour& colour, std::span<uint8_t const> bytes)
{
    // Returns with `colour` untouched, so a profile or note set earlier stays.
    if (bytes.empty())
        return;
    if (bytes.size() > MAX_PROFILE_BYTES) {
        colour.icc.clear();
        colour.note = ignored("profile larger than 4 MiB");
        return;
    }
    colour.icc.assign(bytes.begin(), bytes.end());
    // A note from an earlier, ignored profile must not stand beside bytes that are now kept.
    colour.note.clear();
}

void drop_profile(EmbeddedColour& colour, std::string_view reason)
{
    colour.icc.clear();
    colour.note = ignored(reason);
}

std::optional<std::string> header_fault(std::span<uint8_t const> bytes, ProfileInput input)
{
    // The header and the tag count that follows it.
    if (bytes.size() < HEADER_BYTES + 4)
        return "truncated profile";
    if (read_be32(bytes.data() + SIGNATURE_FIELD) != signature("acsp"))
        return "not an ICC profile";
    // Only a declared size beyond the bytes at hand is a fault; trailing bytes are accepted. A
    // header declaring 3000 bytes fails in a span of 2500 and passes in one of 3004.
    if (read_be32(bytes.data() + SIZE_FIELD) > bytes.size())
        return "truncated profile";
    if (auto fault = class_fault(read_be32(bytes.data() + CLASS_FIELD)))
        return fault;
    uint32_t const space = read_be32(bytes.data() + SPACE_FIELD);
    // The match is exact: a CMYK profile on Rgb input yields "a CMYK profile for RGB pixels".
    if (space != space_of(input)) {
        std::string const pixels = input == ProfileInput::Rgb ? "RGB" : input == ProfileInput::Grey ? "grey" : "CMYK";
        return profile_of_space(space) + " for " + pixels + " pixels";
    }
    return std::nullopt;
}

std::string ignored(std::string_view reason)
{
    return "ignored: " + std::string(reason);
}

}
