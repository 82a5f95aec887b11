#pragma once

#include "colour/colour_conversion.h"
#include "formats/samples.h"
#include "formats/tiff/tiff_lab.h"
#include "formats/tiff/tiff_layout.h"

#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace nijiori::tiff {

// The samples of one stored row (as libtiff decodes them: fill order and predictors undone,
// 16-bit samples in this machine's byte order) turned into RGB:
// - grey, black or white is zero, 1, 2, 4, 8 or 16 bits: scaled to 0..255 (1 bit to 0 and
//   255, 4 bits to multiples of 17);
// - palette, 1 to 8 bits: the colour map's 16-bit entries rounded to 8 bits, unless every
//   entry is below 256 (a writer that stored 8-bit values), which are taken as they are, as
//   libtiff's RGBA reader does;
// - RGB, 8 or 16 bits; JPEG-compressed YCbCr, which libjpeg turns into RGB;
// - CMYK (separated, ink set CMYK), 8 or 16 bits: through the page's CMYK profile where it has
//   one (as Little CMS's tificc converts it), else see cmyk_to_rgb;
// - CIE L*a*b* (CIELab and ICCLab), 8 or 16 bits: LabToSrgb.
// 16-bit samples are rounded to 8 bits (narrow_to_8_bits). Extra samples (alpha, associated
// or not) are dropped, never blended: every pixel keeps the colour it stores.
class Converter {
public:
    // The page's colour map, for a palette page, is read from `tiff`. `cmyk_profile`: the
    // conversion of a CMYK page's samples through its profile; null for cmyk_to_rgb.
    Converter(TIFF* tiff, Page const& page, std::shared_ptr<ColourTransform const> cmyk_profile = nullptr);

    // `planes`: the row of each plane (one plane holding every sample when they are not
    // separate). `rgb`: the page's width in pixels of R, G, B.
    void convert(uint8_t const* const* planes, uint8_t* rgb);

private:
    void copy_rgb8(uint8_t const* const* planes, uint8_t* rgb) const;
    uint32_t sample(uint8_t const* const* planes, uint32_t x, int channel) const;

    Page const& m_page;
    Palette m_palette;
    std::optional<LabToSrgb> m_lab;
    std::vector<uint8_t> m_cmyk; // a row of CMYK, 4 bytes a pixel
    std::shared_ptr<ColourTransform const> m_cmyk_profile;
};

// CMYK (0 no ink, 255 full ink) to RGB with no colour profile, as general-purpose image
// libraries convert it: R = (255 - C)(255 - K) / 255, rounded, and so on. `count` pixels.
void cmyk_to_rgb(uint8_t const* cmyk, size_t count, uint8_t* rgb);

}
