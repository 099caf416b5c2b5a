// Time from process start to the window shown, the installer against a Qt Widgets program that
// shows an empty window, both on one private Xvfb display. "Shown" is the moment the X server maps
// the program's top-level window (MapNotify on the root window, matched by _NET_WM_PID).
// A second reference is the same program showing one line of text, which makes Qt load its font
// database as every window with text must.
//   bench_startup [ROUNDS] [-- PROGRAM ARGS...]   (default 11 rounds after one warm-up round; a
//                                                  program after "--" is timed as a further subject)
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Desktop.h"
#include "UpdateSite.h"

// Last: Xlib defines macros (Status, None, Success) that clash with ordinary names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::optional<long> WindowPid(Display* display, Window window, Atom netWmPid) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, netWmPid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) != Success)
        return std::nullopt;
    std::optional<long> pid;
    if (data && type == XA_CARDINAL && format == 32 && count == 1)
        pid = *reinterpret_cast<long*>(data);
    if (data)
        XFree(data);
    return pid;
}

// Starts the program and returns the seconds until one of its windows is mapped.
std::optional<double> TimeToWindow(Display* display, Atom netWmPid, const std::vector<std::string>& command,
                                   const e2e::Environment& env, const std::filesystem::path& outputFolder) {
    XSync(display, False);
    while (XPending(display)) {
        XEvent discard;
        XNextEvent(display, &discard);
    }
    const auto start = Clock::now();
    e2e::ChildProcess child(command.front(), {command.begin() + 1, command.end()}, env, outputFolder);
    const auto end = start + std::chrono::seconds(60);
    while (Clock::now() < end) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != MapNotify)
                continue;
            const auto pid = WindowPid(display, event.xmap.window, netWmPid);
            if (pid && *pid == child.Pid())
                return std::chrono::duration<double>(Clock::now() - start).count();
        }
        pollfd p{ConnectionNumber(display), POLLIN, 0};
        poll(&p, 1, 100);
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 && std::string(argv[1]) != "--" ? std::atoi(argv[1]) : 11;
    e2e::XServer server;
    Display* display = XOpenDisplay(server.Display().c_str());
    if (!display) {
        std::fprintf(stderr, "cannot open display %s\n", server.Display().c_str());
        return 1;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    const Atom netWmPid = XInternAtom(display, "_NET_WM_PID", False);

    testsupport::TempDir work;
    const auto driveC = work.Path() / "c";
    const auto runtime = work.Path() / "runtime";
    std::filesystem::create_directories(driveC);
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    e2e::Environment env = e2e::CurrentEnvironment();
    env["DISPLAY"] = server.Display();
    env["QT_QPA_PLATFORM"] = "xcb";
    env["XDG_RUNTIME_DIR"] = runtime.string();
    env["INSTALLER_DRIVE_C"] = driveC.string();

    struct Subject {
        std::string name;
        std::vector<std::string> command;
        std::vector<double> seconds;
    };
    std::vector<Subject> subjects = {{"empty Qt window", {EMPTY_WINDOW_PATH}, {}},
                                     {"Qt window with a label", {EMPTY_WINDOW_PATH, "--text"}, {}},
                                     {"installer", {INSTALLER_PROGRAM_PATH}, {}}};
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--" && i + 1 < argc) {
            subjects.push_back({argv[i + 1], {argv + i + 1, argv + argc}, {}});
            break;
        }
    for (int round = 0; round <= rounds; ++round) {
        for (Subject& s : subjects) {
            const auto t = TimeToWindow(display, netWmPid, s.command, env, work.Path());
            if (!t) {
                std::fprintf(stderr, "%s: no window within 60 s\n", s.name.c_str());
                return 1;
            }
            if (round > 0)
                s.seconds.push_back(*t); // round 0 warms the caches
        }
    }
    XCloseDisplay(display);

    std::printf("start to window mapped, median of %d on one Xvfb:\n", rounds);
    for (const Subject& s : subjects)
        std::printf("  %-24s %7.1f ms (min %.1f, max %.1f)\n", s.name.c_str(), Median(s.seconds) * 1000,
                    *std::min_element(s.seconds.begin(), s.seconds.end()) * 1000,
                    *std::max_element(s.seconds.begin(), s.seconds.end()) * 1000);
    const double installer = Median(subjects[2].seconds);
    for (int reference : {0, 1}) {
        const double ratio = installer / Median(subjects[reference].seconds);
        std::printf("installer / %s: %.2f (budget: at most 1.50) %s\n", subjects[reference].name.c_str(), ratio,
                    ratio <= 1.5 ? "within budget" : "OVER BUDGET");
    }
    return 0;
}
