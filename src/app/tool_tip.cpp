#include "app/tool_tip.h"

#include "app/tcl_support.h"

#include <atomic>
#include <string>

namespace nijiori {

ToolTip::ToolTip(Tcl_Interp* interp, std::string widget_path, std::string tip_text)
    : widget(std::move(widget_path))
    , text(std::move(tip_text))
    , m_interp(interp)
{
    static std::atomic<unsigned> counter { 0 };
    std::string const id = std::to_string(++counter);
    m_show_command = "::nijiori::tip_show_" + id;
    m_leave_command = "::nijiori::tip_leave_" + id;
    register_action(
        interp, m_show_command, "show_tip", this, [](void* self) { static_cast<ToolTip*>(self)->show_tip(); });
    register_action(
        interp, m_leave_command, "hide_tip", this, [](void* self) { static_cast<ToolTip*>(self)->pointer_left(); });
    // The handlers ignore the event; binding replaces any earlier binding of these events.
    tcl_call(interp, { "bind", widget, "<Enter>", m_show_command });
    tcl_call(interp, { "bind", widget, "<Leave>", m_leave_command });
}

ToolTip::~ToolTip()
{
    if (Tcl_InterpDeleted(m_interp))
        return;
    if (!tip_window.empty()) {
        try {
            tcl_call(m_interp, { "destroy", tip_window });
        } catch (...) {
            // Already gone with its widget.
        }
    }
    Tcl_DeleteCommand(m_interp, m_show_command.c_str());
    Tcl_DeleteCommand(m_interp, m_leave_command.c_str());
}

void ToolTip::show_tip()
{
    if (!tip_window.empty() || text.empty())
        return;
    int const x = std::stoi(tcl_call(m_interp, { "winfo", "rootx", widget }).str()) + 20;
    int const y = std::stoi(tcl_call(m_interp, { "winfo", "rooty", widget }).str()) + 20;

    std::string const window = widget + ".tip";
    tcl_call(m_interp, { "toplevel", window });
    tip_window = window;
    tcl_call(m_interp, { "wm", "overrideredirect", window, 1 });
    tcl_call(m_interp, { "wm", "geometry", window, "+" + std::to_string(x) + "+" + std::to_string(y) });
    std::string const label = window + ".text";
    tcl_call(m_interp,
        { "label", label, "-text", text, "-justify", "left", "-background", "#ffffe0", "-relief", "solid",
            "-borderwidth", 1, "-font", "{Noto Sans JP} 9" });
    tcl_call(m_interp, { "pack", label, "-ipadx", 4, "-ipady", 2 });
    // The toplevel's binding tag is also its label's, so this sees the pointer leave either.
    tcl_call(m_interp, { "bind", window, "<Leave>", m_leave_command });
}

void ToolTip::hide_tip()
{
    if (tip_window.empty())
        return;
    std::string const window = std::move(tip_window);
    tip_window.clear();
    tcl_call(m_interp, { "destroy", window });
}

void ToolTip::pointer_left()
{
    if (!tip_window.empty() && !pointer_over_tip_or_widget())
        hide_tip();
}

// Asks where the pointer is now rather than trusting the event's coordinates: when several
// crossings queue up, the last position is the one that counts.
bool ToolTip::pointer_over_tip_or_widget()
{
    std::string const x = tcl_call(m_interp, { "winfo", "pointerx", widget }).str();
    std::string const y = tcl_call(m_interp, { "winfo", "pointery", widget }).str();
    // Off this screen both are -1, over nothing of ours "containing" is empty.
    std::string const under = tcl_call(m_interp, { "winfo", "containing", "-displayof", widget, x, y }).str();
    return under == widget || under == tip_window || under.starts_with(tip_window + ".");
}

}
