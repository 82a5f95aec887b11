// The memory budget: the account of what the program holds, and the admissions of work
// planned ahead.

#include "base/error.h"
#include "imaging/raster.h"
#include "memory/memory_budget.h"
#include "support/budget_guard.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <optional>

#include <thread>
#include <vector>

namespace nijiori::test {
namespace {

constexpr uint64_t MiB = uint64_t(1) << 20;

TEST(MemoryBudgetTest, RefusesWhatDoesNotFitWithWhatIsHeld)
{
    MemoryBudget budget([] { return 100 * MiB; });
    auto first = budget.reserve("canvas", 60 * MiB);
    EXPECT_EQ(budget.held(), 60 * MiB);
    // 60 held + 50 asked > 100.
    try {
        budget.reserve("tile.jpg", 50 * MiB);
        FAIL() << "reserved beyond the limit";
    } catch (Error const& error) {
        EXPECT_STREQ(error.what(), "tile.jpg: needs 50 MiB of memory, more than is available (40 MiB)");
    }
    EXPECT_EQ(budget.held(), 60 * MiB);
    auto second = budget.reserve("tile.jpg", 40 * MiB);
    EXPECT_EQ(budget.held(), 100 * MiB);
    second.release();
    first = {};
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_NO_THROW(budget.reserve("again", 100 * MiB));
}

TEST(MemoryBudgetTest, WhatIsHeldCountsOnTopOfWhatTheSystemReportsFree)
{
    // The system's figure already leaves out what we hold; at the start of an action the
    // limit becomes free + held, so an action may use what the system has free.
    uint64_t system_free = 100 * MiB;
    MemoryBudget budget([&] { return system_free; });
    auto mosaic = budget.reserve("old mosaic", 80 * MiB);
    system_free = 20 * MiB; // the old mosaic's pages are now in use
    budget.refresh();
    // The limit is 100 MiB: 20 MiB more fit beside the old mosaic, not a byte beyond.
    EXPECT_THROW(budget.reserve("new canvas", 20 * MiB + 1), Error);
    EXPECT_NO_THROW(budget.reserve("new canvas", 20 * MiB));
}

// An admission sets memory aside for one photo's decode: the thread's reservations draw from
// it while it is current, what they give back returns to it, and what is still held when it
// closes (a tile handed on) stays held as any reservation.
TEST(MemoryBudgetTest, ReservationsDrawFromTheCurrentAdmission)
{
    MemoryBudget budget([] { return 100 * MiB; });
    auto canvas = budget.reserve("canvas", 10 * MiB);
    EXPECT_FALSE(budget.try_admit(91 * MiB).has_value()) << "more than is left";
    std::optional<MemoryAdmission> admission = budget.try_admit(50 * MiB);
    ASSERT_TRUE(admission.has_value());
    EXPECT_EQ(budget.held(), 60 * MiB);
    EXPECT_EQ(budget.available(), 40 * MiB);
    MemoryReservation tile;
    {
        MemoryAdmission::Scope scope(*admission);
        auto working = budget.reserve("p1.jpg", 30 * MiB);
        EXPECT_EQ(budget.held(), 60 * MiB) << "drawn from the admission, not added";
        EXPECT_EQ(admission->unused(), 20 * MiB);
        working.release();
        EXPECT_EQ(admission->unused(), 50 * MiB) << "given back to the admission";
        // Beyond the admission: the difference comes from the budget.
        auto more = budget.reserve("p1.jpg", 70 * MiB);
        EXPECT_EQ(budget.held(), 80 * MiB);
        more.release();
        EXPECT_EQ(budget.held(), 80 * MiB) << "the admission keeps what it grew by";
        // Beyond the admission and the budget: refused, and the admission knows.
        EXPECT_FALSE(admission->saw_refusal());
        try {
            budget.reserve("p1.jpg", 91 * MiB);
            ADD_FAILURE() << "reserved beyond the limit";
        } catch (MemoryRefused const& error) {
            EXPECT_STREQ(error.what(), "p1.jpg: needs 91 MiB of memory, more than is available (90 MiB)");
        }
        EXPECT_TRUE(admission->saw_refusal());
        tile = budget.reserve("tile", 5 * MiB);
    }
    // Out of the scope: reservations are the budget's again.
    auto other = budget.reserve("other", MiB);
    EXPECT_EQ(admission->unused(), 65 * MiB);
    admission.reset();
    EXPECT_EQ(budget.held(), 16 * MiB) << "canvas, tile and other: what the admission had left went back";
    tile.release();
    EXPECT_EQ(budget.held(), 11 * MiB) << "a tile drawn from a closed admission goes back to the budget";
    EXPECT_EQ(budget.admit_at_most(200 * MiB).unused(), 89 * MiB) << "what there is";
    other.release();
    canvas.release();
    EXPECT_EQ(budget.held(), 0u);
}

TEST(MemoryBudgetTest, MovedReservationsReleaseOnce)
{
    MemoryBudget budget([] { return 10 * MiB; });
    {
        std::vector<MemoryReservation> held;
        held.push_back(budget.reserve("a", MiB));
        held.push_back(budget.reserve("b", 2 * MiB));
        MemoryReservation moved = std::move(held[0]);
        EXPECT_EQ(budget.held(), 3 * MiB);
        held.clear();
        EXPECT_EQ(budget.held(), MiB);
    }
    EXPECT_EQ(budget.held(), 0u);
}

TEST(MemoryBudgetTest, ConcurrentReservationsNeverOvershoot)
{
    MemoryBudget budget([] { return 64 * MiB; });
    auto anchor = budget.reserve("anchor", MiB); // keeps the limit fixed
    std::atomic<int> granted { 0 };
    std::atomic<uint64_t> peak { 0 };
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                try {
                    auto r = budget.reserve("tile", 5 * MiB);
                    ++granted;
                    uint64_t now = budget.held();
                    uint64_t seen = peak.load();
                    while (now > seen && !peak.compare_exchange_weak(seen, now)) { }
                } catch (Error const&) { }
            }
        });
    }
    threads.clear();
    EXPECT_GT(granted.load(), 0);
    EXPECT_LE(peak.load(), 64 * MiB);
    EXPECT_EQ(budget.held(), MiB);
}

TEST(MemoryBudgetTest, RastersReserveTheirPixelsInTheProgramBudget)
{
    ScopedMemoryBudget budget(10 * MiB);
    uint64_t const before = memory_budget().held();
    {
        // 3 MB of pixels, taken (and so reserved) as whole huge pages: 4 MiB.
        Raster raster = Raster::create(1000, 1000);
        EXPECT_EQ(memory_budget().held(), before + 4 * MiB);
        Raster moved = std::move(raster);
        EXPECT_EQ(memory_budget().held(), before + 4 * MiB);
        EXPECT_THROW(Raster::create(2000, 2000), Error); // 12 MB more
    }
    EXPECT_EQ(memory_budget().held(), before);
    try {
        Raster::create(2000, 2000);
        FAIL();
    } catch (Error const& error) {
        EXPECT_STREQ(error.what(), "image of 2000 x 2000: needs 12 MiB of memory, more than is available (10 MiB)");
    }
}

}
}
