// The band hand-off's rule, step by step, with no threads: bands are taken in order while
// their slot is free, finished in any order, and handed on in order by one thread at a time;
// a failure ends taking and handing on.

#include "threads/band_order.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace nijiori {
namespace {

struct Case {
    char const* name;
    size_t bands, slots;
    // What the threads do, and what the rule must answer:
    //   "take 3" / "take none" / "take done": take() gives band 3 / nothing for now / nothing
    //       ever again
    //   "finish 3 hands" / "finish 3 waits": band 3 is finished, and its thread is to hand bands
    //       on / someone else is handing on
    //   "next 3" / "next none": the handing thread's next band (after the one it handed last)
    //   "fail": the work failed
    std::vector<char const*> steps;
};

Case const CASES[] = {
    { "one slot: take, finish and hand on in turn", 3, 1,
        { "take 0", "take none", "finish 0 hands", "next 0", "take none", // band 0 is still being handed on
            "next none", "take 1", "finish 1 hands", "next 1", "next none", "take 2", "finish 2 hands", "next 2",
            "next none", "take done" } },
    // Band 2 shares band 0's slot: it is given only once band 0 is handed on.
    { "a slot is given out again once its band is handed on", 4, 2,
        { "take 0", "take 1", "take none", "finish 1 hands",
            "next none", // band 0, ahead of it, is not finished
            "take none", "finish 0 hands", "next 0", "take none", "next 1", "take 2", "next none", "take 3",
            "take done" } },
    // While one thread hands on, the others' finished bands wait for it: it finds them.
    { "bands finished while another hands on are found by it", 4, 4,
        { "take 0", "take 1", "take 2", "take 3", "finish 0 hands", "finish 2 waits", "next 0", "finish 1 waits",
            "next 1", "next 2", "next none", "finish 3 hands", "next 3", "next none", "take done" } },
    { "reversed: the head's finish hands every band on", 3, 3,
        { "take 0", "take 1", "take 2", "finish 2 hands", "next none", "finish 1 hands", "next none", "finish 0 hands",
            "next 0", "next 1", "next 2", "next none" } },
    // A failure part-way: nothing more is taken or handed on.
    { "a failure stops taking and handing on", 6, 3,
        { "take 0", "take 1", "take 2", "finish 1 hands", "next none", "finish 0 hands", "next 0", "next 1",
            "next none", "take 3", "fail", "take done", "finish 2 hands", "next none", "finish 3 hands",
            "next none" } },
    { "a failure while a band is handed on ends the handing", 3, 3,
        { "take 0", "take 1", "finish 1 hands", "next none", "finish 0 hands", "next 0", "fail", "next none",
            "take done" } },
};

void PrintTo(Case const& c, std::ostream* out)
{
    *out << c.name;
}

class BandSequence : public testing::TestWithParam<Case> { };

TEST_P(BandSequence, TakesAndHandsOnAsTheRuleSays)
{
    Case const& c = GetParam();
    BandOrder order(c.bands, c.slots);
    std::optional<BandOrder::Band> handed; // the handing thread's last band
    for (size_t i = 0; i < c.steps.size(); ++i) {
        std::istringstream step(c.steps[i]);
        std::string verb, what;
        step >> verb >> what;
        SCOPED_TRACE(testing::Message() << "step " << i << ": " << c.steps[i]);
        if (verb == "take") {
            auto const band = order.take();
            if (what == "none" || what == "done") {
                EXPECT_FALSE(band.has_value()) << "took band " << band->index;
                EXPECT_EQ(order.done_taking(), what == "done");
            } else {
                ASSERT_TRUE(band.has_value());
                EXPECT_EQ(band->index, std::stoul(what));
                EXPECT_EQ(band->slot, band->index % c.slots);
            }
        } else if (verb == "finish") {
            std::string answer;
            step >> answer;
            size_t const index = std::stoul(what);
            bool const hands = order.finish({ index, index % c.slots });
            EXPECT_EQ(hands, answer == "hands");
            if (hands)
                handed.reset();
        } else if (verb == "next") {
            auto const next = order.hand_on_next(handed);
            if (what == "none") {
                EXPECT_FALSE(next.has_value()) << "handed on band " << next->index;
            } else {
                ASSERT_TRUE(next.has_value());
                EXPECT_EQ(next->index, std::stoul(what));
            }
            handed = next;
        } else if (verb == "fail") {
            order.fail();
            EXPECT_TRUE(order.failed());
        } else {
            FAIL() << "unknown step";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, BandSequence, testing::ValuesIn(CASES), [](testing::TestParamInfo<Case> const& info) {
    std::string name;
    for (char const* p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

}
}
