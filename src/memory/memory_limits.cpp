/*
 * Turns the texts of /proc and of the cgroup files, and the process's address space limit, into
 * bytes still free. read_memory_limits asks the three sources independently, and one that is
 * missing or does not parse stays nullopt, so it drops out of the minimum that smallest() takes.
 * Reading files is kept apart from parsing: the parsers work on views into the caller's text,
 * which must outlive them. Differences that would fall below zero become 0, which is a real limit
 * and not the same as nullopt.
 */
#include "memory/memory_limits.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nijiori {

namespace {

std::optional<std::string> read_text(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // Copied until the stream ends, since files under /proc report a size of 0. An empty file
    // gives an empty string, not nullopt.
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return text.str();
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

std::optional<uint64_t> parse_number(std::string_view text)
{
    text = trim(text);
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole trimmed text: "12 kB", "max", a sign or a value past 64 bits
    // all give nullopt.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// The value of the line "<key> <number>" (or "<key>: <number> kB") in a key-value file.
std::optional<std::string_view> find_field(std::string_view text, std::string_view key)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(at, end - at);
        // The key must start the line and be followed by a separator, so "inactive_file" does not
        // match the line of "total_inactive_file". The value comes back untrimmed, with its unit.
        if (line.size() > key.size() && line.substr(0, key.size()) == key
            && (line[key.size()] == ' ' || line[key.size()] == ':' || line[key.size()] == '\t'))
            return line.substr(key.size() + 1);
        at = end + 1;
    }
    return std::nullopt;
}

// v1 writes "no limit" as the largest page-aligned signed 64-bit value; any cap this large
// is no cap.
constexpr uint64_t NO_CAP = uint64_t(1) << 62;

bool is_directory(std::string const& path)
{
    struct stat status { };
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The tightest cap from `leaf` up to `mount` (a cap on a parent limits its children too).
std::optional<uint64_t> cgroup_free_along(
    std::string const& mount, std::string const& relative, char const* cap_file, char const* usage_file)
{
    std::string directory = mount + relative;
    // A membership path of "/" leaves just the mount after this.
    while (directory.size() > mount.size() && directory.back() == '/')
        directory.pop_back();
    // Inside a cgroup namespace the path may not exist under the mount: the mount itself is
    // then the process's cgroup.
    if (!is_directory(directory))
        directory = mount;
    std::optional<uint64_t> tightest;
    // For "/a/b" this reads mount/a/b, mount/a and then the mount itself. Each round shortens the
    // path, never below the mount, so the walk ends. A level without both a cap and a usage file
    // is passed over, and its parents still count.
    for (;;) {
        auto cap = read_text(directory + "/" + cap_file);
        auto usage = read_text(directory + "/" + usage_file);
        auto stat = read_text(directory + "/memory.stat");
        if (cap && usage) {
            auto free = cgroup_free_memory(*cap, *usage, stat ? *stat : std::string());
            if (free && (!tightest || *free < *tightest))
                tightest = free;
        }
        if (directory.size() <= mount.size())
            break;
        auto slash = directory.rfind('/');
        if (slash == std::string::npos || slash < mount.size())
            directory = mount;
        else
            directory.resize(std::max(slash, mount.size()));
    }
    return tightest;
}

std::optional<uint64_t> read_cgroup_limit(std::string const& proc, std::string const& mount)
{
    auto membership = read_text(proc + "/self/cgroup");
    if (!membership)
        return std::nullopt;
    std::optional<uint64_t> result;
    // Several lines of the membership file can each yield a figure; the smallest stays.
    auto take = [&](std::optional<uint64_t> free) {
        if (free && (!result || *free < *result))
            result = free;
    };
    std::istringstream lines(*membership);
    std::string line;
    while (std::getline(lines, line)) {
        // "hierarchy-ID:controller-list:cgroup-path"
        auto first = line.find(':');
        auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        // Only the first two colons divide the line, so the path may contain more of them.
        std::string path = line.substr(second + 1);
        // "0::/a" is the v2 line, with no controllers; "5:cpu,memory:/a" is a v1 line.
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            take(cgroup_free_along(mount, path, "memory.max", "memory.current"));
        } else {
            // The added commas make the search match "memory" as a whole name anywhere in the
            // list, first and last included.
            std::string list = "," + std::string(controllers) + ",";
            if (list.find(",memory,") != std::string::npos)
                take(cgroup_free_along(mount + "/memory", path, "memory.limit_in_bytes", "memory.usage_in_bytes"));
        }
    }
    return result;
}

std::optional<uint64_t> read_address_space_limit(std::string const& proc)
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    // Stays 0 when VmSize cannot be read, and then the whole cap counts as free. With a cap of 4
    // GiB and a VmSize of 1048576 kB, 3 GiB are left.
    uint64_t used = 0;
    if (auto status = read_text(proc + "/self/status")) {
        if (auto field = find_field(*status, "VmSize")) {
            std::string_view value = trim(*field);
            if (value.ends_with("kB"))
                value = trim(value.substr(0, value.size() - 2));
            if (auto kib = parse_number(value))
                used = *kib * 1024;
        }
    }
    uint64_t const cap = uint64_t(limit.rlim_cur);
    return cap > used ? cap - used : 0;
}

}

uint64_t MemoryLimits::smallest(uint64_t fallback) const
{
    // UINT64_MAX marks that no source has answered; a source that answers 0 wins over the others.
    uint64_t result = UINT64_MAX;
    for (auto const& limit : { machine, cgroup, address_space }) {
        if (limit)
            result = std::min(result, *limit);
    }
    return result == UINT64_MAX ? fallback : result;
}

std::optional<uint64_t> parse_mem_available(std::string_view meminfo)
{
    auto field = find_field(meminfo, "MemAvailable");
    if (!field)
        return std::nullopt;
    std::string_view value = trim(*field);
    if (!value.ends_with("kB"))
        return std::nullopt;
    auto kib = parse_number(value.substr(0, value.size() - 2));
    // Checked before multiplying, which would wrap otherwise; 2048 kB gives 2097152.
    if (!kib || *kib > UINT64_MAX / 1024)
        return std::nullopt;
    return *kib * 1024;
}

std::optional<uint64_t> cgroup_free_memory(
    std::string_view cap_text, std::string_view usage_text, std::string_view stat)
{
    if (trim(cap_text) == "max")
        return std::nullopt;
    auto cap = parse_number(cap_text);
    auto usage = parse_number(usage_text);
    if (!cap || !usage || *cap >= NO_CAP)
        return std::nullopt;
    uint64_t reclaimable = 0;
    // v1 lists both names, and the total one includes the child cgroups, so it is tried first; v2
    // has only the plain one.
    auto inactive = find_field(stat, "total_inactive_file");
    if (!inactive)
        inactive = find_field(stat, "inactive_file");
    if (inactive) {
        if (auto bytes = parse_number(*inactive))
            reclaimable = std::min(*bytes, *usage);
    }
    uint64_t const used = *usage - reclaimable;
    return *cap > used ? *cap - used : 0;
}

uint64_t physical_memory()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 when it cannot tell; 1 TiB then stands in.
    if (pages <= 0 || page_size <= 0)
        return uint64_t(1) << 40;
    return uint64_t(pages) * uint64_t(page_size);
}

MemoryLimits read_memory_limits(std::string const& proc, std::string const& cgroup_mount)
{
    MemoryLimits limits;
    if (auto meminfo = read_text(proc + "/meminfo"))
        limits.machine = parse_mem_available(*meminfo);
    limits.cgroup = read_cgroup_limit(proc, cgroup_mount);
    // The cap comes from getrlimit for the running process; `proc` only decides where VmSize is
    // read.
    limits.address_space = read_address_space_limit(proc);
    return limits;
}

}
