#pragma once

#include "app/tcl_support.h"
#include "app/tool_tip.h"
#include "imaging/raster.h"
#include "mosaic/generate.h"
#include "threads/worker_group.h"

#include <tcl.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

namespace nijiori {

// The application: every setting, every widget of the one window, the last mosaic and its
// preview. One instance per run; each button calls one of its actions.
class MosaicApp {
public:
    // Builds the whole window in `root_window` (the main window ".").
    MosaicApp(Tcl_Interp* interp, std::string root_window = ".");
    ~MosaicApp();
    MosaicApp(MosaicApp const&) = delete;
    MosaicApp& operator=(MosaicApp const&) = delete;

    // The actions of the four buttons.
    void choose_color();
    void choose_folder();
    void generate();
    void save();

    // The window manager's close (the window's `wm protocol` handler). Between actions it
    // destroys the window, as Tk does by default, and the program ends. During a generation or
    // a save, while the event loop only keeps the window painted, it is answered at once: the
    // window leaves the screen, a generation stops (the photos in flight are dropped, nothing
    // is stored), a save finishes its file and shows no notice; then the window is destroyed.
    void close_window();

    Tcl_Interp* const interp;
    std::string root; // the main window's path name
    std::string width_var; // name of the Tcl variable behind the width entry
    std::string height_var; // ... the height entry
    std::string scale_var; // ... the reduction-ratio entry
    std::string bg_color; // canvas colour as Tk colour text, "#rrggbb"
    std::string folder_path; // chosen photo folder; empty: none chosen
    std::optional<Raster> generated_img; // the last mosaic; none before the first
    std::string color_preview; // path name of the colour swatch label
    std::string folder_label; // ... of the label that shows the folder
    std::unique_ptr<ToolTip> folder_tooltip;
    std::string preview_label; // ... of the label that shows the preview
    std::string tk_img; // name of the preview's photo image; empty: none yet

    // The generation's random source, seeded unpredictably; tests may reseed it.
    Random random;
    // The threads that make tiles during a generation and encode a save: how many (0, as at
    // the start: one per core) and how they are started (empty: std::jthread; tests hold them
    // back, to see the window while the work waits). While they work, the event-loop thread
    // only keeps the window painted (repaint_window).
    ThreadSettings threads;
    // The clock that names saved files; tests may replace it.
    std::function<std::time_t()> clock;

private:
    // Marks an action as running for as long as it lives; a modal dialog the action opens
    // lifts the mark while it is open (see mosaic_app.cpp).
    class ActionInProgress;
    class DialogOpen;
    // Thrown from a generation's waits once the window is closed, to end it where it stands.
    struct Closed { };

    void warn(std::string const& message);
    // Opens a modal dialog (a Tcl command given as words) and returns its answer.
    TclObj dialog(std::initializer_list<TclObj> words);
    // Shows the preview of `mosaic` in preview_label (tk_img), releasing the one before; when
    // it cannot be made, the one before stays.
    void show_preview(Raster const& mosaic);
    // A new Tk photo image holding the preview of `mosaic`; its name. The caller owns it.
    std::string make_preview_image(Raster const& mosaic);
    std::string widget(std::string const& name) const;
    // Destroys the main window, which ends the event loop and so the program.
    void end_program() noexcept;

    char const* running_action = nullptr; // the action running now; null between actions
    bool closing = false; // the window was closed during the running action
};

}
