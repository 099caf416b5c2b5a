// The local update site: a small HTTP/1.1 server on 127.0.0.1 that serves a folder, answers
// both origin-form and absolute-URI requests (so that a client can use it as its proxy), records
// every request and injects faults on chosen paths.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// The bytes of a generated body: a fixed pattern whose period is neither a power of two nor a
// multiple of common read sizes, so that lost, doubled or reordered bytes show.
constexpr std::uint64_t kPatternPeriod = 65521;
std::uint8_t PatternByte(std::uint64_t offset);
std::string PatternBytes(std::uint64_t offset, std::size_t count);

struct RecordedRequest {
    std::string method;
    std::string target; // as sent: "/a%20b.txt" or "http://host/a%20b.txt"
    std::string path;   // percent-decoded path of the target, without the query: "/a b.txt"
    std::string host;   // the Host header, empty when there is none
    std::vector<std::pair<std::string, std::string>> headers; // in order, names as sent

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> Header(std::string_view name) const;
};

enum class StallPoint { BeforeHeaders, AfterHeaders };

// What the site does instead of simply serving the file at a path. CutShort and Reset send the
// file's bytes when the file exists and the generated pattern otherwise; Stall and Trickle delay
// the ordinary answer (the file, or 404 when it is missing).
struct Fault {
    enum class Kind { Status, EmptyBody, CutShort, Reset, Stall, Trickle, Redirect, Generated };

    // That status with an HTML body (text/html).
    static Fault Status(int status, std::string htmlBody);
    // 200 with Content-Length: 0.
    static Fault EmptyBody();
    // Announces `announced` bytes, sends the first `sent` of them, then closes the connection.
    static Fault CutShort(std::uint64_t announced, std::uint64_t sent);
    // Sends the headers and `sentBeforeReset` body bytes, then resets the connection (RST). The
    // announced length is the file's size, or 2 * sentBeforeReset + 1024 for the pattern.
    static Fault Reset(std::uint64_t sentBeforeReset);
    // Waits `duration` before the status line or before the body, then answers normally.
    // The wait ends early when the site shuts down.
    static Fault Stall(std::chrono::milliseconds duration, StallPoint at = StallPoint::AfterHeaders);
    // Sends the body `bytesPerTick` bytes at a time, `interval` apart.
    static Fault Trickle(std::size_t bytesPerTick, std::chrono::milliseconds interval);
    // That status (301, 302, 303, 307, 308) with a Location header; any URL, "file:" ones included.
    static Fault Redirect(int status, std::string location);
    // 200 with `size` bytes of the pattern, never held in memory; without Content-Length the end
    // of the body is the end of the connection.
    static Fault Generated(std::uint64_t size, bool withContentLength = true);

    Kind kind = Kind::Status;
    int status = 200;
    std::string text; // Status: the body; Redirect: the location
    std::uint64_t size = 0;
    std::uint64_t sent = 0;
    std::size_t chunk = 0;
    std::chrono::milliseconds duration{0};
    StallPoint stallAt = StallPoint::AfterHeaders;
    bool withContentLength = true;
};

class UpdateSite {
public:
    // Serves `root` on 127.0.0.1:`port` (0: an ephemeral port) until destroyed. Throws
    // std::runtime_error when the socket cannot be set up.
    explicit UpdateSite(std::filesystem::path root, std::uint16_t port = 0);
    ~UpdateSite();
    UpdateSite(const UpdateSite&) = delete;
    UpdateSite& operator=(const UpdateSite&) = delete;

    std::uint16_t Port() const;
    // "http://127.0.0.1:PORT": a URL prefix for direct requests and the value for http_proxy.
    std::string Origin() const;
    const std::filesystem::path& Root() const;

    // `path` is the decoded path as it appears in RecordedRequest::path ("/Updates/a b.txt").
    void SetFault(const std::string& path, Fault fault);
    void ClearFault(const std::string& path);
    void ClearFaults();

    std::size_t RequestCount() const;
    std::vector<RecordedRequest> Requests() const;
    void ClearRequests();

    // Closes the listening socket and every open connection, ends stalls early and joins the
    // threads. The destructor calls it; calling it twice is harmless.
    void Stop();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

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

// A site with its own temporary root folder, for tests of any part.
class LocalUpdateSite {
public:
    LocalUpdateSite();
    // Writes a file under the root; `relativePath` is UTF-8 with "/" separators.
    std::filesystem::path WriteFile(std::string_view relativePath, std::string_view content);
    // The direct URL of a path: Url("/a.txt") is "http://127.0.0.1:PORT/a.txt".
    std::string Url(std::string_view path) const;
    UpdateSite& Site() { return m_site; }
    const std::filesystem::path& Root() const { return m_root.Path(); }

private:
    TempDir m_root;
    UpdateSite m_site;
};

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

} // namespace testsupport
