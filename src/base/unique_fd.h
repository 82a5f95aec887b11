/*
 * Ties a file descriptor's lifetime to one movable, non-copyable object, so that a move hands the
 * descriptor over and leaves the source holding -1.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace nijiori {

// Owns one file descriptor and closes it when destroyed; -1 holds none.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    { }
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    { }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // The caller must close the returned descriptor; the destructor then finds -1.
    int release() { return std::exchange(m_fd, -1); }
    // fd must not be the descriptor already held, which would be closed and its number kept.
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

}
