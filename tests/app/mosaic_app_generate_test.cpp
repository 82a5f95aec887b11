// The window's settings, choosers and generation, driven as a person would: through the
// buttons, with the dialogs answered by scripted procs.

#include "app_harness.h"

#include "formats/decode.h"
#include "memory/large_block.h"
#include "memory/memory_budget.h"
#include "mosaic/generate.h"
#include "mosaic/photo_folder.h"
#include "support/budget_guard.h"
#include "support/fixtures.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <tk.h>

namespace nijiori::test {
namespace {

using namespace std::literals;

constexpr Rgb WHITE { 255, 255, 255 };
constexpr Rgb RED { 255, 0, 0 };
constexpr Rgb BLUE { 0, 0, 255 };

class MosaicAppGenerate : public AppTest {
protected:
    // A folder with one 100 x 100 blue PNG; small settings so each generation is quick.
    void make_good_folder()
    {
        write_png_file(photos.file("blue.png"), solid_raster(100, 100, BLUE));
        choose_folder(photos.path());
        use_settings("200", "150", "0.5");
    }

    void use_settings(std::string const& width, std::string const& height, std::string const& scale)
    {
        set_setting(app->width_var, width);
        set_setting(app->height_var, height);
        set_setting(app->scale_var, scale);
    }

    // Presses 生成; what it wrote to the standard error stream.
    std::string generate_reporting()
    {
        testing::internal::CaptureStderr();
        press("generate");
        return testing::internal::GetCapturedStderr();
    }

    std::string preview_size()
    {
        return eval("list [image width " + app->tk_img + "] [image height " + app->tk_img + "]");
    }

    TempDir photos;
};

TEST_F(MosaicAppGenerate, WithoutAFolderOnlyWarns)
{
    set_setting(app->width_var, "abc");
    testing::internal::CaptureStderr();
    press("generate");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    auto calls = dialog_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "tk_messageBox -icon warning -type ok -title 警告 -message 画像フォルダを選択してください。");
    EXPECT_FALSE(app->generated_img.has_value());
}

TEST_F(MosaicAppGenerate, AFolderWithoutPhotosWarns)
{
    for (auto name : { "a.gif", "b.tif", "c.webp", "d.jpg.txt", "e.jpe" })
        write_bytes(photos.file(name), "not a photo");
    std::filesystem::create_directory(photos.file("sub"));
    write_png_file(photos.file("sub/deep.png"), solid_raster(4, 4, RED));
    choose_folder(photos.path());
    clear_dialog_calls();
    testing::internal::CaptureStderr();
    press("generate");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    auto calls = dialog_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(option_of(calls[0], "-message"), "フォルダに画像がありません。");
    EXPECT_EQ(option_of(calls[0], "-title"), "警告");
    EXPECT_FALSE(app->generated_img.has_value());
}

TEST_F(MosaicAppGenerate, ComposesTheFolderAndShowsAPreview)
{
    make_good_folder();
    write_png_file(photos.file("UPPER.PNG"), solid_raster(60, 40, RED));
    press("generate");
    ASSERT_TRUE(app->generated_img.has_value());
    EXPECT_EQ(app->generated_img->width(), 200);
    EXPECT_EQ(app->generated_img->height(), 150);
    EXPECT_EQ(count_pixels(*app->generated_img, BLUE) + count_pixels(*app->generated_img, RED)
            + count_pixels(*app->generated_img, WHITE),
        200u * 150u);
    // Both tiles are whole (they fit): red 30 x 20 may be covered by blue, blue never.
    EXPECT_EQ(count_pixels(*app->generated_img, BLUE), 50u * 50u);
    EXPECT_EQ(preview_size(), "200 150");
    EXPECT_EQ(eval(app->preview_label + " cget -image"), app->tk_img);
    EXPECT_TRUE(dialog_calls().size() == 1) << "only the folder dialog";
}

TEST_F(MosaicAppGenerate, PreviewFitsInto500By500)
{
    struct Case {
        char const* width;
        char const* height;
        char const* preview;
    };
    Case const cases[] = {
        { "1920", "1080", "500 281" },
        { "1080", "1920", "281 500" },
        { "4000", "3000", "500 375" },
        { "600", "100", "500 83" },
        { "501", "500", "500 499" },
        { "400", "300", "400 300" },
    };
    make_good_folder();
    set_setting(app->scale_var, "0");
    std::string const images_before = eval("llength [image names]");
    for (auto const& c : cases) {
        set_setting(app->width_var, c.width);
        set_setting(app->height_var, c.height);
        press("generate");
        EXPECT_EQ(preview_size(), c.preview) << c.width << "x" << c.height;
    }
    EXPECT_EQ(eval("llength [image names]"), std::to_string(std::stoi(images_before) + 1))
        << "earlier previews are released";
}

// The entries' texts reach the generation as Tcl numbers (the forms themselves are
// number_settings_test's): the size through the integer reading, the ratio through the
// floating-point one.
TEST_F(MosaicAppGenerate, TheEntriesAreReadAsTclNumbers)
{
    make_good_folder();
    set_setting(app->width_var, "0x40");
    set_setting(app->height_var, "99.9");
    set_setting(app->scale_var, "1e-1");
    testing::internal::CaptureStderr();
    press("generate");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(app->generated_img.has_value());
    EXPECT_EQ(app->generated_img->width(), 64);
    EXPECT_EQ(app->generated_img->height(), 99);
    // The 100 x 100 photo at 0.1 is a 10 x 10 tile.
    EXPECT_EQ(count_pixels(*app->generated_img, BLUE), 100u);
}

// Every failure leaves the last mosaic and its preview as they were and writes one report.
TEST_F(MosaicAppGenerate, FailuresChangeNothingAndReport)
{
    struct Case {
        char const* what;
        char const* width;
        char const* height;
        char const* scale;
        char const* bad_file; // written into the folder, or nullptr
        std::string_view bad_content;
        bool sub_folder;
        uint64_t available = 0; // what the memory budget is told the system has; 0: as it is
        char const* refused = nullptr; // then the image the budget refuses, as the report names it
    };
    Case const cases[] = {
        { "unreadable width", "abc", "150", "0.5", nullptr, {}, false },
        { "empty height", "200", "", "0.5", nullptr, {}, false },
        { "unreadable ratio", "200", "150", "half", nullptr, {}, false },
        { "negative height", "200", "-1", "0.5", nullptr, {}, false },
        { "negative ratio", "200", "150", "-0.5", nullptr, {}, false },
        { "infinite tile", "200", "150", "1e308", nullptr, {}, false },
        { "canvas beyond memory", "1000000", "1000000", "0.5", nullptr, {}, false },
        { "side beyond any canvas", "9e18", "150", "0.5", nullptr, {}, false },
        { "not a photo", "200", "150", "0.5", "text.jpg", "hello", false },
        { "empty photo", "200", "150", "0.5", "empty.png", "", false },
        { "truncated png", "200", "150", "0.5", "cut.png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv, false },
        { "folder named like a photo", "200", "150", "0.5", nullptr, {}, true },
        // Room for the 90 kB canvas, not for the 30 kB tile besides.
        { "tile beyond memory", "200", "150", "1", nullptr, {}, false, 100 << 10,
            "blue.png: image of 100 x 100: needs " },
    };
    make_good_folder();
    press("generate");
    ASSERT_TRUE(app->generated_img.has_value());
    Raster const before = app->generated_img->clone();
    std::string const preview_before = app->tk_img;

    for (auto const& c : cases) {
        TempDir folder;
        write_png_file(folder.file("blue.png"), solid_raster(100, 100, BLUE));
        if (c.bad_file)
            write_bytes(folder.file(c.bad_file), std::string(c.bad_content));
        if (c.sub_folder)
            std::filesystem::create_directory(folder.file("album.jpg"));
        app->folder_path = folder.path();
        use_settings(c.width, c.height, c.scale);
        std::optional<ScopedMemoryBudget> budget;
        if (c.available)
            budget.emplace(c.available);
        std::string const report = generate_reporting();
        budget.reset();
        EXPECT_TRUE(report.starts_with("nijiori: generate: ")) << c.what << ": " << report;
        EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << c.what << ": " << report;
        if (c.refused) {
            EXPECT_NE(report.find(c.refused), std::string::npos) << c.what << ": " << report;
            EXPECT_NE(report.find("more than is available"), std::string::npos) << c.what << ": " << report;
        }
        if (c.bad_file) {
            EXPECT_NE(report.find(c.bad_file), std::string::npos)
                << c.what << ": the report names the file: " << report;
        }
        ASSERT_TRUE(app->generated_img.has_value()) << c.what;
        EXPECT_TRUE(same_pixels(*app->generated_img, before)) << c.what;
        EXPECT_EQ(app->tk_img, preview_before) << c.what;
        EXPECT_EQ(eval(app->preview_label + " cget -image"), preview_before) << c.what;
    }
    // A folder that vanished after it was chosen.
    {
        TempDir gone;
        app->folder_path = gone.path() + "/vanished";
        use_settings("200", "150", "0.5");
        std::string const report = generate_reporting();
        EXPECT_NE(report.find("vanished"), std::string::npos) << report;
        EXPECT_TRUE(same_pixels(*app->generated_img, before));
    }
    EXPECT_TRUE(dialog_calls().size() == 1) << "no dialog for any failure";
    // And the next good generation works.
    app->folder_path = photos.path();
    press("generate");
    EXPECT_NE(app->tk_img, preview_before);
}

// The mosaic is stored first and the preview last: a preview that cannot be made leaves the
// new mosaic stored (保存 writes it) and the earlier preview shown, with one report.
TEST_F(MosaicAppGenerate, APreviewThatCannotBeMadeLeavesTheNewMosaicStored)
{
    make_good_folder();
    press("generate");
    std::string const preview_before = app->tk_img;
    // A 4000 x 3000 canvas has a 500 x 375 preview (562,500 bytes); with scale 0 no photo
    // needs a tile. Room for the new mosaic, not for its preview.
    use_settings("4000", "3000", "0");
    std::string report;
    {
        ScopedMemoryBudget budget(large_block_size(4000 * 3000 * 3) + (64 << 10));
        report = generate_reporting();
    }
    EXPECT_TRUE(report.starts_with("nijiori: generate: ")) << report;
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    EXPECT_NE(report.find("image of 500 x 375: needs "), std::string::npos) << report;
    ASSERT_TRUE(app->generated_img.has_value());
    EXPECT_EQ(app->generated_img->width(), 4000);
    EXPECT_EQ(app->generated_img->height(), 3000);
    EXPECT_EQ(count_pixels(*app->generated_img, WHITE), 4000u * 3000u);
    EXPECT_EQ(app->tk_img, preview_before);
    EXPECT_EQ(eval(app->preview_label + " cget -image"), preview_before);
    EXPECT_EQ(eval("expr {[lsearch -exact [image names] " + preview_before + "] >= 0}"), "1")
        << "the earlier preview is kept";
}

// The tiles are made off the event-loop thread, which meanwhile keeps the window serviced
// under the busy cursor. The workers are held back until the event loop has serviced a
// probe, so the window is seen while the generation is surely under way.
TEST_F(MosaicAppGenerate, TheWindowIsServicedWhileTheTilesAreMade)
{
    make_good_folder();
    write_png_file(photos.file("red.png"), solid_raster(60, 40, RED));
    bool nothing_stored_yet = false;
    std::string cursor;
    EventLoopProbe probe([&] {
        nothing_stored_yet = !app->generated_img.has_value();
        cursor = eval(".main.settings.generate cget -cursor");
    });
    app->threads.start_thread = probe.starter();
    press("generate");
    EXPECT_FALSE(probe.held_back_in_vain()) << "the event loop was not serviced while the workers waited";
    EXPECT_TRUE(probe.serviced());
    EXPECT_TRUE(nothing_stored_yet) << "serviced only after the generation";
    EXPECT_EQ(cursor, "watch");
    ASSERT_TRUE(app->generated_img.has_value());
    EXPECT_EQ(count_pixels(*app->generated_img, BLUE), 50u * 50u);
}

// The window manager's close during a generation is answered at once: the generation stops
// where it stands (the photos in flight are dropped and their memory given back), nothing is
// stored, shown or reported, and the window is destroyed, which ends the program. The close
// goes through X while the workers are held back, so it surely comes during the generation.
TEST_F(MosaicAppGenerate, ClosingTheWindowStopsTheGenerationAndEndsTheProgram)
{
    for (int i = 0; i < 12; ++i)
        write_png_file(photos.file("noise" + std::to_string(i) + ".png"), noise_raster(400, 300, uint32_t(i)));
    choose_folder(photos.path());
    use_settings("200", "150", "0.5");
    clear_dialog_calls();
    uint64_t const held_before = memory_budget().held();
    CloseDuringAction close(interp);
    app->threads.start_thread = close.starter();

    std::string const report = generate_reporting();
    EXPECT_TRUE(close.answered());
    EXPECT_FALSE(close.held_back_in_vain()) << "the close was not answered while the workers waited";
    EXPECT_EQ(report, "");
    EXPECT_FALSE(app->generated_img.has_value());
    EXPECT_TRUE(app->tk_img.empty());
    EXPECT_TRUE(dialog_calls().empty());
    EXPECT_EQ(memory_budget().held(), held_before) << "a photo's memory outlived the generation";
    EXPECT_EQ(Tk_MainWindow(interp), nullptr) << "the window is still there";
}

// A folder entry named like a photo that cannot be read as a file: the generation ends at
// once with a report naming it, and keeps nothing.
TEST_F(MosaicAppGenerate, AnEntryThatIsNoFileIsReportedNotWaitedFor)
{
    struct Case {
        char const* what;
        char const* name;
        std::function<void(std::string const& path)> make;
    };
    Case const cases[] = {
        { "a FIFO", "pipe.jpg", [](std::string const& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); } },
        { "a dangling symlink", "dangling.png",
            [](std::string const& path) { std::filesystem::create_symlink(path + ".missing", path); } },
    };
    for (auto const& c : cases) {
        TempDir folder;
        write_png_file(folder.file("blue.png"), solid_raster(100, 100, BLUE));
        c.make(folder.file(c.name));
        app->generated_img.reset();
        app->folder_path = folder.path();
        use_settings("200", "150", "0.5");
        std::string const report = generate_reporting();
        EXPECT_TRUE(report.starts_with("nijiori: generate: " + folder.file(c.name) + ": ")) << c.what << ": " << report;
        EXPECT_FALSE(app->generated_img.has_value()) << c.what;
    }
}

TEST_F(MosaicAppGenerate, ScaleZeroGivesThePlainBackground)
{
    make_good_folder();
    answer_color("#336699");
    press("choose_color");
    set_setting(app->scale_var, "0");
    press("generate");
    ASSERT_TRUE(app->generated_img.has_value());
    EXPECT_EQ(count_pixels(*app->generated_img, Rgb { 0x33, 0x66, 0x99 }), 200u * 150u);
    EXPECT_EQ(eval(app->tk_img + " get 10 10"), "51 102 153");
}

TEST_F(MosaicAppGenerate, APhotoWithAZeroSizedTileIsLeftOut)
{
    write_png_file(photos.file("narrow.png"), solid_raster(9, 50, RED));
    write_png_file(photos.file("wide.png"), solid_raster(100, 100, BLUE));
    choose_folder(photos.path());
    set_setting(app->width_var, "20");
    set_setting(app->height_var, "20");
    press("generate");
    ASSERT_TRUE(app->generated_img.has_value());
    EXPECT_EQ(count_pixels(*app->generated_img, RED), 0u);
    EXPECT_EQ(count_pixels(*app->generated_img, BLUE), 100u);
}

TEST_F(MosaicAppGenerate, AnOrientedPhotoIsPastedUpright)
{
    // Stored 64 x 32 with EXIF orientation 6: upright it is 32 x 64, and with ratio 1 on a
    // canvas of exactly that size it must cover the canvas as the upright picture.
    std::string const source = std::string(NIJIORI_CORPORA_DIR) + "/generated/png_exif_o6.png";
    std::filesystem::copy_file(source, photos.file("turned.png"));
    std::string bytes = read_bytes(source);
    DecodedImage decoded
        = decode_image(std::span(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size()), "turned.png");
    ASSERT_EQ(decoded.info.orientation, Orientation::Rotate90Clockwise);
    Raster upright = apply_orientation(std::move(decoded.raster), decoded.info.orientation);
    ASSERT_EQ(upright.width(), 32);

    choose_folder(photos.path());
    set_setting(app->width_var, "32");
    set_setting(app->height_var, "64");
    set_setting(app->scale_var, "1");
    press("generate");
    ASSERT_TRUE(app->generated_img.has_value());
    EXPECT_TRUE(same_pixels(*app->generated_img, upright));
}

TEST_F(MosaicAppGenerate, LaterPhotosCoverEarlierOnes)
{
    // Five photos each as large as the canvas: the last in the shuffled order covers all.
    Rgb const colours[] = { RED, BLUE, { 0, 255, 0 }, { 9, 9, 9 }, { 200, 100, 50 } };
    for (int i = 0; i < 5; ++i)
        write_png_file(photos.file("p" + std::to_string(i) + ".png"), solid_raster(30, 20, colours[i]));
    choose_folder(photos.path());
    set_setting(app->width_var, "30");
    set_setting(app->height_var, "20");
    set_setting(app->scale_var, "1");

    Random expected_random(77);
    auto names = list_photo_names(photos.path());
    std::shuffle(names.begin(), names.end(), expected_random);
    int const last = names.back()[1] - '0';

    app->random.seed(77);
    press("generate");
    ASSERT_TRUE(app->generated_img.has_value());
    EXPECT_EQ(count_pixels(*app->generated_img, colours[last]), 600u) << names.back();
}

TEST_F(MosaicAppGenerate, AWideTileLiesAtTheLeftEdgeCutOnTheRight)
{
    write_png_file(photos.file("wide.png"), solid_raster(100, 10, RED));
    choose_folder(photos.path());
    set_setting(app->width_var, "50");
    set_setting(app->height_var, "50");
    set_setting(app->scale_var, "1");
    for (int run = 0; run < 5; ++run) {
        press("generate");
        ASSERT_TRUE(app->generated_img.has_value());
        int reds_in_first_column = 0;
        for (int y = 0; y < 50; ++y)
            reds_in_first_column += app->generated_img->pixel(0, y) == RED;
        EXPECT_EQ(reds_in_first_column, 10);
        EXPECT_EQ(count_pixels(*app->generated_img, RED), 500u);
    }
}

TEST_F(MosaicAppGenerate, ChoosersChangeNeitherTheMosaicNorThePreview)
{
    make_good_folder();
    press("generate");
    ASSERT_TRUE(app->generated_img.has_value());
    Raster const before = app->generated_img->clone();
    std::string const preview = app->tk_img;

    answer_color("#102030");
    press("choose_color");
    TempDir other;
    choose_folder(other.path());
    EXPECT_EQ(app->bg_color, "#102030");
    EXPECT_EQ(app->folder_path, other.path());
    EXPECT_TRUE(same_pixels(*app->generated_img, before));
    EXPECT_EQ(app->tk_img, preview);
    EXPECT_EQ(eval(app->preview_label + " cget -image"), preview);
}

TEST_F(MosaicAppGenerate, ASecondGenerationReplacesMosaicAndPreview)
{
    make_good_folder();
    press("generate");
    std::string const first = app->tk_img;
    press("generate");
    EXPECT_NE(app->tk_img, first);
    EXPECT_EQ(eval("lsearch -exact [image names] " + first), "-1");
}

}
}
