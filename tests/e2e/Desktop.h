// A desktop for driving built programs from outside: a private X server (Xvfb on a free display),
// child processes with their own environment and output files, and the X tools (xdotool, xclip)
// run as commands with deadlines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace e2e {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::seconds;

// The environment of the current process as a name-to-value map, to be changed and handed to a child.
using Environment = std::map<std::string, std::string>;
Environment CurrentEnvironment();

// Xvfb on the first display that is free, which the server picks itself (-displayfd).
class XServer {
public:
    XServer(); // throws std::runtime_error when the server does not come up
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& Display() const { return m_display; } // ":N"
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

struct CommandResult {
    bool finished = false; // false: killed at the deadline
    int exitCode = -1;     // the exit code, or 128 + the signal that ended it
    std::string out;
    std::string err;
    bool Ok() const { return finished && exitCode == 0; }
};

// Runs a program found on PATH with the current environment and collects its output.
CommandResult RunCommand(const std::vector<std::string>& argv, Seconds deadline = Seconds(20));

// A started program whose standard output and error go to files.
class ChildProcess {
public:
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const Environment& environment, const std::filesystem::path& outputFolder);
    ~ChildProcess(); // kills the process when it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    bool Running();
    // Waits until the process ends; false when it still runs at the deadline.
    bool WaitForExit(Seconds deadline);
    // Valid once the process has ended: its exit code, or 128 + the signal that ended it.
    int ExitCode() const { return m_exitCode; }
    std::string Stdout() const;
    std::string Stderr() const;
    void Kill();

private:
    bool Reap(int options);
    pid_t m_pid = -1;
    int m_exitCode = -1;
    std::filesystem::path m_out;
    std::filesystem::path m_err;
};

// Makes this process the reaper of its descendants' orphans, so that programs started detached by
// a child (double fork) end up as children of this process and can be waited for.
void BecomeSubreaper();
// Waits for every child of this process except those in `keep`; false when some still run at
// the deadline.
bool WaitForOrphans(const std::vector<pid_t>& keep, Seconds deadline);

void SleepMs(int ms);

using testsupport::WaitUntil;
// ---- xdotool and xclip ---------------------------------------------------------------------------

struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// The visible top-level windows of a process (by _NET_WM_PID), as xdotool's window ids.
std::vector<std::string> VisibleWindowsOf(pid_t pid);
std::optional<std::string> WaitForVisibleWindow(pid_t pid, Seconds deadline = Seconds(30));
std::string WindowName(const std::string& window);
std::optional<WindowGeometry> GetWindowGeometry(const std::string& window);
// A left click at a point given relative to the window's top-left corner.
bool ClickAt(const std::string& window, int x, int y);
// Moves the pointer into the window (no window manager: the keyboard follows the pointer).
bool PointAt(const std::string& window, int x, int y);
// Key names as xdotool knows them: "Tab", "space", "ctrl+a".
bool PressKeys(const std::vector<std::string>& keys);
// The clipboard's text as UTF-8, or nothing when no program offers one.
std::optional<std::string> ClipboardText();

// Lines of a text cut at "\n"; a final "\n" adds no empty line.
std::vector<std::string> SplitLines(const std::string& text);
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

// ---- What the X server shows (xwininfo, xprop, xwd) -------------------------------------------

// A program's path, found on PATH; throws std::runtime_error when it is not there.
std::filesystem::path FindProgram(const std::string& name);

// A window's client area: its place on the screen and its size, as the X server has them.
std::optional<WindowGeometry> ClientArea(const std::string& window);

// The frame that a window manager drew around a window (_NET_FRAME_EXTENTS); nothing when no
// window manager has set one.
struct FrameExtents {
    int left = 0, right = 0, top = 0, bottom = 0;
};
std::optional<FrameExtents> GetFrameExtents(const std::string& window);

// Whether a window manager runs on the display (the root window names its check window).
bool WindowManagerRuns();

// A window's pixels as the X server holds them, read with xwd; each pixel is 0xRRGGBB.
struct WindowImage {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t Pixel(int x, int y) const { return pixels.at(static_cast<std::size_t>(y) * width + x); }
};
std::optional<WindowImage> CaptureWindow(const std::string& window);

} // namespace e2e
