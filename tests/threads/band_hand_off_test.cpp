// The ordered hand-off behind the PNG writer's threads: bands finished in any order are
// handed on in band order, a slot is given out again only once its band is handed on, and a
// failure ends taking and handing on alike.

#include "threads/band_hand_off.h"

#include "support/thread_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nijiori {
namespace {

using Band = BandHandOff::Band;

// The bands handed on, in the order they were, and during which finish() call.
struct HandOns {
    std::vector<size_t> bands;
    std::vector<size_t> during; // the band whose finish() handed each on
};

TEST(BandHandOff, OneThreadOneSlotHandsEachBandOnAsItFinishes)
{
    BandHandOff hand_off(4, 1);
    std::vector<size_t> handed;
    for (size_t expected = 0; expected < 4; ++expected) {
        auto band = hand_off.take();
        ASSERT_TRUE(band.has_value());
        EXPECT_EQ(band->index, expected);
        EXPECT_EQ(band->slot, 0u);
        hand_off.finish(*band, [&](Band ready) { handed.push_back(ready.index); });
        EXPECT_EQ(handed.size(), expected + 1) << "band " << expected << " waits after its finish";
    }
    EXPECT_FALSE(hand_off.take().has_value()) << "every band is taken";
    EXPECT_EQ(handed, (std::vector<size_t> { 0, 1, 2, 3 }));
    EXPECT_FALSE(hand_off.failure());
}

// Bands finished out of order wait for those before them; the finish of the band at the head
// hands on every finished band behind it, up to the first unfinished one.
TEST(BandHandOff, BandsFinishedOutOfOrderAreHandedOnInOrder)
{
    struct Case {
        char const* name;
        std::vector<size_t> finish_order;
        std::vector<size_t> during; // for bands 0, 1, ...: the finish that hands it on
    };
    Case const cases[] = {
        { "in order", { 0, 1, 2, 3, 4 }, { 0, 1, 2, 3, 4 } },
        { "reversed", { 4, 3, 2, 1, 0 }, { 0, 0, 0, 0, 0 } },
        { "head last but one", { 1, 2, 4, 0, 3 }, { 0, 0, 0, 3, 3 } },
        { "pairs swapped", { 1, 0, 3, 2, 4 }, { 0, 0, 2, 2, 4 } },
    };
    for (auto const& c : cases) {
        BandHandOff hand_off(5, 5);
        std::vector<Band> taken;
        while (auto band = hand_off.take())
            taken.push_back(*band);
        ASSERT_EQ(taken.size(), 5u) << c.name;
        HandOns seen;
        for (size_t index : c.finish_order) {
            hand_off.finish(taken[index], [&](Band ready) {
                seen.bands.push_back(ready.index);
                seen.during.push_back(index);
                EXPECT_EQ(ready.slot, taken[ready.index].slot) << c.name << ": band " << ready.index;
            });
        }
        EXPECT_EQ(seen.bands, (std::vector<size_t> { 0, 1, 2, 3, 4 })) << c.name;
        EXPECT_EQ(seen.during, c.during) << c.name;
    }
}

// With two slots, band 2 shares band 0's slot: take() gives it only once band 0 is handed on,
// however early it is asked for.
TEST(BandHandOff, ASlotIsGivenOutAgainOnlyOnceItsBandIsHandedOn)
{
    if (!test::can_watch_threads())
        GTEST_SKIP() << "this system does not show which call a thread sleeps in";
    BandHandOff hand_off(3, 2);
    auto const first = hand_off.take();
    auto const second = hand_off.take();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->slot, second->slot);

    std::atomic<pid_t> taker_id { 0 };
    std::optional<Band> third;
    std::atomic<bool> third_taken { false };
    std::jthread taker([&] {
        taker_id = test::current_thread_id();
        third = hand_off.take();
        third_taken = true;
    });
    // Band 1 finishing frees nothing: band 0, ahead of it, is not handed on.
    hand_off.finish(*second, [&](Band) { ADD_FAILURE() << "band 1 handed on before band 0"; });
    // Only once the taker waits inside the hand-off (nothing else holds its lock now, so
    // it waits for a slot) does band 0's hand-on show whether the wait holds.
    while (taker_id == 0)
        std::this_thread::yield();
    EXPECT_TRUE(test::wait_until_asleep_in(taker_id, hand_off)) << "take() did not wait for band 0's slot";
    std::vector<size_t> handed;
    hand_off.finish(*first, [&](Band ready) {
        // Band 2 may be taken while band 1 is handed on (band 0 is done by then), never
        // while band 0, whose slot it takes, still is.
        if (ready.index == 0) {
            EXPECT_FALSE(third_taken) << "band 0's slot was given out before the band was handed on";
        }
        handed.push_back(ready.index);
    });
    taker.join();
    EXPECT_EQ(handed, (std::vector<size_t> { 0, 1 }));
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->index, 2u);
    EXPECT_EQ(third->slot, first->slot);
}

// Many bands on several threads, each band's result written all over its slot: every result
// handed on must be its own band's, whole, and in order. Some hand-ons dawdle, so the others
// run ahead until every slot is full.
TEST(BandHandOff, ThreadsRunningAheadNeverOverwriteAWaitingResult)
{
    for (size_t threads : { 2, 3, 5 }) {
        size_t const bands = 200;
        size_t const slot_count = 2 * threads;
        BandHandOff hand_off(bands, slot_count);
        std::vector<std::vector<size_t>> slots(slot_count, std::vector<size_t>(64));
        std::vector<size_t> handed;
        size_t torn = 0;
        auto const hand_on = [&](Band ready) {
            if (ready.index % 7 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            for (size_t value : slots[ready.slot])
                torn += value != ready.index;
            handed.push_back(ready.index);
        };
        {
            std::vector<std::jthread> workers;
            for (size_t t = 0; t < threads; ++t) {
                workers.emplace_back([&, t] {
                    std::mt19937 random { unsigned(t) };
                    while (auto band = hand_off.take()) {
                        for (size_t& value : slots[band->slot]) {
                            value = band->index;
                            if (random() % 16 == 0)
                                std::this_thread::yield();
                        }
                        hand_off.finish(*band, hand_on);
                    }
                });
            }
        }
        EXPECT_EQ(torn, 0u) << threads << " threads";
        ASSERT_EQ(handed.size(), bands) << threads << " threads";
        for (size_t i = 0; i < bands; ++i)
            ASSERT_EQ(handed[i], i) << threads << " threads";
    }
}

// A hand-on that throws (a full disk) ends the work: its error is the failure, the bands after
// it are neither handed on nor given out, and a later failure does not replace the first.
TEST(BandHandOff, AFailurePartWayStopsTakingAndHandingOn)
{
    struct Case {
        char const* name;
        bool hand_on_throws; // band 2's hand-on throws; otherwise fail() is called after it
    };
    for (Case c : { Case { "the hand-on throws", true }, Case { "fail() is called", false } }) {
        BandHandOff hand_off(6, 3);
        std::vector<size_t> handed;
        auto const hand_on = [&](Band ready) {
            if (c.hand_on_throws && ready.index == 2)
                throw std::runtime_error("disk full");
            handed.push_back(ready.index);
        };
        std::vector<Band> taken;
        for (int i = 0; i < 3; ++i)
            taken.push_back(*hand_off.take());
        hand_off.finish(taken[1], hand_on); // waits for band 0
        hand_off.finish(taken[0], hand_on); // hands on 0 and 1
        taken.push_back(*hand_off.take()); // band 3, in band 0's slot
        if (!c.hand_on_throws)
            hand_off.fail(std::make_exception_ptr(std::runtime_error("disk full")));
        hand_off.finish(taken[3], hand_on); // waits for band 2
        hand_off.finish(taken[2], hand_on); // throws, or finds the failure
        hand_off.fail(std::make_exception_ptr(std::runtime_error("a later failure")));

        EXPECT_EQ(handed, (std::vector<size_t> { 0, 1 })) << c.name;
        EXPECT_FALSE(hand_off.take().has_value()) << c.name << ": a band given out after the failure";
        ASSERT_TRUE(hand_off.failure()) << c.name;
        try {
            std::rethrow_exception(hand_off.failure());
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), "disk full") << c.name;
        }
    }
}

// A thread waiting for a slot is woken by a failure and takes nothing.
TEST(BandHandOff, AFailureWakesAThreadWaitingForASlot)
{
    if (!test::can_watch_threads())
        GTEST_SKIP() << "this system does not show which call a thread sleeps in";
    BandHandOff hand_off(3, 1);
    auto const first = hand_off.take();
    ASSERT_TRUE(first.has_value());
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<pid_t> taker_id { 0 };
    bool returned = false;
    std::optional<Band> second;
    std::jthread taker([&] {
        taker_id = test::current_thread_id();
        auto band = hand_off.take();
        std::lock_guard lock(mutex);
        second = band;
        returned = true;
        changed.notify_all();
    });
    // The failure must wake the taker from its wait, not find it still on its way.
    while (taker_id == 0)
        std::this_thread::yield();
    EXPECT_TRUE(test::wait_until_asleep_in(taker_id, hand_off)) << "take() did not wait for the slot";
    hand_off.fail(std::make_exception_ptr(std::runtime_error("stop")));
    bool woken = false;
    {
        std::unique_lock lock(mutex);
        woken = changed.wait_for(lock, std::chrono::seconds(10), [&] { return returned; });
    }
    EXPECT_TRUE(woken) << "take() still waits after the failure";
    if (!woken)
        hand_off.finish(*first, [](Band) {}); // frees the slot, so that the taker ends
    taker.join();
    EXPECT_FALSE(second.has_value());
}

}
}
