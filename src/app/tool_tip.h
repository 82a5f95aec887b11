#pragma once

#include <tcl.h>

#include <string>

namespace nijiori {

// A small borderless window with `text` that opens while the pointer is over `widget`.
// An empty text means no tip. The tip opens 20 px right of and below the widget's corner,
// so over a widget taller than that it covers part of the widget; the pointer may rest on
// either without the tip closing.
class ToolTip {
public:
    ToolTip(Tcl_Interp* interp, std::string widget, std::string text = {});
    ~ToolTip();
    ToolTip(ToolTip const&) = delete;
    ToolTip& operator=(ToolTip const&) = delete;

    // Bound to <Enter> of the widget; the event itself is not used.
    void show_tip();
    // Closes the tip whatever the pointer is over.
    void hide_tip();
    // Bound to <Leave> of the widget and of the tip: closes the tip unless the pointer is
    // now over the tip or over the widget. Opening the tip under the pointer makes the
    // widget's <Leave>, and closing it the widget's <Enter>; closing on every <Leave> would
    // open and close it again and again while the pointer rests there.
    void pointer_left();

    std::string widget; // path name of the widget the tip belongs to
    std::string text; // shown by the next tip; empty: no tip
    std::string tip_window; // path name of the open tip window; empty while closed

private:
    Tcl_Interp* m_interp;
    std::string m_show_command;
    std::string m_leave_command;

    bool pointer_over_tip_or_widget();
};

}
