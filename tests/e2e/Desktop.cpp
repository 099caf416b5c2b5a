#include "Desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace e2e {

namespace {

int ExitCodeOf(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

std::vector<char*> ArgvOf(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// posix_spawn's file actions, freed on every path.
class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&m_actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&m_actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &m_actions; }
    void Open(int fd, const char* path, int flags) {
        posix_spawn_file_actions_addopen(&m_actions, fd, path, flags, 0644);
    }
    void Dup(int from, int to) { posix_spawn_file_actions_adddup2(&m_actions, from, to); }

private:
    posix_spawn_file_actions_t m_actions;
};

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void CloseRead() {
        if (read >= 0)
            close(read);
        read = -1;
    }
    void CloseWrite() {
        if (write >= 0)
            close(write);
        write = -1;
    }
};

bool WaitPidUntil(pid_t pid, int& status, Clock::time_point end) {
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
        if (Clock::now() >= end)
            return false;
        SleepMs(10);
    }
}

// Starts a program that dies with this process's thread that started it (the test's main thread),
// so that a test killed at its deadline leaves no server or window behind. Descriptors: `stdio`
// are the new 0, 1 and 2; `extra` is duplicated to 3 when not -1.
pid_t StartWithDeathSignal(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment, const int stdio[3], int extra) {
    auto argv = ArgvOf(args);
    auto envp = ArgvOf(environment);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        // Only async-signal-safe calls here: the test process has other threads (the site's).
        if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || getppid() != parent)
            _exit(127);
        for (int fd = 0; fd < 3; ++fd)
            if (dup2(stdio[fd], fd) < 0)
                _exit(127);
        if (extra >= 0 && dup2(extra, 3) < 0)
            _exit(127);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

std::vector<std::string> EnvironmentEntries(const Environment& environment) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment)
        entries.push_back(name + "=" + value);
    return entries;
}

// Descriptors opened for a child and closed in this process once it has started.
class Descriptor {
public:
    Descriptor(const char* path, int flags) : m_fd(open(path, flags | O_CLOEXEC, 0644)) {
        if (m_fd < 0)
            throw std::system_error(errno, std::generic_category(), std::string("open ") + path);
    }
    ~Descriptor() { close(m_fd); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

std::string FindOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const auto end = std::min(folders.find(':', start), folders.size());
        const std::string folder = folders.substr(start, end - start);
        if (!folder.empty()) {
            const std::string candidate = folder + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    throw std::runtime_error(name + " is not on PATH");
}

// A window's geometry from a tool's report of one "key<separator>value" a line, by the keys of x,
// y, width and height in that order (blanks before a key do not count); nothing unless all four
// are there.
std::optional<WindowGeometry> GeometryFromReport(const std::string& report, char separator,
                                                 const std::array<std::string_view, 4>& keys) {
    WindowGeometry g;
    int* const fields[4] = {&g.x, &g.y, &g.width, &g.height};
    int found = 0;
    for (const std::string& line : SplitLines(report)) {
        const auto at = line.find(separator);
        if (at == std::string::npos)
            continue;
        const auto start = line.find_first_not_of(' ');
        const std::string_view key = std::string_view(line).substr(start, at - start);
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (key == keys[i])
                *fields[i] = std::atoi(line.c_str() + at + 1), ++found;
    }
    if (found != 4)
        return std::nullopt;
    return g;
}

} // namespace

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Environment CurrentEnvironment() {
    Environment env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
}

// ---- XServer ---------------------------------------------------------------------------------------

XServer::XServer() {
    Pipe displayPipe;
    Descriptor null("/dev/null", O_RDWR);
    const int stdio[3] = {null.Get(), null.Get(), null.Get()};
    // The server writes the display number it took to descriptor 3.
    m_pid = StartWithDeathSignal(
        FindOnPath("Xvfb"), {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
        EnvironmentEntries(CurrentEnvironment()), stdio, displayPipe.write);
    displayPipe.CloseWrite();

    std::string number;
    const auto end = Clock::now() + Seconds(30);
    while (number.empty() || number.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{displayPipe.read, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buffer[32];
        const ssize_t n = read(displayPipe.read, buffer, sizeof buffer);
        if (n <= 0)
            break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    if (number.empty() || number.back() != '\n') {
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        throw std::runtime_error("Xvfb did not report a display");
    }
    number.pop_back();
    m_display = ":" + number;
}

XServer::~XServer() {
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    int status = 0;
    if (!WaitPidUntil(m_pid, status, Clock::now() + Seconds(10))) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
    }
}

// ---- Commands ------------------------------------------------------------------------------------------

CommandResult RunCommand(const std::vector<std::string>& args, Seconds deadline) {
    CommandResult result;
    Pipe out;
    Pipe err;
    FileActions actions;
    actions.Open(0, "/dev/null", O_RDONLY);
    actions.Dup(out.write, 1);
    actions.Dup(err.write, 2);
    auto argv = ArgvOf(args);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, args.at(0).c_str(), actions.Get(), nullptr, argv.data(), environ);
    if (error != 0) {
        result.err = "cannot start " + args.at(0) + ": " + std::strerror(error);
        return result;
    }
    out.CloseWrite();
    err.CloseWrite();

    const auto end = Clock::now() + deadline;
    bool outOpen = true;
    bool errOpen = true;
    while (outOpen || errOpen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd fds[2] = {{outOpen ? out.read : -1, POLLIN, 0}, {errOpen ? err.read : -1, POLLIN, 0}};
        const int ready = poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[4096];
        if (outOpen && fds[0].revents) {
            const ssize_t n = read(out.read, buffer, sizeof buffer);
            if (n > 0)
                result.out.append(buffer, static_cast<std::size_t>(n));
            else
                outOpen = false;
        }
        if (errOpen && fds[1].revents) {
            const ssize_t n = read(err.read, buffer, sizeof buffer);
            if (n > 0)
                result.err.append(buffer, static_cast<std::size_t>(n));
            else
                errOpen = false;
        }
    }
    int status = 0;
    if (WaitPidUntil(pid, status, end)) {
        result.finished = true;
        result.exitCode = ExitCodeOf(status);
    } else {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        result.err += "\n(killed at the deadline)";
    }
    return result;
}

// ---- ChildProcess ------------------------------------------------------------------------------------------

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const Environment& environment, const std::filesystem::path& outputFolder)
    : m_out(outputFolder / "stdout.txt"), m_err(outputFolder / "stderr.txt") {
    Descriptor in("/dev/null", O_RDONLY);
    Descriptor out(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    Descriptor err(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    const int stdio[3] = {in.Get(), out.Get(), err.Get()};
    std::vector<std::string> all = {program.string()};
    all.insert(all.end(), args.begin(), args.end());
    m_pid = StartWithDeathSignal(program.string(), all, EnvironmentEntries(environment), stdio, -1);
}

ChildProcess::~ChildProcess() {
    Kill();
}

bool ChildProcess::Reap(int options) {
    if (m_pid <= 0)
        return true;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(m_pid, &status, options);
    } while (r < 0 && errno == EINTR);
    if (r != m_pid)
        return false;
    m_exitCode = ExitCodeOf(status);
    m_pid = -1;
    return true;
}

bool ChildProcess::Running() {
    return !Reap(WNOHANG);
}

bool ChildProcess::WaitForExit(Seconds deadline) {
    return WaitUntil([this] { return Reap(WNOHANG); }, deadline);
}

void ChildProcess::Kill() {
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGKILL);
    Reap(0);
}

std::string ChildProcess::Stdout() const {
    return ReadFileBytes(m_out);
}
std::string ChildProcess::Stderr() const {
    return ReadFileBytes(m_err);
}

// ---- Orphans ---------------------------------------------------------------------------------------------------

void BecomeSubreaper() {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        throw std::system_error(errno, std::generic_category(), "PR_SET_CHILD_SUBREAPER");
}

namespace {

std::vector<pid_t> ChildrenOfThisProcess() {
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream in(task.path() / "children");
        pid_t pid;
        while (in >> pid)
            children.push_back(pid);
    }
    return children;
}

} // namespace

bool WaitForOrphans(const std::vector<pid_t>& keep, Seconds deadline) {
    return WaitUntil(
        [&] {
            bool any = false;
            for (pid_t pid : ChildrenOfThisProcess()) {
                if (std::find(keep.begin(), keep.end(), pid) != keep.end())
                    continue;
                int status = 0;
                if (waitpid(pid, &status, WNOHANG) != pid)
                    any = true;
            }
            return !any;
        },
        deadline);
}

// ---- X tools ---------------------------------------------------------------------------------------------------

std::vector<std::string> VisibleWindowsOf(pid_t pid) {
    const CommandResult r = RunCommand({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
    return r.Ok() ? SplitLines(r.out) : std::vector<std::string>{};
}

std::optional<std::string> WaitForVisibleWindow(pid_t pid, Seconds deadline) {
    std::vector<std::string> windows;
    if (!WaitUntil([&] { return !(windows = VisibleWindowsOf(pid)).empty(); }, deadline))
        return std::nullopt;
    return windows.front();
}

std::string WindowName(const std::string& window) {
    const CommandResult r = RunCommand({"xdotool", "getwindowname", window});
    const auto lines = SplitLines(r.out);
    return r.Ok() && !lines.empty() ? lines.front() : std::string();
}

std::optional<WindowGeometry> GetWindowGeometry(const std::string& window) {
    const CommandResult r = RunCommand({"xdotool", "getwindowgeometry", "--shell", window});
    if (!r.Ok())
        return std::nullopt;
    return GeometryFromReport(r.out, '=', {"X", "Y", "WIDTH", "HEIGHT"});
}

bool ClickAt(const std::string& window, int x, int y) {
    return RunCommand({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"})
        .Ok();
}

bool PointAt(const std::string& window, int x, int y) {
    return RunCommand({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y)}).Ok();
}

bool PressKeys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"xdotool"};
    for (const std::string& key : keys) {
        args.push_back("key");
        args.push_back(key);
    }
    return RunCommand(args).Ok();
}

std::optional<std::string> ClipboardText() {
    const CommandResult r =
        RunCommand({"xclip", "-o", "-selection", "clipboard", "-target", "UTF8_STRING"}, Seconds(10));
    if (!r.Ok())
        return std::nullopt;
    return r.out;
}

// ---- Files and text ---------------------------------------------------------------------------------------------

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// ---- What the X server shows ------------------------------------------------------------------------------------

std::filesystem::path FindProgram(const std::string& name) {
    return FindOnPath(name);
}

std::optional<WindowGeometry> ClientArea(const std::string& window) {
    const CommandResult r = RunCommand({"xwininfo", "-id", window});
    if (!r.Ok())
        return std::nullopt;
    return GeometryFromReport(r.out, ':', {"Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"});
}

std::optional<FrameExtents> GetFrameExtents(const std::string& window) {
    // "_NET_FRAME_EXTENTS(CARDINAL) = 1, 1, 20, 5": left, right, top, bottom.
    const CommandResult r = RunCommand({"xprop", "-id", window, "_NET_FRAME_EXTENTS"});
    const auto eq = r.out.find(" = ");
    if (!r.Ok() || eq == std::string::npos)
        return std::nullopt;
    FrameExtents f;
    char comma = 0;
    std::istringstream in(r.out.substr(eq + 3));
    if (!(in >> f.left >> comma >> f.right >> comma >> f.top >> comma >> f.bottom))
        return std::nullopt;
    return f;
}

bool WindowManagerRuns() {
    const CommandResult r = RunCommand({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    return r.Ok() && r.out.find("window id") != std::string::npos;
}

namespace {

// The word of 32 bits at `at`, most significant byte first (xwd's header) or last.
std::uint32_t Word32(const std::string& bytes, std::size_t at, bool msbFirst) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const auto b = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + (msbFirst ? i : 3 - i)]));
        v = v << 8 | b;
    }
    return v;
}

// A mask's channel scaled to 8 bits.
std::uint32_t Channel(std::uint32_t pixel, std::uint32_t mask) {
    if (mask == 0)
        return 0;
    int shift = 0;
    while (!(mask >> shift & 1))
        ++shift;
    const std::uint32_t max = mask >> shift;
    return ((pixel & mask) >> shift) * 255 / max;
}

} // namespace

std::optional<WindowImage> CaptureWindow(const std::string& window) {
    const CommandResult r = RunCommand({"xwd", "-id", window, "-silent"});
    const std::string& d = r.out;
    // The X Window Dump header: 25 words, most significant byte first, then the window's name,
    // the colour table of 12-byte entries and the image in Z format.
    if (!r.Ok() || d.size() < 100)
        return std::nullopt;
    auto header = [&](int index) { return Word32(d, static_cast<std::size_t>(index) * 4, true); };
    const std::uint32_t headerSize = header(0), format = header(2), width = header(4), height = header(5),
                        byteOrder = header(7), bitsPerPixel = header(11), bytesPerLine = header(12),
                        redMask = header(14), greenMask = header(15), blueMask = header(16), colours = header(19);
    if (format != 2 || (bitsPerPixel != 32 && bitsPerPixel != 24) || width == 0 || height == 0)
        return std::nullopt;
    const std::size_t data = std::size_t{headerSize} + std::size_t{colours} * 12;
    if (data + std::size_t{bytesPerLine} * height > d.size() || bytesPerLine < width * bitsPerPixel / 8)
        return std::nullopt;
    WindowImage image;
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.pixels.reserve(std::size_t{width} * height);
    const bool msbFirst = byteOrder == 1;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t at = data + std::size_t{y} * bytesPerLine + std::size_t{x} * (bitsPerPixel / 8);
            std::uint32_t pixel;
            if (bitsPerPixel == 32) {
                pixel = Word32(d, at, msbFirst);
            } else {
                pixel = 0;
                for (int i = 0; i < 3; ++i) {
                    const auto b =
                        static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + (msbFirst ? i : 2 - i)]));
                    pixel = pixel << 8 | b;
                }
            }
            image.pixels.push_back(Channel(pixel, redMask) << 16 | Channel(pixel, greenMask) << 8 |
                                   Channel(pixel, blueMask));
        }
    }
    return image;
}

} // namespace e2e
