#pragma once

#include "threads/worker_group.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

namespace nijiori {

// The one lock-and-wait shape around a rule that has no threads in it (which photo a worker
// claims next, ClaimPolicy; which band is taken or handed on next, BandOrder). The rule lives
// under one lock. A thread asks it what to do, and waits while it has nothing to say; does
// that work with no lock held; then tells the rule how it ended, which wakes every waiter to
// ask again.
//
// Why no wait lasts forever, for every rule put here: a thread waits only while the rule
// answers nothing, and the rule changes only through change(), which wakes every waiter. So a
// wait ends as soon as a change makes the rule answer, provided that every thread tells the
// rule how its work ended, and that the rule always has an answer for the item whose turn it
// is, or that item is already someone's work (each rule's table of sequences shows that).
template <typename Rule>
class GuardedRule {
public:
    template <typename... Args>
    explicit GuardedRule(Args&&... args)
        : m_rule(std::forward<Args>(args)...)
    { }

    GuardedRule(GuardedRule const&) = delete;
    GuardedRule& operator=(GuardedRule const&) = delete;

    // Waits until ask(rule) answers (an engaged std::optional), asking again after every change,
    // and returns the answer; a disengaged one once `stop` is requested.
    template <typename Ask>
    auto await(std::stop_token stop, Ask const& ask)
    {
        std::unique_lock lock(m_mutex);
        decltype(ask(m_rule)) answer;
        m_changed.wait(lock, stop, [&] { return bool(answer = ask(m_rule)); });
        return answer;
    }
    template <typename Ask>
    auto await(Ask const& ask)
    {
        return await(std::stop_token(), ask);
    }
    // The same for the thread that started the workers: `waiting`'s while_waiting is called
    // meanwhile, with the lock released.
    template <typename Ask>
    auto await(WaitingCalls& waiting, Ask const& ask)
    {
        std::unique_lock lock(m_mutex);
        decltype(ask(m_rule)) answer;
        waiting.wait(lock, m_changed, [&] { return bool(answer = ask(m_rule)); });
        return answer;
    }

    // Changes the rule (and whatever else the lock guards) and wakes every waiter.
    template <typename Change>
    decltype(auto) change(Change const& change)
    {
        Wake const wake { m_changed }; // after the lock is released
        std::lock_guard lock(m_mutex);
        return change(m_rule);
    }

    // Looks at the rule without changing it.
    template <typename Read>
    decltype(auto) read(Read const& read) const
    {
        std::lock_guard lock(m_mutex);
        return read(m_rule);
    }

private:
    struct Wake {
        std::condition_variable_any& changed;
        ~Wake() { changed.notify_all(); }
    };

    mutable std::mutex m_mutex;
    // Its waits also end when the stop is requested.
    std::condition_variable_any m_changed;
    Rule m_rule;
};

}
