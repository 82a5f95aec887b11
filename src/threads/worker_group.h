#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace nijiori {

// Starts a thread running `work`; throws std::system_error when the system refuses one, as
// std::jthread does.
using ThreadStarter = std::function<std::jthread(std::function<void()> work)>;

// The threads of a generation or of a save: how many, what the thread that started them does
// while it waits, and how they are started. One set of settings for both.
struct ThreadSettings {
    // Threads that do the work (0: one per core).
    size_t count = 0;
    // When set, the thread that started the others leaves the work to them and calls this
    // about every 20 ms while it waits (the window repaints itself); where none could be
    // started, its owner decides. It never waits on the file system, so the calls keep
    // coming however slow a photo or a disk is.
    std::function<void()> while_waiting;
    // Empty: std::jthread. Tests put a starter here that refuses, or that holds a thread back.
    ThreadStarter start_thread;
};

// The count that `settings` asks for: one per core for 0.
size_t thread_count(ThreadSettings const& settings);

// Calls while_waiting about every 20 ms of a thread's waiting, however its waits are cut up:
// a thread that waits 15 ms at a time for each of many results still calls it every 20 ms
// or so, because the time of the next call carries over from one wait to the next.
class WaitingCalls {
public:
    explicit WaitingCalls(std::function<void()> while_waiting);

    // Waits on `changed` (under `lock`) until ready(). With while_waiting, wakes when a call is
    // due and makes it with the lock released; what it throws goes to `failed` when given
    // (which must make the work end, so that ready() comes), and otherwise ends the wait and
    // goes through (with the lock held again).
    template <typename Condition, typename Ready>
    void wait(std::unique_lock<std::mutex>& lock, Condition& changed, Ready const& ready,
        std::function<void(std::exception_ptr)> const& failed = {});

private:
    using Clock = std::chrono::steady_clock;
    void call(std::unique_lock<std::mutex>& lock, std::function<void(std::exception_ptr)> const& failed);

    std::function<void()> m_while_waiting;
    Clock::time_point m_next_call;
};

// Threads that each run the same work until it returns: started together, with a stop they
// share, waited for with while_waiting called meanwhile, joined at the end. What the work
// does, how the threads share it and when they stop is the owner's (a tile pipeline, the PNG
// writer's bands); this is only their life.
class WorkerGroup {
public:
    // The work must not throw: it keeps its own errors for its owner.
    using Work = std::function<void(std::stop_token stop)>;

    // Starts `count` threads running `work`. When the system refuses one (std::system_error),
    // no more are asked for: the group goes on with those that started, perhaps none
    // (size() tells, refusal() says why). Any other failure to start stops and waits for
    // those that did, and goes through.
    WorkerGroup(ThreadSettings const& settings, size_t count, Work work);

    // Stops the threads and waits for them, calling while_waiting meanwhile (its failures
    // are let go: the threads are stopping either way).
    ~WorkerGroup();

    WorkerGroup(WorkerGroup const&) = delete;
    WorkerGroup& operator=(WorkerGroup const&) = delete;

    // Threads that started; the system's reason for refusing the next ("" when none was
    // refused).
    size_t size() const { return m_threads.size(); }
    std::string const& refusal() const { return m_refusal; }

    // Asks the work to stop: every thread's stop token is the group's.
    void request_stop() { m_stop.request_stop(); }

    // Waits until every thread has returned from its work; what while_waiting throws
    // meanwhile goes to `failed`, which must make the work end.
    void wait(std::function<void(std::exception_ptr)> const& failed);

    // For the calling thread's other waits (for a result of the work), which keep to the same
    // 20 ms of while_waiting.
    WaitingCalls& waiting_calls() { return m_waiting; }

private:
    void run() noexcept;

    Work m_work;
    WaitingCalls m_waiting;
    std::stop_source m_stop;
    std::mutex m_mutex;
    std::condition_variable m_finished;
    size_t m_running = 0; // threads started and not yet returned from the work
    std::string m_refusal;
    std::vector<std::jthread> m_threads; // last: joined before the rest goes
};

template <typename Condition, typename Ready>
void WaitingCalls::wait(std::unique_lock<std::mutex>& lock, Condition& changed, Ready const& ready,
    std::function<void(std::exception_ptr)> const& failed)
{
    if (!m_while_waiting) {
        changed.wait(lock, ready);
        return;
    }
    while (!changed.wait_until(lock, m_next_call, ready))
        call(lock, failed);
}

}
