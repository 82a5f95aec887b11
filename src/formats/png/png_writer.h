#pragma once

#include "files/byte_sink.h"
#include "imaging/raster.h"
#include "memory/memory_budget.h"
#include "threads/worker_group.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace nijiori {

struct PngWriteOptions {
    // The threads that filter and compress. Without while_waiting the calling thread is one
    // of them; with it, the calling thread leaves the work to the others and only waits,
    // unless none of them could be started. When the system refuses to start some, the
    // writing goes on with those it has, down to the calling thread alone.
    ThreadSettings threads;
    // Filtered bytes a band holds, at least one row (0: sized from the image, png_band_rows).
    // The bytes written depend on it; tests set it to have as many bands as they need.
    size_t band_bytes = 0;
};

// Writes the PNG file of an RGB raster: signature, IHDR (colour type 2, 8 bits a channel,
// no interlace), IDAT chunks, IEND and nothing else; zlib at level 6. Bands of rows are
// filtered and compressed on several threads into one zlib stream and handed to the sink
// in order as they finish, so the whole compressed file is never held in memory: at most
// two bands a thread wait for their turn. The bands are cut at the same rows whatever the
// thread count, so the bytes do not depend on it.
class PngWriter {
public:
    // Checks the image and reserves in the memory budget every buffer that writing will use,
    // so that a file that cannot be written fails here, before anything is created. When
    // the buffers of the threads asked for do not fit, fewer threads are planned; when
    // not even one thread's fit, throws the budget's Error, reported under `what` (the file's
    // name). Throws Error for an empty image. The image must outlive the writer.
    PngWriter(Raster const& image, PngWriteOptions options = {}, std::string_view what = "PNG writer");

    // Writes the whole file to `sink`; each call writes the same bytes. Rethrows the first
    // error of the sink or of zlib once every thread has stopped.
    void write(ByteSink const& sink) const;

private:
    Raster const& m_image;
    PngWriteOptions m_options;
    size_t m_threads = 1;
    int m_band_rows = 1;
    size_t m_band_count = 1;
    MemoryReservation m_reservation;
};

// Rows of each band (the last may hold fewer) of a width x height image cut into bands of
// `band_bytes` filtered rows. For 0, the default, the image alone decides, never the threads
// (so that the bytes written do not depend on them): about 128 bands, each of 64 KiB to a
// megabyte, so that every core has bands to share even in a small mosaic.
int png_band_rows(int width, int height, size_t band_bytes = 0);

// The whole file in memory, written by PngWriter. The program saves by streaming; this is
// for the tools and tests that want the bytes themselves (photo-probe's tiles, test
// fixtures, the writer's own tests).
std::vector<uint8_t> encode_png(Raster const& image, size_t threads = 0);

// The rows as the PNG stream holds them before compression: a filter type byte and the
// filtered row each, filters chosen as PngWriter chooses them. For measuring zlib alone.
std::vector<uint8_t> filter_png_rows(Raster const& image);

}
