#include "mosaic/generate.h"

#include "imaging/decode.h"
#include "imaging/error.h"
#include "imaging/orientation.h"
#include "imaging/resample.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace nijiori {

bool has_photo_suffix(std::string_view name)
{
    static constexpr std::string_view suffixes[] = { ".png", ".jpg", ".jpeg", ".bmp" };
    for (auto suffix : suffixes) {
        if (name.size() < suffix.size())
            continue;
        auto tail = name.substr(name.size() - suffix.size());
        bool same = std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
        });
        if (same)
            return true;
    }
    return false;
}

std::vector<std::string> list_photo_names(std::string const& folder)
{
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(folder.c_str()), ::closedir);
    if (!directory)
        fail(folder, std::strerror(errno));
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(directory.get());
        if (!entry) {
            if (errno != 0)
                fail(folder, std::strerror(errno));
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (has_photo_suffix(name))
            names.emplace_back(name);
    }
    return names;
}

std::string join_path(std::string const& folder, std::string const& name)
{
    if (folder.empty() || folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

Rgb parse_colour_text(std::string_view text)
{
    auto bad = [&]() -> Rgb { throw Error("not a colour: \"" + std::string(text) + "\""); };
    if (text.size() < 4 || text[0] != '#')
        return bad();
    auto digits = text.substr(1);
    if (digits.size() % 3 != 0 || digits.size() > 12)
        return bad();
    for (char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return bad();
    }
    size_t const width = digits.size() / 3;
    auto channel = [&](size_t index) -> uint8_t {
        unsigned value = 0;
        for (char c : digits.substr(index * width, width))
            value = value * 16 + unsigned(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        // Tk keeps the leading bits of each channel; #abc means #a0b0c0.
        if (width == 1)
            return uint8_t(value << 4);
        return uint8_t(value >> (4 * (width - 2)));
    };
    return { channel(0), channel(1), channel(2) };
}

struct TileScratch {
    std::vector<uint8_t> file_bytes;
    BicubicResizer resizer;
};

void TileScratchDeleter::operator()(TileScratch* scratch) const
{
    std::unique_ptr<TileScratch>(scratch).reset();
}

TileScratchPtr make_tile_scratch()
{
    return TileScratchPtr(std::make_unique<TileScratch>().release());
}

namespace {

// Feeds the decoder's rows straight into the horizontal pass of the resizer, so a
// full-size photo is never held whole. The tile is made in the stored orientation and
// turned afterwards: each side is truncated separately, so trunc(stored_w * scale) is the
// upright tile's width or height alike, and the separable filter gives the same picture
// (up to rounding) whichever way round the passes run. A cancelled generation stops the
// decode at the next row.
class TileSink final : public RowSink {
public:
    TileSink(double scale, BicubicResizer& resizer, std::atomic<bool> const* cancelled)
        : m_scale(scale)
        , m_resizer(resizer)
        , m_cancelled(cancelled)
    {
    }

    void begin(int width, int height) override
    {
        Size const tile = scaled_size(width, height, m_scale);
        m_left_out = tile.width == 0 || tile.height == 0;
        if (!m_left_out)
            m_resizer.reset(width, height, tile.width, tile.height);
    }

    void put_row(int, uint8_t const* rgb) override
    {
        if (m_cancelled && m_cancelled->load(std::memory_order_relaxed))
            throw Error("cancelled");
        // A photo left out is still decoded to its end: a broken file must fail the same
        // way whatever its size.
        if (!m_left_out)
            m_resizer.add_row(rgb);
    }

    bool left_out() const { return m_left_out; }

private:
    double m_scale;
    BicubicResizer& m_resizer;
    std::atomic<bool> const* m_cancelled;
    bool m_left_out = true;
};

}

std::optional<Raster> make_tile(std::string const& path, double scale, TileScratch& scratch, std::atomic<bool> const* cancelled)
{
    read_file(path, scratch.file_bytes);
    TileSink sink(scale, scratch.resizer, cancelled);
    DecodeInfo const info = decode_image(scratch.file_bytes, path, sink);
    if (sink.left_out())
        return std::nullopt;
    return apply_orientation(scratch.resizer.finish(), info.orientation);
}

Random seeded_random()
{
    std::random_device device;
    std::seed_seq seed { device(), device(), device(), device(), device(), device(), device(), device() };
    return Random(seed);
}

namespace {

// The tiles of one generation, made on worker threads and handed to the pasting thread in
// order. A slot per photo; workers claim photos in order, one at a time each, so at most
// `workers` full-size photos are being worked on. Finished tiles may wait for their turn to
// be pasted (a large photo ahead of them is still being decoded), but only up to
// TILES_AHEAD photos and TILE_BUFFER_BYTES of tiles: memory stays bounded, and a worker
// need not idle behind one slow photo.
class TilePipeline {
public:
    static constexpr size_t TILES_AHEAD = 32;
    static constexpr size_t TILE_BUFFER_BYTES = size_t(128) << 20;

    TilePipeline(std::string const& folder, std::vector<std::string> const& names, double scale, int workers)
        : m_folder(folder)
        , m_names(names)
        , m_scale(scale)
        , m_slots(names.size())
        , m_window(std::max<size_t>(TILES_AHEAD, size_t(workers) + 1))
    {
        for (int i = 0; i < workers; ++i)
            m_threads.emplace_back([this] { work(); });
    }

    // Abandons whatever is still being made (an error ended the generation) and waits for
    // the workers; a decode in progress stops at its next row.
    ~TilePipeline()
    {
        cancel();
        for (auto& thread : m_threads)
            thread.join();
    }

    // Waits for the tile of photo `index`, calling `while_waiting` now and then.
    // Rethrows that photo's error.
    std::optional<Raster> take(size_t index, std::function<void()> const& while_waiting)
    {
        std::unique_lock lock(m_mutex);
        while (!m_slots[index].done) {
            if (while_waiting) {
                m_tile_ready.wait_for(lock, std::chrono::milliseconds(20));
                lock.unlock();
                while_waiting();
                lock.lock();
            } else {
                m_tile_ready.wait(lock);
            }
        }
        Slot slot = std::move(m_slots[index]);
        m_pasted = index + 1;
        if (slot.tile)
            m_buffered_bytes -= slot.tile->byte_size();
        lock.unlock();
        m_wake_workers.notify_all();
        if (slot.error) {
            cancel();
            std::rethrow_exception(slot.error);
        }
        return std::move(slot.tile);
    }

private:
    struct Slot {
        bool done = false;
        std::optional<Raster> tile;
        std::exception_ptr error;
    };

    void cancel()
    {
        {
            std::lock_guard lock(m_mutex);
            m_cancelled = true;
            m_cancelled_flag = true;
        }
        m_wake_workers.notify_all();
    }

    void work()
    {
        auto scratch = make_tile_scratch();
        for (;;) {
            size_t index;
            {
                std::unique_lock lock(m_mutex);
                m_wake_workers.wait(lock, [&] {
                    return m_cancelled || m_next >= m_slots.size() || (m_next < m_pasted + m_window && m_buffered_bytes < TILE_BUFFER_BYTES);
                });
                if (m_cancelled || m_next >= m_slots.size())
                    return;
                index = m_next++;
            }
            Slot result;
            try {
                result.tile = make_tile(join_path(m_folder, m_names[index]), m_scale, *scratch, &m_cancelled_flag);
            } catch (...) {
                result.error = std::current_exception();
            }
            result.done = true;
            {
                std::lock_guard lock(m_mutex);
                if (result.tile)
                    m_buffered_bytes += result.tile->byte_size();
                m_slots[index] = std::move(result);
            }
            m_tile_ready.notify_all();
        }
    }

    std::string const& m_folder;
    std::vector<std::string> const& m_names;
    double m_scale;
    std::vector<Slot> m_slots;
    size_t const m_window;

    std::mutex m_mutex;
    std::condition_variable m_wake_workers;
    std::condition_variable m_tile_ready;
    size_t m_next = 0;   // next photo to claim
    size_t m_pasted = 0; // photos handed to the pasting thread
    size_t m_buffered_bytes = 0; // finished tiles not yet handed over
    bool m_cancelled = false;
    std::atomic<bool> m_cancelled_flag { false }; // read by decoders without the lock
    std::vector<std::thread> m_threads;
};

}

void compose_mosaic(Raster& canvas, std::string const& folder, std::vector<std::string> const& names, double scale, Random& random, ComposeOptions const& options)
{
    if (names.empty())
        return;
    int const workers = std::max(1, options.workers);
    TilePipeline pipeline(folder, names, scale, workers);

    for (size_t i = 0; i < names.size(); ++i) {
        std::optional<Raster> tile = pipeline.take(i, options.while_waiting);
        if (!tile)
            continue;
        int64_t const max_x = std::max<int64_t>(0, int64_t(canvas.width()) - tile->width());
        int64_t const max_y = std::max<int64_t>(0, int64_t(canvas.height()) - tile->height());
        int64_t const x = std::uniform_int_distribution<int64_t>(0, max_x)(random);
        int64_t const y = std::uniform_int_distribution<int64_t>(0, max_y)(random);
        canvas.paste(*tile, x, y);
    }
}

}
