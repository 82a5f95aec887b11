// startup-bench: time from exec to the program's first window being mapped on the X
// display, measured from outside through X's own notifications.
//
//   startup-bench [--runs N] PROGRAM [ARGS...]
//
// Each run forks and execs PROGRAM, waits for a MapNotify of a new top-level window (a
// child of the root window; under Xvfb without a window manager the toplevel is mapped
// there directly), records the time, and terminates the program. Prints each run and the
// median; the last line is "median_ms X".

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    int runs = 10;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--runs") == 0) {
        runs = std::atoi(argv[2]);
        first = 3;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: startup-bench [--runs N] PROGRAM [ARGS...]\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "startup-bench: no display\n");
        return 1;
    }
    Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, True);

    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        auto const start = std::chrono::steady_clock::now();
        pid_t child = fork();
        if (child == 0) {
            execvp(argv[first], argv + first);
            _exit(127);
        }
        bool mapped = false;
        while (!mapped) {
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == MapNotify && event.xmap.event == root) {
                    mapped = true;
                    break;
                }
            }
            if (mapped)
                break;
            pollfd fd { ConnectionNumber(display), POLLIN, 0 };
            if (poll(&fd, 1, 10000) <= 0) {
                std::fprintf(stderr, "startup-bench: no window within 10 s\n");
                kill(child, SIGKILL);
                return 1;
            }
        }
        double const ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        times.push_back(ms);
        std::printf("run %d: %.1f ms\n", run + 1, ms);
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
        XSync(display, True); // drop the unmap/destroy notifications of this run
    }
    std::sort(times.begin(), times.end());
    std::printf("median_ms %.1f\n", times[times.size() / 2]);
    XCloseDisplay(display);
    return 0;
}
