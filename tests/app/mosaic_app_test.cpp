// The window as it starts, its layout, the two choosers and the wrapper around every
// action, driven through the buttons with the dialogs answered by scripted procs.

#include "app_harness.h"

#include "support/fixtures.h"

#include <tk.h>

namespace nijiori::test {
namespace {

// Checks the window by asking Tcl for widget options and comparing them with the fields of app, so
// that what is shown and what the program holds are tested together. A dialog's answer is scripted
// before the button is pressed, and the recorded dialog calls are read afterwards in the order
// they came. No test here gets as far as making a mosaic: the one press of the generate button
// ends in a warning.
class MosaicAppWindow : public AppTest {
protected:
    TempDir photos;
};

TEST_F(MosaicAppWindow, StartsWithTheDefaultSettings)
{
    EXPECT_EQ(eval("wm title ."), "フォトモザイクメーカー - 虹織");
    EXPECT_EQ(eval(".main.settings.width get"), "1920");
    EXPECT_EQ(eval(".main.settings.height get"), "1080");
    EXPECT_EQ(eval(".main.settings.scale get"), "0.1");
    EXPECT_EQ(eval(app->color_preview + " cget -bg"), "#ffffff");
    EXPECT_EQ(eval(app->folder_label + " cget -text"), "未選択");
    EXPECT_EQ(eval(app->folder_label + " cget -fg"), "gray");
    EXPECT_EQ(eval(app->preview_label + " cget -image"), "");
    EXPECT_EQ(app->bg_color, "#ffffff");
    EXPECT_TRUE(app->folder_path.empty());
    EXPECT_FALSE(app->generated_img.has_value());
    EXPECT_TRUE(app->tk_img.empty());
}

// The window manager's close between actions destroys the window, which ends the event loop
// and so the program; nothing is reported or written.
TEST_F(MosaicAppWindow, ClosingTheWindowEndsTheProgram)
{
    // Capturing starts before the close, so that a report written while the window goes down is
    // caught too.
    testing::internal::CaptureStderr();
    send_close(interp);
    eval("update");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Tk_MainWindow(interp), nullptr) << "the window is still there";
    // Tk's main loop runs for as long as this count is above zero, so zero is what lets the
    // program end.
    EXPECT_EQ(Tk_GetNumMainWindows(), 0);
    EXPECT_TRUE(dialog_calls().empty());
}

TEST_F(MosaicAppWindow, ButtonsAndLabelsAreLaidOutOnTheGrid)
{
    struct Cell {
        char const* widget;
        char const* text;
        int row, column, span;
    };
    // The buttons of row 5 span two columns each, 0 to 1 and 2 to 3, and so cover the same four
    // columns as the folder button of row 2.
    Cell const cells[] = {
        { "size_label", "画像サイズ:", 0, 0, 1 },
        { "color_label", "背景色:", 1, 0, 1 },
        { "choose_color", "選択", 1, 1, 1 },
        { "choose_folder", "フォルダ選択", 2, 0, 4 },
        { "scale_label", "縮小率:", 4, 0, 1 },
        { "generate", "生成", 5, 0, 2 },
        { "save", "保存", 5, 2, 2 },
    };
    for (auto const& cell : cells) {
        std::string const path = std::string(".main.settings.") + cell.widget;
        EXPECT_EQ(eval(path + " cget -text"), cell.text) << path;
        EXPECT_EQ(eval("dict get [grid info " + path + "] -row"), std::to_string(cell.row)) << path;
        EXPECT_EQ(eval("dict get [grid info " + path + "] -column"), std::to_string(cell.column)) << path;
        EXPECT_EQ(eval("dict get [grid info " + path + "] -columnspan"), std::to_string(cell.span)) << path;
    }
    EXPECT_EQ(eval(".main.settings cget -text"), "設定");
    EXPECT_EQ(eval(".main.preview cget -text"), "プレビュー");
    EXPECT_EQ(eval("dict get [pack info .main.settings] -side"), "left");
    EXPECT_EQ(eval("dict get [pack info .main.preview] -side"), "right");
}

TEST_F(MosaicAppWindow, ChoosingAndCancelling)
{
    choose_folder(photos.path());
    EXPECT_EQ(app->folder_path, photos.path());
    EXPECT_EQ(eval(app->folder_label + " cget -text"), photos.path());
    EXPECT_EQ(eval(app->folder_label + " cget -fg"), "black");

    choose_folder(""); // cancelled: the choice is cleared
    EXPECT_EQ(app->folder_path, "");
    EXPECT_EQ(eval(app->folder_label + " cget -text"), "未選択");
    EXPECT_EQ(eval(app->folder_label + " cget -fg"), "gray");
    clear_dialog_calls();
    // Pressing generate shows that cancelling cleared the folder the action reads, not just the
    // label's text.
    press("generate");
    ASSERT_EQ(dialog_calls().size(), 1u);
    EXPECT_EQ(option_of(dialog_calls()[0], "-message"), "画像フォルダを選択してください。");

    answer_color("#abcdef");
    press("choose_color");
    answer_color(""); // cancelled: nothing changes
    press("choose_color");
    EXPECT_EQ(app->bg_color, "#abcdef");
    EXPECT_EQ(eval(app->color_preview + " cget -bg"), "#abcdef");

    // Since the list was cleared, entry 0 is the folder warning and entries 1 and 2 are the two
    // colour choosers; the size is asserted first because entry 1 is read next.
    auto calls = dialog_calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[1], "tk_chooseColor -title 背景色を選択");
}

TEST_F(MosaicAppWindow, AnErrorInsideADialogIsCaughtByTheWrapper)
{
    eval("proc tk_chooseDirectory {args} { error {dialog broke} }");
    testing::internal::CaptureStderr();
    // Evaluated directly to see the result code: TCL_OK means the error stopped inside the
    // button's command and became the one line on standard error.
    EXPECT_EQ(Tcl_Eval(interp, ".main.settings.choose_folder invoke"), TCL_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "nijiori: choose_folder: dialog broke\n");
}

}
}
