#include "files/new_file.h"

#include "base/error.h"
#include "base/unique_fd.h"
#include "files/path.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace nijiori {

namespace {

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

bool is_one_of(int error, std::initializer_list<int> errors)
{
    return std::find(errors.begin(), errors.end(), error) != errors.end();
}

void write_all(int fd, std::span<uint8_t const> bytes, std::string const& path)
{
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(path, std::strerror(errno));
        }
        written += size_t(n);
    }
}

// The whole content into `fd`, flushed to disk, so that the name never shows a file whose
// data a crash could still lose.
void write_content(int fd, FileContent const& content, std::string const& path)
{
    content([&](std::span<uint8_t const> bytes) { write_all(fd, bytes, path); });
    if (::fsync(fd) != 0)
        fail(path, std::strerror(errno));
}

// One attempt to write a new file in the folder open as `directory`.
struct NewFile {
    std::string const& folder;
    int directory;
    std::string const& name;
    FileContent const& content;

    std::string path() const { return join_path(folder, name); }

    // Calls `give_name` (0 or -1 and errno, as the system calls it wraps) with name, name_2,
    // name_3, ... until one is free. Returns the name given, or nullopt when the call
    // failed with one of `unsupported`: what it needs does not exist here.
    template <typename GiveName>
    std::optional<std::string> give_first_free_name(GiveName give_name, std::initializer_list<int> unsupported) const
    {
        constexpr int MAX_NUMBER = 10000;
        for (int number = 1; number <= MAX_NUMBER; ++number) {
            std::string candidate = numbered_name(name, number);
            if (give_name(candidate) == 0)
                return candidate;
            if (errno == EEXIST)
                continue;
            if (is_one_of(errno, unsupported))
                return std::nullopt;
            fail(join_path(folder, candidate), std::strerror(errno));
        }
        fail(folder, "no free file name for " + name);
    }
};

std::optional<std::string> save_anonymous(NewFile const& file)
{
    UniqueFd fd(::openat(file.directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    if (!fd) {
        // No O_TMPFILE in this file system (EOPNOTSUPP; FAT refuses with EPERM too) or in
        // this kernel (which sees a directory opened for writing: EISDIR, or ENOENT, EINVAL).
        if (is_one_of(errno, { EOPNOTSUPP, EPERM, EISDIR, ENOENT, EINVAL }))
            return std::nullopt;
        fail(file.folder, std::strerror(errno));
    }
    // linkat reaches a file without a name only through /proc/self/fd, which is missing
    // where /proc is not mounted (chroots, some containers): find out before writing.
    std::string const self = "/proc/self/fd/" + std::to_string(fd.get());
    struct stat link_status { };
    if (::lstat(self.c_str(), &link_status) != 0)
        return std::nullopt;
    write_content(fd.get(), file.content, file.path());
    return file.give_first_free_name(
        [&](std::string const& candidate) {
            return ::linkat(AT_FDCWD, self.c_str(), file.directory, candidate.c_str(), AT_SYMLINK_FOLLOW);
        },
        { ENOENT, EPERM, EOPNOTSUPP, ENOSYS });
}

// ".name.XXXXXX" with six random letters, created exclusively.
std::pair<UniqueFd, std::string> create_hidden_temporary(NewFile const& file)
{
    static char const letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::mt19937_64 random(
        uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (uint64_t(::getpid()) << 40));
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temporary = "." + file.name + ".";
        for (int i = 0; i < 6; ++i)
            temporary += letters[random() % (sizeof letters - 1)];
        UniqueFd fd(::openat(file.directory, temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644));
        if (fd)
            return { std::move(fd), std::move(temporary) };
        if (errno != EEXIST)
            fail(file.folder, std::strerror(errno));
    }
    fail(file.folder, "no free temporary file name for " + file.name);
}

std::optional<std::string> save_temporary(NewFile const& file, bool rename_only)
{
    // Named, not bound as a structured binding: the lambdas below capture the name, which
    // C++20 compilers before clang 16 refuse for a binding.
    auto created = create_hidden_temporary(file);
    UniqueFd const fd = std::move(created.first);
    std::string const temporary = std::move(created.second);
    // Removed in every case but a successful rename, which takes the name away.
    struct RemoveTemporary {
        int directory;
        std::string name;
        ~RemoveTemporary()
        {
            if (!name.empty())
                ::unlinkat(directory, name.c_str(), 0);
        }
    } remove_temporary { file.directory, temporary };

    write_content(fd.get(), file.content, file.path());
    if (!rename_only) {
        auto linked = file.give_first_free_name(
            [&](std::string const& candidate) {
                return ::linkat(file.directory, temporary.c_str(), file.directory, candidate.c_str(), 0);
            },
            { EPERM, EOPNOTSUPP, ENOSYS, EMLINK });
        if (linked)
            return linked;
    }
    // No hard links here; a rename that refuses to replace needs none. EINVAL: this file
    // system does not know RENAME_NOREPLACE; ENOSYS: the kernel has no renameat2.
    auto renamed = file.give_first_free_name(
        [&](std::string const& candidate) {
            return ::renameat2(file.directory, temporary.c_str(), file.directory, candidate.c_str(), RENAME_NOREPLACE);
        },
        { EINVAL, ENOSYS, EOPNOTSUPP });
    if (renamed)
        remove_temporary.name.clear();
    return renamed;
}

std::string save_exclusive(NewFile const& file)
{
    UniqueFd fd;
    std::string const created = *file.give_first_free_name(
        [&](std::string const& candidate) {
            fd.reset(::openat(file.directory, candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644));
            return fd ? 0 : -1;
        },
        {});
    try {
        write_content(fd.get(), file.content, join_path(file.folder, created));
    } catch (...) {
        ::unlinkat(file.directory, created.c_str(), 0);
        throw;
    }
    return created;
}

}

std::string write_new_file(
    std::string const& folder, std::string const& name, FileContent const& content, SaveMethod first)
{
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory)
        fail(folder, std::strerror(errno));
    NewFile const file { folder, directory.get(), name, content };

    std::optional<std::string> written;
    for (SaveMethod method = first; !written;) {
        switch (method) {
        case SaveMethod::AnonymousLink:
            written = save_anonymous(file);
            method = SaveMethod::TemporaryLink;
            break;
        case SaveMethod::TemporaryLink:
        case SaveMethod::TemporaryRename:
            written = save_temporary(file, method == SaveMethod::TemporaryRename);
            method = SaveMethod::ExclusiveCreate;
            break;
        case SaveMethod::ExclusiveCreate:
            written = save_exclusive(file);
            break;
        }
    }
    // Make the new directory entry itself durable.
    ::fsync(directory.get());
    return *written;
}

}
