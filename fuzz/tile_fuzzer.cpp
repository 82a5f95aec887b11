// What generation runs for each photo: make_tile on a file, with one TileScratch kept from
// input to input as a worker keeps it (the file buffer, the resizer and the pool of a
// progressive JPEG's coefficient arrays all reused), for only the part of the tile that can
// show on a small canvas, through every orientation the metadata can ask for.
//
// The input's last three bytes choose the canvas (0 to 64 pixels a side) and the ratio
// (1/128 to 2); the rest is the file, written to a file in memory (memfd) that make_tile
// reads by its path. As an oracle, the part made for the canvas must be exactly the top-left
// corner of the whole tile, made with the same scratch.

#include "base/error.h"
#include "formats/decode.h"
#include "memory/memory_budget.h"
#include "memory_file.h"
#include "mosaic/tile.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace nijiori;

// Photos above this many pixels are skipped: the fuzzer is to hunt bugs, not spend its time
// on pictures whose cost is only their size.
constexpr uint64_t MAX_FUZZ_PIXELS = uint64_t(1) << 22;
// Whole tiles compared with the part are kept below this many pixels for the same reason:
// under the fuzzer's instrumentation the resampler's inner loops run some fifty times
// slower, and the part alone is cheap.
constexpr uint64_t MAX_COMPARED_PIXELS = uint64_t(1) << 16;

// Stops a decode at its first sign of a size: begin() says the stored size.
struct SizeFound {
    int width, height;
};
class SizeProbe final : public RowSink {
public:
    void begin(DecodeInfo const& info) override { throw SizeFound { info.width, info.height }; }
    void put_row(int, uint8_t const*) override { }
};

// The stored size the file decodes to, or nullopt when it does not get that far.
std::optional<SizeFound> stored_size(std::span<uint8_t const> bytes)
{
    try {
        SizeProbe probe;
        decode_image(bytes, "fuzz", probe);
    } catch (SizeFound const& size) {
        return size;
    } catch (Error const&) { }
    return std::nullopt;
}

struct Worker {
    // Large whole-image buffers within what a fuzzing process may take.
    Worker()
    {
        memory_budget().set_source([] { return uint64_t(512) << 20; });
    }
    fuzzing::MemoryFile photo;
    TileScratch scratch;
};

// Kept for the whole run and never destroyed: the scratch's reservations must not outlive
// the memory budget at exit.
Worker& worker()
{
    static Worker* const kept = new Worker;
    return *kept;
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 3)
        return 0;
    size_t const file_size = size - 3;
    uint8_t const* options = data + file_size;
    Size const canvas { options[0] % 65, options[1] % 65 };
    double const scale = (options[2] + 1) / 128.0;

    auto const stored = stored_size({ data, file_size });
    if (stored && uint64_t(stored->width) * uint64_t(stored->height) > MAX_FUZZ_PIXELS)
        return 0;

    Worker& w = worker();
    w.photo.hold(data, file_size);
    std::optional<Raster> part;
    try {
        part = make_tile(w.photo.path(), scale, w.scratch, {}, canvas);
    } catch (Error const&) {
        return 0;
    }
    // Without the size (the probe may also fail for want of memory the scratch holds), no
    // oracle.
    if (!stored)
        return 0;
    Size const tile = scaled_size(stored->width, stored->height, scale);
    if (!part) {
        if (tile.width != 0 && tile.height != 0)
            std::abort(); // left out, though its tile has a size
        return 0;
    }
    if (uint64_t(tile.width) * uint64_t(tile.height) > MAX_COMPARED_PIXELS)
        return 0;
    std::optional<Raster> whole;
    try {
        whole = make_tile(w.photo.path(), scale, w.scratch);
    } catch (Error const&) {
        std::abort(); // the same bytes failed once the whole tile was asked for
    }
    if (!whole || part->width() != std::min(whole->width(), canvas.width)
        || part->height() != std::min(whole->height(), canvas.height))
        std::abort();
    for (int y = 0; y < part->height(); ++y)
        if (std::memcmp(part->row(y), whole->row(y), part->stride()) != 0)
            std::abort(); // the part differs from the corner of the whole tile
    return 0;
}
