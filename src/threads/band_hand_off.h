#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace nijiori {

// Shares bands 0 .. band_count - 1 out among any number of threads, in order, and hands the
// finished ones on strictly in band order, whichever finishes first. Each band in flight (taken
// and not yet handed on) has a slot of its own, slot index % slot_count, where the caller keeps
// its result: the hand-off decides when a slot may be filled and when it is read.
//
// What makes it right, all of it under the one lock:
// - A band is taken only when index < next_hand_on + slot_count, that is once band
//   index - slot_count, the slot's last user, has been handed on. So no two bands in flight
//   share a slot, and at most slot_count results wait at a time.
// - One thread at a time hands bands on (`handing_on`). After each band it looks again, with
//   the lock held, whether the next one is finished, and it clears `handing_on` in the same
//   hold of the lock in which it finds that it is not. A thread that finishes a band does so
//   either before that look (and its band is found) or after it (and, finding nobody handing
//   on, it hands on itself): a finished band never waits for a hand-on that will not come.
// - A band's slot is marked free and next_hand_on moves past it in one hold of the lock, after
//   hand_on has returned: the slot is not given out while its result is still being read.
// - After a failure no band is taken and none is handed on; the threads wind down.
class BandHandOff {
public:
    // slot_count >= 1. With one thread, one slot is enough: it takes, finishes and hands on
    // each band in turn.
    BandHandOff(size_t band_count, size_t slot_count);

    struct Band {
        size_t index;
        size_t slot;
    };

    // The next band, or nullopt once every band is taken or the work failed. Waits while the
    // band's slot still holds an earlier band that has not been handed on.
    std::optional<Band> take();

    // Marks `band` finished: its slot holds its result. When no other thread is handing bands
    // on, this one hands on every finished band in order, up to the first unfinished one,
    // calling `hand_on` for each without the lock held. What hand_on throws is recorded as the
    // failure, not thrown.
    void finish(Band band, std::function<void(Band)> const& hand_on);

    // Records `error` as the failure unless one is recorded already, and wakes every take().
    void fail(std::exception_ptr error);

    // The first failure recorded; null while there is none.
    std::exception_ptr failure() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_slot_freed;
    size_t const m_band_count;
    size_t const m_slot_count;
    size_t m_next_take = 0;
    size_t m_next_hand_on = 0;
    std::vector<bool> m_finished; // per slot: its band is finished and not yet handed on
    bool m_handing_on = false;
    std::exception_ptr m_failure;
};

}
