/*
 * Reads a photo's stored samples with its embedded ICC profile and has Little CMS turn them into
 * sRGB, as a reference picture for tests. stored_samples tries the CMYK JPEG reader first, then
 * the CMYK TIFF reader, and falls back on the program's own decoder. Whichever reader succeeds
 * fills the same struct, whose format tells Little CMS how the pixel bytes lie.
 * converted_by_little_cms needs that struct alone and no longer touches the file.
 */
#include "support/colour_reference.h"

#include "formats/decode.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>

namespace nijiori::test {

namespace {

bool is_cmyk_jpeg(std::vector<uint8_t> const& file)
{
    // FF D8 opens a JPEG. Other formats must stop here, because libjpeg's standard error manager
    // ends the process when the header is not a JPEG's.
    if (file.size() < 3 || file[0] != 0xff || file[1] != 0xd8)
        return false;
    jpeg_decompress_struct cinfo {};
    jpeg_error_mgr errors {};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&cinfo, TRUE);
    // YCCK is CMYK with the first three inks stored in YCbCr form, so both count.
    bool const cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    jpeg_destroy_decompress(&cinfo);
    return cmyk;
}

StoredSamples jpeg_cmyk_samples(std::vector<uint8_t> const& file)
{
    jpeg_decompress_struct cinfo {};
    jpeg_error_mgr errors {};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
    // APP2 markers carry the ICC profile. libjpeg drops them unless told to keep them before the
    // header is read, and the profile call below would then find nothing.
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xffff);
    jpeg_read_header(&cinfo, TRUE);
    StoredSamples samples;
    JOCTET* profile = nullptr;
    unsigned int length = 0;
    // libjpeg allocates the joined profile with malloc and leaves it to the caller to free.
    // Without a profile the call returns false and samples.profile stays empty.
    if (jpeg_read_icc_profile(&cinfo, &profile, &length)) {
        samples.profile.assign(profile, profile + length);
        std::free(profile);
    }
    // This turns YCCK into CMYK but does not undo inverted inks; the format chosen below tells
    // Little CMS about those.
    cinfo.out_color_space = JCS_CMYK;
    jpeg_start_decompress(&cinfo);
    samples.width = int(cinfo.output_width);
    samples.height = int(cinfo.output_height);
    samples.format = cinfo.saw_Adobe_marker ? TYPE_CMYK_8_REV : TYPE_CMYK_8;
    samples.pixels.resize(size_t(samples.width) * size_t(samples.height) * 4);
    // jpeg_read_scanlines advances output_scanline itself, so the row address is worked out afresh
    // each time: at width 10, row 3 starts at byte 120.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = samples.pixels.data() + size_t(cinfo.output_scanline) * size_t(samples.width) * 4;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return samples;
}

// nullopt-like: width 0 when the file is not a CMYK TIFF.
StoredSamples tiff_cmyk_samples(std::string const& path)
{
    StoredSamples samples;
    // The warning handler is global to libtiff, so it is silenced for the open alone and then put
    // back.
    TIFFErrorHandler const quiet = TIFFSetWarningHandler(nullptr);
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    TIFFSetWarningHandler(quiet);
    if (!tiff)
        return samples;
    uint16_t photometric = 0;
    uint16_t bits = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    if (photometric == PHOTOMETRIC_SEPARATED && bits == 8) {
        uint32_t length = 0;
        void* profile = nullptr;
        // The profile's memory belongs to libtiff, so it is copied before TIFFClose.
        if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &length, &profile))
            samples.profile.assign(static_cast<uint8_t*>(profile), static_cast<uint8_t*>(profile) + length);
        samples.width = int(width);
        samples.height = int(height);
        samples.format = TYPE_CMYK_8;
        samples.pixels.resize(size_t(width) * height * 4);
        for (uint32_t y = 0; y < height; ++y)
            TIFFReadScanline(tiff, samples.pixels.data() + size_t(y) * width * 4, y, 0);
    }
    TIFFClose(tiff);
    return samples;
}

}

StoredSamples stored_samples(std::string const& path)
{
    std::string const bytes = read_bytes(path);
    std::vector<uint8_t> const file(bytes.begin(), bytes.end());
    if (is_cmyk_jpeg(file))
        return jpeg_cmyk_samples(file);
    // A width of 0 means that the file is no 8-bit CMYK TIFF, and the program's decoder takes
    // over.
    if (StoredSamples cmyk = tiff_cmyk_samples(path); cmyk.width > 0)
        return cmyk;
    DecodedImage decoded = decode_image(file, path);
    StoredSamples samples;
    samples.width = decoded.raster.width();
    samples.height = decoded.raster.height();
    samples.pixels.assign(decoded.raster.data(), decoded.raster.data() + decoded.raster.byte_size());
    samples.profile = decoded.info.colour.icc;
    if (decoded.info.colour.model == ColourModel::Grey)
        samples.format = TYPE_GRAY_8 | EXTRA_SH(2); // R of R = G = B; G and B passed over
    return samples;
}

Raster converted_by_little_cms(StoredSamples const& samples)
{
    cmsHPROFILE input = cmsOpenProfileFromMem(samples.profile.data(), cmsUInt32Number(samples.profile.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM transform
        = cmsCreateTransform(input, samples.format, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
    Raster raster = Raster::create(samples.width, samples.height);
    if (transform) {
        // This sum is the pixel size because each format used here has 8-bit channels: CMYK 4 + 0,
        // RGB 3 + 0, grey 1 + 2 = 3.
        size_t const pixel_bytes = T_CHANNELS(samples.format) + T_EXTRA(samples.format);
        for (int y = 0; y < samples.height; ++y)
            cmsDoTransform(transform, samples.pixels.data() + size_t(y) * size_t(samples.width) * pixel_bytes,
                raster.row(y), cmsUInt32Number(samples.width));
        cmsDeleteTransform(transform);
    }
    cmsCloseProfile(srgb);
    if (input)
        cmsCloseProfile(input);
    // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void.
    EXPECT_NE(transform, nullptr) << "Little CMS converts the photo's profile";
    return raster;
}

}
