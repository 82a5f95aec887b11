/*
 * Runs each BandOrder decision under GuardedRule's lock and calls hand_on outside it. A thread
 * loops over take(), its own work and finish(), and finish() may keep it for a while as the one
 * handing bands on. A failure from either side is stored beside the rule, under the same lock.
 */
#include "threads/band_hand_off.h"

#include <cassert>

namespace nijiori {

BandHandOff::BandHandOff(size_t band_count, size_t slot_count)
    : m_order(band_count, slot_count)
{ }

std::optional<BandHandOff::Band> BandHandOff::take()
{
    // Answered once a band is given or none ever will be.
    auto const taken = m_order.await([](BandOrder& order) -> std::optional<std::optional<Band>> {
        // The outer optional ends the wait, the inner one is the answer: an empty inner one means
        // no band will come.
        if (std::optional<Band> band = order.take())
            return band;
        if (order.done_taking())
            return std::optional<Band>();
        return std::nullopt;
    });
    return *taken;
}

void BandHandOff::finish(Band band, std::function<void(Band)> const& hand_on)
{
    if (!m_order.change([&](BandOrder& order) { return order.finish(band); }))
        return;
    std::optional<Band> handed;
    for (;;) {
        // Reporting `handed` frees its slot, and change() then wakes any take() waiting for it.
        std::optional<Band> const ready = m_order.change([&](BandOrder& order) { return order.hand_on_next(handed); });
        if (!ready)
            return;
        try {
            hand_on(*ready);
        } catch (...) {
            m_order.change([&](BandOrder& order) {
                if (!m_failure)
                    m_failure = std::current_exception();
                // Failing first makes the next call give up the handing-on role whatever is
                // finished.
                order.fail();
                order.hand_on_next(std::nullopt);
            });
            return;
        }
        handed = ready;
    }
}

void BandHandOff::fail(std::exception_ptr error)
{
    assert(error);
    m_order.change([&](BandOrder& order) {
        if (!m_failure)
            m_failure = std::move(error);
        order.fail();
    });
}

std::exception_ptr BandHandOff::failure() const
{
    return m_order.read([&](BandOrder const&) { return m_failure; });
}

}
