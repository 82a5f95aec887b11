// The tile pipeline's own promises, shown with stand-in photos (PhotoWork): the workers keep
// to the claim policy's bounds, nothing after a failing photo is started and the others are
// stopped, the window keeps painting while the pasting thread waits, and a thread that cannot
// start leaves the work to the others. Which photo is claimed when is claim_policy_test's.

#include "mosaic/tile_pipeline.h"

#include "base/error.h"
#include "support/budget_guard.h"
#include "support/fixtures.h"
#include "support/thread_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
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

// What the stand-in photos saw, shared between the workers and the test.
class Record {
public:
    void started(size_t photo)
    {
        std::lock_guard lock(m_mutex);
        m_started.insert(photo);
        m_thread_of[photo] = current_thread_id();
        m_changed.notify_all();
    }
    void note(int& counter)
    {
        std::lock_guard lock(m_mutex);
        ++counter;
        m_changed.notify_all();
    }
    // Waits (at most GIVE_UP) until `done` holds; whether it does.
    template <typename Predicate>
    bool wait_until(Predicate done)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, GIVE_UP, done);
    }
    template <typename Read>
    auto read(Read read)
    {
        std::lock_guard lock(m_mutex);
        return read();
    }

    std::set<size_t> m_started;
    std::map<size_t, pid_t> m_thread_of; // the worker that started each photo
    int m_stops_seen = 0;
    int m_waiting_calls_after_stop = 0;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// Each photo's tile is 2 x 2 of its own grey level (12 bytes).
Raster tile_of(size_t photo)
{
    return solid_raster(2, 2, Rgb { uint8_t(photo), uint8_t(photo), uint8_t(photo) });
}

// Every photo the same cost (the first of equals is claimed first), every tile tile_of.
PhotoWork stand_in(std::function<std::optional<Raster>(size_t photo, std::stop_token stop)> make)
{
    PhotoWork work;
    work.look = [](size_t) { return PhotoPlan { 1, 0 }; };
    work.make_tile = [make = std::move(make)](
                         size_t photo, TileScratch&, PhotoTurn const& turn) { return make(photo, turn.stop); };
    return work;
}

ComposeOptions with_workers(size_t workers)
{
    ComposeOptions options;
    options.threads.count = workers;
    return options;
}

// Photo 0 is slow, so finished tiles queue behind it, until the other worker is found
// waiting inside the pipeline: the photos started by then are all the bounds allow.
TEST(TilePipeline, WorkersRunNoFurtherAheadThanTheBoundsAllow)
{
    if (!can_watch_threads())
        GTEST_SKIP() << "this system does not show which call a thread sleeps in";
    struct Case {
        char const* what;
        size_t tiles_ahead;
        size_t buffered_bytes;
        size_t started_when_waiting; // photos started when the free worker waits
    };
    Case const cases[] = {
        // Photos claimed and not taken: max(3, workers + 1) = 3, i.e. photos 0, 1, 2.
        { "tiles ahead", 3, 1 << 20, 3 },
        // Buffered bytes: 12, 24, then 36 >= 30 stops the worker: photos 0 to 3.
        { "bytes buffered", 32, 30, 4 },
    };
    for (auto const& c : cases) {
        Record record;
        ComposeOptions options = with_workers(2);
        options.tiles_ahead = c.tiles_ahead;
        options.buffered_bytes = c.buffered_bytes;
        size_t started_while_photo_0_ran = 0;
        bool other_waited = false;
        int looked = 0;
        std::optional<TilePipeline> pipeline; // last: its workers use the others
        pipeline.emplace(10, stand_in([&](size_t photo, std::stop_token) -> std::optional<Raster> {
            record.started(photo);
            if (photo == 0) {
                // Whichever worker is not held here makes every other photo.
                pid_t other = 0;
                record.wait_until([&] {
                    for (auto [started, thread] : record.m_thread_of)
                        other = started != 0 ? thread : other;
                    return other != 0;
                });
                // The test's thread stays out of the pipeline until this photo has looked, so
                // nothing holds the pipeline's lock for long: the other worker sleeps there
                // only in its wait for room.
                other_waited = other != 0 && wait_until_asleep_in(other, pipeline);
                started_while_photo_0_ran = record.read([&] { return record.m_started.size(); });
                record.note(looked);
            }
            return tile_of(photo);
        }),
            options);
        ASSERT_TRUE(record.wait_until([&] { return looked == 1; })) << c.what;
        for (size_t photo = 0; photo < 10; ++photo) {
            std::optional<Raster> const tile = pipeline->take(photo);
            ASSERT_TRUE(tile.has_value()) << c.what;
            EXPECT_TRUE(same_pixels(*tile, tile_of(photo))) << c.what << ": photo " << photo;
        }
        pipeline.reset();
        EXPECT_TRUE(other_waited) << c.what << ": the other worker never waited";
        EXPECT_EQ(started_while_photo_0_ran, c.started_when_waiting) << c.what;
        EXPECT_EQ(record.read([&] { return record.m_started.size(); }), 10u)
            << c.what << ": every photo made in the end";
    }
}

// The first photo fails; with more workers, the photos started beside it would take until
// they are stopped.
TEST(TilePipeline, AfterAFailureNoLaterPhotoStartsAndTheOthersAreStopped)
{
    for (size_t workers : { 1, 3 }) {
        Record record;
        {
            TilePipeline pipeline(10, stand_in([&](size_t photo, std::stop_token stop) -> std::optional<Raster> {
                record.started(photo);
                if (photo == 0) {
                    // Fails only once the other workers have their photos, so that they are
                    // working when it does.
                    record.wait_until([&] { return record.m_started.size() == workers; });
                    throw Error("p0: broken");
                }
                // A long decode that checks its stop as decoders do.
                while (!stop.stop_requested())
                    std::this_thread::sleep_for(1ms);
                record.note(record.m_stops_seen);
                throw Cancelled();
            }),
                with_workers(workers));
            try {
                pipeline.take(0);
                ADD_FAILURE() << "no error";
            } catch (Error const& error) {
                EXPECT_STREQ(error.what(), "p0: broken") << workers;
            }
        }
        EXPECT_EQ(record.read([&] { return record.m_started.size(); }), workers)
            << workers << " workers: only the photos in hand when p0 failed";
        EXPECT_EQ(record.read([&] { return record.m_stops_seen; }), int(workers) - 1) << workers;
    }
}

// The policy's order with real threads: one worker, costs 1, 5, 3, 9, 2 and a window of
// three (the sequences themselves are claim_policy_test's). Past the buffer limit, only the
// photo whose turn it is may be claimed: were it refused room like the others, the pasting
// thread would wait for it forever.
TEST(TilePipeline, TheWorkersClaimAsThePolicySays)
{
    struct Case {
        char const* what;
        size_t buffered_bytes;
        std::vector<size_t> order; // of starting
    };
    Case const cases[] = {
        { "room enough", 1 << 20, { 1, 2, 0, 3, 4 } },
        { "buffer full after one tile", 1, { 1, 0, 3, 2, 4 } },
    };
    uint64_t const sizes[] = { 1, 5, 3, 9, 2 };
    for (auto const& c : cases) {
        std::mutex mutex;
        std::vector<size_t> order;
        ComposeOptions options = with_workers(1);
        options.tiles_ahead = 3;
        options.buffered_bytes = c.buffered_bytes;
        auto const give_up = std::chrono::steady_clock::now() + GIVE_UP;
        options.threads.while_waiting = [&] {
            if (std::chrono::steady_clock::now() > give_up)
                throw Error("the pasting thread waits forever");
        };
        PhotoWork work;
        work.look = [&](size_t photo) { return PhotoPlan { sizes[photo], 0 }; };
        work.make_tile = [&](size_t photo, TileScratch&, PhotoTurn const&) -> std::optional<Raster> {
            std::lock_guard lock(mutex);
            order.push_back(photo);
            return tile_of(photo);
        };
        TilePipeline pipeline(5, work, options);
        for (size_t photo = 0; photo < 5; ++photo) {
            std::optional<Raster> tile;
            ASSERT_NO_THROW(tile = pipeline.take(photo)) << c.what;
            EXPECT_TRUE(tile && same_pixels(*tile, tile_of(photo))) << c.what << ": photo " << photo;
        }
        EXPECT_EQ(order, c.order) << c.what;
    }
}

// Headers are looked at by the workers outside the pipeline's lock: while a stat hangs on a
// slow file system, the pasting thread keeps calling while_waiting (the window keeps
// painting), and the generation goes on once the stat returns. One worker, so that the
// order in which tiles are made is the order of the claims (with two, the second claim's
// tile can be started first).
TEST(TilePipeline, TheWindowKeepsPaintingWhileAHeaderIsLookedAt)
{
    Record record;
    int waiting_calls = 0;
    ComposeOptions options = with_workers(1);
    options.threads.while_waiting = [&] { record.note(waiting_calls); };
    std::vector<size_t> order;
    std::mutex mutex;
    PhotoWork work;
    work.look = [&](size_t photo) {
        if (photo == 1) {
            EXPECT_TRUE(record.wait_until([&] { return waiting_calls >= 5; }))
                << "the pasting thread stopped calling while_waiting";
        }
        return PhotoPlan { 10 + photo, 0 };
    };
    work.make_tile = [&](size_t photo, TileScratch&, PhotoTurn const&) -> std::optional<Raster> {
        std::lock_guard lock(mutex);
        order.push_back(photo);
        return tile_of(photo);
    };
    TilePipeline pipeline(4, work, options);
    for (size_t photo = 0; photo < 4; ++photo)
        EXPECT_TRUE(pipeline.take(photo).has_value());
    EXPECT_GE(record.read([&] { return waiting_calls; }), 5);
    EXPECT_EQ(order, (std::vector<size_t> { 3, 2, 1, 0 })) << "the costliest first, by the headers looked at";
}

TEST(TilePipeline, TheWindowKeepsPaintingWhileWorkersWindDown)
{
    Record record;
    std::atomic<bool> stopping { false };
    ComposeOptions options = with_workers(2);
    options.threads.while_waiting = [&] {
        if (stopping)
            record.note(record.m_waiting_calls_after_stop);
    };
    {
        TilePipeline pipeline(4, stand_in([&](size_t photo, std::stop_token stop) -> std::optional<Raster> {
            record.started(photo);
            if (photo == 0) {
                record.wait_until([&] { return record.m_started.size() == 2; });
                throw Error("p0: broken");
            }
            while (!stop.stop_requested())
                std::this_thread::sleep_for(1ms);
            stopping = true;
            // A decode that takes a while to reach its next check: the pasting thread must
            // keep calling while_waiting meanwhile.
            record.wait_until([&] { return record.m_waiting_calls_after_stop >= 3; });
            throw Cancelled();
        }),
            options);
        EXPECT_THROW(pipeline.take(0), Error);
    }
    EXPECT_GE(record.read([&] { return record.m_waiting_calls_after_stop; }), 3);
}

TEST(TilePipeline, ThreadsThatCannotStartLeaveTheWorkToTheOthers)
{
    auto take_all = [](size_t workers, int threads_the_system_gives, int* attempts) {
        ComposeOptions options = with_workers(workers);
        options.threads.start_thread = [=](std::function<void()> work) {
            if (++*attempts > threads_the_system_gives)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
            return std::jthread(std::move(work));
        };
        TilePipeline pipeline(6,
            stand_in([](size_t photo, std::stop_token) -> std::optional<Raster> { return tile_of(photo); }), options);
        std::vector<Raster> tiles;
        for (size_t photo = 0; photo < 6; ++photo)
            tiles.push_back(*pipeline.take(photo));
        return tiles;
    };
    int attempts = 0;
    std::vector<Raster> const tiles = take_all(4, 2, &attempts);
    EXPECT_EQ(attempts, 3) << "two started, the third refused, no more tried";
    ASSERT_EQ(tiles.size(), 6u);
    for (size_t photo = 0; photo < 6; ++photo)
        EXPECT_TRUE(same_pixels(tiles[photo], tile_of(photo))) << photo;
    attempts = 0;
    try {
        take_all(4, 0, &attempts);
        ADD_FAILURE() << "no error";
    } catch (Error const& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("cannot start a thread to make tiles: no thread"))
            << error.what();
    }
}

// Photos that each need a good part of the budget, made by 1 to 16 workers: memory that other
// photos hold is waited for, so the same photos are made, and the same one is refused with the
// same words, whatever the number of workers. Each stand-in photo reserves what it needs (from
// its admission: the pipeline admits it with what its look planned) and holds it a moment,
// long enough for the others to want memory meanwhile.
TEST(TilePipeline, MemoryOthersHoldIsWaitedForNotRefused)
{
    constexpr uint64_t MiB = uint64_t(1) << 20;
    struct Case {
        char const* what;
        uint64_t available; // MiB the budget has
        uint64_t canvas; // MiB held for the whole generation
        std::vector<uint64_t> planned, needed; // MiB each photo plans and needs
        size_t fits_at_once; // photos that fit in the budget at once, at most
        std::optional<size_t> refused; // the photo refused, when one is
        char const* message;
    };
    std::vector<uint64_t> const forty(8, 40);
    Case const cases[] = {
        { "planned as needed", 100, 0, forty, forty, 2, std::nullopt, "" },
        { "planned too little", 100, 0, std::vector<uint64_t>(8, 5), forty, 2, std::nullopt, "" },
        { "one photo needs more than the whole budget", 100, 0, forty, { 40, 40, 40, 40, 40, 120, 40, 40 }, 2, 5,
            "p5: needs 120 MiB of memory, more than is available (100 MiB)" },
        { "the canvas counts", 100, 30, forty, { 40, 40, 80, 40, 40, 40, 40, 40 }, 1, 2,
            "p2: needs 80 MiB of memory, more than is available (70 MiB)" },
    };
    for (auto const& c : cases) {
        for (size_t workers : { 1, 2, 4, 8, 16 }) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << workers << " workers");
            ScopedMemoryBudget budget(c.available * MiB);
            MemoryReservation const canvas = reserve_memory("canvas", c.canvas * MiB);
            std::mutex mutex;
            size_t holding = 0, most_holding = 0;
            PhotoWork work;
            work.look = [&](size_t photo) { return PhotoPlan { 100 - photo, c.planned[photo] * MiB }; };
            work.make_tile = [&](size_t photo, TileScratch&, PhotoTurn const&) -> std::optional<Raster> {
                MemoryReservation const held = reserve_memory("p" + std::to_string(photo), c.needed[photo] * MiB);
                {
                    std::lock_guard lock(mutex);
                    most_holding = std::max(most_holding, ++holding);
                }
                std::this_thread::sleep_for(2ms);
                std::lock_guard lock(mutex);
                --holding;
                return tile_of(photo);
            };
            std::optional<std::string> error;
            {
                TilePipeline pipeline(c.planned.size(), work, with_workers(workers));
                try {
                    for (size_t photo = 0; photo < c.planned.size(); ++photo) {
                        std::optional<Raster> const tile = pipeline.take(photo);
                        ASSERT_TRUE(tile.has_value());
                        // Not against another tile_of(photo): this thread would need memory for it.
                        uint8_t const grey = uint8_t(photo);
                        EXPECT_EQ(tile->pixel(1, 1), (Rgb { grey, grey, grey })) << "photo " << photo;
                    }
                } catch (Error const& refusal) {
                    error = refusal.what();
                }
            }
            EXPECT_LE(most_holding, c.fits_at_once);
            if (c.refused) {
                EXPECT_EQ(error, std::optional<std::string>(c.message));
            } else {
                EXPECT_EQ(error, std::nullopt);
            }
        }
    }
}

// A photo whose header fails ends the need for the photos after it at once: it is decoded
// first, for its own report, and those after it are never started; should its decode succeed
// after all, they are made.
TEST(TilePipeline, AHeaderThatFailsEndsTheNeedForLaterPhotosAtOnce)
{
    for (bool decodes : { false, true }) {
        Record record;
        PhotoWork work;
        work.look = [](size_t photo) {
            if (photo == 2)
                throw Error("p2: not a valid file");
            return PhotoPlan { 1, 0 };
        };
        work.make_tile = [&](size_t photo, TileScratch&, PhotoTurn const&) -> std::optional<Raster> {
            record.started(photo);
            if (photo == 2 && !decodes)
                throw Error("p2: damaged image data");
            return tile_of(photo);
        };
        std::optional<std::string> error;
        {
            TilePipeline pipeline(6, work, with_workers(2));
            try {
                for (size_t photo = 0; photo < 6; ++photo)
                    EXPECT_TRUE(pipeline.take(photo).has_value());
            } catch (Error const& failure) {
                error = failure.what();
            }
        }
        std::set<size_t> const started = record.read([&] { return record.m_started; });
        if (decodes) {
            EXPECT_EQ(error, std::nullopt);
            EXPECT_EQ(started.size(), 6u);
        } else {
            EXPECT_EQ(error, std::optional<std::string>("p2: damaged image data")) << "the decode's words";
            EXPECT_EQ(started, (std::set<size_t> { 0, 1, 2 }));
        }
    }
}

// The threads a decode may start: the cores that would idle, shared among the photos in
// flight; none while photos remain to be claimed and there are no more cores than workers.
TEST(TilePipeline, IdleWorkersAreTheSpareThreadsOfThePhotosInFlight)
{
    struct Case {
        size_t photos, workers, cores;
        unsigned spare; // each photo's answer, all photos being in flight at once
    };
    for (Case c : { Case { 1, 8, 8, 7 }, Case { 2, 8, 8, 3 }, Case { 4, 2, 2, 0 }, Case { 1, 1, 8, 7 } }) {
        std::mutex mutex;
        std::condition_variable all_in;
        size_t in = 0;
        std::vector<unsigned> answers;
        PhotoWork work;
        work.look = [](size_t) { return PhotoPlan { 1, 0 }; };
        work.make_tile = [&](size_t photo, TileScratch&, PhotoTurn const& turn) -> std::optional<Raster> {
            std::unique_lock lock(mutex);
            // Asked once every photo that can be in flight is.
            if (++in == std::min(c.photos, c.workers))
                all_in.notify_all();
            all_in.wait_for(lock, GIVE_UP, [&] { return in >= std::min(c.photos, c.workers); });
            lock.unlock();
            unsigned const spare = turn.spare_threads();
            lock.lock();
            answers.push_back(spare);
            // None ends before every one has asked.
            all_in.notify_all();
            all_in.wait_for(lock, GIVE_UP, [&] { return answers.size() >= std::min(c.photos, c.workers); });
            return tile_of(photo);
        };
        ComposeOptions options = with_workers(c.workers);
        options.cores = c.cores;
        TilePipeline pipeline(c.photos, work, options);
        for (size_t photo = 0; photo < c.photos; ++photo)
            EXPECT_TRUE(pipeline.take(photo).has_value());
        std::lock_guard lock(mutex);
        for (size_t i = 0; i < std::min(c.photos, c.workers); ++i)
            EXPECT_EQ(answers.at(i), c.spare) << c.photos << " photos, " << c.workers << " workers";
    }
}

}
}
