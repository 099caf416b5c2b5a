// What every test uses besides the update site: temporary folders, the environment, the current
// folder, files and their modes, loopback sockets, text encodings, waits with a deadline and names
// for table rows.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// ---- Folders, the environment, the current folder -------------------------------------------------

// A fresh folder under the system's temporary folder, removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Whether the file system of `folder` has unnamed files (O_TMPFILE). Where it has none, a file is
// replaced through a hidden named file instead, and a test of what unnamed files give does not
// apply there.
bool UnnamedFilesWorkIn(const std::filesystem::path& folder);

// Sets or unsets environment variables and puts the former values back on destruction.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void Set(const std::string& name, const std::string& value);
    void Unset(const std::string& name);
    // Unsets every proxy variable curl reads, in both cases.
    void ClearProxies();

private:
    void Remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Makes folder the process's current folder and puts the former one back on destruction.
class ScopedCurrentFolder {
public:
    explicit ScopedCurrentFolder(const std::filesystem::path& folder);
    ~ScopedCurrentFolder();
    ScopedCurrentFolder(const ScopedCurrentFolder&) = delete;
    ScopedCurrentFolder& operator=(const ScopedCurrentFolder&) = delete;

private:
    std::filesystem::path m_saved;
};

// ---- Files and their modes ------------------------------------------------------------------------

// A disk that is full after `limit` bytes of any file: writes beyond it fail with EFBIG instead
// of raising SIGXFSZ. Both settings come back on destruction.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t limit);
    ~ScopedFileSizeLimit();
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
    bool Ok() const { return m_ok; }

private:
    rlimit m_saved{};
    sighandler_t m_savedHandler = SIG_DFL;
    bool m_ok = false;
};

// A file's bytes; nothing when it cannot be read.
std::string ReadFileBytes(const std::filesystem::path& file);
// Writes a file whole, making its missing folders; throws std::runtime_error when it cannot.
void WriteFileBytes(const std::filesystem::path& file, std::string_view bytes);

// The permission bits and the special bits of a file (0 when there is none), following a link.
mode_t ModeOf(const std::filesystem::path& file);
// The mode the system gives a newly created file: 0666 less the process's umask.
mode_t NewFileMode();

// Sets the process's umask for the scope.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask);
    ~UmaskScope();
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t m_saved;
};

// ---- Loopback sockets -----------------------------------------------------------------------------

// A TCP socket bound to a free port on 127.0.0.1, listening with `backlog` unless it is
// kNotListening; throws std::runtime_error when there is none.
constexpr int kNotListening = -1;
int BindLoopback(std::uint16_t& port, int backlog);

// ---- Text -----------------------------------------------------------------------------------------

// UTF-16 text as the bytes of a file, little- or big-endian, behind its byte order mark.
std::string Utf16Bytes(std::u16string_view text, bool bigEndian);

// ---- Waiting --------------------------------------------------------------------------------------

// Polls `condition` every few milliseconds until it holds or `deadline` has passed; whether it held.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---- Table rows -----------------------------------------------------------------------------------

// A row's description as a name GoogleTest accepts for a parameterised case: each word begins
// with a capital, and everything but ASCII letters and digits goes ("success, box unchecked"
// gives "SuccessBoxUnchecked").
std::string TestName(std::string_view description);

// How GoogleTest shows a row that has a `name`, in the list of tests and in failures: by that name.
// A test file brings it into the namespace of its rows with `using testsupport::PrintTo;`.
template <typename Row>
requires requires(const Row& row) {
    std::string_view(row.name);
}
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// The name generator of INSTANTIATE_TEST_SUITE_P for rows that have a `name`.
struct RowName {
    template <typename ParamInfo> std::string operator()(const ParamInfo& info) const {
        return TestName(info.param.name);
    }
};

} // namespace testsupport
