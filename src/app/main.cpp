// 虹織: the program's entry. Starts Tcl and Tk the way Tk's own shell does, gives the main
// window its icon, builds the application and runs the event loop until the window closes.

#include "app/icon_data.h"
#include "app/mosaic_app.h"
#include "app/tcl_support.h"

#include <tcl.h>
#include <tk.h>

#include <cstdio>
#include <exception>

namespace {

int fail_start(Tcl_Interp* interp, char const* step)
{
    std::fprintf(stderr, "nijiori: %s: %s\n", step, Tcl_GetStringResult(interp));
    Tcl_DeleteInterp(interp);
    return 1;
}

void set_window_icon(Tcl_Interp* interp)
{
    // The window keeps its own copy of the pixels; the image is not needed afterwards.
    std::string image
        = nijiori::tcl_call(interp, { "image", "create", "photo", "-data", nijiori::ICON_GIF_BASE64 }).str();
    nijiori::tcl_call(interp, { "wm", "iconphoto", ".", image });
    nijiori::tcl_call(interp, { "image", "delete", image });
}

}

int main(int, char** argv)
{
    Tcl_FindExecutable(argv[0]);
    Tcl_Interp* interp = Tcl_CreateInterp();
    if (Tcl_Init(interp) != TCL_OK)
        return fail_start(interp, "cannot start Tcl");
    // Tk names the window's class after argv0 ("Nijiori"), which lets desktops match the
    // window with its menu entry.
    Tcl_SetVar(interp, "argv0", "nijiori", TCL_GLOBAL_ONLY);
    if (Tk_Init(interp) != TCL_OK)
        return fail_start(interp, "cannot open the window");

    try {
        set_window_icon(interp);
        nijiori::MosaicApp app(interp);
        Tk_MainLoop();
    } catch (std::exception const& error) {
        std::fprintf(stderr, "nijiori: %s\n", error.what());
        Tcl_DeleteInterp(interp);
        return 1;
    }
    Tcl_DeleteInterp(interp);
    return 0;
}
