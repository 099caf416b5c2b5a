// The local update site: a small HTTP/1.1 server on 127.0.0.1 that serves a folder, answers
// both origin-form and absolute-URI requests (so that a client can use it as its proxy), records
// every request and injects faults on chosen paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TestSupport.h"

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
    enum class Kind { Status, EmptyBody, CutShort, Reset, Stall, Trickle, Redirect, Generated, Raw };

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
    // `head` exactly as given (every status line, header line and blank line that ends a block;
    // nothing is added), then the first `bodyBytes` bytes of the file, or of the pattern when
    // there is no file, then the connection closes. For answers the site never gives by itself.
    static Fault Raw(std::string head, std::uint64_t bodyBytes);

    Kind kind = Kind::Status;
    int status = 200;
    std::string text; // Status: the body; Redirect: the location; Raw: the head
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

// A site with its own temporary root folder, for any test that needs one (unit, GUI or end-to-end).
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

} // namespace testsupport
