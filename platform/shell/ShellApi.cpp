#include "shell/ShellApi.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rtl/CodePage.h"
#include "rtl/NativePath.h"
#include "rtl/TestHook.h"

extern char** environ;

namespace {

TTestHook<HINSTANCE(const ShellRequest&)> g_hook;

HINSTANCE ResultHandle(int code) {
    return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(code));
}

HINSTANCE Fail(int code) {
    SetLastError(static_cast<DWORD>(code));
    return ResultHandle(code);
}

bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}
bool StartsWithWww(std::string_view text) {
    return StartsWithAsciiIgnoreCase(text, "www.");
}

// A one-letter "scheme" is a drive letter: "C:\x" and "C:x" are paths.
bool HasUrlScheme(std::string_view text) {
    if (text.empty() || !IsAsciiLetter(text[0]))
        return false;
    size_t i = 1;
    while (i < text.size() &&
           (IsAsciiLetter(text[i]) || IsAsciiDigit(text[i]) || text[i] == '+' || text[i] == '.' || text[i] == '-'))
        ++i;
    return i < text.size() && text[i] == ':' && i >= 2;
}

// Codes above 32 would read as success to the caller, so the file-system table's answers above
// that are folded into "file not found".
int ShellErrorCode(DWORD code) {
    return code != ERROR_SUCCESS && code <= 32 ? static_cast<int>(code) : SE_ERR_FNF;
}

// Failures of fork and exec; the few that the file-system table does not word as ShellExecuteA does.
int ShellErrorFromErrno(int errnoValue) {
    switch (errnoValue) {
    case ENOEXEC:
        return ERROR_BAD_FORMAT;
    case ENOMEM:
    case EAGAIN:
        return SE_ERR_OOM;
    default:
        return ShellErrorCode(WinErrorFromErrno(errnoValue));
    }
}

std::string ParentFolder(const std::string& nativePath) {
    std::string path = nativePath;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return SplitNativePath(path).folder;
}

bool MapWindowsPath(std::string_view text8bit, std::string& nativePath, int& error) {
    DWORD mapError = ERROR_SUCCESS;
    if (!MapPath(AnsiToUnicode(text8bit), nativePath, mapError)) {
        error = ShellErrorCode(mapError);
        return false;
    }
    return true;
}

ShellAction Unavailable(int error) {
    ShellAction action;
    action.kind = ShellActionKind::Unavailable;
    action.error = error;
    return action;
}

bool IsNullOrEmpty(const std::optional<std::string>& text) {
    return !text || text->empty();
}

bool IsOpenVerb(const std::optional<std::string>& operation) {
    if (IsNullOrEmpty(operation))
        return true;
    return operation->size() == 4 && StartsWithAsciiIgnoreCase(*operation, "open");
}

// Looked up before forking, so that a missing xdg-open is an error the caller sees. Empty PATH
// entries (the current folder for execvp) are skipped: the calling process's current folder is
// not a place to pick a helper program from.
std::optional<std::string> FindOnPath(const std::string& name) {
    const char* pathVariable = std::getenv("PATH");
    const std::string path = pathVariable ? pathVariable : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string folder = path.substr(start, end - start);
        start = end + 1;
        if (folder.empty())
            continue;
        std::string candidate = folder + "/" + name;
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

void WriteErrno(int fd, int value) {
    const char* bytes = reinterpret_cast<const char*>(&value);
    size_t done = 0;
    while (done < sizeof value) {
        const ssize_t n = write(fd, bytes + done, sizeof value - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// Double fork: the intermediate child starts a new session, forks the program and exits at once;
// we reap it, and the program, orphaned, belongs to init (or the session's subreaper), never a
// zombie of ours. Between fork and exec only async-signal-safe calls: the process may have other
// threads (Qt's), whose locks a child must not touch. Exec failures come back through a
// close-on-exec pipe: end of file means the exec succeeded.
int SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workingDirectory) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const char* programPath = program.c_str();
    const char* cwd = workingDirectory.empty() ? nullptr : workingDirectory.c_str();

    // Upper bound for the descriptor fallback loop when close_range is unavailable.
    rlimit limit{};
    int maxFd = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        maxFd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));

    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0)
        return ShellErrorFromErrno(errno);

    sigset_t allSignals;
    sigset_t callerMask;
    sigfillset(&allSignals);
    // No handler of ours may run in the children between fork and exec.
    pthread_sigmask(SIG_SETMASK, &allSignals, &callerMask);

    const pid_t intermediate = fork();
    if (intermediate == 0) {
        close(errorPipe[0]);
        if (setsid() < 0) {
            WriteErrno(errorPipe[1], errno);
            _exit(127);
        }
        const pid_t programPid = fork();
        if (programPid < 0) {
            WriteErrno(errorPipe[1], errno);
            _exit(127);
        }
        if (programPid > 0)
            _exit(0);

        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        sigemptyset(&defaultAction.sa_mask);
        for (int signal = 1; signal < NSIG; ++signal)
            sigaction(signal, &defaultAction, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);

        const int devNull = open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            dup2(devNull, STDIN_FILENO);
            dup2(devNull, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
            if (devNull > STDERR_FILENO)
                close(devNull);
        }
        // Descriptors the calling process has open (a download in progress, a log file) stay its
        // own: none beyond 0-2 reaches the started program.
        if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
            for (int fd = 3; fd < maxFd; ++fd)
                if (fd != errorPipe[1])
                    fcntl(fd, F_SETFD, FD_CLOEXEC);

        if (cwd && chdir(cwd) != 0) {
            WriteErrno(errorPipe[1], errno);
            _exit(127);
        }
        execve(programPath, argv.data(), environ);
        WriteErrno(errorPipe[1], errno);
        _exit(127);
    }

    const int forkErrno = errno;
    pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
    close(errorPipe[1]);
    if (intermediate < 0) {
        close(errorPipe[0]);
        return ShellErrorFromErrno(forkErrno);
    }

    int status = 0;
    while (waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }

    int childErrno = 0;
    size_t got = 0;
    char* bytes = reinterpret_cast<char*>(&childErrno);
    while (got < sizeof childErrno) {
        const ssize_t n = read(errorPipe[0], bytes + got, sizeof childErrno - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(errorPipe[0]);
    if (got == sizeof childErrno)
        return ShellErrorFromErrno(childErrno);
    if (got != 0)
        return SE_ERR_OOM;
    return 0;
}

} // namespace

namespace {

ShellAction WebAddressAction(std::string_view file8bit) {
    std::string address = Utf16ToUtf8(AnsiToUnicode(file8bit));
    if (StartsWithWww(file8bit))
        address.insert(0, "http://");
    ShellAction action;
    action.kind = ShellActionKind::WebAddress;
    action.argv = {"xdg-open", std::move(address)};
    return action;
}

} // namespace

ShellAction ResolveShellTarget(std::string_view file8bit) {
    if (file8bit.empty())
        return Unavailable(SE_ERR_FNF);

    // As the Windows shell does, a name that exists as a file or folder is opened as such, even
    // when it reads like an address ("www.example" as a folder name); only a name that does not
    // exist is taken for a web address. A bare name that reads like an address (no separator, no
    // drive: the site link's "www.vksoft.example") is never a file, though: whatever the current
    // folder holds, only a folder of that name is opened instead of the site, and a program or
    // document of that name is neither started nor opened.
    const bool looksLikeAddress = StartsWithWww(file8bit) || HasUrlScheme(file8bit);
    const bool bareAddress = looksLikeAddress && file8bit.find_first_of("\\/") == std::string_view::npos;

    std::string nativePath;
    int error = 0;
    if (!MapWindowsPath(file8bit, nativePath, error))
        return looksLikeAddress ? WebAddressAction(file8bit) : Unavailable(error);
    // Xdg-open may hand the path to a program running elsewhere (over D-Bus), and a started
    // program runs in its own folder: neither would resolve a path relative to ours.
    if (!nativePath.empty() && nativePath.front() != '/') {
        std::error_code ignored;
        const std::filesystem::path absolute = std::filesystem::absolute(nativePath, ignored);
        if (!absolute.empty())
            nativePath = absolute.string();
    }

    struct stat info {};
    const bool exists = stat(nativePath.c_str(), &info) == 0;
    if (bareAddress && !(exists && S_ISDIR(info.st_mode)))
        return WebAddressAction(file8bit);
    if (!exists) {
        if (looksLikeAddress)
            return WebAddressAction(file8bit);
        return Unavailable(ShellErrorCode(WinErrorFromErrnoForPath(errno, nativePath)));
    }

    while (nativePath.size() > 1 && nativePath.back() == '/')
        nativePath.pop_back();

    ShellAction action;
    if (S_ISREG(info.st_mode) && access(nativePath.c_str(), X_OK) == 0) {
        action.kind = ShellActionKind::Execute;
        action.workingDirectory = ParentFolder(nativePath);
        action.argv = {std::move(nativePath)};
    } else {
        action.kind = ShellActionKind::OpenWithXdg;
        action.argv = {"xdg-open", std::move(nativePath)};
    }
    return action;
}

HINSTANCE DefaultShellExecute(const ShellRequest& request) {
    if (!IsOpenVerb(request.operation) || !IsNullOrEmpty(request.parameters))
        return Fail(SE_ERR_NOASSOC);

    std::string workingDirectory;
    if (!IsNullOrEmpty(request.directory)) {
        int error = 0;
        if (!MapWindowsPath(*request.directory, workingDirectory, error))
            return Fail(error);
        struct stat info {};
        if (stat(workingDirectory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return Fail(ERROR_PATH_NOT_FOUND);
    }

    ShellAction action = ResolveShellTarget(request.file ? std::string_view(*request.file) : std::string_view());
    if (action.kind == ShellActionKind::Unavailable)
        return Fail(action.error);

    std::string program;
    if (action.kind == ShellActionKind::Execute) {
        program = action.argv.front();
        if (workingDirectory.empty())
            workingDirectory = action.workingDirectory;
    } else {
        std::optional<std::string> found = FindOnPath(action.argv.front());
        if (!found)
            return Fail(SE_ERR_NOASSOC);
        program = std::move(*found);
    }

    if (const int error = SpawnDetached(program, action.argv, workingDirectory); error != 0)
        return Fail(error);
    SetLastError(ERROR_SUCCESS);
    return ResultHandle(SHELL_EXECUTE_OK);
}

void SetShellExecuteHook(std::function<HINSTANCE(const ShellRequest&)> hook) {
    g_hook.Set(std::move(hook));
}

HINSTANCE ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters, LPCSTR lpDirectory,
                        int nShowCmd) {
    auto optionalText = [](LPCSTR text) { return text ? std::optional<std::string>(text) : std::nullopt; };
    ShellRequest request;
    request.hwnd = hwnd;
    request.operation = optionalText(lpOperation);
    request.file = optionalText(lpFile);
    request.parameters = optionalText(lpParameters);
    request.directory = optionalText(lpDirectory);
    request.showCmd = nShowCmd;

    const std::function<HINSTANCE(const ShellRequest&)> hook = g_hook.Get();
    return hook ? hook(request) : DefaultShellExecute(request);
}
