#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace nijiori {

// Which band a thread takes next, and which finished bands are handed on: the rule alone, with
// no threads in it (BandHandOff puts the lock and the waits around it). Bands
// 0 .. band_count - 1 are taken in order and handed on strictly in order, whichever finishes
// first. Each band in flight (taken and not yet handed on) has a slot of its own,
// index % slot_count, where the caller keeps its result.
//
// What makes it right:
// - A band is taken only when index < next_hand_on + slot_count, that is once band
//   index - slot_count, the slot's last user, has been handed on. So no two bands in flight
//   share a slot, and at most slot_count results wait at a time.
// - One thread at a time hands bands on (the one whose finish() answered true). After each
//   band it asks hand_on_next() again, which tells it whether the next one is finished, and
//   frees it from handing on in the same step in which it finds that it is not. A band that
//   finishes does so either before that step (and is found) or after it (and its own finish()
//   answers true): a finished band never waits for a hand-on that will not come.
// - A band's slot is free and next_hand_on moves past it only when its hand-on has ended (the
//   next hand_on_next()): the slot is not given out while its result is still being read.
// - After a failure no band is taken and none is handed on.
class BandOrder {
public:
    // slot_count >= 1. With one thread, one slot is enough: it takes, finishes and hands on
    // each band in turn.
    BandOrder(size_t band_count, size_t slot_count);

    struct Band {
        size_t index;
        size_t slot;
        friend bool operator==(Band, Band) = default;
    };

    // The next band, now taken; nullopt when none may be taken now: its slot still holds an
    // earlier band, or nothing is left to take (done_taking()).
    std::optional<Band> take();
    // Every band is taken, or the work failed: take() will never give one again.
    bool done_taking() const;

    // `band` is finished: its slot holds its result. True when the caller is now to hand bands
    // on (nobody else is): it asks hand_on_next() until that answers nullopt.
    bool finish(Band band);
    // For the thread handing bands on: `handed`, the band it handed on last (nullopt the first
    // time), is done with; the next band to hand on, or nullopt when it is not finished (or the
    // work failed), and then the caller hands on no more.
    std::optional<Band> hand_on_next(std::optional<Band> handed);

    // The work failed: nothing more is taken or handed on.
    void fail();
    bool failed() const { return m_failed; }

private:
    Band band(size_t index) const { return { index, index % m_slot_count }; }

    size_t const m_band_count;
    size_t const m_slot_count;
    size_t m_next_take = 0;
    size_t m_next_hand_on = 0;
    std::vector<bool> m_finished; // per slot: its band is finished and not yet handed on
    bool m_handing_on = false;
    bool m_failed = false;
};

}
