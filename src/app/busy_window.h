#pragma once

#include <tcl.h>

#include <string>
#include <utility>
#include <vector>

namespace nijiori {

// The window while an action runs for seconds (a generation, a save): it keeps painting and
// answers only its close. Expose and structure events are handled, and the window manager's
// close (WM_DELETE_WINDOW), which Tk hands to the window's `wm protocol` handler; every other
// event (presses, keys) waits in the queue and is handled, in order, once the action is over.

// Handles the window's pending paint and structure events and its close, and only those,
// without waiting. Long actions call it about every 20 ms while their threads work.
void repaint_window();

// Shows the busy cursor over every widget of the window while it lives, and paints it once
// at once so that it shows before the work begins.
class BusyCursor {
public:
    BusyCursor(Tcl_Interp* interp, std::string const& root);
    ~BusyCursor();
    BusyCursor(BusyCursor const&) = delete;
    BusyCursor& operator=(BusyCursor const&) = delete;

private:
    void mark(std::string const& widget);
    void restore() noexcept;

    Tcl_Interp* m_interp;
    std::vector<std::pair<std::string, std::string>> m_saved; // widget, its own cursor
};

}
