#pragma once

#include <tcl.h>

#include <string>

namespace nijiori {

// A small borderless window with `text` that opens while the pointer is over `widget`.
// An empty text means no tip.
class ToolTip {
public:
    ToolTip(Tcl_Interp* interp, std::string widget, std::string text = {});
    ~ToolTip();
    ToolTip(ToolTip const&) = delete;
    ToolTip& operator=(ToolTip const&) = delete;

    // Bound to <Enter> and <Leave> of the widget; the event itself is not used.
    void show_tip();
    void hide_tip();

    std::string widget;     // path name of the widget the tip belongs to
    std::string text;       // shown by the next tip; empty: no tip
    std::string tip_window; // path name of the open tip window; empty while closed

private:
    Tcl_Interp* m_interp;
    std::string m_show_command;
    std::string m_hide_command;
};

}
