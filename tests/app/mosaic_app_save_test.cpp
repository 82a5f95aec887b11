// 保存: the file it writes, its name, and that nothing a person has is ever lost.

#include "app_harness.h"

#include "formats/decode.h"
#include "memory/memory_budget.h"
#include "support/fixtures.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <tk.h>
#include <unistd.h>
#include <zlib.h>

namespace nijiori::test {
namespace {

class MosaicAppSave : public AppTest {
protected:
    void SetUp() override
    {
        if (char const* home = std::getenv("HOME"))
            saved_home = home;
        ::setenv("HOME", home.path().c_str(), 1);
        std::filesystem::create_directory(desktop());
        AppTest::SetUp();
        fixed_time = local_time(2025, 3, 7, 14, 5, 9);
        app->clock = [this] { return fixed_time; };
    }
    void TearDown() override
    {
        AppTest::TearDown();
        if (saved_home)
            ::setenv("HOME", saved_home->c_str(), 1);
    }

    std::string desktop() const { return home.file("Desktop"); }

    void generate(int width, int height)
    {
        write_png_file(photos.file("noise.png"), noise_raster(40, 30, 7));
        choose_folder(photos.path());
        set_setting(app->width_var, std::to_string(width));
        set_setting(app->height_var, std::to_string(height));
        set_setting(app->scale_var, "1");
        press("generate");
        ASSERT_TRUE(app->generated_img.has_value());
        clear_dialog_calls();
    }

    std::vector<std::string> desktop_entries()
    {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(desktop()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    Raster decode_file(std::string const& path)
    {
        std::string bytes = read_bytes(path);
        return decode_image(std::span(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size()), path).raster;
    }

    // Presses 保存 expecting it to fail: one report on standard error, no notice, the mosaic
    // unchanged.
    void expect_failed_save(char const* what)
    {
        Raster const before = app->generated_img->clone();
        testing::internal::CaptureStderr();
        press("save");
        std::string const report = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(report.starts_with("nijiori: save: ")) << what << ": " << report;
        EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << what << ": " << report;
        EXPECT_TRUE(dialog_calls().empty()) << what;
        EXPECT_TRUE(same_pixels(*app->generated_img, before)) << what;
    }

    TempDir home;
    TempDir photos;
    std::optional<std::string> saved_home;
    std::time_t fixed_time = 0;
};

TEST_F(MosaicAppSave, BeforeAnyGenerationOnlyWarns)
{
    testing::internal::CaptureStderr();
    press("save");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(dialog_calls().size(), 1u);
    EXPECT_EQ(
        dialog_calls()[0], "tk_messageBox -icon warning -type ok -title 警告 -message まず画像を生成してください。");
    EXPECT_TRUE(desktop_entries().empty());
}

TEST_F(MosaicAppSave, WritesTheFullMosaicNamedAfterTheTime)
{
    generate(1920, 1080);
    press("save");
    EXPECT_EQ(desktop_entries(), std::vector<std::string> { "20250307_140509.png" });
    ASSERT_EQ(dialog_calls().size(), 1u);
    EXPECT_EQ(option_of(dialog_calls()[0], "-title"), "保存完了");
    EXPECT_EQ(option_of(dialog_calls()[0], "-icon"), "info");
    EXPECT_EQ(option_of(dialog_calls()[0], "-type"), "ok");
    EXPECT_EQ(option_of(dialog_calls()[0], "-message"), "デスクトップに保存しました:\n20250307_140509.png");

    std::string const file = desktop() + "/20250307_140509.png";
    Raster saved = decode_file(file);
    EXPECT_EQ(saved.width(), 1920);
    EXPECT_EQ(saved.height(), 1080);
    EXPECT_TRUE(same_pixels(saved, *app->generated_img));

    // Only IHDR, IDAT and IEND; colour type 2, 8 bits, no interlace.
    std::string bytes = read_bytes(file);
    std::vector<std::string> chunks;
    for (size_t at = 8; at + 8 <= bytes.size();) {
        uint32_t length = uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16
            | uint32_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]);
        std::string type = bytes.substr(at + 4, 4);
        if (chunks.empty() || chunks.back() != type)
            chunks.push_back(type);
        if (type == "IHDR") {
            EXPECT_EQ(uint8_t(bytes[at + 8 + 8]), 8) << "bit depth";
            EXPECT_EQ(uint8_t(bytes[at + 8 + 9]), 2) << "colour type";
            EXPECT_EQ(uint8_t(bytes[at + 8 + 12]), 0) << "interlace";
        }
        at += 12 + length;
    }
    EXPECT_EQ(chunks, (std::vector<std::string> { "IHDR", "IDAT", "IEND" }));
}

TEST_F(MosaicAppSave, NeverReplacesAFile)
{
    generate(64, 48);
    write_bytes(desktop() + "/20250307_140509.png", "the person's own file");
    press("save");
    press("save");
    EXPECT_EQ(desktop_entries(),
        (std::vector<std::string> { "20250307_140509.png", "20250307_140509_2.png", "20250307_140509_3.png" }));
    EXPECT_EQ(read_bytes(desktop() + "/20250307_140509.png"), "the person's own file");
    auto calls = dialog_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(option_of(calls[0], "-message"), "デスクトップに保存しました:\n20250307_140509_2.png");
    EXPECT_EQ(option_of(calls[1], "-message"), "デスクトップに保存しました:\n20250307_140509_3.png");
    EXPECT_TRUE(same_pixels(decode_file(desktop() + "/20250307_140509_3.png"), *app->generated_img));
}

// A save that fails reports once on standard error and leaves no file, no notice and the
// mosaic as it was.
TEST_F(MosaicAppSave, AFailedSaveWritesNothingAndShowsNoNotice)
{
    generate(64, 48);
    struct Case {
        char const* what;
        std::function<void()> prepare;
        std::function<void()> undo;
    };
    Case const cases[] = {
        { "no Desktop folder", [&] { std::filesystem::remove(desktop()); },
            [&] { std::filesystem::create_directory(desktop()); } },
        { "Desktop is a file",
            [&] {
                std::filesystem::remove(desktop());
                write_bytes(desktop(), "x");
            },
            [&] {
                std::filesystem::remove(desktop());
                std::filesystem::create_directory(desktop());
            } },
    };
    for (auto const& c : cases) {
        c.prepare();
        expect_failed_save(c.what);
        c.undo();
        EXPECT_TRUE(desktop_entries().empty()) << c.what << ": no partial or temporary file";
    }
    EXPECT_FALSE(std::filesystem::exists(home.file("Desktop/Desktop")));
}

TEST_F(MosaicAppSave, AReadOnlyDesktopFailsLikeAMissingOne)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into a read-only folder";
    generate(64, 48);
    ::chmod(desktop().c_str(), 0500);
    expect_failed_save("read-only Desktop");
    ::chmod(desktop().c_str(), 0700);
    EXPECT_TRUE(desktop_entries().empty()) << "no partial or temporary file";
}

TEST_F(MosaicAppSave, AnEmptyCanvasIsReportedNotWritten)
{
    generate(0, 10);
    testing::internal::CaptureStderr();
    press("save");
    EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("nijiori: save: "));
    EXPECT_TRUE(desktop_entries().empty());
    EXPECT_TRUE(dialog_calls().empty());
}

// Encoding runs off the event-loop thread, which meanwhile services the window under the
// busy cursor; a press that comes in during the save is handled after it, in order. The
// encoding threads are held back until the event loop has serviced a probe, so the window is
// seen while the save is surely under way, whatever the machine's speed.
TEST_F(MosaicAppSave, TheWindowStaysAliveUnderTheBusyCursorWhileSaving)
{
    generate(64, 48);
    eval("bind .main.preview.image <ButtonPress-1> {lappend ::test::calls pressed}");
    std::string const cursor_before = eval(".main.settings.save cget -cursor");

    uint64_t const held_idle = memory_budget().held(); // nothing being saved
    bool while_encoding = false;
    std::string cursor;
    EventLoopProbe probe([&] {
        // Inside the save: its buffers are reserved, no byte is written yet. Presses the
        // preview as a person would.
        while_encoding = memory_budget().held() > held_idle;
        cursor = eval(".main.settings.save cget -cursor");
        eval("event generate .main.preview.image <ButtonPress-1> -when tail");
    });
    app->threads.start_thread = probe.starter();
    press("save");

    EXPECT_FALSE(probe.held_back_in_vain()) << "the event loop was not serviced while the encoding waited";
    EXPECT_TRUE(probe.serviced());
    EXPECT_TRUE(while_encoding) << "serviced only after the encoding";
    EXPECT_EQ(cursor, "watch");
    EXPECT_EQ(eval(".main.settings.save cget -cursor"), cursor_before);

    eval("update");
    auto const calls = dialog_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(option_of(calls[0], "-message"), "デスクトップに保存しました:\n20250307_140509.png");
    EXPECT_EQ(calls[1], "pressed") << "the press came before the save was over";
    EXPECT_TRUE(same_pixels(decode_file(desktop() + "/20250307_140509.png"), *app->generated_img));
}

// The window manager's close during a save lets the save finish: the person asked for that
// file, and it is written whole. Then the program ends, without the notice (it would keep the
// closed window's program waiting for its OK) and without a report. The close goes through X
// while the encoding threads are held back, so it surely comes during the save.
TEST_F(MosaicAppSave, ClosingTheWindowWhileSavingFinishesTheFileAndEndsTheProgram)
{
    generate(640, 480);
    CloseDuringAction close(interp);
    app->threads.start_thread = close.starter();
    testing::internal::CaptureStderr();
    press("save");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(close.answered());
    EXPECT_FALSE(close.held_back_in_vain()) << "the close was not answered while the encoding waited";

    EXPECT_TRUE(dialog_calls().empty()) << "a notice after the close";
    EXPECT_EQ(desktop_entries(), std::vector<std::string> { "20250307_140509.png" });
    EXPECT_TRUE(same_pixels(decode_file(desktop() + "/20250307_140509.png"), *app->generated_img));
    EXPECT_EQ(Tk_MainWindow(interp), nullptr) << "the window is still there";
}

// The busy window lets no press through while the encoding threads read the mosaic; were an
// action to start all the same (here the probe presses 生成 directly, as no event could), it
// would replace the mosaic under them. The program stops instead, with a report, in every
// build.
using MosaicAppSaveDeathTest = MosaicAppSave;

TEST_F(MosaicAppSaveDeathTest, AnActionStartedWhileSavingStopsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    generate(64, 48);
    EventLoopProbe probe([&] { Tcl_Eval(interp, ".main.settings.generate invoke"); });
    app->threads.start_thread = probe.starter();
    EXPECT_DEATH(press("save"), "nijiori: generate: started while save is still running");
}

}
}
