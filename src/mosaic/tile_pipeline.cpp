#include "mosaic/tile_pipeline.h"

#include "imaging/error.h"
#include "mosaic/photo_folder.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <sys/stat.h>
#include <system_error>

namespace nijiori {

namespace {

// How often the pasting thread wakes to call while_waiting when no tile comes.
constexpr auto WAITING_CALL_INTERVAL = std::chrono::milliseconds(20);

// The tiles of one generation, made on worker threads and handed to the pasting thread in
// order. A slot per photo; workers claim photos one at a time each, so at most `workers`
// full-size photos are being worked on. Finished tiles may wait for their turn to be pasted
// (a large photo ahead of them is still being decoded), within the bounds of ComposeOptions:
// memory stays bounded, and a worker need not idle behind one slow photo.
//
// Within the photos that may be claimed (those not yet pasted, up to the look-ahead window),
// the largest file goes first: a large photo left for last would keep one worker busy
// while the others have nothing more to do. The order of claiming changes only when a tile
// is made, never what is pasted or drawn: that follows the photos' order. The workers look
// up the window's file sizes themselves, one photo at a time and outside the lock, before
// they claim from it: on a slow file system (a network share, a FUSE mount) a stat can take
// a good part of a second, and the pasting thread, which takes the lock to hand over each
// tile, must never wait on one.
class TilePipeline {
public:
    TilePipeline(std::string const& folder, std::vector<std::string> const& names, double scale, Size canvas, ComposeOptions const& options)
        : m_folder(folder)
        , m_names(names)
        , m_scale(scale)
        , m_canvas(canvas)
        , m_options(options)
        , m_slots(names.size())
        , m_end(names.size())
        , m_window(std::max(options.tiles_ahead, size_t(std::max(1, options.workers)) + 1))
        , m_buffer_limit(std::max<size_t>(options.buffered_bytes, 1))
    {
        int const workers = std::max(1, options.workers);
        m_threads.reserve(size_t(workers));
        for (int i = 0; i < workers; ++i) {
            // Counted before the thread exists, so that it can never be seen finished
            // before it was counted.
            {
                std::lock_guard lock(m_mutex);
                ++m_running;
            }
            try {
                auto work = [this, stop = m_stop.get_token()] { run_worker(stop); };
                m_threads.push_back(m_options.start_thread ? m_options.start_thread(work) : std::jthread(work));
            } catch (std::system_error const& error) {
                {
                    std::lock_guard lock(m_mutex);
                    --m_running;
                }
                // The threads already running do all the work, only more slowly.
                if (!m_threads.empty())
                    break;
                throw Error(std::string("cannot start a thread to make tiles: ") + error.what());
            } catch (...) {
                {
                    std::lock_guard lock(m_mutex);
                    --m_running;
                }
                stop_and_join();
                throw;
            }
        }
    }

    // Stops whatever is still being made (an error ended the generation) and waits for the
    // workers. A decode in progress gives up at its next check of the stop token; meanwhile
    // while_waiting keeps being called, so that the window goes on painting.
    ~TilePipeline() { stop_and_join(); }

    TilePipeline(TilePipeline const&) = delete;
    TilePipeline& operator=(TilePipeline const&) = delete;

    // Waits for the tile of photo `index`, calling while_waiting now and then.
    // Rethrows that photo's error.
    std::optional<Raster> take(size_t index)
    {
        std::unique_lock lock(m_mutex);
        while (!m_slots[index].done) {
            // Every worker gone (none can be, short of a fault outside any photo's work)
            // and the photo not made: nobody will make it.
            if (m_running == 0)
                throw Error("the threads making tiles stopped");
            // Polls rather than waits for the tile alone: a photo can take seconds to
            // decode, and the window must keep painting meanwhile.
            if (m_options.while_waiting) {
                m_tile_ready.wait_for(lock, WAITING_CALL_INTERVAL);
                lock.unlock();
                m_options.while_waiting();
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
            m_stop.request_stop();
            std::rethrow_exception(slot.error);
        }
        return std::move(slot.tile);
    }

private:
    struct Slot {
        bool claimed = false;
        bool done = false;
        std::optional<Raster> tile;
        std::exception_ptr error;
        std::optional<uint64_t> file_size; // once a worker has looked it up
        bool sizing = false;               // a worker is looking it up
    };

    // What a free worker does next: make photo `index`'s tile, or look up its file size.
    struct Task {
        size_t index = 0;
        bool make = false;
    };

    // Every photo that is needed has been claimed.
    bool all_claimed()
    {
        while (m_unclaimed < m_end && m_slots[m_unclaimed].claimed)
            ++m_unclaimed;
        return m_unclaimed >= m_end;
    }

    // A photo's file size; one that cannot be looked at counts as empty: its read fails soon
    // enough either way. Called without the lock.
    uint64_t look_up_size(size_t index) const noexcept
    {
        try {
            std::string const path = join_path(m_folder, m_names[index]);
            if (m_options.file_size)
                return m_options.file_size(path);
            struct stat status {};
            return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) ? uint64_t(status.st_size) : 0;
        } catch (...) {
            return 0;
        }
    }

    // What a free worker should do now, if anything. While finished tiles take less than the
    // buffer limit: make the largest unclaimed file in the window (the first of equals), once
    // every unclaimed photo there has its size; until then, look up the size of the first one
    // nobody is looking up yet (or wait for those being looked up). Past that limit, only make
    // the photo the pasting thread waits for, so that it never waits on a worker that waits
    // for room.
    std::optional<Task> next_task(bool* waiting_for_sizes = nullptr)
    {
        if (all_claimed())
            return std::nullopt;
        if (m_buffered_bytes >= m_buffer_limit) {
            if (m_pasted < m_end && !m_slots[m_pasted].claimed)
                return Task { m_pasted, true };
            return std::nullopt;
        }
        size_t const end = std::min(m_end, m_pasted + m_window);
        std::optional<size_t> best;
        uint64_t best_size = 0;
        bool sizes_missing = false;
        for (size_t i = m_unclaimed; i < end; ++i) {
            Slot const& slot = m_slots[i];
            if (slot.claimed)
                continue;
            if (!slot.file_size) {
                if (!slot.sizing)
                    return Task { i, false };
                sizes_missing = true;
                continue;
            }
            if (!best || *slot.file_size > best_size) {
                best = i;
                best_size = *slot.file_size;
            }
        }
        if (waiting_for_sizes)
            *waiting_for_sizes = sizes_missing;
        if (sizes_missing || !best)
            return std::nullopt;
        return Task { *best, true };
    }

    void run_worker(std::stop_token stop)
    {
        try {
            work(stop);
        } catch (...) {
            // Nothing a photo does gets here: its faults, and its Cancelled, are kept in its
            // slot. What can is outside any photo's work (the scratch buffers' creation, a
            // lock the system refuses). The other workers carry on, and take() notices when
            // none is left.
        }
        {
            std::lock_guard lock(m_mutex);
            --m_running;
        }
        m_tile_ready.notify_all();
    }

    void work(std::stop_token stop)
    {
        TileScratch scratch;
        for (;;) {
            size_t index;
            {
                std::unique_lock lock(m_mutex);
                // Cannot deadlock: the pasting thread waits only for photo m_pasted, which
                // lies in the window (m_window >= 2). If no worker has claimed it yet,
                // next_task() offers it, another unclaimed photo of the window (none enters
                // the window before m_pasted changes), or a size to look up there; while
                // every missing size is being looked up it offers nothing, but each look-up
                // ends (a stat returns) and notifies. So waiting workers claim until it is
                // claimed. A worker that has claimed it finishes it without waiting on
                // anything. Every change of m_pasted, m_end, a size, the buffered bytes' fall
                // and the stop notifies the workers.
                bool waiting_for_sizes = false;
                if (!all_claimed() && !next_task(&waiting_for_sizes) && !waiting_for_sizes && !stop.stop_requested() && m_options.waiting_for_room) {
                    lock.unlock();
                    m_options.waiting_for_room();
                    lock.lock();
                }
                std::optional<Task> task;
                m_wake_workers.wait(lock, stop, [&] {
                    task = next_task();
                    return task || all_claimed();
                });
                if (stop.stop_requested() || !task)
                    return;
                index = task->index;
                if (!task->make) {
                    m_slots[index].sizing = true;
                    lock.unlock();
                    uint64_t const size = look_up_size(index);
                    lock.lock();
                    m_slots[index].file_size = size;
                    m_slots[index].sizing = false;
                    lock.unlock();
                    m_wake_workers.notify_all();
                    continue;
                }
                m_slots[index].claimed = true;
            }
            Slot result;
            try {
                std::string const path = join_path(m_folder, m_names[index]);
                result.tile = m_options.make_tile ? m_options.make_tile(path, m_scale, scratch, stop) : make_tile(path, m_scale, scratch, stop, m_canvas);
            } catch (...) {
                result.error = std::current_exception();
            }
            result.done = true;
            bool const failed = bool(result.error);
            {
                std::lock_guard lock(m_mutex);
                if (result.tile)
                    m_buffered_bytes += result.tile->byte_size();
                result.claimed = true;
                m_slots[index] = std::move(result);
                // The generation fails at this photo or at an earlier one: no later photo
                // is needed.
                if (failed)
                    m_end = std::min(m_end, index + 1);
            }
            m_tile_ready.notify_all();
            if (failed)
                m_wake_workers.notify_all();
        }
    }

    void stop_and_join() noexcept
    {
        m_stop.request_stop();
        if (m_options.while_waiting) {
            std::unique_lock lock(m_mutex);
            while (m_running > 0) {
                m_tile_ready.wait_for(lock, WAITING_CALL_INTERVAL);
                lock.unlock();
                try {
                    m_options.while_waiting();
                } catch (...) {
                    // Repainting is a courtesy; the workers are stopping either way.
                }
                lock.lock();
            }
        }
        m_threads.clear(); // joins
    }

    std::string const& m_folder;
    std::vector<std::string> const& m_names;
    double m_scale;
    Size m_canvas; // only what can show on it is made of each tile
    ComposeOptions const& m_options;
    std::vector<Slot> m_slots;

    std::mutex m_mutex;
    std::condition_variable_any m_wake_workers; // waits also end when m_stop is requested
    std::condition_variable m_tile_ready;       // a tile is done, or a worker has finished
    size_t m_end;                    // photos from here on are not needed
    size_t m_unclaimed = 0;          // photos before this one are all claimed
    size_t m_pasted = 0;             // photos handed to the pasting thread
    size_t m_buffered_bytes = 0;     // finished tiles not yet handed over
    size_t const m_window;
    size_t const m_buffer_limit;
    int m_running = 0;               // workers started and not yet finished
    std::stop_source m_stop;         // the one stop of every worker and every decode
    std::vector<std::jthread> m_threads; // last: joined before the rest goes
};

}

void compose_mosaic(Raster& canvas, std::string const& folder, std::vector<std::string> const& names, double scale, Random& random, ComposeOptions const& options)
{
    if (names.empty())
        return;
    // Each tile is made only as far as it can show on the canvas; the draws below depend on
    // the whole tile's size only through max(0, W - w'), which the visible part's size gives
    // alike (W - min(w', W)).
    TilePipeline pipeline(folder, names, scale, Size { canvas.width(), canvas.height() }, options);

    for (size_t i = 0; i < names.size(); ++i) {
        std::optional<Raster> tile = pipeline.take(i);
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
