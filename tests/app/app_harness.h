#pragma once

#include "app/mosaic_app.h"
#include "app/tcl_support.h"

#include <gtest/gtest.h>
#include <tcl.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nijiori::test {

// Sees the window while an action's threads work, however fast the machine: a starter for
// MosaicApp::threads that queues an event for the event loop as the first thread is started
// (on the event-loop thread, inside the action) and holds every thread back until the event
// loop has serviced it, at most ten seconds. `look` runs then, on the event-loop thread.
class EventLoopProbe {
public:
    explicit EventLoopProbe(std::function<void()> look);
    ThreadStarter starter();
    // Whether the event loop serviced the probe; whether a thread gave up waiting for it.
    bool serviced();
    bool held_back_in_vain();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// Sends the main window of `interp` the close a window manager sends when its close button is
// pressed (a WM_PROTOCOLS ClientMessage holding WM_DELETE_WINDOW), through the X server, to
// the window Tk gives the window manager (`wm frame`). Tk reads it back like any other event.
void send_close(Tcl_Interp* interp);

// Closes the window while an action's threads work, however fast the machine: a starter for
// MosaicApp::threads that sends the close (send_close) as the first thread is started (on
// the event-loop thread, inside the action) and holds every thread back until the window's
// close handler has answered it, at most ten seconds. It sees the handler by wrapping the
// window's `wm protocol WM_DELETE_WINDOW` command, so build it after the MosaicApp.
class CloseDuringAction {
public:
    explicit CloseDuringAction(Tcl_Interp* interp);
    ~CloseDuringAction();
    CloseDuringAction(CloseDuringAction const&) = delete;
    CloseDuringAction& operator=(CloseDuringAction const&) = delete;

    ThreadStarter starter();
    // Whether the handler answered the close; whether a thread gave up waiting for it.
    bool answered();
    bool held_back_in_vain();

    struct State;

private:
    Tcl_Interp* m_interp;
    std::shared_ptr<State> m_state;
};

// Runs the real MosaicApp on a fresh Tcl interpreter with Tk (a display is needed; the
// test suite runs under Xvfb). The three standard dialogs are replaced by Tcl procs that
// record how they were called and give scripted answers.
class AppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Tcl script -> result; fails the test on a Tcl error.
    std::string eval(std::string const& script);
    // The recorded dialog calls, each as a Tcl list: {tk_messageBox -icon warning ...}.
    std::vector<std::string> dialog_calls();
    void clear_dialog_calls();
    // The next answers of the directory and colour dialogs ("" = cancel).
    void answer_directory(std::string const& path);
    void answer_color(std::string const& colour);
    // Presses a button of the settings panel by its widget name (generate, save, ...).
    void press(std::string const& button);
    void set_setting(std::string const& variable, std::string const& value);
    // Chooses `folder` through the folder dialog.
    void choose_folder(std::string const& folder);

    // The option of a recorded call, e.g. option_of(call, "-message").
    static std::string option_of(std::string const& call, std::string const& option);

    Tcl_Interp* interp = nullptr;
    std::unique_ptr<MosaicApp> app;
};

}
