// Which photo the tile pipeline's workers claim, step by step, with no threads: headers first,
// then the costliest decode of the look-ahead window; past the room for finished tiles only
// the photo whose turn it is; nothing after a failing photo; memory waited for, the turn's
// photo first, and a photo refused only when made alone; the threads the photos in flight may
// start.

#include "mosaic/claim_policy.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace nijiori {
namespace {

struct Case {
    char const* name;
    size_t photos, workers, tiles_ahead, buffered_bytes;
    // What the pipeline tells the policy, and what a free worker's claim must give:
    //   "claim look 3" / "claim make 3" / "claim alone 3": look at photo 3's header / make its
    //       tile / make it alone with whatever memory there is
    //   "claim reclaim" / "claim drop 2 4": give back the idle workers' memory / drop the tiles
    //       of photos 2 and 4
    //   "claim none": nothing for now;  "claim done": nothing, every needed photo is claimed
    //   "memory 100 20": from now on the budget has 100 bytes free, idle workers keep 20
    //   "looked 3 500 60": photo 3's decode costs 500, its memory 60 (0 when not given)
    //   "look_failed 3": its header shows a fault
    //   "made 3 12": its tile is made, 12 bytes;  "failed 3": photo 3 failed
    //   "short 3 90": its decode ran short of memory, wanting 90 bytes, and it is made again;
    //       "short 3 90 final": and that is its failure
    //   "taken 3": the pasting thread took photo 3's tile;  "pasted": and is done with it
    //   "spare 3 2": photo 3 may start 2 threads besides its own
    std::vector<char const*> steps;
    size_t cores = 0; // threads the machine runs at once; 0: as many as the workers
};

Case const CASES[] = {
    // Costs 1, 5, 3, 9, 2. The window of three moves on as the tiles are taken.
    { "headers first, then the costliest decode of the window", 5, 1, 3, size_t(1) << 20,
        { "claim look 0", "claim look 1", "claim look 2",
            "claim none", // every header of the window is being looked at; photo 3 lies beyond
            "looked 1 5", "looked 0 1",
            "claim none", // photo 2's header is still being looked at
            "looked 2 3", "claim make 1", "claim make 2", "claim make 0",
            "claim none", // the window is full
            "made 1 12", "made 2 12", "made 0 12", "taken 0", "claim look 3", "claim none", "looked 3 9",
            "claim make 3", "taken 1", "claim look 4", "looked 4 2", "claim make 4", "claim done" } },
    // A window smaller than the workers would leave one of them idle: it is workers + 1.
    { "at least one photo ahead of every worker, the first of equals first", 6, 3, 1, size_t(1) << 20,
        { "claim look 0", "claim look 1", "claim look 2", "claim look 3", "claim none", "looked 0 7", "looked 1 7",
            "looked 2 7", "looked 3 7", "claim make 0", "claim make 1", "claim make 2", "claim make 3",
            "claim none" } },
    // One worker, room for one tile: as soon as one is waiting, the turn's photo goes next,
    // and nothing else until the waiting tiles are taken.
    { "past the room for finished tiles, only the photo whose turn it is", 5, 1, 3, 1,
        { "claim look 0", "claim look 1", "claim look 2", "looked 0 1", "looked 1 5", "looked 2 3", "claim make 1",
            "made 1 12", "claim make 0", "made 0 12",
            "claim none", // 24 bytes wait, and photo 0 is claimed
            "taken 0",
            "claim none", // 12 bytes still wait, and the turn's photo 1 is made
            "taken 1", "claim look 3", "claim look 4", "looked 3 9", "looked 4 2", "claim make 3", "made 3 12",
            "claim make 2", "made 2 12", "claim none", "taken 2", "claim none", "taken 3", "claim make 4",
            "claim done" } },
    // Photos left out have no tile, which takes no room: with room for one byte, photo 2 may
    // still be claimed while photo 1 waits.
    { "a photo left out takes no room", 4, 1, 2, 1,
        { "claim look 0", "claim look 1", "looked 0 1", "looked 1 2", "claim make 1", "made 1 0", "claim make 0",
            "made 0 0", "taken 0", "claim look 2", "looked 2 1", "claim make 2", "taken 1", "claim look 3" } },
    // Photo 1 fails while photo 2, after it, is made: only photo 0 is still needed.
    { "a failure ends the need for every later photo", 6, 2, 3, size_t(1) << 20,
        { "claim look 0", "claim look 1", "claim look 2", "looked 0 1", "looked 1 2", "looked 2 3", "claim make 2",
            "claim make 1", "failed 1", "claim make 0", "claim done", "made 2 12", "made 0 12", "taken 0",
            "claim done" } },
    // Photo 2's header fails: photos 3 and 4 are not needed, photo 2 is decoded first (its
    // decode says what is wrong), then the photos before it.
    { "a header that fails ends the need for later photos at once", 5, 2, 8, size_t(1) << 20,
        { "claim look 0", "claim look 1", "claim look 2", "claim look 3", "claim look 4", "looked 0 5", "looked 1 9",
            "look_failed 2", "looked 3 7", "looked 4 1", "claim make 2", "claim make 1", "claim make 0", "claim done",
            "failed 2", "made 1 12", "made 0 12", "taken 0", "taken 1", "claim done" } },
    { "a header that failed, decoded after all: the later photos are needed again", 3, 1, 8, size_t(1) << 20,
        { "claim look 0", "claim look 1", "claim look 2", "looked 0 5", "look_failed 1", "looked 2 1", "claim make 1",
            "claim make 0", "claim done", "made 1 12", "claim make 2" } },
    // Each photo plans 60 bytes. The turn's photo is made first; the next waits for memory while
    // another photo is in flight, is not refused for it.
    { "memory that others hold is waited for", 3, 3, 8, size_t(1) << 20,
        { "claim look 0", "claim look 1", "claim look 2", "looked 0 1 60", "looked 1 9 60", "looked 2 5 60",
            "memory 100 0",
            "claim make 0", // photo 1 costs more, but with it the turn's photo 0 would not fit
            "memory 40 0", "claim none", "memory 100 0", "made 0 12", "claim make 1", "memory 40 0", "claim none",
            "memory 40 30", "claim reclaim", // idle workers' blocks would do
            "memory 70 0", "claim make 2" } },
    // With nothing in flight and the turn's photo too large for what is free: idle workers'
    // memory first, then it is made alone, nothing else while it is; short even so, the tiles
    // waiting behind it go and it is made alone again.
    { "the turn's photo that fits nowhere is made alone", 4, 2, 8, size_t(1) << 20,
        { "claim look 0", "claim look 1", "claim look 2", "claim look 3", "looked 0 1 500", "looked 1 9 10",
            "looked 2 8 10", "looked 3 7 600", "memory 1000 0", "claim make 1",
            "claim make 2", // each leaves room for photo 0
            "made 1 12", "made 2 12", "memory 100 50", "claim reclaim", "memory 150 0", "claim alone 0",
            "claim none", // nothing beside it
            "short 0 500", "claim drop 1 2", "memory 400 0", "claim alone 0", "made 0 12", "memory 1000 0", "taken 0",
            "claim make 1", "claim make 2", "claim make 3" } },
    // A decode that ran short is planned again with what it wanted; short with what it
    // planned, it is made alone at its turn; short alone with nothing beside it, it fails.
    { "a photo that ran short is planned again, then made alone", 2, 2, 8, size_t(1) << 20,
        { "claim look 0", "claim look 1", "looked 0 1 10", "looked 1 9 10", "memory 1000 0", "claim make 1",
            "claim make 0", "short 1 400", "memory 300 0",
            "claim none", // 400 do not fit beside photo 0
            "memory 500 0", "claim make 1", "short 1 400", "claim none", "made 0 12", "claim none", // not its turn
            "taken 0", "memory 100 0", "claim none", // photo 0's tile is still being pasted
            "pasted", "claim alone 1", "short 1 400 final", "failed 1", "claim done" } },
    // Eight workers, two photos left, both in flight: six workers would idle.
    { "idle workers are shared among the photos in flight", 2, 8, 8, size_t(1) << 20,
        { "claim look 0", "claim look 1", "looked 0 1", "looked 1 1", "claim make 0", "claim make 1", "spare 0 3",
            "spare 1 3", "spare 0 3", // asked again: the same answer
            "made 0 12", "spare 1 3" } },
    { "no spare threads while photos remain to be claimed", 6, 3, 8, size_t(1) << 20,
        { "claim look 0", "claim look 1", "claim look 2", "claim look 3", "claim look 4", "claim look 5", "looked 0 1",
            "looked 1 1", "looked 2 1", "looked 3 1", "looked 4 1", "looked 5 1", "claim make 0", "claim make 1",
            "spare 0 0", "claim make 2", "made 0 12", "made 1 12", "claim make 3", "claim make 4", "made 2 12",
            "claim make 5", "made 3 12",
            "spare 4 0", // two in flight, one idle worker, two photos to share it
            "made 4 12", "spare 5 2" } },
    // Photo 0 asks while photo 2 waits to be claimed, and is given nothing; asked again once
    // photo 1 is done and photo 2 is in flight, still nothing; once photo 2 is done too, the
    // worker that made it idles, and photo 0 is given it.
    { "a photo given no threads asks again later", 3, 2, 8, size_t(1) << 20,
        { "claim look 0", "claim look 1", "claim look 2", "looked 0 1", "looked 1 1", "looked 2 1", "claim make 0",
            "claim make 1", "spare 0 0", "made 1 12", "claim make 2", "spare 0 0", "made 2 12", "spare 0 1",
            "spare 0 1" } },
    // One worker on a machine of eight cores: the photo it decodes may use the other seven,
    // whatever remains to be claimed; two workers leave six.
    { "cores beyond the workers go to the photos in flight", 4, 1, 8, size_t(1) << 20,
        { "claim look 0", "claim look 1", "claim look 2", "claim look 3", "looked 0 1", "looked 1 1", "looked 2 1",
            "looked 3 1", "claim make 0", "spare 0 7" },
        8 },
    { "two workers of eight cores, photos still to be claimed", 4, 2, 8, size_t(1) << 20,
        { "claim look 0", "claim look 1", "claim look 2", "claim look 3", "looked 0 1", "looked 1 1", "looked 2 1",
            "looked 3 1", "claim make 0",
            "spare 0 6", // 8 cores less photo 0 and the worker that will claim photo 1
            "claim make 1", "spare 1 0" }, // photo 0 keeps the six it was given
        8 },
};

void PrintTo(Case const& c, std::ostream* out)
{
    *out << c.name;
}

ClaimPolicy::Action action_named(std::string const& what)
{
    if (what == "look")
        return ClaimPolicy::Action::Look;
    if (what == "make")
        return ClaimPolicy::Action::Make;
    if (what == "alone")
        return ClaimPolicy::Action::MakeAlone;
    if (what == "reclaim")
        return ClaimPolicy::Action::Reclaim;
    return ClaimPolicy::Action::DropTiles;
}

class ClaimSequence : public testing::TestWithParam<Case> { };

TEST_P(ClaimSequence, ClaimsWhatTheRuleSays)
{
    Case const& c = GetParam();
    ClaimPolicy policy(c.photos, c.workers, c.tiles_ahead, c.buffered_bytes, c.cores);
    ClaimPolicy::Memory memory;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        std::istringstream step(c.steps[i]);
        std::string verb, what;
        size_t photo = 0;
        uint64_t number = 0;
        step >> verb;
        SCOPED_TRACE(testing::Message() << "step " << i << ": " << c.steps[i]);
        if (verb == "claim") {
            step >> what;
            auto const claim = policy.claim(memory);
            if (what == "none" || what == "done") {
                EXPECT_FALSE(claim.has_value()) << "claimed photo " << claim->photo;
                EXPECT_EQ(policy.all_claimed(), what == "done");
                continue;
            }
            ASSERT_TRUE(claim.has_value());
            EXPECT_EQ(claim->action, action_named(what)) << "photo " << claim->photo;
            if (what == "drop") {
                std::vector<size_t> expected;
                while (step >> photo)
                    expected.push_back(photo);
                EXPECT_EQ(policy.drop_tiles(), expected);
            } else if (what != "reclaim") {
                step >> photo;
                EXPECT_EQ(claim->photo, photo);
            }
        } else if (verb == "memory") {
            step >> memory.free >> memory.reclaimable;
        } else if (verb == "looked") {
            PhotoPlan plan;
            step >> photo >> plan.cost;
            step >> plan.memory;
            policy.looked(photo, plan);
        } else if (verb == "look_failed") {
            step >> photo;
            policy.look_failed(photo);
        } else if (verb == "made") {
            step >> photo >> number;
            policy.made(photo, size_t(number));
        } else if (verb == "failed") {
            step >> photo;
            policy.failed(photo);
        } else if (verb == "short") {
            step >> photo >> number >> what;
            EXPECT_EQ(policy.ran_short(photo, number), what != "final");
        } else if (verb == "taken") {
            step >> photo;
            policy.taken(photo);
        } else if (verb == "pasted") {
            policy.pasted();
        } else if (verb == "spare") {
            step >> photo >> number;
            EXPECT_EQ(policy.spare_threads(photo), unsigned(number));
        } else {
            FAIL() << "unknown step";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, ClaimSequence, testing::ValuesIn(CASES), [](testing::TestParamInfo<Case> const& info) {
    std::string name;
    for (char const* p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

}
}
