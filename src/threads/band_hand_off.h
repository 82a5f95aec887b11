#pragma once

#include "threads/band_order.h"
#include "threads/guarded_rule.h"

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>

namespace nijiori {

// Shares bands 0 .. band_count - 1 out among any number of threads, in order, and hands the
// finished ones on strictly in band order, whichever finishes first. Each band in flight (taken
// and not yet handed on) has a slot of its own, slot index % slot_count, where the caller keeps
// its result: the hand-off decides when a slot may be filled and when it is read. Which band
// goes when is BandOrder's rule (band_order.h, with why it is right); this is the lock and the
// waits around it, and the one thread at a time that hands bands on.
class BandHandOff {
public:
    // slot_count >= 1. With one thread, one slot is enough: it takes, finishes and hands on
    // each band in turn.
    BandHandOff(size_t band_count, size_t slot_count);

    using Band = BandOrder::Band;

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
    GuardedRule<BandOrder> m_order;
    std::exception_ptr m_failure; // under m_order's lock
};

}
