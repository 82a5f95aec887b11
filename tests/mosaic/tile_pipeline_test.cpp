// The tile pipeline's own promises, shown with stand-in photos (ComposeOptions::make_tile):
// how far workers run ahead, that nothing after a failing photo is started, that the others
// are stopped and the window keeps painting while they wind down, and that a thread that
// cannot start leaves the work to the others.

#include "mosaic/tile_pipeline.h"

#include "imaging/error.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace nijiori::test {
namespace {

using namespace std::chrono_literals;

// Long enough never to end a correct run; only a broken pipeline waits this long.
constexpr auto GIVE_UP = 20s;

std::vector<std::string> photo_names(int count)
{
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.push_back("p" + std::to_string(i));
    return names;
}

size_t index_of(std::string const& path)
{
    return std::stoul(path.substr(path.rfind('p') + 1));
}

// What the stand-in photos saw, shared between the workers and the test.
class Record {
public:
    void started(size_t index)
    {
        std::lock_guard lock(m_mutex);
        m_started.insert(index);
        m_changed.notify_all();
    }
    void note(int& counter)
    {
        std::lock_guard lock(m_mutex);
        ++counter;
        m_changed.notify_all();
    }
    // Waits (at most GIVE_UP) until `done` holds; whether it does.
    template<typename Predicate>
    bool wait_until(Predicate done)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, GIVE_UP, done);
    }
    template<typename Read>
    auto read(Read read)
    {
        std::lock_guard lock(m_mutex);
        return read();
    }

    std::set<size_t> m_started;
    int m_room_waits = 0;
    int m_stops_seen = 0;
    int m_waiting_calls_after_stop = 0;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// Each photo pastes as a 2 x 2 tile of its own grey level.
Raster tile_of(size_t index)
{
    return solid_raster(2, 2, Rgb { uint8_t(index), uint8_t(index), uint8_t(index) });
}

TEST(TilePipeline, WorkersRunNoFurtherAheadThanTheBoundsAllow)
{
    struct Case {
        char const* what;
        size_t tiles_ahead;
        size_t buffered_bytes;
        size_t started_when_stopped; // photos started when the free worker waits for room
    };
    // Photo 0 is slow, so finished tiles queue behind it. Tiles are 12 bytes each.
    Case const cases[] = {
        // Photos claimed and not pasted: max(3, workers + 1) = 3, i.e. photos 0, 1, 2.
        { "tiles ahead", 3, 1 << 20, 3 },
        // Buffered bytes: 12, 24, then 36 >= 30 stops the worker: photos 0 to 3.
        { "bytes buffered", 32, 30, 4 },
    };
    for (auto const& c : cases) {
        Record record;
        ComposeOptions options;
        options.workers = 2;
        options.tiles_ahead = c.tiles_ahead;
        options.buffered_bytes = c.buffered_bytes;
        options.waiting_for_room = [&] { record.note(record.m_room_waits); };
        size_t started_while_photo_0_ran = 0;
        options.make_tile = [&](std::string const& path, double, TileScratch&, std::stop_token) -> std::optional<Raster> {
            size_t const index = index_of(path);
            record.started(index);
            if (index == 0) {
                bool const waited = record.wait_until([&] { return record.m_room_waits > 0 || record.m_started.size() == 10; });
                started_while_photo_0_ran = record.read([&] { return record.m_started.size(); });
                EXPECT_TRUE(waited) << c.what;
            }
            return tile_of(index);
        };
        Raster canvas = Raster::filled(2, 2, {});
        Random random(1);
        compose_mosaic(canvas, "/photos", photo_names(10), 1, random, options);
        EXPECT_EQ(started_while_photo_0_ran, c.started_when_stopped) << c.what;
        EXPECT_EQ(record.read([&] { return record.m_started.size(); }), 10u) << c.what << ": every photo made in the end";
        EXPECT_EQ(canvas.pixel(0, 0), (Rgb { 9, 9, 9 })) << c.what << ": the last photo lies on top";
    }
}

// The first photo fails; with more workers, the photos started beside it would take until
// they are stopped.
TEST(TilePipeline, AfterAFailureNoLaterPhotoStartsAndTheOthersAreStopped)
{
    for (int workers : { 1, 3 }) {
        Record record;
        ComposeOptions options;
        options.workers = workers;
        options.make_tile = [&](std::string const& path, double, TileScratch&, std::stop_token stop) -> std::optional<Raster> {
            size_t const index = index_of(path);
            record.started(index);
            if (index == 0) {
                // Fails only once the other workers have their photos, so that they are
                // working when it does.
                record.wait_until([&] { return record.m_started.size() == size_t(workers); });
                throw Error(path + ": broken");
            }
            // A long decode that checks its stop as decoders do.
            while (!stop.stop_requested())
                std::this_thread::sleep_for(1ms);
            record.note(record.m_stops_seen);
            throw Cancelled();
        };
        Raster canvas = Raster::filled(4, 4, {});
        Random random(1);
        try {
            compose_mosaic(canvas, "/photos", photo_names(10), 1, random, options);
            ADD_FAILURE() << "no error";
        } catch (Error const& error) {
            EXPECT_EQ(std::string(error.what()), "/photos/p0: broken") << workers;
        }
        EXPECT_EQ(record.read([&] { return record.m_started.size(); }), size_t(workers)) << workers << " workers: only the photos in hand when p0 failed";
        EXPECT_EQ(record.read([&] { return record.m_stops_seen; }), workers - 1) << workers;
    }
}

// Within the window, the largest file is made first; the tiles are still pasted in the
// photos' order. Past the buffer limit, only the photo whose turn it is may be claimed: were
// it refused room like the others, the pasting thread would wait for it forever.
TEST(TilePipeline, TheLargestFilesInTheWindowAreMadeFirst)
{
    struct Case {
        char const* what;
        size_t buffered_bytes;
        std::vector<size_t> order; // of starting, one worker
    };
    // File sizes 1, 5, 3, 9, 2 bytes; window of 3 photos; 12-byte tiles.
    Case const cases[] = {
        // [p0 p1 p2]: p1, p2, p0; then [p3 p4] once p0 is pasted: p3, p4.
        { "room enough", 1 << 20, { 1, 2, 0, 3, 4 } },
        // p1 fills the buffer, so p0 (whose turn it is) goes next; once both are pasted,
        // [p2 p3 p4] gives p3, which fills the buffer again: p2, then p4.
        { "buffer full after one tile", 1, { 1, 0, 3, 2, 4 } },
    };
    TempDir folder;
    std::string const contents[] = { "a", "bbbbb", "ccc", "ddddddddd", "ee" };
    for (size_t i = 0; i < std::size(contents); ++i)
        write_bytes(folder.file("p" + std::to_string(i)), contents[i]);
    for (auto const& c : cases) {
        std::mutex mutex;
        std::vector<size_t> order;
        ComposeOptions options;
        options.workers = 1;
        options.tiles_ahead = 3;
        options.buffered_bytes = c.buffered_bytes;
        auto const give_up = std::chrono::steady_clock::now() + GIVE_UP;
        options.while_waiting = [&] {
            if (std::chrono::steady_clock::now() > give_up)
                throw Error("the pasting thread waits forever");
        };
        options.make_tile = [&](std::string const& path, double, TileScratch&, std::stop_token) -> std::optional<Raster> {
            size_t const index = index_of(path);
            std::lock_guard lock(mutex);
            order.push_back(index);
            return solid_raster(2, 2, Rgb { uint8_t(index), 0, 0 });
        };
        Raster canvas = Raster::filled(2, 2, {});
        Random random(1);
        ASSERT_NO_THROW(compose_mosaic(canvas, folder.path(), photo_names(5), 1, random, options)) << c.what;
        EXPECT_EQ(order, c.order) << c.what;
        EXPECT_EQ(canvas.pixel(0, 0), (Rgb { 4, 0, 0 })) << c.what << ": the last photo in order lies on top";
    }
}

// Sizes are looked up by the workers outside the pipeline's lock: while a stat hangs on a
// slow file system, the pasting thread keeps calling while_waiting (the window keeps
// painting), and the generation goes on once the stat returns.
TEST(TilePipeline, TheWindowKeepsPaintingWhileAFileSizeIsLookedUp)
{
    Record record;
    int waiting_calls = 0;
    ComposeOptions options;
    options.workers = 2;
    options.while_waiting = [&] { record.note(waiting_calls); };
    options.file_size = [&](std::string const& path) -> uint64_t {
        size_t const index = index_of(path);
        if (index == 1) {
            EXPECT_TRUE(record.wait_until([&] { return waiting_calls >= 5; })) << "the pasting thread stopped calling while_waiting";
        }
        return 10 + index;
    };
    std::vector<size_t> order;
    std::mutex mutex;
    options.make_tile = [&](std::string const& path, double, TileScratch&, std::stop_token) -> std::optional<Raster> {
        std::lock_guard lock(mutex);
        order.push_back(index_of(path));
        return tile_of(index_of(path));
    };
    Raster canvas = Raster::filled(2, 2, {});
    Random random(1);
    compose_mosaic(canvas, "/photos", photo_names(4), 1, random, options);
    EXPECT_GE(record.read([&] { return waiting_calls; }), 5);
    EXPECT_EQ(canvas.pixel(0, 0), (Rgb { 3, 3, 3 }));
    EXPECT_EQ(order.front(), 3u) << "the largest file first, by the sizes looked up";
}

TEST(TilePipeline, TheWindowKeepsPaintingWhileWorkersWindDown)
{
    Record record;
    std::atomic<bool> stopping { false };
    ComposeOptions options;
    options.workers = 2;
    options.while_waiting = [&] {
        if (stopping)
            record.note(record.m_waiting_calls_after_stop);
    };
    options.make_tile = [&](std::string const& path, double, TileScratch&, std::stop_token stop) -> std::optional<Raster> {
        size_t const index = index_of(path);
        record.started(index);
        if (index == 0) {
            record.wait_until([&] { return record.m_started.size() == 2; });
            throw Error(path + ": broken");
        }
        while (!stop.stop_requested())
            std::this_thread::sleep_for(1ms);
        stopping = true;
        // A decode that takes a while to reach its next check: the pasting thread must
        // keep calling while_waiting meanwhile.
        record.wait_until([&] { return record.m_waiting_calls_after_stop >= 3; });
        throw Cancelled();
    };
    Raster canvas = Raster::filled(4, 4, {});
    Random random(1);
    EXPECT_THROW(compose_mosaic(canvas, "/photos", photo_names(4), 1, random, options), Error);
    EXPECT_GE(record.read([&] { return record.m_waiting_calls_after_stop; }), 3);
}

TEST(TilePipeline, ThreadsThatCannotStartLeaveTheWorkToTheOthers)
{
    auto compose_with = [](int workers, int threads_the_system_gives, int* attempts) {
        ComposeOptions options;
        options.workers = workers;
        options.start_thread = [=](std::function<void()> work) {
            if (++*attempts > threads_the_system_gives)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
            return std::jthread(std::move(work));
        };
        options.make_tile = [](std::string const& path, double, TileScratch&, std::stop_token) -> std::optional<Raster> {
            size_t const index = index_of(path);
            return solid_raster(int(1 + index), 1, Rgb { uint8_t(index), 0, 0 });
        };
        Raster canvas = Raster::filled(8, 3, {});
        Random random(4);
        compose_mosaic(canvas, "/photos", photo_names(6), 1, random, options);
        return canvas;
    };
    int attempts = 0;
    Raster const expected = compose_with(1, 1, &attempts);
    attempts = 0;
    EXPECT_TRUE(same_pixels(compose_with(4, 2, &attempts), expected));
    EXPECT_EQ(attempts, 3) << "two started, the third refused, no more tried";
    attempts = 0;
    try {
        compose_with(4, 0, &attempts);
        ADD_FAILURE() << "no error";
    } catch (Error const& error) {
        EXPECT_NE(std::string(error.what()).find("cannot start a thread"), std::string::npos) << error.what();
    }
}

}
}
