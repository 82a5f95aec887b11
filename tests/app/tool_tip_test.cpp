// The hover tip on the folder label.

#include "app_harness.h"

#include "support/fixtures.h"

namespace nijiori::test {
namespace {

class ToolTipTest : public AppTest {
protected:
    void hover() { eval("event generate " + app->folder_label + " <Enter>; update"); }
    void leave() { eval("event generate " + app->folder_label + " <Leave>; update"); }
    std::string tip() { return app->folder_tooltip->tip_window; }
    int toplevels() { return std::stoi(eval("llength [lsearch -all -exact [lmap w [winfo children " + app->folder_label + "] {winfo class $w}] Toplevel]")); }
    TempDir folder;
};

TEST_F(ToolTipTest, NothingOpensBeforeAFolderIsChosen)
{
    hover();
    EXPECT_EQ(tip(), "");
    EXPECT_EQ(toplevels(), 0);
    leave(); // a leave with no open tip does nothing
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

    hover(); // a second enter opens no second window
    EXPECT_EQ(toplevels(), 1);

    leave();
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
    leave();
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

}
}
