#pragma once

#include "imaging/raster.h"

#include <lcms2.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nijiori::test {

// A photo's stored samples and the profile embedded with them, read without our colour code.
struct StoredSamples {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels; // 3 bytes a pixel (grey: R = G = B), or 4 (CMYK)
    cmsUInt32Number format = TYPE_RGB_8; // as Little CMS reads `pixels`
    std::vector<uint8_t> profile; // empty: none
};

// CMYK JPEGs through libjpeg (Adobe's inverted inks where the file has Adobe's marker, as Little
// CMS's jpgicc reads them; the profile joined by libjpeg), CMYK TIFFs (8 bits, contiguous)
// through libtiff; any other photo as our decoder gives its rows before any conversion, with
// the profile it found.
StoredSamples stored_samples(std::string const& path);

// Little CMS's conversion of the samples through their profile into its own sRGB, perceptual,
// as its jpgicc and tificc make it. Fails the test if Little CMS cannot convert them.
Raster converted_by_little_cms(StoredSamples const& samples);

}
