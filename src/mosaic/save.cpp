#include "mosaic/save.h"

#include "imaging/error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace nijiori {

std::string home_directory()
{
    if (char const* home = std::getenv("HOME"); home && *home)
        return home;
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? size_t(suggested) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    for (;;) {
        int result = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (result == ERANGE && buffer.size() < (size_t(1) << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        break;
    }
    if (!found || !found->pw_dir || !*found->pw_dir)
        throw Error("cannot find the home directory: HOME is not set and the account has none");
    return found->pw_dir;
}

std::string desktop_folder()
{
    std::string home = home_directory();
    if (home.back() != '/')
        home += '/';
    return home + "Desktop";
}

std::string mosaic_file_name(std::time_t when)
{
    std::tm local {};
    if (!localtime_r(&when, &local))
        throw Error("cannot convert the time to local time");
    char text[64];
    size_t length = std::strftime(text, sizeof text, "%Y%m%d_%H%M%S.png", &local);
    if (length == 0)
        throw Error("cannot format the time");
    return std::string(text, length);
}

namespace {

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// "name.png" -> "name_N.png" for N >= 2.
std::string numbered_name(std::string const& name, int number)
{
    if (number == 1)
        return name;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name + "_" + std::to_string(number);
    return name.substr(0, dot) + "_" + std::to_string(number) + name.substr(dot);
}

void write_all(int fd, std::span<uint8_t const> bytes, std::string const& what)
{
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(what, std::strerror(errno));
        }
        written += size_t(n);
    }
    if (::fsync(fd) != 0)
        fail(what, std::strerror(errno));
}

// Links the anonymous or temporary file under the first free numbered name.
template<typename LinkFunction>
std::string link_under_free_name(std::string const& folder, std::string const& name, LinkFunction link_as)
{
    constexpr int MAX_NUMBER = 10000;
    for (int number = 1; number <= MAX_NUMBER; ++number) {
        std::string candidate = numbered_name(name, number);
        if (link_as(candidate) == 0)
            return candidate;
        if (errno != EEXIST)
            fail(folder + "/" + candidate, std::strerror(errno));
    }
    fail(folder, "no free file name for " + name);
}

}

std::string write_new_file(std::string const& folder, std::string const& name, std::span<uint8_t const> bytes)
{
    Fd directory { ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) };
    if (directory.fd < 0)
        fail(folder, std::strerror(errno));

    std::string final_name;
    // Preferred: a file with no name at all until it is complete (O_TMPFILE), so that no
    // trace is left whatever happens before the link.
    Fd file { ::openat(directory.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644) };
    if (file.fd >= 0) {
        write_all(file.fd, bytes, folder + "/" + name);
        std::string self = "/proc/self/fd/" + std::to_string(file.fd);
        final_name = link_under_free_name(folder, name, [&](std::string const& candidate) {
            return ::linkat(AT_FDCWD, self.c_str(), directory.fd, candidate.c_str(), AT_SYMLINK_FOLLOW);
        });
    } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT) {
        // File systems without O_TMPFILE: a hidden temporary name, removed in every case.
        std::string pattern = folder + "/." + name + ".XXXXXX";
        std::vector<char> path(pattern.begin(), pattern.end());
        path.push_back('\0');
        file.fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (file.fd < 0)
            fail(folder, std::strerror(errno));
        std::string temporary_path = path.data();
        struct RemoveTemporary {
            std::string path;
            ~RemoveTemporary() { ::unlink(path.c_str()); }
        } remove_temporary { temporary_path };
        ::fchmod(file.fd, 0644);
        write_all(file.fd, bytes, folder + "/" + name);
        final_name = link_under_free_name(folder, name, [&](std::string const& candidate) {
            return ::link(temporary_path.c_str(), (folder + "/" + candidate).c_str());
        });
    } else {
        fail(folder, std::strerror(errno));
    }
    // Make the new directory entry itself durable.
    ::fsync(directory.fd);
    return final_name;
}

}
