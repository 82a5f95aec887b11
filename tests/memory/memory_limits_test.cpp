// What the system's files say is free: /proc/meminfo and the cgroup the process runs in.

#include "memory/memory_limits.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace nijiori::test {
namespace {

// Checks how free memory is worked out, first from text alone and then from files. The text tests
// pass strings straight to parse_mem_available and cgroup_free_memory. The file tests build small
// proc and cgroup trees in a temporary folder and hand both roots to read_memory_limits, so the
// machine's real files play no part in those figures. Throughout, nullopt means that no limit is
// known, which differs from 0, nothing left.
TEST(MemoryFigures, MemAvailableInBytes)
{
    EXPECT_EQ(parse_mem_available("MemTotal:       24000000 kB\nMemFree:         1000 kB\nMemAvailable:   2048 kB\n"),
        2048u * 1024);
    EXPECT_EQ(parse_mem_available("MemTotal: 1 kB\n"), std::nullopt); // old kernels
    EXPECT_EQ(parse_mem_available("MemAvailable: lots\n"), std::nullopt);
    // The key must match whole, so the longer name before it is passed over, and the last line
    // needs no newline.
    EXPECT_EQ(parse_mem_available("MemAvailableX: 5 kB\nMemAvailable: 7 kB"), 7u * 1024);
}

struct CgroupCase {
    char const* label;
    char const* cap;
    char const* usage;
    char const* stat;
    // nullopt where the cap is absent, unlimited or unreadable; 0 where usage has passed the cap.
    std::optional<uint64_t> free;
};

class CgroupFree : public ::testing::TestWithParam<CgroupCase> { };

TEST_P(CgroupFree, CapLessUsageCountingInactiveFileAsFree)
{
    auto const& c = GetParam();
    EXPECT_EQ(cgroup_free_memory(c.cap, c.usage, c.stat), c.free);
}

// Free is cap less usage plus inactive file cache: 1000000 - 900000 + 500000 = 600000, with
// active_file not counted. The total_ figure wins over the plain one: 2000000 - 1500000 + 700000 =
// 1200000. Cache offsets no more than the usage, so 900 against 500 gives the full cap of 1000,
// not 1400. Labels become test names, so they must be unique and hold only letters, digits and
// underscores.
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
    // 3000000000 - 1000000000 + 200000000, taken from the parent because the scope has no cap.
    EXPECT_EQ(limits.cgroup, 2200000000u);
    // The argument 1 is lower than both figures yet does not win: it is a fallback, not another
    // limit.
    EXPECT_EQ(limits.smallest(1), 2200000000u);

    // A tighter cap lower down wins.
    put(mount + "/user.slice/app.scope/memory.max", "600000000\n");
    // 600000000 - 500000000; the scope has no memory.stat, so no cache is added back.
    EXPECT_EQ(read_memory_limits(proc, mount).cgroup, 100000000u);
}

TEST(MemoryFigures, CgroupV1MemoryHierarchy)
{
    TempDir root;
    std::string const proc = root.file("proc");
    std::string const mount = root.file("cgroup");
    // Only the line naming the memory controller gives the path to follow; /x belongs to other
    // hierarchies.
    put(proc + "/self/cgroup", "12:cpu,cpuacct:/x\n7:memory:/docker/abc\n1:name=systemd:/x\n");
    put(mount + "/memory/docker/abc/memory.limit_in_bytes", "1073741824\n");
    put(mount + "/memory/docker/abc/memory.usage_in_bytes", "73741824\n");
    put(mount + "/memory/docker/abc/memory.stat", "total_inactive_file 0\n");
    put(mount + "/memory/memory.limit_in_bytes", "9223372036854771712\n");
    put(mount + "/memory/memory.usage_in_bytes", "5000000000\n");
    // 1073741824 - 73741824. The root's huge limit counts as no cap, so its larger usage does not
    // bring the result to 0.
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
    // address_space does not come from the two folders, so it may be set even here; the fallback
    // is expected only without it.
    EXPECT_EQ(limits.smallest(12345), limits.address_space ? *limits.address_space : 12345u);
}

}
}
