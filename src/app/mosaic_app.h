#pragma once

#include "app/tool_tip.h"
#include "imaging/raster.h"
#include "imaging/png_writer.h"
#include "mosaic/generate.h"

#include <tcl.h>

#include <cstdint>
#include <ctime>
#include <functional>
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

    Tcl_Interp* const interp;
    std::string root;          // the main window's path name
    std::string width_var;     // name of the Tcl variable behind the width entry
    std::string height_var;    // ... the height entry
    std::string scale_var;     // ... the reduction-ratio entry
    std::string bg_color;      // canvas colour as Tk colour text, "#rrggbb"
    std::string folder_path;   // chosen photo folder; empty: none chosen
    std::optional<Raster> generated_img; // the last mosaic; none before the first
    std::string color_preview; // path name of the colour swatch label
    std::string folder_label;  // ... of the label that shows the folder
    std::unique_ptr<ToolTip> folder_tooltip;
    std::string preview_label; // ... of the label that shows the preview
    std::string tk_img;        // name of the preview's photo image; empty: none yet

    // The generation's random source, seeded unpredictably; tests may reseed it.
    Random random;
    // Threads that make tiles during a generation (one per core by default).
    int workers;
    // A photo's file size, which those threads look up to make the largest first; empty:
    // the file system's. Tests may replace it.
    std::function<uint64_t(std::string const& path)> file_size;
    // The clock that names saved files; tests may replace it.
    std::function<std::time_t()> clock;
    // Starts the threads that make tiles and encode a save. Empty: std::jthread. Tests hold
    // them back, to see the window while the work waits.
    ThreadStarter start_thread;

private:
    void warn(std::string const& message);
    // A new Tk photo image holding the preview of `mosaic`; its name. The caller owns it.
    std::string make_preview_image(Raster const& mosaic);
    std::string widget(std::string const& name) const;
};

}
