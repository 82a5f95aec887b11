// The hover tip on the folder label.

#include "app_harness.h"

#include "support/fixtures.h"

namespace nijiori::test {
namespace {

// The pointer is moved for real (warped under Xvfb), so the crossings the tip gets are the
// ones the window system makes, including those from the tip opening under the pointer.
class ToolTipTest : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        // Counts the windows opened, i.e. the tips: the program opens no other toplevel.
        eval("set ::test::opened 0; trace add execution toplevel enter {apply {args {incr ::test::opened}}}");
        away();
    }

    // Moves the pointer to (x, y) of `window` and lets the crossings it makes run.
    void warp(std::string const& window, int x, int y)
    {
        eval("event generate " + window + " <Motion> -warp 1 -x " + std::to_string(x) + " -y " + std::to_string(y));
        settle(50);
    }
    // Runs the event loop for `ms` (an update would never end while a tip kept reopening).
    void settle(int ms) { eval("after " + std::to_string(ms) + " {set ::test::settled 1}; vwait ::test::settled"); }
    // Onto a corner of the label that the tip, 20 px in, never covers.
    void hover() { warp(app->folder_label, 5, 5); }
    // Onto the generate button, away from the label and any tip.
    void away() { warp(".main.settings.generate", 5, 5); }
    std::string tip() { return app->folder_tooltip->tip_window; }
    int toplevels() { return std::stoi(eval("llength [lsearch -all -exact [lmap w [winfo children " + app->folder_label + "] {winfo class $w}] Toplevel]")); }
    int opened() { return std::stoi(eval("set ::test::opened")); }
    std::string under_pointer() { return eval("winfo containing {*}[winfo pointerxy .]"); }
    TempDir folder;
};

// Wraps over several lines of the label at its wrap length.
std::string const LONG_FOLDER = "/home/someone/写真/2025年/家族旅行/北海道/札幌から小樽まで/二日目の朝/カメラ/一眼レフ/未整理";

TEST_F(ToolTipTest, NothingOpensBeforeAFolderIsChosen)
{
    hover();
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
    ASSERT_NE(tip(), "");
    EXPECT_EQ(eval("winfo class " + tip()), "Toplevel");
    EXPECT_EQ(eval("wm overrideredirect " + tip()), "1");
    int const x = std::stoi(eval("winfo rootx " + app->folder_label)) + 20;
    int const y = std::stoi(eval("winfo rooty " + app->folder_label)) + 20;
    EXPECT_EQ(eval("wm geometry " + tip()).substr(eval("wm geometry " + tip()).find('+')), "+" + std::to_string(x) + "+" + std::to_string(y));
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
    EXPECT_EQ(tip(), "");
    EXPECT_EQ(toplevels(), 0);
}

TEST_F(ToolTipTest, TheTextIsFixedWhenTheTipOpens)
{
    choose_folder(folder.path());
    hover();
    std::string const label = eval("winfo children " + tip());
    TempDir other;
    choose_folder(other.path());
    EXPECT_EQ(eval(label + " cget -text"), folder.path());
    away();
    hover();
    EXPECT_EQ(eval(eval("winfo children " + tip()) + " cget -text"), other.path());
}

TEST_F(ToolTipTest, CancellingTheFolderDialogEmptiesTheTip)
{
    choose_folder(folder.path());
    choose_folder("");
    EXPECT_EQ(app->folder_tooltip->text, "");
    hover();
    EXPECT_EQ(tip(), "");
    EXPECT_EQ(toplevels(), 0);
}

TEST_F(ToolTipTest, StaysOpenWhileThePointerRestsWhereTheTipCoversTheLabel)
{
    choose_folder(LONG_FOLDER);
    eval("update");
    ASSERT_GT(std::stoi(eval("winfo height " + app->folder_label)), 40) << "the path should wrap";

    warp(app->folder_label, 30, 30); // 10 px inside the tip's corner
    ASSERT_NE(tip(), "");
    EXPECT_TRUE(under_pointer().starts_with(tip())) << "the tip should cover the pointer, which is over " << under_pointer();
    int const opened_at_rest = opened();
    settle(300);
    EXPECT_NE(tip(), "");
    EXPECT_EQ(opened_at_rest, 1);
    EXPECT_EQ(opened(), opened_at_rest) << "the tip opened and closed while the pointer rested";

    away(); // from the tip onto another widget
    EXPECT_EQ(tip(), "");
    EXPECT_EQ(toplevels(), 0);
}

TEST_F(ToolTipTest, FromTheTipBackOntoTheLabelStaysOpenAndLeavingTheLabelCloses)
{
    choose_folder(LONG_FOLDER);
    eval("update");
    warp(app->folder_label, 30, 30);
    ASSERT_TRUE(under_pointer().starts_with(tip())) << under_pointer();

    hover(); // out of the tip onto the uncovered corner of the label
    EXPECT_EQ(under_pointer(), app->folder_label);
    EXPECT_NE(tip(), "");
    settle(100);
    EXPECT_EQ(opened(), 1);

    // Straight off the label to the left, where the tip does not reach.
    warp(app->folder_label, -3, 5);
    EXPECT_EQ(tip(), "");
    EXPECT_EQ(toplevels(), 0);
}

}
}
