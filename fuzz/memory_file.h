#pragma once

// A file in memory (memfd) that the code under test opens by its path, as generation opens a
// photo, rewritten with each input.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace nijiori::fuzzing {

class MemoryFile {
public:
    MemoryFile()
        : m_file(::memfd_create("photo", MFD_CLOEXEC))
    {
        if (m_file < 0)
            std::abort();
        m_path = "/proc/self/fd/" + std::to_string(m_file);
    }
    MemoryFile(MemoryFile const&) = delete;
    MemoryFile& operator=(MemoryFile const&) = delete;

    std::string const& path() const { return m_path; }

    // The file's bytes from now on are these.
    void hold(uint8_t const* data, size_t size) const
    {
        if (::ftruncate(m_file, 0) != 0 || (size > 0 && ::pwrite(m_file, data, size, 0) != ssize_t(size)))
            std::abort();
    }

private:
    int m_file;
    std::string m_path;
};

}
