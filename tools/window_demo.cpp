// window-demo: opens the real window, chooses FOLDER through the folder dialog (answered by
// a stand-in), presses 生成 and keeps the window up for a while, so that a script can take
// a screenshot. Development tool; not installed.
//
//   window-demo FOLDER [--seconds N] [--hover] [--save] [--width W --height H --scale S]

#include "app/icon_data.h"
#include "app/mosaic_app.h"
#include "app/tcl_support.h"

#include <tcl.h>
#include <tk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(
            stderr, "usage: window-demo FOLDER [--seconds N] [--hover] [--save] [--width W --height H --scale S]\n");
        return 2;
    }
    std::string folder = argv[1];
    int seconds = 5;
    bool hover = false;
    bool save = false;
    std::string width, height, scale;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--hover")
            hover = true;
        else if (arg == "--save")
            save = true;
        else if (i + 1 < argc && arg == "--seconds")
            seconds = std::atoi(argv[++i]);
        else if (i + 1 < argc && arg == "--width")
            width = argv[++i];
        else if (i + 1 < argc && arg == "--height")
            height = argv[++i];
        else if (i + 1 < argc && arg == "--scale")
            scale = argv[++i];
    }

    Tcl_FindExecutable(argv[0]);
    Tcl_Interp* interp = Tcl_CreateInterp();
    if (Tcl_Init(interp) != TCL_OK || Tk_Init(interp) != TCL_OK) {
        std::fprintf(stderr, "window-demo: %s\n", Tcl_GetStringResult(interp));
        return 1;
    }
    try {
        using nijiori::tcl_call;
        tcl_call(interp, { "proc", "tk_chooseDirectory", "args", "return $::demo_folder" });
        // The notice after saving is printed instead of waiting for a click.
        tcl_call(interp, { "proc", "tk_messageBox", "args", "puts [dict get $args -message]; return ok" });
        Tcl_SetVar(interp, "demo_folder", folder.c_str(), TCL_GLOBAL_ONLY);
        std::string image = tcl_call(interp, { "image", "create", "photo", "-data", nijiori::ICON_GIF_BASE64 }).str();
        tcl_call(interp, { "wm", "iconphoto", ".", image });
        tcl_call(interp, { "image", "delete", image });

        nijiori::MosaicApp app(interp);
        if (!width.empty())
            Tcl_SetVar(interp, app.width_var.c_str(), width.c_str(), TCL_GLOBAL_ONLY);
        if (!height.empty())
            Tcl_SetVar(interp, app.height_var.c_str(), height.c_str(), TCL_GLOBAL_ONLY);
        if (!scale.empty())
            Tcl_SetVar(interp, app.scale_var.c_str(), scale.c_str(), TCL_GLOBAL_ONLY);
        tcl_call(interp, { "wm", "geometry", ".", "+0+0" });
        tcl_call(interp, { "update" });
        // The window may be closed at any step (close-latency closes it during the generation):
        // then the steps after it are left out and the program ends, as nijiori does.
        auto const open = [&] { return Tk_MainWindow(interp) != nullptr; };
        app.choose_folder();
        app.generate();
        if (open() && save)
            app.save();
        if (open())
            tcl_call(interp, { "update" });
        if (open() && hover)
            tcl_call(interp, { "event", "generate", app.folder_label, "<Enter>" });
        if (open()) {
            tcl_call(interp, { "after", seconds * 1000, "destroy ." });
            tcl_call(interp, { "update" });
        }
        if (open()) {
            std::printf("window-demo: ready %sx%s\n", tcl_call(interp, { "winfo", "width", "." }).str().c_str(),
                tcl_call(interp, { "winfo", "height", "." }).str().c_str());
            std::fflush(stdout);
        }
        Tk_MainLoop();
    } catch (std::exception const& error) {
        std::fprintf(stderr, "window-demo: %s\n", error.what());
        return 1;
    }
    Tcl_DeleteInterp(interp);
    return 0;
}
