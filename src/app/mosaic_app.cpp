#include "app/mosaic_app.h"

#include "app/busy_window.h"
#include "app/colour_text.h"
#include "app/number_settings.h"
#include "app/tcl_support.h"
#include "base/error.h"
#include "mosaic/preview.h"
#include "mosaic/save.h"

#include <tk.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace nijiori {

namespace {

template <void (MosaicApp::*Method)()>
void call_method(void* app)
{
    (static_cast<MosaicApp*>(app)->*Method)();
}

// Deletes a photo image unless released; keeps a half-made preview from leaking.
struct PhotoImageGuard {
    Tcl_Interp* interp;
    std::string name;
    ~PhotoImageGuard()
    {
        if (!name.empty()) {
            try {
                tcl_call(interp, { "image", "delete", name });
            } catch (...) { }
        }
    }
};

}

// One action at a time. The event loop runs each action to its end; within one it handles
// events only while the action waits for its threads, and then only the window's painting
// and its close (repaint_window), so no press can start another action meanwhile. That matters: a
// generation started inside a save would replace the mosaic that the save's threads are
// reading. Should an event ever get through, the program stops here, in every build, with a
// report, rather than go on with state that is in use.
//
// A modal dialog is the exception: it runs an event loop of its own while Tk's grab keeps the
// window's buttons from answering, and where another program holds the grab they do answer.
// The action that opened the dialog has nothing in use then (a warning or the save's notice
// ends it, a chooser begins it), so the dialog lifts the mark while it is open.
class MosaicApp::ActionInProgress {
public:
    ActionInProgress(MosaicApp& app, char const* action)
        : m_app(app)
    {
        if (app.running_action) {
            std::fprintf(stderr, "nijiori: %s: started while %s is still running\n", action, app.running_action);
            std::abort();
        }
        app.running_action = action;
    }
    // A close that came during the action ends the program once the action is over, however
    // it ended.
    ~ActionInProgress()
    {
        m_app.running_action = nullptr;
        if (m_app.closing)
            m_app.end_program();
    }
    ActionInProgress(ActionInProgress const&) = delete;
    ActionInProgress& operator=(ActionInProgress const&) = delete;

private:
    MosaicApp& m_app;
};

class MosaicApp::DialogOpen {
public:
    explicit DialogOpen(MosaicApp& app)
        : m_app(app)
        , m_action(std::exchange(app.running_action, nullptr))
    { }
    ~DialogOpen() { m_app.running_action = m_action; }
    DialogOpen(DialogOpen const&) = delete;
    DialogOpen& operator=(DialogOpen const&) = delete;

private:
    MosaicApp& m_app;
    char const* m_action;
};

std::string MosaicApp::widget(std::string const& name) const
{
    return root == "." ? "." + name : root + "." + name;
}

MosaicApp::MosaicApp(Tcl_Interp* tcl, std::string root_window)
    : interp(tcl)
    , root(std::move(root_window))
    , random(seeded_random())
    , clock([] { return std::time(nullptr); })
{
    tcl_call(interp, { "wm", "title", root, "フォトモザイクメーカー - 虹織" });

    tcl_call(interp, { "namespace", "eval", "::nijiori", "" });
    width_var = "::nijiori::width";
    height_var = "::nijiori::height";
    scale_var = "::nijiori::scale";
    Tcl_SetVar2Ex(interp, width_var.c_str(), nullptr, Tcl_NewIntObj(1920), TCL_GLOBAL_ONLY);
    Tcl_SetVar2Ex(interp, height_var.c_str(), nullptr, Tcl_NewIntObj(1080), TCL_GLOBAL_ONLY);
    Tcl_SetVar2Ex(interp, scale_var.c_str(), nullptr, Tcl_NewDoubleObj(0.1), TCL_GLOBAL_ONLY);
    bg_color = "#ffffff";
    folder_path.clear();
    generated_img.reset();

    register_action(interp, "::nijiori::choose_color", "choose_color", this, call_method<&MosaicApp::choose_color>);
    register_action(interp, "::nijiori::choose_folder", "choose_folder", this, call_method<&MosaicApp::choose_folder>);
    register_action(interp, "::nijiori::generate", "generate", this, call_method<&MosaicApp::generate>);
    register_action(interp, "::nijiori::save", "save", this, call_method<&MosaicApp::save>);
    register_action(interp, "::nijiori::close_window", "close", this, call_method<&MosaicApp::close_window>);
    tcl_call(interp, { "wm", "protocol", root, "WM_DELETE_WINDOW", "::nijiori::close_window" });

    std::string const main_frame = widget("main");
    tcl_call(interp, { "frame", main_frame, "-padx", 10, "-pady", 10 });
    tcl_call(interp, { "pack", main_frame, "-fill", "both", "-expand", 1 });

    std::string const settings = main_frame + ".settings";
    tcl_call(interp, { "labelframe", settings, "-text", "設定", "-padx", 10, "-pady", 10 });
    tcl_call(interp, { "pack", settings, "-side", "left", "-fill", "y" });

    auto const in_settings = [&](char const* name) { return settings + "." + name; };

    // Row 0: canvas size.
    tcl_call(interp, { "label", in_settings("size_label"), "-text", "画像サイズ:" });
    tcl_call(interp, { "grid", in_settings("size_label"), "-row", 0, "-column", 0, "-sticky", "w" });
    tcl_call(interp, { "entry", in_settings("width"), "-textvariable", width_var, "-width", 6 });
    tcl_call(interp, { "grid", in_settings("width"), "-row", 0, "-column", 1 });
    tcl_call(interp, { "label", in_settings("times"), "-text", "x" });
    tcl_call(interp, { "grid", in_settings("times"), "-row", 0, "-column", 2 });
    tcl_call(interp, { "entry", in_settings("height"), "-textvariable", height_var, "-width", 6 });
    tcl_call(interp, { "grid", in_settings("height"), "-row", 0, "-column", 3 });

    // Row 1: background colour.
    tcl_call(interp, { "label", in_settings("color_label"), "-text", "背景色:" });
    tcl_call(interp, { "grid", in_settings("color_label"), "-row", 1, "-column", 0, "-sticky", "w" });
    tcl_call(interp, { "button", in_settings("choose_color"), "-text", "選択", "-command", "::nijiori::choose_color" });
    tcl_call(interp, { "grid", in_settings("choose_color"), "-row", 1, "-column", 1, "-sticky", "w" });
    color_preview = in_settings("color_preview");
    tcl_call(interp, { "label", color_preview, "-bg", bg_color, "-width", 4, "-relief", "sunken" });
    tcl_call(interp, { "grid", color_preview, "-row", 1, "-column", 2, "-columnspan", 2, "-sticky", "w" });

    // Rows 2 and 3: the folder.
    tcl_call(interp,
        { "button", in_settings("choose_folder"), "-text", "フォルダ選択", "-command", "::nijiori::choose_folder" });
    tcl_call(interp,
        { "grid", in_settings("choose_folder"), "-row", 2, "-column", 0, "-columnspan", 4, "-pady", "5 0", "-sticky",
            "w" });
    folder_label = in_settings("folder_label");
    tcl_call(interp,
        { "label", folder_label, "-text", "未選択", "-wraplength", 220, "-fg", "gray", "-anchor", "w", "-justify",
            "left" });
    tcl_call(
        interp, { "grid", folder_label, "-row", 3, "-column", 0, "-columnspan", 4, "-sticky", "w", "-pady", "2 5" });
    folder_tooltip = std::make_unique<ToolTip>(interp, folder_label, "");

    // Row 4: reduction ratio.
    tcl_call(interp, { "label", in_settings("scale_label"), "-text", "縮小率:" });
    tcl_call(interp, { "grid", in_settings("scale_label"), "-row", 4, "-column", 0, "-sticky", "w" });
    tcl_call(interp, { "entry", in_settings("scale"), "-textvariable", scale_var, "-width", 6 });
    tcl_call(interp, { "grid", in_settings("scale"), "-row", 4, "-column", 1, "-sticky", "w" });

    // Row 5: the actions.
    tcl_call(interp,
        { "button", in_settings("generate"), "-text", "生成", "-command", "::nijiori::generate", "-width", 10 });
    tcl_call(interp, { "grid", in_settings("generate"), "-row", 5, "-column", 0, "-columnspan", 2, "-pady", 5 });
    tcl_call(interp, { "button", in_settings("save"), "-text", "保存", "-command", "::nijiori::save", "-width", 10 });
    tcl_call(interp, { "grid", in_settings("save"), "-row", 5, "-column", 2, "-columnspan", 2, "-pady", 5 });

    std::string const preview = main_frame + ".preview";
    tcl_call(interp, { "labelframe", preview, "-text", "プレビュー", "-padx", 10, "-pady", 10 });
    tcl_call(interp, { "pack", preview, "-side", "right", "-fill", "both", "-expand", 1 });
    preview_label = preview + ".image";
    tcl_call(interp, { "label", preview_label });
    tcl_call(interp, { "pack", preview_label, "-expand", 1 });
}

MosaicApp::~MosaicApp()
{
    folder_tooltip.reset();
    if (Tcl_InterpDeleted(interp))
        return;
    if (Tk_MainWindow(interp)) {
        try {
            tcl_call(interp, { "wm", "protocol", root, "WM_DELETE_WINDOW", "" });
        } catch (...) { }
    }
    for (char const* name : { "::nijiori::choose_color", "::nijiori::choose_folder", "::nijiori::generate",
             "::nijiori::save", "::nijiori::close_window" })
        Tcl_DeleteCommand(interp, name);
    if (!tk_img.empty()) {
        try {
            tcl_call(interp, { "image", "delete", tk_img });
        } catch (...) { }
    }
}

void MosaicApp::close_window()
{
    if (!running_action) {
        end_program();
        return;
    }
    // Inside a generation or a save, whose waits repaint the window: they end the generation
    // and skip the save's notice, and the action's end destroys the window. Meanwhile it goes
    // from the screen at once, however long the photos in flight take to give up.
    closing = true;
    tcl_call(interp, { "wm", "withdraw", root });
}

void MosaicApp::end_program() noexcept
{
    try {
        tcl_call(interp, { "destroy", root });
    } catch (std::exception const& error) {
        report_action_failure(interp, "close", error.what());
    }
}

TclObj MosaicApp::dialog(std::initializer_list<TclObj> words)
{
    DialogOpen open(*this);
    return tcl_call(interp, words);
}

void MosaicApp::warn(std::string const& message)
{
    dialog({ "tk_messageBox", "-icon", "warning", "-type", "ok", "-title", "警告", "-message", message });
}

void MosaicApp::choose_color()
{
    ActionInProgress running(*this, "choose_color");
    std::string chosen = dialog({ "tk_chooseColor", "-title", "背景色を選択" }).str();
    if (chosen.empty())
        return;
    tcl_call(interp, { color_preview, "configure", "-bg", chosen });
    bg_color = chosen;
}

void MosaicApp::choose_folder()
{
    ActionInProgress running(*this, "choose_folder");
    folder_path = dialog({ "tk_chooseDirectory" }).str();
    if (!folder_path.empty()) {
        tcl_call(interp, { folder_label, "configure", "-text", folder_path, "-fg", "black" });
        folder_tooltip->text = folder_path;
    } else {
        tcl_call(interp, { folder_label, "configure", "-text", "未選択", "-fg", "gray" });
        folder_tooltip->text.clear();
    }
}

void MosaicApp::generate()
{
    ActionInProgress running(*this, "generate");
    if (folder_path.empty()) {
        warn("画像フォルダを選択してください。");
        return;
    }
    MosaicSettings settings;
    settings.width = read_integer_setting(interp, width_var);
    settings.height = read_integer_setting(interp, height_var);
    settings.scale = read_real_setting(interp, scale_var);
    settings.background = parse_colour_text(bg_color);
    settings.folder = folder_path;

    // The busy cursor shows from the moment there are photos to compose until the preview
    // is up; a size refused or a folder without photos answers at once.
    std::optional<BusyCursor> busy;
    ComposeOptions options;
    options.threads = threads;
    options.threads.while_waiting = [this] {
        repaint_window();
        if (closing)
            throw Closed {};
    };
    std::optional<GeneratedMosaic> made;
    try {
        made = generate_mosaic(settings, random, options, [&](GenerationStep step) {
            if (step == GenerationStep::Listing)
                busy.emplace(interp, root);
        });
    } catch (...) {
        // Closed, or whatever ended the generation after the close: the program ends, and
        // nothing is reported or kept.
        if (!closing)
            throw;
    }
    if (closing)
        return; // the photos in flight were dropped with the generation; nothing is stored
    if (!made) {
        warn("フォルダに画像がありません。");
        return;
    }
    // The mosaic first, the preview last: if the preview cannot be made, the new mosaic stays
    // stored (保存 writes it) and the earlier preview stays shown.
    generated_img = std::move(made->image);
    show_preview(*generated_img);
}

void MosaicApp::show_preview(Raster const& mosaic)
{
    PhotoImageGuard preview { interp, make_preview_image(mosaic) };
    tcl_call(interp, { preview_label, "configure", "-image", preview.name });
    std::string const previous = std::exchange(tk_img, std::exchange(preview.name, {}));
    if (!previous.empty()) {
        try {
            tcl_call(interp, { "image", "delete", previous });
        } catch (...) {
            // The new preview is in place; an old image that will not go is only a leak.
        }
    }
}

std::string MosaicApp::make_preview_image(Raster const& mosaic)
{
    Raster preview = make_preview(mosaic);

    PhotoImageGuard image { interp, tcl_call(interp, { "image", "create", "photo" }).str() };
    Tk_PhotoHandle photo = Tk_FindPhoto(interp, image.name.c_str());
    if (!photo)
        throw Error("preview image vanished");
    if (!preview.empty()) {
        if (Tk_PhotoSetSize(interp, photo, preview.width(), preview.height()) != TCL_OK)
            throw Error(Tcl_GetStringResult(interp));
        Tk_PhotoImageBlock block {};
        block.pixelPtr = preview.data();
        block.width = preview.width();
        block.height = preview.height();
        block.pitch = int(preview.stride());
        block.pixelSize = 3;
        block.offset[0] = 0;
        block.offset[1] = 1;
        block.offset[2] = 2;
        block.offset[3] = 3; // beyond the pixel: no alpha, every pixel opaque
        if (Tk_PhotoPutBlock(interp, photo, &block, 0, 0, preview.width(), preview.height(), TK_PHOTO_COMPOSITE_SET)
            != TCL_OK)
            throw Error(Tcl_GetStringResult(interp));
    }
    return std::exchange(image.name, {});
}

void MosaicApp::save()
{
    ActionInProgress running(*this, "save");
    if (!generated_img) {
        warn("まず画像を生成してください。");
        return;
    }
    std::string written;
    {
        // Encoding a large mosaic takes seconds: it runs on other threads while this one
        // keeps the window painted under the busy cursor; presses wait until it is done.
        BusyCursor busy(interp, root);
        SaveOptions options;
        options.threads = threads;
        options.threads.while_waiting = repaint_window;
        written = save_mosaic(*generated_img, clock(), options);
    }
    // Closed while saving: the file is whole, and the program ends without a notice, which
    // would keep a window that was asked to go open until its OK was pressed.
    if (closing)
        return;
    dialog({ "tk_messageBox", "-icon", "info", "-type", "ok", "-title", "保存完了", "-message",
        "デスクトップに保存しました:\n" + written });
}

}
