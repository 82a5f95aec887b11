#include "mosaic/tile_pipeline.h"

#include "imaging/error.h"
#include "mosaic/photo_folder.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

namespace nijiori {

Random seeded_random()
{
    std::random_device device;
    std::seed_seq seed { device(), device(), device(), device(), device(), device(), device(), device() };
    return Random(seed);
}

namespace {

// How often the pasting thread wakes to call while_waiting when no tile comes.
constexpr auto WAITING_CALL_INTERVAL = std::chrono::milliseconds(20);

// The tiles of one generation, made on worker threads and handed to the pasting thread in
// order. A slot per photo; workers claim photos in order, one at a time each, so at most
// `workers` full-size photos are being worked on. Finished tiles may wait for their turn to
// be pasted (a large photo ahead of them is still being decoded), within the bounds of
// ComposeOptions: memory stays bounded, and a worker need not idle behind one slow photo.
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
        bool done = false;
        std::optional<Raster> tile;
        std::exception_ptr error;
    };

    bool has_room() const { return m_next < m_pasted + m_window && m_buffered_bytes < m_buffer_limit; }

    void run_worker(std::stop_token stop)
    {
        try {
            work(stop);
        } catch (...) {
            // Only the scratch buffers' creation can get here; the photos' own faults are
            // kept in their slots. The other workers carry on, and take() notices when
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
                // Cannot deadlock: the pasting thread waits only for photo m_pasted. If no
                // worker has claimed it yet, then m_next == m_pasted (photos are claimed in
                // order and every photo before m_pasted is done), so no finished tile is
                // buffered (m_buffered_bytes == 0) and m_next < m_pasted + m_window: the
                // condition holds and a waiting worker claims it. If a worker has claimed it,
                // that worker finishes it without waiting on anything. Every change of
                // m_pasted, m_end and the stop notifies the workers.
                if (m_next < m_end && !has_room() && !stop.stop_requested() && m_options.waiting_for_room) {
                    lock.unlock();
                    m_options.waiting_for_room();
                    lock.lock();
                }
                m_wake_workers.wait(lock, stop, [&] { return m_next >= m_end || has_room(); });
                if (stop.stop_requested() || m_next >= m_end)
                    return;
                index = m_next++;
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
    size_t m_next = 0;               // next photo to claim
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
