/*
 * Joins the ICC profile pieces carried by a JPEG's APP2 segments into colour.icc. A single pass
 * checks each segment and files its payload, as a view, under its sequence number. Bytes are
 * copied only once the set is complete and within the size bound, so a rejected set leaves through
 * drop_profile before anything is joined.
 */
#include "formats/jpeg/jpeg_icc.h"

#include "colour/icc_profile.h"

#include <cstring>

namespace nijiori {

namespace {

constexpr char ICC_SIGNATURE[] = "ICC_PROFILE"; // and its NUL: 12 bytes
constexpr size_t ICC_HEADER_BYTES = sizeof ICC_SIGNATURE + 2; // + sequence number and count

bool is_icc_segment(std::span<uint8_t const> segment)
{
    return segment.size() >= ICC_HEADER_BYTES && std::memcmp(segment.data(), ICC_SIGNATURE, sizeof ICC_SIGNATURE) == 0;
}

}

void read_jpeg_icc(std::vector<std::span<uint8_t const>> const& app2_segments, EmbeddedColour& colour)
{
    // parts[n - 1]: the payload of sequence number n.
    std::vector<std::span<uint8_t const>> parts;
    std::vector<bool> seen;
    size_t total = 0;
    for (auto const segment : app2_segments) {
        if (!is_icc_segment(segment))
            continue;
        unsigned const number = segment[sizeof ICC_SIGNATURE];
        unsigned const count = segment[sizeof ICC_SIGNATURE + 1];
        // The first ICC segment fixes the count that later ones must repeat. A count of 0 has to
        // be refused, as parts would stay empty and the next segment would pass for the first.
        if (parts.empty()) {
            if (count == 0)
                return drop_profile(colour, "profile segments of a count of 0");
            parts.resize(count);
            seen.resize(count);
        }
        if (count != parts.size())
            return drop_profile(colour, "profile segments of differing counts");
        // The range tests run first to keep seen[number - 1] in bounds: with a count of 3, only 1
        // to 3 reach it.
        if (number == 0 || number > count || seen[number - 1])
            return drop_profile(colour, "profile segments numbered out of order");
        seen[number - 1] = true;
        parts[number - 1] = segment.subspan(ICC_HEADER_BYTES);
        total += parts[number - 1].size();
    }
    if (parts.empty())
        return;
    for (bool const found : seen)
        if (!found)
            return drop_profile(colour, "profile segments missing");
    if (total > MAX_PROFILE_BYTES)
        return drop_profile(colour, "profile larger than 4 MiB");
    colour.icc.clear();
    colour.icc.reserve(total);
    for (auto const part : parts)
        colour.icc.insert(colour.icc.end(), part.begin(), part.end());
    colour.note.clear();
}

}
