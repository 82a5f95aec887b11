#include "files/file_input.h"

#include "base/error.h"
#include "base/unique_fd.h"
#include "memory/large_block.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nijiori {

namespace {

// The file to read, open, and its size when it was opened.
struct OpenedFile {
    UniqueFd fd;
    uint64_t size = 0;
};

// Opens `path` for reading, refusing anything but a regular file once links are followed.
OpenedFile open_regular_file(std::string const& path)
{
    // O_NONBLOCK: opening a FIFO for reading must not wait for a writer; we refuse it
    // right after, when fstat shows what it is.
    OpenedFile file { UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) };
    if (!file.fd)
        fail(path, std::strerror(errno));
    struct stat status { };
    if (::fstat(file.fd.get(), &status) != 0)
        fail(path, std::strerror(errno));
    if (S_ISDIR(status.st_mode))
        fail(path, "is a folder, not a photo");
    if (!S_ISREG(status.st_mode))
        fail(path, "not a regular file");
    // A regular file never blocks; back to ordinary reads.
    int flags = ::fcntl(file.fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    file.size = uint64_t(status.st_size);
    return file;
}

[[noreturn]] void too_large(std::string const& path, uint64_t bytes)
{
    fail(path, "file too large (" + std::to_string(bytes) + " bytes)");
}

// Reserves the `expected` bytes `out` is about to hold. Without `held`, the reservation
// returned only checks that they fit, for the time of the read. With it, `held` covers the
// buffer's whole capacity for as long as the caller keeps it; when the budget refuses, the
// old capacity is given back with the rest.
template <typename Buffer>
MemoryReservation reserve_buffer(std::string const& path, Buffer& out, size_t expected, MemoryReservation* held)
{
    if (!held)
        return reserve_memory(path, expected);
    // What the buffer will hold once resized: its old capacity stays allocated (and a buffer
    // of megabytes takes whole huge pages, see allocate_large_block).
    uint64_t const keep = large_block_size(std::max<size_t>(out.capacity(), expected));
    if (held->bytes() < keep) {
        *held = {};
        try {
            *held = reserve_memory(path, keep);
        } catch (...) {
            // The old capacity is no longer covered: give it back.
            Buffer().swap(out);
            throw;
        }
    }
    return {};
}

size_t read_some(int fd, std::string const& path, uint8_t* to, size_t bytes)
{
    for (;;) {
        ssize_t const got = ::read(fd, to, bytes);
        if (got >= 0)
            return size_t(got);
        if (errno != EINTR)
            fail(path, std::strerror(errno));
    }
}

// Fills `out`, sized to what fstat gave, and keeps what the file holds beyond that: it may
// have shrunk or grown since, and may still be growing.
template <typename Buffer>
void read_contents(int fd, std::string const& path, Buffer& out)
{
    size_t const expected = out.size();
    size_t filled = 0;
    while (filled < expected) {
        size_t const got = read_some(fd, path, out.data() + filled, expected - filled);
        if (got == 0)
            break; // the file shrank since fstat
        filled += got;
    }
    if (filled == expected) {
        // Read into a chunk of its own, so that a file of the size fstat gave, the usual case,
        // needs no more than that much buffer (growing the buffer itself would copy the whole
        // file).
        uint8_t chunk[65536];
        for (;;) {
            size_t const got = read_some(fd, path, chunk, sizeof chunk);
            if (got == 0)
                break;
            if (filled + got > MAX_PHOTO_FILE_BYTES)
                too_large(path, filled + got);
            out.insert(out.end(), chunk, chunk + got);
            filled += got;
        }
    }
    out.resize(filled);
}

template <typename Buffer>
void read_whole_file(std::string const& path, Buffer& out, MemoryReservation* held)
{
    OpenedFile const file = open_regular_file(path);
    // A sparse file can claim any size at no cost to whoever made it.
    if (file.size > MAX_PHOTO_FILE_BYTES)
        too_large(path, file.size);
    out.clear();
    size_t const expected = size_t(file.size);
    MemoryReservation const checked = reserve_buffer(path, out, expected, held);
    out.resize(expected);
    read_contents(file.fd.get(), path, out);
}

}

void read_file(std::string const& path, FileBytes& out, MemoryReservation* held)
{
    read_whole_file(path, out, held);
}

void read_file(std::string const& path, std::vector<uint8_t>& out, MemoryReservation* held)
{
    read_whole_file(path, out, held);
}

}
