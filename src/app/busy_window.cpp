/*
 * Keeps the window painted during a long action by running the event loop under a Tk restrict
 * procedure, which processes some events and leaves the rest queued. The cursor class walks the
 * widget tree, saving each cursor before replacing it, then paints once through the same filter.
 * Its destructor puts the saved cursors back.
 */
#include "app/busy_window.h"

#include "app/tcl_support.h"

#include <tk.h>

namespace nijiori {

namespace {

// ICCCM section 4.2.8.1: a window manager asks a client to close a window by sending it a
// ClientMessage of type WM_PROTOCOLS whose first datum is WM_DELETE_WINDOW. Other protocol
// messages (WM_TAKE_FOCUS) wait with the presses.
bool is_close_request(XEvent const& event)
{
    if (event.type != ClientMessage || event.xclient.format != 32)
        return false;
    // Null when Tk has no such window; the test below must come first, as Tk_InternAtom needs a
    // window.
    Tk_Window const window = Tk_IdToWindow(event.xclient.display, event.xclient.window);
    return window && event.xclient.message_type == Tk_InternAtom(window, "WM_PROTOCOLS")
        && Atom(event.xclient.data.l[0]) == Tk_InternAtom(window, "WM_DELETE_WINDOW");
}

Tk_RestrictAction let_only_painting_through(ClientData, XEvent* event)
{
    if (is_close_request(*event))
        return TK_PROCESS_EVENT;
    switch (event->type) {
    case Expose:
    case GraphicsExpose:
    case NoExpose:
    case ConfigureNotify:
    case MapNotify:
    case UnmapNotify:
    case ReparentNotify:
    case VisibilityNotify:
    case GravityNotify:
    case CirculateNotify:
        return TK_PROCESS_EVENT;
    default:
        return TK_DEFER_EVENT;
    }
}

}

void repaint_window()
{
    ClientData previous_data = nullptr;
    Tk_RestrictProc* previous = Tk_RestrictEvents(let_only_painting_through, nullptr, &previous_data);
    // Idle events are included because Tk widgets redraw in idle callbacks; TCL_DONT_WAIT ends the
    // loop once nothing is ready.
    while (Tcl_DoOneEvent(TCL_WINDOW_EVENTS | TCL_IDLE_EVENTS | TCL_DONT_WAIT)) { }
    ClientData ignored = nullptr;
    Tk_RestrictEvents(previous, previous_data, &ignored);
}

BusyCursor::BusyCursor(Tcl_Interp* interp, std::string const& root)
    : m_interp(interp)
{
    // A constructor that throws gets no destructor call, so cursors already changed are put back
    // here.
    try {
        mark(root);
        repaint_window();
    } catch (...) {
        restore();
        throw;
    }
}

BusyCursor::~BusyCursor()
{
    restore();
}

void BusyCursor::mark(std::string const& widget)
{
    m_saved.emplace_back(widget, tcl_call(m_interp, { widget, "cget", "-cursor" }).str());
    tcl_call(m_interp, { widget, "configure", "-cursor", "watch" });
    TclObj children = tcl_call(m_interp, { "winfo", "children", widget });
    int count = 0;
    Tcl_Obj** items = nullptr;
    if (Tcl_ListObjGetElements(m_interp, children.get(), &count, &items) != TCL_OK)
        return;
    // Copied before the recursion runs more Tcl commands, since the items array belongs to the
    // list object.
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.emplace_back(Tcl_GetString(items[i]));
    for (auto const& child : names)
        mark(child);
}

void BusyCursor::restore() noexcept
{
    // Each widget is tried on its own: one destroyed meanwhile fails without stopping the others.
    for (auto const& [widget, cursor] : m_saved) {
        try {
            tcl_call(m_interp, { widget, "configure", "-cursor", cursor });
        } catch (...) { }
    }
    m_saved.clear();
}

}
