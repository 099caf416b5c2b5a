// ShellExecuteA: opens a web address, a folder or a document, or starts a program.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/System.h"

using INT_PTR = std::intptr_t;

// Results of ShellExecuteA at or below 32 are errors. Besides these it returns the Windows error
// codes ERROR_FILE_NOT_FOUND (2), ERROR_PATH_NOT_FOUND (3) and ERROR_ACCESS_DENIED (5).
constexpr int SE_ERR_FNF = 2;
constexpr int SE_ERR_OOM = 8;
constexpr int ERROR_BAD_FORMAT = 11;
constexpr int SE_ERR_NOASSOC = 31;
// What a successful call returns; any value above 32 means success.
constexpr int SHELL_EXECUTE_OK = 42;

// Opens lpFile (8-bit text in the system code page) and returns at once, without waiting for what
// it started:
// - a Windows-style path (see MapPath) that exists: a folder or a file without the execute bit goes
//   to xdg-open, a regular file with the execute bit is started directly, in its own folder;
// - otherwise "www.<host>..." (any case) or "<scheme>:..." (a scheme of two characters or more, so
//   "C:\x" is a drive) is a web address, handed to xdg-open; a bare "www." host gets "http://" in
//   front. So a folder named "www.example" opens as that folder, as the Windows shell does; a
//   file of that bare name (no separator, no drive) is never started or opened: the text is the
//   address then.
// What is started is detached: its own session, stdio on /dev/null, not a child of this process.
// The operation may be null, "" or "open"; lpParameters must be null or empty; lpDirectory, when
// given, is the working folder of what is started. Other verbs and parameters give SE_ERR_NOASSOC.
// hwnd and nShowCmd have no effect here. Xdg-open is looked up on PATH; without it, SE_ERR_NOASSOC.
HINSTANCE ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters, LPCSTR lpDirectory,
                        int nShowCmd);

// The arguments of one ShellExecuteA call; a null pointer argument is an empty optional.
struct ShellRequest {
    HWND hwnd = nullptr;
    std::optional<std::string> operation;
    std::optional<std::string> file;
    std::optional<std::string> parameters;
    std::optional<std::string> directory;
    int showCmd = 0;
};

// Test seam: every ShellExecuteA call goes to the hook instead of the system; nullptr restores the
// real behaviour.
void SetShellExecuteHook(std::function<HINSTANCE(const ShellRequest&)> hook);

// The real behaviour, for a hook that records and then passes the call on.
HINSTANCE DefaultShellExecute(const ShellRequest& request);

enum class ShellActionKind {
    WebAddress,  // argv: xdg-open, the address
    OpenWithXdg, // argv: xdg-open, the native path
    Execute,     // argv: the native path; workingDirectory: its folder
    Unavailable, // nothing to start; error says why (missing, unmapped, unreadable, empty)
};

struct ShellAction {
    ShellActionKind kind = ShellActionKind::Unavailable;
    std::vector<std::string> argv;
    std::string workingDirectory;
    int error = 0;
};

// What ShellExecuteA does with a file text, decided without starting anything (it looks at the file
// system). argv[0] of the xdg-open actions is the bare name "xdg-open"; the PATH look-up comes later.
ShellAction ResolveShellTarget(std::string_view file8bit);
