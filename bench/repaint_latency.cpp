// repaint-latency: how long the program's window takes to paint itself again after another
// window uncovered it, measured from outside through the X server, over and over for a
// while (e.g. during a generation from a slow folder).
//
//   repaint-latency [--seconds N]
//
// Waits for the first top-level window of another client to be mapped (the program started
// beside it, under Xvfb without a window manager), then every 300 ms covers it with a grey
// window for 100 ms, uncovers it and times until text (dark pixels) shows in it again: the X
// server repaints an uncovered window's background at once, its text only the program can
// draw. Prints each time; the last lines are "max_ms X" and "median_ms X".

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The first mapped top-level window of another client, wide enough to be a program's.
Window find_program_window(Display* display, Window mine)
{
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count))
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes {};
        if (children[i] != mine && XGetWindowAttributes(display, children[i], &attributes)
            && attributes.map_state == IsViewable && attributes.c_class == InputOutput && attributes.width > 100)
            found = children[i];
    }
    XFree(children);
    return found;
}

// Whether any pixel of the area is dark, as text is.
// The program's window may vanish between two requests: an error then only ends the run.
int ignore_errors(Display*, XErrorEvent*)
{
    return 0;
}

bool shows_text(Display* display, int x, int y, int width, int height)
{
    XImage* image
        = XGetImage(display, DefaultRootWindow(display), x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!image)
        return false;
    bool dark = false;
    for (int row = 0; row < height && !dark; ++row) {
        for (int column = 0; column < width && !dark; ++column) {
            unsigned long const pixel = XGetPixel(image, column, row);
            unsigned const r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
            dark = r < 64 && g < 64 && b < 64;
        }
    }
    XDestroyImage(image);
    return dark;
}

}

int main(int argc, char** argv)
{
    double seconds = 10;
    if (argc == 3 && std::strcmp(argv[1], "--seconds") == 0)
        seconds = std::atof(argv[2]);
    else if (argc != 1) {
        std::fprintf(stderr, "usage: repaint-latency [--seconds N]\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "repaint-latency: no display\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    Window program = 0;
    for (auto const give_up = Clock::now() + std::chrono::seconds(30); !program && Clock::now() < give_up;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        program = find_program_window(display, 0);
    }
    if (!program) {
        std::fprintf(stderr, "repaint-latency: no window appeared\n");
        return 1;
    }
    XWindowAttributes attributes {};
    XGetWindowAttributes(display, program, &attributes);
    int const x = attributes.x, y = attributes.y, width = attributes.width, height = attributes.height;
    // Its text must show before the first cover, or nothing can be timed.
    for (auto const give_up = Clock::now() + std::chrono::seconds(30); !shows_text(display, x, y, width, height);) {
        if (Clock::now() > give_up) {
            std::fprintf(stderr, "repaint-latency: the window shows no text\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    XSetWindowAttributes cover_attributes {};
    cover_attributes.override_redirect = True;
    cover_attributes.background_pixel = 0x808080;
    Window cover = XCreateWindow(display, DefaultRootWindow(display), x, y, unsigned(width), unsigned(height), 0,
        CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &cover_attributes);

    std::vector<double> times;
    auto const start = Clock::now();
    while (milliseconds_since(start) < seconds * 1000) {
        XWindowAttributes now {};
        if (!XGetWindowAttributes(display, program, &now) || now.map_state != IsViewable)
            break; // the program has closed its window
        XMapRaised(display, cover);
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        XUnmapWindow(display, cover);
        XSync(display, False);
        auto const uncovered = Clock::now();
        while (!shows_text(display, x, y, width, height) && milliseconds_since(uncovered) < 30000)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        double const took = milliseconds_since(uncovered);
        times.push_back(took);
        std::printf("at %.1f s: repainted after %.0f ms\n", milliseconds_since(start) / 1000, took);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    XDestroyWindow(display, cover);
    XCloseDisplay(display);
    if (times.empty())
        return 1;
    std::sort(times.begin(), times.end());
    std::printf("max_ms %.0f\nmedian_ms %.0f\n", times.back(), times[times.size() / 2]);
    return 0;
}
