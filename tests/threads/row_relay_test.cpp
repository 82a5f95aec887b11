// The relay of rows from the thread that makes them to one that takes them: every row taken
// once, in order, on the other thread, whatever the count against the batches; the taker's
// failure told to the maker; a thread the system refuses; a relay dropped half-way.

#include "threads/row_relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace nijiori::test {
namespace {

constexpr size_t ROW_BYTES = 5;
constexpr size_t BATCH = RowRelay::ROWS_A_BATCH;
constexpr size_t ROOM = RowRelay::ROWS_A_BATCH * RowRelay::BATCHES;

std::vector<uint8_t> row_of(size_t number)
{
    std::vector<uint8_t> row(ROW_BYTES);
    for (size_t i = 0; i < ROW_BYTES; ++i)
        row[i] = uint8_t(number * 7 + i);
    return row;
}

// What the taker saw: the rows' numbers (their first byte, from row_of) and its threads.
struct Taken {
    std::vector<std::vector<uint8_t>> rows;
    std::vector<std::thread::id> threads;

    RowRelay::Take take(std::chrono::microseconds delay = {})
    {
        return [this, delay](uint8_t const* row) {
            if (delay.count() > 0)
                std::this_thread::sleep_for(delay);
            rows.emplace_back(row, row + ROW_BYTES);
            threads.push_back(std::this_thread::get_id());
        };
    }
};

TEST(RowRelay, EveryRowIsTakenOnceInOrderOnAThreadOfItsOwn)
{
    struct Case {
        char const* what;
        size_t rows;
        std::chrono::microseconds delay; // of the taker, for each row
    };
    Case const cases[] = {
        { "none", 0, {} },
        { "one", 1, {} },
        { "a batch but one", BATCH - 1, {} },
        { "a batch", BATCH, {} },
        { "a batch and one", BATCH + 1, {} },
        { "the whole room", ROOM, {} },
        { "three rooms and some", 3 * ROOM + 5, {} },
        // The maker fills the room and waits for the taker, again and again.
        { "a slow taker", 2 * ROOM + BATCH / 2, std::chrono::microseconds(50) },
    };
    for (auto const& c : cases) {
        Taken taken;
        {
            RowRelay relay({}, ROW_BYTES, taken.take(c.delay));
            ASSERT_TRUE(relay.started()) << c.what;
            for (size_t r = 0; r < c.rows; ++r)
                relay.put(row_of(r).data());
            relay.finish();
            ASSERT_EQ(taken.rows.size(), c.rows) << c.what << ": all taken once finish returns";
        }
        for (size_t r = 0; r < c.rows; ++r) {
            EXPECT_EQ(taken.rows[r], row_of(r)) << c.what << ", row " << r;
            EXPECT_NE(taken.threads[r], std::this_thread::get_id()) << c.what << ", row " << r;
        }
    }
}

TEST(RowRelay, WhatTheTakerThrowsReachesTheMaker)
{
    for (size_t const failing : { size_t(0), BATCH + 3, 2 * ROOM }) {
        size_t taken = 0;
        RowRelay relay({}, ROW_BYTES, [&](uint8_t const*) {
            if (taken == failing)
                throw std::runtime_error("row refused");
            ++taken;
        });
        std::string caught;
        try {
            // However many rows the maker goes on putting, it hears of the failure, at a put
            // once the room is full or at the latest at finish.
            for (size_t r = 0; r < 4 * ROOM; ++r)
                relay.put(row_of(r).data());
            relay.finish();
        } catch (std::runtime_error const& error) {
            caught = error.what();
        }
        EXPECT_EQ(caught, "row refused") << "failing at row " << failing;
        EXPECT_EQ(taken, failing) << "nothing taken after the failure";
    }
}

TEST(RowRelay, WithoutAThreadTheRowsAreTakenAsTheyArePut)
{
    ThreadSettings refusing;
    refusing.start_thread = [](std::function<void()>) -> std::jthread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    Taken taken;
    RowRelay relay(refusing, ROW_BYTES, taken.take());
    EXPECT_FALSE(relay.started());
    for (size_t r = 0; r < BATCH + 2; ++r) {
        relay.put(row_of(r).data());
        ASSERT_EQ(taken.rows.size(), r + 1) << "taken at once";
        EXPECT_EQ(taken.rows[r], row_of(r));
        EXPECT_EQ(taken.threads[r], std::this_thread::get_id());
    }
    relay.finish();
}

// A decode that fails half-way drops its relay without finishing it: the taker stops, the
// rows it took are the first ones in order, and nothing waits for ever.
TEST(RowRelay, DroppedHalfWayItStopsItsTaker)
{
    Taken taken;
    {
        RowRelay relay({}, ROW_BYTES, taken.take(std::chrono::microseconds(20)));
        for (size_t r = 0; r < 2 * ROOM + 3; ++r)
            relay.put(row_of(r).data());
    }
    EXPECT_LE(taken.rows.size(), 2 * ROOM + 3);
    for (size_t r = 0; r < taken.rows.size(); ++r)
        EXPECT_EQ(taken.rows[r], row_of(r)) << "row " << r;
}

}
}
