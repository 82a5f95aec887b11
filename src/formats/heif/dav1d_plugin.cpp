/*
 * Decodes AV1 pictures for libheif through dav1d, behind the table of callbacks that
 * dav1d_plugin() hands out. libheif opens a decoder, pushes the coded data, asks for the image and
 * frees the decoder; a Decoder carries the dav1d context and the pending data between those calls.
 * The callbacks have no parameter for the limits, so ScopedAv1Threads puts them in a thread-local
 * that new_decoder reads. The decoded frame is copied into an image of libheif's, after which
 * dav1d's own can be released.
 */
#include "formats/heif/dav1d_plugin.h"

#include "imaging/raster.h"

#include <dav1d/dav1d.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace nijiori::heif {

namespace {

// libheif picks the plugin of the highest priority: its dav1d plugin says 150, aom 100.
constexpr int PRIORITY = 200;

struct Limits {
    int threads = 1;
    uint64_t max_pixels = MAX_PHOTO_PIXELS;
};
thread_local Limits t_limits;

// What one decode keeps between libheif's calls. A nonzero `data.sz` means input that dav1d has
// not taken yet and that free_decoder must release.
struct Decoder {
    Dav1dContext* context = nullptr;
    Dav1dData data {};
};

heif_error success()
{
    return { heif_error_Ok, heif_suberror_Unspecified, "Success" };
}

// The error holds the bare pointer, so `what` must outlive it: the callers here pass string
// literals.
heif_error refused(char const* what)
{
    return { heif_error_Decoder_plugin_error, heif_suberror_Unspecified, what };
}

char const* plugin_name()
{
    return "dav1d (nijiori: threads and frame size bounded)";
}

// Zero tells libheif that this plugin does not take the format, which leaves it to other plugins.
int does_support_format(heif_compression_format format)
{
    return format == heif_compression_AV1 ? PRIORITY : 0;
}

heif_error new_decoder(void** out)
{
    // Owned here until dav1d has opened, so that a failure frees it; after release() libheif holds
    // it and gives it back to free_decoder.
    auto decoder = std::make_unique<Decoder>();
    Dav1dSettings settings;
    dav1d_default_settings(&settings);
    // dav1d reads 0 as a thread count of its own choice from the machine's processors, so a limit
    // of 0 must become 1.
    settings.n_threads = std::clamp(t_limits.threads, 1, DAV1D_MAX_THREADS);
    settings.max_frame_delay = 1;
    settings.frame_size_limit = unsigned(std::min<uint64_t>(t_limits.max_pixels, MAX_PHOTO_PIXELS));
    // With this off dav1d outputs the highest spatial layer, not a picture for each layer;
    // decode_image takes a single one.
    settings.all_layers = 0;
    if (dav1d_open(&decoder->context, &settings) != 0)
        return refused("dav1d could not start");
    *out = decoder.release();
    return success();
}

void free_decoder(void* raw)
{
    std::unique_ptr<Decoder> const decoder(static_cast<Decoder*>(raw));
    if (!decoder)
        return;
    // Input is left over when the decode failed early or was never asked for.
    if (decoder->data.sz)
        dav1d_data_unref(&decoder->data);
    if (decoder->context)
        dav1d_close(&decoder->context);
}

void set_strict_decoding(void*, int)
{ }

heif_error push_data(void* raw, void const* data, size_t size)
{
    auto* const decoder = static_cast<Decoder*>(raw);
    // A second push would overwrite the reference to the pending buffer and leak it.
    if (decoder->data.sz)
        return refused("AV1 data given twice");
    if (size == 0)
        return refused("no AV1 data");
    // dav1d reads from a reference-counted buffer of its own, so the caller's bytes need not
    // outlive this call.
    uint8_t* const copy = dav1d_data_create(&decoder->data, size);
    if (!copy)
        return { heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory" };
    std::memcpy(copy, data, size);
    return success();
}

// Sends the data and takes the one picture, as libheif's plugin does (dav1d/dav1d.h: send
// until it takes no more, get until a picture comes or the data is spent).
bool decode_frame(Decoder& decoder, Dav1dPicture& frame)
{
    // After the data is spent, one more round asks dav1d for a frame it may still hold. A second
    // EAGAIN then ends the loop as a failure instead of spinning.
    bool flushed = false;
    for (;;) {
        // EAGAIN here is no fault: dav1d takes no more until a picture is fetched, and `data`
        // keeps what is unsent for the next round.
        int const sent = dav1d_send_data(decoder.context, &decoder.data);
        if (sent < 0 && sent != DAV1D_ERR(EAGAIN))
            return false;
        int const got = dav1d_get_picture(decoder.context, &frame);
        if (got == DAV1D_ERR(EAGAIN) && !flushed) {
            flushed = decoder.data.sz == 0;
            continue;
        }
        return got >= 0;
    }
}

void set_code_points(heif_image* image, Dav1dSequenceHeader const& sequence)
{
    // If the profile cannot be allocated, the image goes without one and the decode still
    // succeeds.
    heif_color_profile_nclx* const nclx = heif_nclx_color_profile_alloc();
    if (!nclx)
        return;
    // Values libheif does not know leave its defaults.
    heif_nclx_color_profile_set_color_primaries(nclx, uint16_t(sequence.pri));
    heif_nclx_color_profile_set_transfer_characteristics(nclx, uint16_t(sequence.trc));
    heif_nclx_color_profile_set_matrix_coefficients(nclx, uint16_t(sequence.mtrx));
    nclx->full_range_flag = sequence.color_range != 0;
    heif_image_set_nclx_color_profile(image, nclx);
    heif_nclx_color_profile_free(nclx);
}

// The picture's planes copied into a libheif image.
heif_error to_heif_image(Dav1dPicture const& frame, heif_image** out)
{
    heif_chroma chroma = heif_chroma_444;
    switch (frame.p.layout) {
    case DAV1D_PIXEL_LAYOUT_I400:
        chroma = heif_chroma_monochrome;
        break;
    case DAV1D_PIXEL_LAYOUT_I420:
        chroma = heif_chroma_420;
        break;
    case DAV1D_PIXEL_LAYOUT_I422:
        chroma = heif_chroma_422;
        break;
    case DAV1D_PIXEL_LAYOUT_I444:
        break;
    }
    bool const grey = chroma == heif_chroma_monochrome;
    heif_image* image = nullptr;
    heif_error const created = heif_image_create(
        frame.p.w, frame.p.h, grey ? heif_colorspace_monochrome : heif_colorspace_YCbCr, chroma, &image);
    if (created.code != heif_error_Ok)
        return created;
    // Chroma sizes round up: a 4:2:0 frame of 5 by 3 has chroma planes of (5 + 1) >> 1 = 3 by (3 +
    // 1) >> 1 = 2. A shift of 0 leaves the size as it is.
    int const shift_x = chroma == heif_chroma_420 || chroma == heif_chroma_422;
    int const shift_y = chroma == heif_chroma_420;
    heif_channel const channels[] = { heif_channel_Y, heif_channel_Cb, heif_channel_Cr };
    size_t const sample_bytes = frame.p.bpc > 8 ? 2 : 1;
    for (int c = 0; c < (grey ? 1 : 3); ++c) {
        int const width = c == 0 ? frame.p.w : (frame.p.w + shift_x) >> shift_x;
        int const height = c == 0 ? frame.p.h : (frame.p.h + shift_y) >> shift_y;
        heif_error const added = heif_image_add_plane(image, channels[c], width, height, frame.p.bpc);
        if (added.code != heif_error_Ok) {
            heif_image_release(image);
            return added;
        }
        int stride = 0;
        uint8_t* const to = heif_image_get_plane(image, channels[c], &stride);
        auto const* const from = static_cast<uint8_t const*>(frame.data[c]);
        // dav1d keeps one stride for luma and one shared by both chroma planes. It may differ from
        // libheif's, hence the copy row by row.
        ptrdiff_t const from_stride = frame.stride[c > 0];
        for (int y = 0; y < height; ++y)
            std::memcpy(to + ptrdiff_t(y) * stride, from + y * from_stride, size_t(width) * sample_bytes);
    }
    set_code_points(image, *frame.seq_hdr);
    *out = image;
    return success();
}

heif_error decode_image(void* raw, heif_image** out)
{
    auto* const decoder = static_cast<Decoder*>(raw);
    Dav1dPicture frame {};
    if (!decode_frame(*decoder, frame))
        return refused("dav1d refused the data");
    // The frame is released whether or not the copy succeeded, as to_heif_image keeps no pointer
    // into it.
    heif_error const made = to_heif_image(frame, out);
    dav1d_picture_unref(&frame);
    return made;
}

heif_decoder_plugin const PLUGIN {
    3, // the plugin API of libheif 1.15
    plugin_name,
    nullptr,
    nullptr,
    does_support_format,
    new_decoder,
    free_decoder,
    push_data,
    decode_image,
    set_strict_decoding,
    "nijiori-dav1d",
};

}

heif_decoder_plugin const* dav1d_plugin()
{
    return &PLUGIN;
}

// Saving the previous limits lets scopes nest. The object must die on the thread that made it,
// since the destructor writes that thread's limits. A decoder already open keeps the limits it was
// opened with.
ScopedAv1Threads::ScopedAv1Threads(int threads, uint64_t max_pixels)
    : m_saved_threads(t_limits.threads)
    , m_saved_pixels(t_limits.max_pixels)
{
    t_limits = { threads, max_pixels };
}

ScopedAv1Threads::~ScopedAv1Threads()
{
    t_limits = { m_saved_threads, m_saved_pixels };
}

}
