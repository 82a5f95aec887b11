#pragma once

// A photo's colours brought into sRGB, the space every program reads the saved PNG in (it
// carries no profile): its embedded profile, or its code points, turned into one Little CMS
// transform that is built once per distinct profile and reused for every row of every photo
// that carries it.
//
// - Every decoded row is converted, before the photo is reduced, so that a tile is the tile of
//   the photo as a colour-managed viewer shows it. Converting the reduced tile instead would
//   cost next to nothing, but it is not the same picture wherever neighbouring colours differ
//   a lot: the conversion's curves and its clipping to sRGB's gamut do not commute with the
//   averaging of the reduction. Measured with colour-bench at 0.1 (Display P3): on 24 grainy
//   camera-like photos up to 59 levels off, 0.49 on average, 4.7 % of pixels more than 5 off;
//   on a real photo up to 21, 0.16 on average; on a chart of saturated blocks, up to 111.
//   The price: Little CMS converts some 8 ns a pixel, more than a JPEG's whole decode and
//   reduction, so that a folder of tagged JPEGs takes about twice as long as untagged
//   (mosaic-bench, 24 photos of 16 megapixels: 1.9 times on 15 workers, 2.4 on one).
//
// - Rendering intent: perceptual, as viewers use. For the matrix-and-curves profiles of phones
//   and cameras it is the same as relative colorimetric (they have no perceptual tables).
// - No black-point compensation, as Little CMS's jpgicc converts by default: a
//   matrix-and-curves profile's black is already sRGB's black, and a print profile's perceptual
//   tables already bring its paper and ink to the profile connection space's range.
// - Untagged pixels, and pixels whose profile is sRGB's, are left exactly as they are: the
//   identity is recognised (profile_is_srgb), never computed.
// - A profile never costs a photo. One that is damaged, truncated, too large, of a class or
//   colour space that does not fit the pixels, or that Little CMS refuses, is ignored, and the
//   photo reads as untagged.

#include "colour/embedded_colour.h"
#include "imaging/resample/resample.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

namespace nijiori {

// One conversion to sRGB, built by Little CMS, immutable once built: safe to use from any
// number of threads at once (made without Little CMS's one-pixel cache, the only state a
// transform changes as it runs).
class ColourTransform {
public:
    virtual ~ColourTransform() = default;
    // `pixels` pixels of the input kind (RGB: 3 bytes, R = G = B for grey; CMYK: 4 bytes) into
    // packed 8-bit sRGB. `in` may be `out` for 3-byte input.
    virtual void convert(uint8_t const* in, uint8_t* out, size_t pixels) const = 0;
    // How it converts, for the benches: "Little CMS", "matrix-shaper, AVX-512"...
    virtual char const* method() const = 0;
    // Where it converts rows straight into the resizer's planes: what splits them so. Null:
    // rows are converted, then split.
    virtual BicubicResizer::PlaneSplitter const* plane_splitter() const { return nullptr; }
};

// What is made of a picture's colours: a conversion, or none (the pixels are sRGB as they are),
// and the words photo-probe shows for it: the profile's description ("Display P3"), "none", or
// "ignored: REASON".
struct ColourConversion {
    std::shared_ptr<ColourTransform const> transform;
    std::string note = "none";
};

// The conversions of one generation, each built the first time a photo asks for its profile and
// shared by every worker after that: a phone's photos all carry the same profile. Thread-safe.
// Asking for a profile parses it; the decoders and the tile sink ask only after the photo's
// header has passed its checks.
class ConversionCache {
public:
    ConversionCache();
    ~ConversionCache();
    ConversionCache(ConversionCache const&) = delete;
    ConversionCache& operator=(ConversionCache const&) = delete;

    // For rows of RGB (or grey, R = G = B) pixels, as a decoder gives them to its sink. The
    // profile first; code points where there is none, or it is ignored.
    ColourConversion for_rows(EmbeddedColour const& colour);

    // For CMYK pixels through their profile (a decoder converts those itself): `inverted` for
    // the ink values Adobe software writes (255 = no ink). A null transform where the profile is
    // missing or ignored: the decoder keeps its own formula then.
    ColourConversion for_cmyk(std::span<uint8_t const> icc, bool inverted);

private:
    struct Entry;
    ColourConversion find_or_build(std::string key, std::function<ColourConversion()> const& build);

    std::mutex m_mutex;
    std::unordered_map<std::string, std::shared_ptr<Entry>> m_entries;
    size_t m_key_bytes = 0;
};

// For a decoder that converts CMYK itself: the conversion through `colour`'s profile (from
// `cache` where the sink offers one, else built for this photo alone), and `colour` turned into
// what the sink is to be told: no profile left to apply, and a note of the one applied (or why
// it was ignored). Null when there is no profile or it is ignored: the decoder's own formula
// then.
std::shared_ptr<ColourTransform const> take_cmyk_conversion(
    EmbeddedColour& colour, ConversionCache* cache, bool inverted);

// What photo-probe shows of a decoded picture's colours: what the decoder noted, else what
// `cache` makes of them.
std::string describe_colour(EmbeddedColour const& colour, ConversionCache& cache);

}
