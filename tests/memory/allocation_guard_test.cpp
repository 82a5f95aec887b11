// The allocation guard: a watched library's heap memory counted on the guard's thread and held
// to the memory budget. libwebp's WebPMalloc and WebPFree stand for the library's own calls
// (they call malloc and free from inside libwebp). Where the build does not watch (the
// sanitizer builds), only the reservations are checked.

#include "base/error.h"
#include "memory/allocation_guard.h"
#include "memory/memory_budget.h"
#include "support/budget_guard.h"

#include <webp/types.h>

#include <gtest/gtest.h>

#include <thread>

namespace nijiori {
namespace {

constexpr uint64_t MiB = uint64_t(1) << 20;

class AllocationGuardTest : public testing::Test {
protected:
    void SetUp() override
    {
        bool const watched = watch_library_allocations({ "libwebp.so" });
        EXPECT_EQ(watched, AllocationGuard::counting());
        if (!watched)
            GTEST_SKIP() << "this build does not watch libraries' allocations";
    }
};

struct WebPBlock {
    explicit WebPBlock(size_t bytes)
        : data(WebPMalloc(bytes))
    { }
    ~WebPBlock() { WebPFree(data); }
    void* data;
};

// What the library holds is counted as it takes and frees it; within what the guard reserved
// nothing more is asked of the budget, beyond it the excess is reserved, and all of it goes
// with the guard.
TEST_F(AllocationGuardTest, CountsAndReservesWhatTheLibraryTakes)
{
    test::ScopedMemoryBudget budget(256 * MiB);
    uint64_t const before = memory_budget().held();
    {
        AllocationGuard guard("test.webp");
        guard.reserve_at_least(4 * MiB);
        EXPECT_EQ(memory_budget().held() - before, 4 * MiB);
        {
            WebPBlock const small(3 * MiB);
            ASSERT_NE(small.data, nullptr);
            EXPECT_GE(guard.held(), 3 * MiB);
            EXPECT_EQ(guard.reserved(), 4 * MiB) << "within the reservation";
            WebPBlock const large(20 * MiB);
            ASSERT_NE(large.data, nullptr);
            EXPECT_GE(guard.reserved(), guard.held());
            EXPECT_LT(guard.reserved(), guard.held() + 2 * MiB);
            EXPECT_EQ(memory_budget().held() - before, guard.reserved());
        }
        EXPECT_EQ(guard.held(), 0u);
        EXPECT_GE(guard.peak(), 23 * MiB);
        EXPECT_FALSE(guard.refusal());
    }
    EXPECT_EQ(memory_budget().held(), before);
}

// An allocation the budget cannot hold fails, as if the system had none, and the guard keeps
// the budget's refusal; later ones fail too. Nothing of it stays reserved.
TEST_F(AllocationGuardTest, RefusesWhatTheBudgetCannotHold)
{
    test::ScopedMemoryBudget budget(64 * MiB);
    uint64_t const before = memory_budget().held();
    {
        AllocationGuard guard("test.webp");
        WebPBlock const refused(100 * MiB);
        EXPECT_EQ(refused.data, nullptr);
        ASSERT_TRUE(guard.refusal());
        EXPECT_TRUE(guard.refusal()->starts_with("test.webp: needs 10")) << *guard.refusal();
        EXPECT_NE(guard.refusal()->find(" MiB of memory, more than is available ("), std::string::npos)
            << *guard.refusal();
        WebPBlock const later(1024);
        EXPECT_EQ(later.data, nullptr) << "a decode refused its memory stays refused";
        EXPECT_EQ(guard.held(), 0u);
    }
    EXPECT_EQ(memory_budget().held(), before);
}

// Only the guard's own thread is counted, and only while it lives; a guard made inside another
// takes over and hands back.
TEST_F(AllocationGuardTest, CountsItsOwnThreadWhileItLives)
{
    test::ScopedMemoryBudget budget(256 * MiB);
    AllocationGuard outer("outer.webp");
    std::thread([] {
        WebPBlock const elsewhere(8 * MiB);
        EXPECT_NE(elsewhere.data, nullptr);
    }).join();
    EXPECT_EQ(outer.peak(), 0u);
    {
        AllocationGuard inner("inner.webp");
        WebPBlock const block(2 * MiB);
        EXPECT_GE(inner.held(), 2 * MiB);
        EXPECT_EQ(outer.held(), 0u);
    }
    WebPBlock const block(MiB);
    EXPECT_GE(outer.held(), MiB);
}

// Where nothing is watched, a guard still holds what is reserved through it, up to the plan.
TEST(AllocationGuard, ReservesThroughTheBudgetInEveryBuild)
{
    test::ScopedMemoryBudget budget(16 * MiB);
    uint64_t const before = memory_budget().held();
    AllocationGuard guard("test.webp");
    guard.reserve_at_least(8 * MiB);
    guard.reserve_at_least(6 * MiB);
    EXPECT_EQ(guard.reserved(), 8 * MiB);
    EXPECT_EQ(memory_budget().held() - before, 8 * MiB);
    try {
        guard.reserve_at_least(20 * MiB);
        ADD_FAILURE() << "reserved past the budget";
    } catch (Error const& error) {
        EXPECT_STREQ(error.what(), "test.webp: needs 12 MiB of memory, more than is available (8 MiB)");
    }
    EXPECT_EQ(guard.reserved(), 8 * MiB);
}

}
}
