// close-latency: time from the window manager's close (WM_DELETE_WINDOW) to the program's
// exit, measured from outside through X.
//
//   close-latency [--runs N] [--after MS] PROGRAM [ARGS...]
//
// Each run forks and execs PROGRAM, waits for its top-level window to be mapped (a child of
// the root window: under Xvfb without a window manager the toplevel is mapped there
// directly), waits MS milliseconds more (500 by default, so that a generation the program
// starts at once, as window-demo's does, is under way) and sends the window the message a
// window manager sends when its close button is pressed: a ClientMessage of type
// WM_PROTOCOLS holding WM_DELETE_WINDOW (ICCCM section 4.2.8.1). It prints how long after
// the close the window left the screen (unmapped or destroyed) and the program exited; the
// last line is "median_ms X" of the exits.

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Handles the X events that have come in; returns the window mapped on the root, if one was.
std::optional<Window> next_mapped(Display* display, Window root)
{
    while (XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify && event.xmap.event == root)
            return event.xmap.window;
    }
    return std::nullopt;
}

bool left_screen(Display* display, Window window)
{
    bool gone = false;
    while (XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
        if ((event.type == UnmapNotify && event.xunmap.window == window)
            || (event.type == DestroyNotify && event.xdestroywindow.window == window))
            gone = true;
    }
    return gone;
}

void send_close(Display* display, Window window)
{
    XEvent message {};
    message.xclient.type = ClientMessage;
    message.xclient.window = window;
    message.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    message.xclient.format = 32;
    message.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    message.xclient.data.l[1] = CurrentTime;
    // No event mask: the message goes to the client that made the window, as a window
    // manager's does.
    XSendEvent(display, window, False, NoEventMask, &message);
    XFlush(display);
}

bool wait_readable(Display* display, int timeout_ms)
{
    pollfd fd { ConnectionNumber(display), POLLIN, 0 };
    return poll(&fd, 1, timeout_ms) > 0;
}

// One run; the milliseconds from the close to the exit, or nullopt when something failed.
std::optional<double> run_once(Display* display, Window root, int after_ms, char** command)
{
    pid_t const child = fork();
    if (child == 0) {
        execvp(command[0], command);
        _exit(127);
    }
    std::optional<Window> window;
    auto const started = Clock::now();
    while (!(window = next_mapped(display, root))) {
        if (!wait_readable(display, 100) && ms_since(started) > 30000) {
            std::fprintf(stderr, "close-latency: no window within 30 s\n");
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return std::nullopt;
        }
    }
    usleep(useconds_t(after_ms) * 1000);
    auto const closed = Clock::now();
    send_close(display, *window);

    std::optional<double> gone_ms;
    int status = 0;
    for (;;) {
        if (!gone_ms && left_screen(display, *window))
            gone_ms = ms_since(closed);
        if (waitpid(child, &status, WNOHANG) == child)
            break;
        if (ms_since(closed) > 120000) {
            std::fprintf(stderr, "close-latency: still running 120 s after the close\n");
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return std::nullopt;
        }
        wait_readable(display, 1);
    }
    double const exit_ms = ms_since(closed);
    if (!gone_ms && left_screen(display, *window))
        gone_ms = exit_ms;
    std::printf("window gone after %.1f ms, exit after %.1f ms (status %d)\n", gone_ms.value_or(exit_ms), exit_ms,
        WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::fflush(stdout);
    XSync(display, True); // drop what is left of this run's notifications
    return exit_ms;
}

}

int main(int argc, char** argv)
{
    int runs = 5;
    int after_ms = 500;
    int first = 1;
    while (first + 1 < argc && argv[first][0] == '-') {
        if (std::strcmp(argv[first], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[first + 1]));
        else if (std::strcmp(argv[first], "--after") == 0)
            after_ms = std::max(0, std::atoi(argv[first + 1]));
        else
            break;
        first += 2;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: close-latency [--runs N] [--after MS] PROGRAM [ARGS...]\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "close-latency: no display\n");
        return 1;
    }
    Window const root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, True);

    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        std::optional<double> ms = run_once(display, root, after_ms, argv + first);
        if (!ms)
            return 1;
        times.push_back(*ms);
    }
    std::sort(times.begin(), times.end());
    std::printf("median_ms %.1f\n", times[times.size() / 2]);
    XCloseDisplay(display);
    return 0;
}
