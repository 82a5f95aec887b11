#include "support/thread_watch.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace nijiori::test {

namespace {

// The first line of the thread's syscall file: "NR ARG1 ARG2 ... SP PC" while it is in a
// system call, "running" while it runs; false once the thread has ended.
bool read_system_call(pid_t thread, std::string& line)
{
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
    return file && std::getline(file, line);
}

}

pid_t current_thread_id()
{
    return ::gettid();
}

bool can_watch_threads()
{
    std::string line;
    return read_system_call(current_thread_id(), line);
}

bool wait_until_asleep_in(pid_t thread, void const* object, size_t size)
{
    auto const begin = reinterpret_cast<uintptr_t>(object);
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string line;
    while (std::chrono::steady_clock::now() < give_up) {
        if (!read_system_call(thread, line))
            return false;
        // futex(uaddr, op, ...): the word slept on is the first argument.
        unsigned long number = 0;
        unsigned long long word = 0;
        if (std::sscanf(line.c_str(), "%lu 0x%llx", &number, &word) == 2 && number == SYS_futex && word >= begin
            && word < begin + size)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}
