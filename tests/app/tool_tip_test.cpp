// The hover tip on the folder label.

#include "app_harness.h"

#include "support/fixtures.h"

namespace nijiori::test {
namespace {

// The pointer is moved for real (warped under Xvfb), so the crossings the tip gets are the
// ones the window system makes, including those from the tip opening under the pointer.
// The X server is another process, slow to answer on a busy machine: the tests wait for
// what should happen (at most WAIT_MS) rather than for a fixed time.
class ToolTipTest : public AppTest {
protected:
    static constexpr int WAIT_MS = 3000;

    void SetUp() override
    {
        AppTest::SetUp();
        // Counts the windows opened, i.e. the tips: the program opens no other toplevel.
        eval("set ::test::opened 0; trace add execution toplevel enter {apply {args {incr ::test::opened}}}");
        away();
    }

    // Runs the event loop for `ms` (an update would never end while a tip kept reopening).
    void settle(int ms) { eval("after " + std::to_string(ms) + " {set ::test::settled 1}; vwait ::test::settled"); }
    // Runs the event loop until `done()` holds or WAIT_MS have passed; whether it held.
    template <typename Done>
    bool wait_until(Done done)
    {
        for (int waited = 0; waited < WAIT_MS && !done(); waited += 10)
            settle(10);
        return done();
    }
    // Moves the pointer to (x, y) of `window`. Asking where the pointer is goes to the server
    // and back, so once the answer is the new place, the crossings the move made have been
    // sent; a short run of the event loop then handles them.
    void warp(std::string const& window, int x, int y)
    {
        eval("event generate " + window + " <Motion> -warp 1 -x " + std::to_string(x) + " -y " + std::to_string(y));
        std::string const target = std::to_string(std::stoi(eval("winfo rootx " + window)) + x) + " "
            + std::to_string(std::stoi(eval("winfo rooty " + window)) + y);
        EXPECT_TRUE(wait_until([&] { return eval("winfo pointerxy .") == target; }))
            << "the pointer did not move to " << target;
        settle(20);
    }
    // Onto a corner of the label that the tip, 20 px in, never covers.
    void hover() { warp(app->folder_label, 5, 5); }
    // Onto the generate button, away from the label and any tip.
    void away() { warp(".main.settings.generate", 5, 5); }
    std::string tip() { return app->folder_tooltip->tip_window; }
    bool tip_opens()
    {
        return wait_until([&] { return !tip().empty(); });
    }
    bool tip_closes()
    {
        return wait_until([&] { return tip().empty(); });
    }
    int toplevels()
    {
        return std::stoi(eval("llength [lsearch -all -exact [lmap w [winfo children " + app->folder_label
            + "] {winfo class $w}] Toplevel]"));
    }
    int opened() { return std::stoi(eval("set ::test::opened")); }
    std::string under_pointer() { return eval("winfo containing {*}[winfo pointerxy .]"); }
    bool pointer_over_tip()
    {
        return wait_until([&] { return !tip().empty() && under_pointer().starts_with(tip()); });
    }
    TempDir folder;
};

// Wraps over several lines of the label at its wrap length.
std::string const LONG_FOLDER
    = "/home/someone/写真/2025年/家族旅行/北海道/札幌から小樽まで/二日目の朝/カメラ/一眼レフ/未整理";

TEST_F(ToolTipTest, NothingOpensBeforeAFolderIsChosen)
{
    hover();
    settle(100);
    EXPECT_EQ(tip(), "");
    EXPECT_EQ(toplevels(), 0);
    away(); // a leave with no open tip does nothing
    EXPECT_EQ(tip(), "");
}

TEST_F(ToolTipTest, ShowsThePathBesideTheLabelAndClosesOnLeave)
{
    choose_folder(folder.path());
    eval("update");
    hover();
    ASSERT_TRUE(tip_opens());
    EXPECT_EQ(eval("winfo class " + tip()), "Toplevel");
    EXPECT_EQ(eval("wm overrideredirect " + tip()), "1");
    int const x = std::stoi(eval("winfo rootx " + app->folder_label)) + 20;
    int const y = std::stoi(eval("winfo rooty " + app->folder_label)) + 20;
    EXPECT_EQ(eval("wm geometry " + tip()).substr(eval("wm geometry " + tip()).find('+')),
        "+" + std::to_string(x) + "+" + std::to_string(y));
    std::string const label = eval("winfo children " + tip());
    EXPECT_EQ(eval(label + " cget -text"), folder.path());
    EXPECT_EQ(eval(label + " cget -background"), "#ffffe0");
    EXPECT_EQ(eval(label + " cget -relief"), "solid");
    EXPECT_EQ(eval(label + " cget -borderwidth"), "1");
    EXPECT_EQ(eval(label + " cget -justify"), "left");
    EXPECT_EQ(eval(label + " cget -font"), "{Noto Sans JP} 9");
    EXPECT_EQ(eval("dict get [pack info " + label + "] -ipadx"), "4");
    EXPECT_EQ(eval("dict get [pack info " + label + "] -ipady"), "2");

    eval("event generate " + app->folder_label + " <Enter>; update"); // a second enter opens no second window
    EXPECT_EQ(toplevels(), 1);
    EXPECT_EQ(opened(), 1);

    away();
    EXPECT_TRUE(tip_closes());
    EXPECT_EQ(toplevels(), 0);
}

TEST_F(ToolTipTest, TheTextIsFixedWhenTheTipOpens)
{
    choose_folder(folder.path());
    hover();
    ASSERT_TRUE(tip_opens());
    std::string const label = eval("winfo children " + tip());
    TempDir other;
    choose_folder(other.path());
    EXPECT_EQ(eval(label + " cget -text"), folder.path());
    away();
    ASSERT_TRUE(tip_closes());
    hover();
    ASSERT_TRUE(tip_opens());
    EXPECT_EQ(eval(eval("winfo children " + tip()) + " cget -text"), other.path());
}

TEST_F(ToolTipTest, CancellingTheFolderDialogEmptiesTheTip)
{
    choose_folder(folder.path());
    choose_folder("");
    EXPECT_EQ(app->folder_tooltip->text, "");
    hover();
    settle(100);
    EXPECT_EQ(tip(), "");
    EXPECT_EQ(toplevels(), 0);
}

TEST_F(ToolTipTest, StaysOpenWhileThePointerRestsWhereTheTipCoversTheLabel)
{
    choose_folder(LONG_FOLDER);
    eval("update");
    ASSERT_GT(std::stoi(eval("winfo height " + app->folder_label)), 40) << "the path should wrap";

    warp(app->folder_label, 30, 30); // 10 px inside the tip's corner
    ASSERT_TRUE(pointer_over_tip()) << "the tip should open over the pointer, which is over " << under_pointer();
    int const opened_at_rest = opened();
    settle(300);
    EXPECT_NE(tip(), "");
    EXPECT_EQ(opened_at_rest, 1);
    EXPECT_EQ(opened(), opened_at_rest) << "the tip opened and closed while the pointer rested";

    away(); // from the tip onto another widget
    EXPECT_TRUE(tip_closes());
    EXPECT_EQ(toplevels(), 0);
}

TEST_F(ToolTipTest, FromTheTipBackOntoTheLabelStaysOpenAndLeavingTheLabelCloses)
{
    choose_folder(LONG_FOLDER);
    eval("update");
    warp(app->folder_label, 30, 30);
    ASSERT_TRUE(pointer_over_tip()) << under_pointer();

    hover(); // out of the tip onto the uncovered corner of the label
    EXPECT_EQ(under_pointer(), app->folder_label);
    settle(100);
    EXPECT_NE(tip(), "");
    EXPECT_EQ(opened(), 1) << "the tip closed and opened again";

    // Straight off the label to the left, where the tip does not reach.
    warp(app->folder_label, -3, 5);
    EXPECT_TRUE(tip_closes());
    EXPECT_EQ(toplevels(), 0);
}

}
}
