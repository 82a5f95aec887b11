// Which photo the tile pipeline's workers claim, step by step, with no threads: sizes first,
// then the largest file of the look-ahead window; past the room for finished tiles only the
// photo whose turn it is; nothing after a failing photo.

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
    //   "claim size 3" / "claim make 3": look up photo 3's size / make its tile
    //   "claim none": nothing for now;  "claim done": nothing, every needed photo is claimed
    //   "sized 3 500": photo 3's file has 500 bytes;  "made 3 12": its tile is made, 12 bytes
    //   "failed 3": photo 3 failed;  "taken 3": the pasting thread took photo 3's tile
    std::vector<char const*> steps;
};

Case const CASES[] = {
    // File sizes 1, 5, 3, 9, 2. The window of three moves on as the tiles are taken.
    { "sizes first, then the largest file of the window", 5, 1, 3, size_t(1) << 20,
        { "claim size 0", "claim size 1", "claim size 2",
            "claim none", // every size of the window is being looked up; photo 3 lies beyond
            "sized 1 5", "sized 0 1",
            "claim none", // photo 2's size is still missing
            "sized 2 3", "claim make 1", "claim make 2", "claim make 0",
            "claim none", // the window is full
            "made 1 12", "made 2 12", "made 0 12", "taken 0", "claim size 3", "claim none", "sized 3 9", "claim make 3",
            "taken 1", "claim size 4", "sized 4 2", "claim make 4", "claim done" } },
    // A window smaller than the workers would leave one of them idle: it is workers + 1.
    { "at least one photo ahead of every worker, the first of equals first", 6, 3, 1, size_t(1) << 20,
        { "claim size 0", "claim size 1", "claim size 2", "claim size 3", "claim none", "sized 0 7", "sized 1 7",
            "sized 2 7", "sized 3 7", "claim make 0", "claim make 1", "claim make 2", "claim make 3", "claim none" } },
    // One worker, room for one tile: as soon as one is waiting, the turn's photo goes next,
    // and nothing else until the waiting tiles are taken.
    { "past the room for finished tiles, only the photo whose turn it is", 5, 1, 3, 1,
        { "claim size 0", "claim size 1", "claim size 2", "sized 0 1", "sized 1 5", "sized 2 3", "claim make 1",
            "made 1 12", "claim make 0", "made 0 12",
            "claim none", // 24 bytes wait, and photo 0 is claimed
            "taken 0",
            "claim none", // 12 bytes still wait, and the turn's photo 1 is made
            "taken 1", "claim size 3", "claim size 4", "sized 3 9", "sized 4 2", "claim make 3", "made 3 12",
            "claim make 2", "made 2 12", "claim none", "taken 2", "claim none", "taken 3", "claim make 4",
            "claim done" } },
    // Photos left out have no tile, which takes no room: with room for one byte, photo 2 may
    // still be claimed while photo 1 waits.
    { "a photo left out takes no room", 4, 1, 2, 1,
        { "claim size 0", "claim size 1", "sized 0 1", "sized 1 2", "claim make 1", "made 1 0", "claim make 0",
            "made 0 0", "taken 0", "claim size 2", "sized 2 1", "claim make 2", "taken 1", "claim size 3" } },
    // Photo 1 fails while photo 2, after it, is made: only photo 0 is still needed.
    { "a failure ends the need for every later photo", 6, 2, 3, size_t(1) << 20,
        { "claim size 0", "claim size 1", "claim size 2", "sized 0 1", "sized 1 2", "sized 2 3", "claim make 2",
            "claim make 1", "failed 1", "claim make 0", "claim done", "made 2 12", "made 0 12", "taken 0",
            "claim done" } },
};

void PrintTo(Case const& c, std::ostream* out)
{
    *out << c.name;
}

class ClaimSequence : public testing::TestWithParam<Case> { };

TEST_P(ClaimSequence, ClaimsWhatTheRuleSays)
{
    Case const& c = GetParam();
    ClaimPolicy policy(c.photos, c.workers, c.tiles_ahead, c.buffered_bytes);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        std::istringstream step(c.steps[i]);
        std::string verb, what;
        size_t photo = 0;
        uint64_t bytes = 0;
        step >> verb;
        SCOPED_TRACE(testing::Message() << "step " << i << ": " << c.steps[i]);
        if (verb == "claim") {
            step >> what;
            auto const claim = policy.claim();
            if (what == "none" || what == "done") {
                EXPECT_FALSE(claim.has_value()) << "claimed photo " << claim->photo;
                EXPECT_EQ(policy.all_claimed(), what == "done");
                continue;
            }
            step >> photo;
            auto const action = what == "size" ? ClaimPolicy::Action::LookUpSize : ClaimPolicy::Action::Make;
            ASSERT_TRUE(claim.has_value());
            EXPECT_EQ(claim->action, action) << "photo " << claim->photo;
            EXPECT_EQ(claim->photo, photo);
        } else if (verb == "sized") {
            step >> photo >> bytes;
            policy.sized(photo, bytes);
        } else if (verb == "made") {
            step >> photo >> bytes;
            policy.made(photo, size_t(bytes));
        } else if (verb == "failed") {
            step >> photo;
            policy.failed(photo);
        } else if (verb == "taken") {
            step >> photo;
            policy.taken(photo);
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
