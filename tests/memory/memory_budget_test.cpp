// The memory budget: what the system's files say is free, and the account of what the
// program holds.

#include "base/error.h"
#include "imaging/raster.h"
#include "memory/memory_budget.h"
#include "support/budget_guard.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace nijiori::test {
namespace {

constexpr uint64_t MiB = uint64_t(1) << 20;

TEST(MemoryFigures, MemAvailableInBytes)
{
    EXPECT_EQ(parse_mem_available("MemTotal:       24000000 kB\nMemFree:         1000 kB\nMemAvailable:   2048 kB\n"),
        2048u * 1024);
    EXPECT_EQ(parse_mem_available("MemTotal: 1 kB\n"), std::nullopt); // old kernels
    EXPECT_EQ(parse_mem_available("MemAvailable: lots\n"), std::nullopt);
    EXPECT_EQ(parse_mem_available("MemAvailableX: 5 kB\nMemAvailable: 7 kB"), 7u * 1024);
}

struct CgroupCase {
    char const* label;
    char const* cap;
    char const* usage;
    char const* stat;
    std::optional<uint64_t> free;
};

class CgroupFree : public ::testing::TestWithParam<CgroupCase> { };

TEST_P(CgroupFree, CapLessUsageCountingInactiveFileAsFree)
{
    auto const& c = GetParam();
    EXPECT_EQ(cgroup_free_memory(c.cap, c.usage, c.stat), c.free);
}

INSTANTIATE_TEST_SUITE_P(Table, CgroupFree,
    ::testing::Values(CgroupCase { "v2_no_cap", "max\n", "5000\n", "", std::nullopt },
        CgroupCase { "v2_cap", "1000000\n", "400000\n", "anon 300000\nfile 100000\n", 600000 },
        CgroupCase { "v2_cache_is_free", "1000000\n", "900000\n",
            "anon 100000\ninactive_file 500000\nactive_file 300000\n", 600000 },
        CgroupCase { "v2_over_cap", "1000\n", "5000\n", "", 0 },
        CgroupCase { "v1_unlimited", "9223372036854771712\n", "5000\n", "", std::nullopt },
        CgroupCase { "v1_hierarchical_stat", "2000000\n", "1500000\n", "inactive_file 1\ntotal_inactive_file 700000\n",
            1200000 },
        CgroupCase { "cache_beyond_usage", "1000\n", "500\n", "inactive_file 900\n", 1000 },
        CgroupCase { "unreadable", "garbage", "12", "", std::nullopt }),
    [](auto const& info) { return std::string(info.param.label); });

void put(std::string const& path, std::string const& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_bytes(path, text);
}

TEST(MemoryFigures, TightestCgroupCapOnThePathToTheRootCounts)
{
    TempDir root;
    std::string const proc = root.file("proc");
    std::string const mount = root.file("cgroup");
    put(proc + "/meminfo", "MemAvailable: 8000000 kB\n");
    put(proc + "/self/cgroup", "0::/user.slice/app.scope\n");
    // The session's slice caps at 3 GB with 1 GB used; the scope itself sets no cap.
    put(mount + "/user.slice/memory.max", "3000000000\n");
    put(mount + "/user.slice/memory.current", "1000000000\n");
    put(mount + "/user.slice/memory.stat", "inactive_file 200000000\n");
    put(mount + "/user.slice/app.scope/memory.max", "max\n");
    put(mount + "/user.slice/app.scope/memory.current", "500000000\n");
    MemoryLimits const limits = read_memory_limits(proc, mount);
    EXPECT_EQ(limits.machine, uint64_t(8000000) * 1024);
    EXPECT_EQ(limits.cgroup, 2200000000u);
    EXPECT_EQ(limits.smallest(1), 2200000000u);

    // A tighter cap lower down wins.
    put(mount + "/user.slice/app.scope/memory.max", "600000000\n");
    EXPECT_EQ(read_memory_limits(proc, mount).cgroup, 100000000u);
}

TEST(MemoryFigures, CgroupV1MemoryHierarchy)
{
    TempDir root;
    std::string const proc = root.file("proc");
    std::string const mount = root.file("cgroup");
    put(proc + "/self/cgroup", "12:cpu,cpuacct:/x\n7:memory:/docker/abc\n1:name=systemd:/x\n");
    put(mount + "/memory/docker/abc/memory.limit_in_bytes", "1073741824\n");
    put(mount + "/memory/docker/abc/memory.usage_in_bytes", "73741824\n");
    put(mount + "/memory/docker/abc/memory.stat", "total_inactive_file 0\n");
    put(mount + "/memory/memory.limit_in_bytes", "9223372036854771712\n");
    put(mount + "/memory/memory.usage_in_bytes", "5000000000\n");
    EXPECT_EQ(read_memory_limits(proc, mount).cgroup, 1000000000u);
}

TEST(MemoryFigures, InsideACgroupNamespaceTheMountIsTheProcessCgroup)
{
    TempDir root;
    std::string const proc = root.file("proc");
    std::string const mount = root.file("cgroup");
    // The path is the host's; the container sees its own cgroup at the mount.
    put(proc + "/self/cgroup", "0::/system.slice/container-42.scope\n");
    put(mount + "/memory.max", "500000000\n");
    put(mount + "/memory.current", "100000000\n");
    EXPECT_EQ(read_memory_limits(proc, mount).cgroup, 400000000u);
}

TEST(MemoryFigures, NothingReadableLimitsNothing)
{
    TempDir root;
    MemoryLimits const limits = read_memory_limits(root.file("none"), root.file("none"));
    EXPECT_EQ(limits.machine, std::nullopt);
    EXPECT_EQ(limits.cgroup, std::nullopt);
    EXPECT_EQ(limits.smallest(12345), limits.address_space ? *limits.address_space : 12345u);
}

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
