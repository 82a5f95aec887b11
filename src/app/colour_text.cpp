/*
 * Checks for a # and one to four hex digits per channel, then brings each channel to 8 bits.
 */
#include "app/colour_text.h"

#include "base/error.h"

#include <cctype>
#include <cstdint>
#include <string>

namespace nijiori {

Rgb parse_colour_text(std::string_view text)
{
    auto bad = [&]() -> Rgb { throw Error("not a colour: \"" + std::string(text) + "\""); };
    if (text.size() < 4 || text[0] != '#')
        return bad();
    auto digits = text.substr(1);
    // With the length check above, this leaves 3, 6, 9 or 12 digits, so a channel is never empty.
    if (digits.size() % 3 != 0 || digits.size() > 12)
        return bad();
    for (char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return bad();
    }
    size_t const width = digits.size() / 3;
    auto channel = [&](size_t index) -> uint8_t {
        unsigned value = 0;
        for (char c : digits.substr(index * width, width))
            value = value * 16
                + unsigned(std::isdigit(static_cast<unsigned char>(c))
                        ? c - '0'
                        : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        // Tk keeps the leading bits of each channel; #abc means #a0b0c0.
        if (width == 1)
            return uint8_t(value << 4);
        // Keeps the top two digits: in #123456789 red is 0x123, shifted by 4 to 0x12; two-digit
        // channels shift by 0.
        return uint8_t(value >> (4 * (width - 2)));
    };
    return { channel(0), channel(1), channel(2) };
}

}
