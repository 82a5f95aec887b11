#pragma once

// Our decoder of AV1 pictures for libheif: dav1d, as libheif 1.15's own plugin drives it, but
// with the threads and the frame size we allow. libheif's plugin opens dav1d with its default
// settings, which start a thread for every processor of the calling thread's affinity mask and
// keep several frames in flight (with the coefficients of a whole frame held for each) for
// every picture decoded: 15 threads per AVIF decode on a machine of 15 cores, whatever else
// runs. Ours opens it with as many threads as the decode is given (ScopedAv1Threads), one
// frame in flight (a still picture has one), and a frame no larger than the container says.

#include <libheif/heif_plugin.h>

#include <cstdint>

namespace nijiori::heif {

// The plugin, to register once with heif_register_decoder_plugin; its priority is above
// libheif's own AV1 decoders'.
heif_decoder_plugin const* dav1d_plugin();

// While it lives, AV1 pictures decoded on this thread by dav1d_plugin() run on `threads`
// threads (1: on the calling thread alone) and may be at most `max_pixels` large. Pictures
// decoded on other threads (libheif's grid tile threads) run on their own thread alone, up to
// the largest photo.
class ScopedAv1Threads {
public:
    ScopedAv1Threads(int threads, uint64_t max_pixels);
    ~ScopedAv1Threads();
    ScopedAv1Threads(ScopedAv1Threads const&) = delete;
    ScopedAv1Threads& operator=(ScopedAv1Threads const&) = delete;

private:
    int m_saved_threads;
    uint64_t m_saved_pixels;
};

}
