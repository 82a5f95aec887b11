#pragma once

#include <cstddef>
#include <sys/types.h>

namespace nijiori::test {

// Knowing that another thread has reached a wait, rather than sleeping a while and hoping it
// has: a flag it sets just before it calls the waiting function tells only that it is on its
// way there, and a test that goes on too early passes without exercising the wait. The
// kernel knows where a thread sleeps: Linux shows each thread's system call, with its
// arguments, in /proc/self/task/ID/syscall.

// The calling thread's kernel id, for another thread to watch it by.
pid_t current_thread_id();

// Whether this system shows threads' system calls (a test that needs it skips without).
bool can_watch_threads();

// Waits, at most 20 seconds, until thread `thread` sleeps in a futex wait on a word inside
// [object, object + size): in a condition variable or a mutex of that object. Which of the two
// is for the caller to know: a mutex that no other thread holds for long is never slept on for
// long. False when the thread never did, or ended.
bool wait_until_asleep_in(pid_t thread, void const* object, size_t size);

template <typename Object>
bool wait_until_asleep_in(pid_t thread, Object const& object)
{
    return wait_until_asleep_in(thread, &object, sizeof object);
}

}
