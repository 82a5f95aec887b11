#include "threads/worker_group.h"

#include "threads/worker_count.h"

#include <system_error>

namespace nijiori {

namespace {

// How often a waiting thread calls while_waiting: often enough that a window repainting in
// it does not look frozen, seldom enough to cost nothing beside the work.
constexpr auto WAITING_CALL_INTERVAL = std::chrono::milliseconds(20);

}

size_t thread_count(ThreadSettings const& settings)
{
    return settings.count ? settings.count : size_t(default_worker_count());
}

WaitingCalls::WaitingCalls(std::function<void()> while_waiting)
    : m_while_waiting(std::move(while_waiting))
    , m_next_call(Clock::now() + WAITING_CALL_INTERVAL)
{ }

void WaitingCalls::call(std::unique_lock<std::mutex>& lock, std::function<void(std::exception_ptr)> const& failed)
{
    lock.unlock();
    std::exception_ptr error;
    try {
        m_while_waiting();
    } catch (...) {
        error = std::current_exception();
    }
    lock.lock();
    // Counted from the end of this call: a slow repaint does not make the next one due at once.
    m_next_call = Clock::now() + WAITING_CALL_INTERVAL;
    if (error) {
        if (!failed)
            std::rethrow_exception(error);
        failed(error);
    }
}

WorkerGroup::WorkerGroup(ThreadSettings const& settings, size_t count, Work work)
    : m_work(std::move(work))
    , m_waiting(settings.while_waiting)
{
    m_threads.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // Counted before the thread exists, so that it can never be seen finished before it
        // was counted.
        {
            std::lock_guard lock(m_mutex);
            ++m_running;
        }
        try {
            auto body = [this] { run(); };
            m_threads.push_back(settings.start_thread ? settings.start_thread(body) : std::jthread(body));
        } catch (std::system_error const& error) {
            {
                std::lock_guard lock(m_mutex);
                --m_running;
            }
            // The system has no thread for us now: the threads already running do all the
            // work, only more slowly; the owner decides what none at all means.
            m_refusal = error.what();
            break;
        } catch (...) {
            {
                std::lock_guard lock(m_mutex);
                --m_running;
            }
            request_stop();
            wait([](std::exception_ptr) {});
            m_threads.clear();
            throw;
        }
    }
}

WorkerGroup::~WorkerGroup()
{
    request_stop();
    wait([](std::exception_ptr) {});
    m_threads.clear(); // joins
}

void WorkerGroup::run() noexcept
{
    m_work(m_stop.get_token());
    std::lock_guard lock(m_mutex);
    --m_running;
    m_finished.notify_all();
}

void WorkerGroup::wait(std::function<void(std::exception_ptr)> const& failed)
{
    std::unique_lock lock(m_mutex);
    m_waiting.wait(
        lock, m_finished, [&] { return m_running == 0; }, failed);
}

}
