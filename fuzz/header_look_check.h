// Holds a format's header look (its read_header) to its decode of the same bytes: a fault the
// look finds is the decode's, in the same words; a header it reads tells the size the decode
// begins with. The first half of the bytes, looked at as the first bytes of a longer file,
// answers nothing yet, the same header, or a refusal that the whole file's look gives too.
// Any break is a finding (abort).

#pragma once

#include "base/error.h"
#include "formats/decoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nijiori::fuzzing {

// What a decode or a look came to: its refusal, or the size it told (0 x 0: nothing yet).
struct Verdict {
    std::optional<std::string> refusal;
    int width = 0;
    int height = 0;
};

inline Verdict look_with(
    ReadHeaderFunction look, std::span<uint8_t const> bytes, bool whole_file, std::string_view name)
{
    Verdict verdict;
    try {
        if (std::optional<PictureHeader> const header = look(bytes, whole_file, name)) {
            verdict.width = header->width;
            verdict.height = header->height;
        }
    } catch (Error const& error) {
        verdict.refusal = error.what();
    }
    return verdict;
}

inline void check_header_look(
    ReadHeaderFunction look, std::span<uint8_t const> bytes, std::string_view name, Verdict const& decoded)
{
    Verdict const whole = look_with(look, bytes, true, name);
    if (whole.refusal && whole.refusal != decoded.refusal)
        std::abort(); // the look refused in other words than the decode, or refused what decodes
    if (!whole.refusal && !decoded.refusal && (whole.width != decoded.width || whole.height != decoded.height))
        std::abort();
    Verdict const first = look_with(look, bytes.first(bytes.size() / 2), false, name);
    if (first.refusal && first.refusal != whole.refusal)
        std::abort();
    if (!first.refusal && first.width != 0 && !whole.refusal
        && (first.width != whole.width || first.height != whole.height))
        std::abort();
}

}
