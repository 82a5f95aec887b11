/*
 * Turns one decoded row of a TIFF page into packed 8-bit RGB. The constructor prepares what the
 * page's kind needs: a palette, a Lab converter or a row buffer for CMYK. After that, convert
 * takes 8-bit RGB rows through a plain copy and reads other rows sample by sample at their own bit
 * depth. CMYK pixels are first gathered for the whole row, then converted together by the profile
 * or, without one, by a simple formula.
 */
#include "formats/tiff/tiff_converter.h"

#include <algorithm>
#include <cstring>

namespace nijiori::tiff {

namespace {

// Sample `index` of a row of `bits`-bit samples, packed from the most significant bit.
uint32_t sample_at(uint8_t const* row, size_t index, int bits)
{
    if (bits == 8)
        return row[index];
    if (bits == 16) {
        uint16_t value;
        // Copying the bytes avoids needing `row` to be aligned for a uint16_t.
        std::memcpy(&value, row + 2 * index, 2); // libtiff has put it in our byte order
        return value;
    }
    return packed_sample(row, index, unsigned(bits));
}

Palette read_palette(TIFF* tiff, int bits)
{
    uint16_t* map[3] = {};
    TIFFGetField(tiff, TIFFTAG_COLORMAP, &map[0], &map[1], &map[2]); // there: see kind_of
    size_t const entries = size_t(1) << bits;
    // One entry of 256 or more in any channel makes the whole map count as 16-bit, so 32768
    // becomes 128; otherwise the entries are taken as they are.
    bool eight_bit = true;
    for (auto const* channel : map)
        eight_bit = eight_bit && std::all_of(channel, channel + entries, [](uint16_t v) { return v < 256; });
    auto channel = [&](int c, size_t i) { return eight_bit ? uint8_t(map[c][i]) : narrow_to_8_bits(map[c][i], 16); };
    Palette palette;
    for (size_t i = 0; i < entries; ++i)
        palette[i] = Rgb { channel(0, i), channel(1, i), channel(2, i) };
    return palette;
}

}

void cmyk_to_rgb(uint8_t const* cmyk, size_t count, uint8_t* rgb)
{
    // Each ink and black scale the light left, rounded to nearest: C 100 with K 55 gives (155 *
    // 200 + 127) / 255 = 122.
    for (size_t x = 0; x < count; ++x, cmyk += 4, rgb += 3)
        for (int c = 0; c < 3; ++c)
            rgb[c] = uint8_t(((255 - cmyk[c]) * (255 - cmyk[3]) + 127) / 255);
}

Converter::Converter(TIFF* tiff, Page const& page, std::shared_ptr<ColourTransform const> cmyk_profile)
    : m_page(page)
    , m_cmyk_profile(std::move(cmyk_profile))
{
    if (page.kind == Kind::Palette)
        m_palette = read_palette(tiff, page.layout.bits);
    if (page.kind == Kind::Lab)
        m_lab.emplace(page.layout.bits, page.layout.photometric == PHOTOMETRIC_ICCLAB, page.white);
    if (page.kind == Kind::Cmyk)
        m_cmyk.resize(size_t(page.layout.width) * 4);
}

void Converter::copy_rgb8(uint8_t const* const* planes, uint8_t* rgb) const
{
    Layout const& layout = m_page.layout;
    if (!layout.separate && layout.samples == 3) {
        std::memcpy(rgb, planes[0], size_t(layout.width) * 3);
        return;
    }
    // Interleaved rows step over samples beyond the first three; a separate plane holds one sample
    // a pixel.
    size_t const step = layout.separate ? 1 : layout.samples;
    uint8_t const* red = planes[0];
    uint8_t const* green = layout.separate ? planes[1] : planes[0] + 1;
    uint8_t const* blue = layout.separate ? planes[2] : planes[0] + 2;
    for (size_t x = 0, at = 0; x < layout.width; ++x, at += step) {
        rgb[3 * x] = red[at];
        rgb[3 * x + 1] = green[at];
        rgb[3 * x + 2] = blue[at];
    }
}

uint32_t Converter::sample(uint8_t const* const* planes, uint32_t x, int channel) const
{
    Layout const& layout = m_page.layout;
    if (layout.separate)
        return sample_at(planes[channel], x, layout.bits);
    // With 4 samples a pixel, channel 1 of pixel 2 is sample 9.
    return sample_at(planes[0], size_t(x) * layout.samples + size_t(channel), layout.bits);
}

void Converter::convert(uint8_t const* const* planes, uint8_t* rgb)
{
    Layout const& layout = m_page.layout;
    // The common cases, without looking at each sample's bits: 8-bit RGB, with or without
    // samples beside it, in one plane or three.
    if (m_page.kind == Kind::Rgb && layout.bits == 8) {
        copy_rgb8(planes, rgb);
        return;
    }
    uint8_t value[4] = {};
    // Room for four samples, so the page's `channels` must not exceed 4.
    uint32_t raw[4] = {};
    uint8_t* const first = rgb;
    for (uint32_t x = 0; x < layout.width; ++x, rgb += 3) {
        for (int c = 0; c < m_page.channels; ++c) {
            raw[c] = sample(planes, x, c);
            // A palette index must stay unscaled: narrowing would turn 4-bit index 5 into 85.
            value[c] = m_page.kind == Kind::Palette ? uint8_t(raw[c]) : narrow_to_8_bits(raw[c], layout.bits);
        }
        switch (m_page.kind) {
        case Kind::Grey:
            rgb[0] = rgb[1] = rgb[2] = m_page.min_is_white ? uint8_t(255 - value[0]) : value[0];
            break;
        case Kind::Palette: {
            Rgb const colour = m_palette[value[0]];
            rgb[0] = colour.r;
            rgb[1] = colour.g;
            rgb[2] = colour.b;
            break;
        }
        case Kind::Rgb:
            std::memcpy(rgb, value, 3);
            break;
        case Kind::Cmyk:
            // Nothing goes to `rgb` yet; the row is converted after the loop, from `first`, since
            // `rgb` has moved on by then.
            std::memcpy(&m_cmyk[size_t(x) * 4], value, 4);
            break;
        case Kind::Lab:
            // Lab takes the raw samples, keeping the precision that narrowing would drop.
            m_lab->to_rgb(raw, rgb);
            break;
        case Kind::Library:
            break;
        }
    }
    if (m_page.kind == Kind::Cmyk && m_cmyk_profile)
        m_cmyk_profile->convert(m_cmyk.data(), first, layout.width);
    else if (m_page.kind == Kind::Cmyk)
        cmyk_to_rgb(m_cmyk.data(), layout.width, first);
}

}
