// The life of a group of worker threads: started with what the system gives, waited for with
// while_waiting called meanwhile, stopped and joined. The tile pipeline and the PNG writer
// show the same through their own work.

#include "threads/worker_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <system_error>

namespace nijiori {
namespace {

// Starts the first `allowed` threads, then fails with `refusal` (a std::system_error is the
// system having no thread to give).
template <typename Refusal>
ThreadStarter starting(size_t allowed, Refusal refusal, std::atomic<size_t>& attempts)
{
    return [=, &attempts](std::function<void()> work) {
        if (attempts++ >= allowed)
            throw refusal;
        return std::jthread(std::move(work));
    };
}

TEST(WorkerGroup, StartsWhatTheSystemGives)
{
    struct Case {
        size_t count;
        size_t allowed;
        size_t attempts; // no more are asked for after a refusal
    };
    Case const cases[] = { { 3, 3, 3 }, { 3, 1, 2 }, { 3, 0, 1 }, { 0, 3, 0 } };
    for (auto const& c : cases) {
        std::atomic<size_t> attempts { 0 };
        std::atomic<size_t> ran { 0 };
        ThreadSettings settings;
        settings.start_thread = starting(c.allowed,
            std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread"), attempts);
        WorkerGroup group(settings, c.count, [&](std::stop_token) { ++ran; });
        group.wait({});
        size_t const started = std::min(c.count, c.allowed);
        EXPECT_EQ(group.size(), started) << c.count << " of " << c.allowed;
        EXPECT_EQ(ran, started) << c.count << " of " << c.allowed;
        EXPECT_EQ(attempts, c.attempts) << c.count << " of " << c.allowed;
        EXPECT_EQ(group.refusal().empty(), c.allowed >= c.count) << group.refusal();
    }
}

// Any other failure to start is no shortage of threads: the threads already started are
// stopped and waited for, and the failure goes through.
TEST(WorkerGroup, AnyOtherFailureToStartStopsThoseStarted)
{
    std::atomic<size_t> attempts { 0 };
    std::atomic<size_t> stopped { 0 };
    ThreadSettings settings;
    settings.start_thread = starting(2, std::runtime_error("broken starter"), attempts);
    try {
        WorkerGroup group(settings, 4, [&](std::stop_token stop) {
            while (!stop.stop_requested())
                std::this_thread::yield();
            ++stopped;
        });
        ADD_FAILURE() << "no error";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "broken starter");
    }
    EXPECT_EQ(stopped, 2u) << "the started threads were stopped and joined before the failure went on";
}

// The waiting thread calls while_waiting until the work ends (here the work waits for the
// calls); what while_waiting throws goes to `failed`, and the group's end stops the work.
TEST(WorkerGroup, WhileWaitingIsCalledUntilTheWorkEnds)
{
    std::atomic<int> calls { 0 };
    ThreadSettings settings;
    settings.count = 2;
    settings.while_waiting = [&] {
        if (++calls == 3)
            throw std::runtime_error("repaint failed");
    };
    std::atomic<bool> failed { false };
    {
        WorkerGroup group(settings, 2, [&](std::stop_token) {
            while (!failed)
                std::this_thread::yield();
        });
        group.wait([&](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (std::runtime_error const& e) {
                EXPECT_STREQ(e.what(), "repaint failed");
            }
            failed = true;
        });
    }
    EXPECT_EQ(calls, 3);

    std::atomic<int> calls_while_stopping { 0 };
    settings.while_waiting = [&] { ++calls_while_stopping; };
    {
        WorkerGroup group(settings, 2, [&](std::stop_token stop) {
            while (!stop.stop_requested())
                std::this_thread::yield();
            // Winding down takes a while: the destructor keeps calling while_waiting.
            while (calls_while_stopping < 2)
                std::this_thread::yield();
        });
    }
    EXPECT_GE(calls_while_stopping, 2);
}

}
}
