/*
 * Runs the application under test inside a Tcl interpreter and gives tests control over what
 * happens while its worker threads are busy. The two starters share one scheme: the first call
 * arranges something for the event loop to handle, and each thread waits on a condition variable
 * until that has happened or ten seconds pass. The fixture swaps the standard dialogs for Tcl
 * procs, whose queued answers and recorded calls live in variables of the `::test` namespace.
 * Answers must therefore be queued before the button that opens the dialog is pressed.
 */
#include "app_harness.h"

#include <X11/Xlib.h>
#include <tk.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace nijiori::test {

// `queued` is touched only by the starter, on the thread that calls it, so it goes without the
// mutex. `serviced` and `held_back_in_vain` cross threads and are accessed under it.
struct EventLoopProbe::State {
    std::function<void()> look;
    std::mutex mutex;
    std::condition_variable changed;
    bool queued = false;
    bool serviced = false;
    bool held_back_in_vain = false;
};

namespace {

struct ProbeEvent {
    Tcl_Event header; // first, as Tcl requires
    EventLoopProbe::State* state;
};

// `look` finishes before `serviced` is set, so no thread released by the flag can start its work
// while the window is still being looked at. Returning 1 tells Tcl the event is handled and may be
// freed.
int service_probe(Tcl_Event* event, int)
{
    EventLoopProbe::State& state = *reinterpret_cast<ProbeEvent*>(event)->state;
    state.look();
    std::lock_guard lock(state.mutex);
    state.serviced = true;
    state.changed.notify_all();
    return 1;
}

}

EventLoopProbe::EventLoopProbe(std::function<void()> look)
    : m_state(std::make_shared<State>())
{
    m_state->look = std::move(look);
}

ThreadStarter EventLoopProbe::starter()
{
    return [state = m_state](std::function<void()> work) {
        if (!state->queued) {
            state->queued = true;
            // Tcl frees a serviced event itself, so the memory has to come from its own allocator.
            // No destructor runs then, which is why the event carries a plain pointer rather than
            // a `shared_ptr`.
            auto* event = reinterpret_cast<ProbeEvent*>(ckalloc(sizeof(ProbeEvent)));
            event->header.proc = service_probe;
            event->header.nextPtr = nullptr;
            event->state = state.get();
            Tcl_QueueEvent(&event->header, TCL_QUEUE_TAIL);
        }
        return std::jthread([state, work = std::move(work)] {
            {
                std::unique_lock lock(state->mutex);
                // The predicate is checked before sleeping, so a thread that starts after the
                // notification goes straight on. On a timeout the work still runs, letting the
                // action finish and the test read the flag.
                if (!state->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state->serviced; }))
                    state->held_back_in_vain = true;
            }
            work();
        });
    };
}

bool EventLoopProbe::serviced()
{
    std::lock_guard lock(m_state->mutex);
    return m_state->serviced;
}

bool EventLoopProbe::held_back_in_vain()
{
    std::lock_guard lock(m_state->mutex);
    return m_state->held_back_in_vain;
}

void send_close(Tcl_Interp* interp)
{
    Tk_Window const main_window = Tk_MainWindow(interp);
    ASSERT_NE(main_window, nullptr);
    ASSERT_EQ(Tcl_Eval(interp, "wm frame ."), TCL_OK) << Tcl_GetStringResult(interp);
    // Base 0 accepts the hexadecimal form Tk returns: "0x1f" gives 31.
    Window const frame = Window(std::strtoul(Tcl_GetStringResult(interp), nullptr, 0));
    Display* const display = Tk_Display(main_window);
    XEvent message {};
    message.xclient.type = ClientMessage;
    message.xclient.window = frame;
    message.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    message.xclient.format = 32;
    message.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    message.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the X server delivers the message to the client that created the
    // window.
    ASSERT_NE(XSendEvent(display, frame, False, NoEventMask, &message), 0);
    // Without the flush the request could stay in Xlib's output buffer while the threads wait for
    // its answer.
    XFlush(display);
}

struct CloseDuringAction::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool sent = false;
    bool answered = false;
    bool held_back_in_vain = false;
};

namespace {

int note_close_answered(ClientData data, Tcl_Interp*, int, Tcl_Obj* const*)
{
    auto& state = *static_cast<CloseDuringAction::State*>(data);
    std::lock_guard lock(state.mutex);
    state.answered = true;
    state.changed.notify_all();
    return TCL_OK;
}

}

CloseDuringAction::CloseDuringAction(Tcl_Interp* interp)
    : m_interp(interp)
    , m_state(std::make_shared<State>())
{
    Tcl_CreateObjCommand(interp, "::test::close_answered", note_close_answered, m_state.get(), nullptr);
    // The program's handler first, then the note: the threads go on once it has answered.
    EXPECT_EQ(Tcl_Eval(interp,
                  "wm protocol . WM_DELETE_WINDOW "
                  "[list apply [list {} \"[wm protocol . WM_DELETE_WINDOW]; ::test::close_answered\"]]"),
        TCL_OK)
        << Tcl_GetStringResult(interp);
}

CloseDuringAction::~CloseDuringAction()
{
    // The command holds a bare pointer to the state, so it must go before the state does. The
    // interpreter must still exist here.
    Tcl_DeleteCommand(m_interp, "::test::close_answered");
}

ThreadStarter CloseDuringAction::starter()
{
    // The starter needs `this` for the interpreter, so it must not be called after this object is
    // gone. The threads capture only the shared state.
    return [this, state = m_state](std::function<void()> work) {
        if (!state->sent) {
            state->sent = true;
            send_close(m_interp);
        }
        return std::jthread([state, work = std::move(work)] {
            {
                std::unique_lock lock(state->mutex);
                if (!state->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state->answered; }))
                    state->held_back_in_vain = true;
            }
            work();
        });
    };
}

bool CloseDuringAction::answered()
{
    std::lock_guard lock(m_state->mutex);
    return m_state->answered;
}

bool CloseDuringAction::held_back_in_vain()
{
    std::lock_guard lock(m_state->mutex);
    return m_state->held_back_in_vain;
}

void AppTest::SetUp()
{
    interp = Tcl_CreateInterp();
    ASSERT_EQ(Tcl_Init(interp), TCL_OK) << Tcl_GetStringResult(interp);
    ASSERT_EQ(Tk_Init(interp), TCL_OK) << Tcl_GetStringResult(interp);
    // The procs replace the dialogs that `Tk_Init` made available, hence the order. `next` takes
    // from the front: {/a /b} returns /a and leaves /b. An empty queue gives "", the same as a
    // cancelled dialog.
    eval(R"tcl(
        namespace eval ::test {
            variable calls {}
            variable directory_answers {}
            variable color_answers {}
        }
        proc ::test::next {queue} {
            upvar #0 $queue answers
            set answer [lindex $answers 0]
            set answers [lrange $answers 1 end]
            return $answer
        }
        proc tk_messageBox {args} { lappend ::test::calls [list tk_messageBox {*}$args]; return ok }
        proc tk_chooseDirectory {args} {
            lappend ::test::calls [list tk_chooseDirectory {*}$args]
            return [::test::next ::test::directory_answers]
        }
        proc tk_chooseColor {args} {
            lappend ::test::calls [list tk_chooseColor {*}$args]
            return [::test::next ::test::color_answers]
        }
    )tcl");
    app = std::make_unique<MosaicApp>(interp);
    // A fixed seed makes the random choices repeatable from run to run.
    app->random.seed(20250307);
    app->threads.count = 2;
    eval("update");
}

void AppTest::TearDown()
{
    app.reset();
    if (interp) {
        // A test may already have closed the window, so an error from `destroy` is ignored.
        Tcl_Eval(interp, "catch {destroy .}");
        Tcl_DeleteInterp(interp);
    }
}

// The result is copied at once, because the next script run in the interpreter overwrites it.
// After a Tcl error the returned text is the error message, and the test carries on.
std::string AppTest::eval(std::string const& script)
{
    int code = Tcl_Eval(interp, script.c_str());
    std::string result = Tcl_GetStringResult(interp);
    EXPECT_EQ(code, TCL_OK) << script << "\n-> " << result;
    return result;
}

std::vector<std::string> AppTest::dialog_calls()
{
    std::vector<std::string> calls;
    Tcl_Obj* list = Tcl_GetVar2Ex(interp, "::test::calls", nullptr, TCL_GLOBAL_ONLY);
    int count = 0;
    Tcl_Obj** items = nullptr;
    if (list && Tcl_ListObjGetElements(interp, list, &count, &items) == TCL_OK) {
        for (int i = 0; i < count; ++i)
            calls.emplace_back(Tcl_GetString(items[i]));
    }
    return calls;
}

void AppTest::clear_dialog_calls()
{
    eval("set ::test::calls {}");
}

void AppTest::answer_directory(std::string const& path)
{
    // Appending as a list element keeps each answer whole: "/a b" followed by "" makes the queue
    // `{/a b} {}`.
    Tcl_SetVar2Ex(interp, "::test::directory_answers", nullptr, Tcl_NewStringObj(path.c_str(), -1),
        TCL_GLOBAL_ONLY | TCL_LIST_ELEMENT | TCL_APPEND_VALUE);
}

void AppTest::answer_color(std::string const& colour)
{
    Tcl_SetVar2Ex(interp, "::test::color_answers", nullptr, Tcl_NewStringObj(colour.c_str(), -1),
        TCL_GLOBAL_ONLY | TCL_LIST_ELEMENT | TCL_APPEND_VALUE);
}

void AppTest::press(std::string const& button)
{
    eval(".main.settings." + button + " invoke");
}

void AppTest::set_setting(std::string const& variable, std::string const& value)
{
    // Set directly rather than through a script, so spaces, brackets or an empty text arrive
    // unchanged.
    Tcl_SetVar2Ex(interp, variable.c_str(), nullptr, Tcl_NewStringObj(value.c_str(), -1), TCL_GLOBAL_ONLY);
}

void AppTest::choose_folder(std::string const& folder)
{
    answer_directory(folder);
    press("choose_folder");
}

std::string AppTest::option_of(std::string const& call, std::string const& option)
{
    // A static method has no fixture interpreter to use, so a temporary one parses the list.
    Tcl_Interp* scratch = Tcl_CreateInterp();
    Tcl_Obj* list = Tcl_NewStringObj(call.c_str(), -1);
    Tcl_IncrRefCount(list);
    int count = 0;
    Tcl_Obj** items = nullptr;
    std::string value = "<missing>";
    if (Tcl_ListObjGetElements(scratch, list, &count, &items) == TCL_OK) {
        // Index 0 is the command name, and options and values follow in pairs. For `tk_messageBox
        // -icon warning -title X` the count is 5 and `i` takes 1 and 3. A trailing option without
        // a value is skipped, and the last of any duplicates wins.
        for (int i = 1; i + 1 < count; i += 2) {
            if (option == Tcl_GetString(items[i]))
                value = Tcl_GetString(items[i + 1]);
        }
    }
    Tcl_DecrRefCount(list);
    Tcl_DeleteInterp(scratch);
    return value;
}

}
