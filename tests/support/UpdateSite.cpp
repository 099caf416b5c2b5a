#include "UpdateSite.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace testsupport {

namespace {

// The largest piece of generated body handed to one send().
constexpr std::size_t kPatternWindow = 256 * 1024;
// Once the head grows to this size without a blank line, reading stops. The request stays invalid
// and gets a 400.
constexpr std::size_t kMaxRequestHead = 64 * 1024;

// The table is built on first use in a thread-safe static initialiser. Each byte depends only on i
// % kPatternPeriod, so the extra tail repeats the start of the period.
const std::uint8_t* PatternTable() {
    // One period followed by the start of the next, so that any window of kPatternWindow bytes
    // starting inside the first period is contiguous.
    static const std::vector<std::uint8_t> table = [] {
        std::vector<std::uint8_t> t(kPatternPeriod + kPatternWindow);
        for (std::size_t i = 0; i < t.size(); ++i) {
            const std::uint64_t x = (i % kPatternPeriod) * 2654435761u;
            t[i] = static_cast<std::uint8_t>((x >> 13) ^ (x >> 24));
        }
        return t;
    }();
    return table.data();
}

// Plain ASCII folding that ignores the locale, which is enough for header names.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A '%' not followed by two hex digits stays literal, and '+' is not changed. For example,
// "/a%2Fb" gives "/a/b", "%zz" stays "%zz", and "%00" yields a NUL that Parse then flags.
std::string PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A value made only of spaces and tabs gives an empty string.
std::string Trim(std::string_view s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos)
        return {};
    const std::size_t e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

// Any code not listed gets the generic phrase "Status", so fault statuses outside this list still
// form a valid status line.
const char* Reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

std::string HtmlPage(int status) {
    return "<html><head><title>" + std::to_string(status) + " " + Reason(status) + "</title></head><body><h1>" +
           Reason(status) + "</h1></body></html>\n";
}

// MSG_NOSIGNAL turns a departed peer into an EPIPE error instead of a SIGPIPE. Short sends are
// resumed, and EINTR is retried.
bool SendAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A response body: a file's bytes or the generated pattern.
struct Body {
    // -1 means the body is the generated pattern. The size is set only by OpenBody.
    int fileFd = -1;
    std::uint64_t size = 0;

    Body() = default;
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;
    // Copying is deleted, so exactly one Body closes the descriptor.
    ~Body() {
        if (fileFd >= 0)
            ::close(fileFd);
    }

    // Sends count bytes starting at offset and returns false on a read error, a send error or a
    // file that ends before count bytes (pread returning 0). For the pattern, offset
    // kPatternPeriod + 5 starts at table index 5, and each piece of at most kPatternWindow bytes
    // stays inside the table.
    bool Send(int sock, std::uint64_t offset, std::uint64_t count) const {
        if (fileFd >= 0) {
            // pread and send rather than sendfile: sendfile cannot be told to spare the process
            // a SIGPIPE when the client has gone.
            std::vector<char> buffer(std::min<std::uint64_t>(count, 256 * 1024));
            while (count > 0) {
                // pread reads at an explicit offset, so the file position is never used and
                // trickled pieces can resume anywhere.
                const ssize_t n = ::pread(fileFd, buffer.data(), std::min<std::uint64_t>(count, buffer.size()),
                                          static_cast<off_t>(offset));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0 || !SendAll(sock, buffer.data(), static_cast<std::size_t>(n)))
                    return false;
                offset += static_cast<std::uint64_t>(n);
                count -= static_cast<std::uint64_t>(n);
            }
            return true;
        }
        const std::uint8_t* table = PatternTable();
        while (count > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kPatternWindow));
            if (!SendAll(sock, table + offset % kPatternPeriod, n))
                return false;
            offset += n;
            count -= n;
        }
        return true;
    }
};

// An invalid request gets 400. An escaping path never opens a file, so it gets 404 unless a fault
// for it says otherwise.
struct ParsedRequest {
    RecordedRequest record;
    bool valid = false;
    bool escapes = false;  // the path leaves the root
};

// The method ends at the first space and the target at the last, so "GET /x HTTP/1.1" gives GET
// and /x. A line with a single space is invalid. Header lines without a colon are skipped, and the
// first Host header wins.
ParsedRequest Parse(std::string_view head) {
    ParsedRequest parsed;
    std::size_t lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const std::size_t sp1 = requestLine.find(' ');
    const std::size_t sp2 = requestLine.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1)
        return parsed;
    RecordedRequest& r = parsed.record;
    r.method = std::string(requestLine.substr(0, sp1));
    r.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));

    std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        lineEnd = head.find("\r\n", pos);
        if (lineEnd == std::string_view::npos)
            lineEnd = head.size();
        const std::string_view line = head.substr(pos, lineEnd - pos);
        pos = lineEnd + 2;
        if (line.empty())
            break;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        r.headers.emplace_back(std::string(line.substr(0, colon)), Trim(line.substr(colon + 1)));
        if (SameNoCase(r.headers.back().first, "Host") && r.host.empty())
            r.host = r.headers.back().second;
    }

    std::string_view target = r.target;
    if (!target.empty() && target[0] != '/' && target.find("://") != std::string_view::npos) {
        // Absolute form, as sent to a proxy: the site serves every host from its root.
        const std::size_t authority = target.find("://") + 3;
        const std::size_t slash = target.find_first_of("/?#", authority);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    // Targets such as "*" or a relative path leave the request invalid, although method and target
    // are still recorded.
    if (target.empty() || target[0] != '/')
        return parsed;
    // The query and fragment are cut before decoding, so an encoded "%3F" stays part of the path.
    target = target.substr(0, target.find_first_of("?#"));
    r.path = PercentDecode(target);
    parsed.valid = true;

    // Scanning starts after the leading slash and checks the decoded path segment by segment, so
    // "/a/../b" and "/%2e%2e/x" both escape, while "/a..b" does not. A trailing empty segment is
    // also visited.
    std::size_t start = 1;
    while (start <= r.path.size()) {
        std::size_t end = r.path.find('/', start);
        if (end == std::string::npos)
            end = r.path.size();
        if (std::string_view(r.path).substr(start, end - start) == "..")
            parsed.escapes = true;
        start = end + 1;
    }
    // A NUL would cut the path short when it is passed to open().
    if (r.path.find('\0') != std::string::npos)
        parsed.escapes = true;
    return parsed;
}

} // namespace

// Gives the byte that a Generated body carries at this offset.
std::uint8_t PatternByte(std::uint64_t offset) { return PatternTable()[offset % kPatternPeriod]; }

// Copies in windows of at most kPatternWindow bytes, each starting inside the first period, so
// every copy stays within the table.
std::string PatternBytes(std::uint64_t offset, std::size_t count) {
    std::string out(count, '\0');
    const std::uint8_t* table = PatternTable();
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(count - done, kPatternWindow);
        std::memcpy(out.data() + done, table + (offset + done) % kPatternPeriod, n);
        done += n;
    }
    return out;
}

// Returns the first header whose name matches regardless of case, or nullopt.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (SameNoCase(n, name))
            return v;
    return std::nullopt;
}

Fault Fault::Status(int status, std::string htmlBody) {
    Fault f;
    f.kind = Kind::Status;
    f.status = status;
    f.text = std::move(htmlBody);
    return f;
}

Fault Fault::EmptyBody() {
    Fault f;
    f.kind = Kind::EmptyBody;
    return f;
}

// The number sent is clamped to the announced length, so CutShort(100, 500) announces 100 and
// sends at most 100.
Fault Fault::CutShort(std::uint64_t announced, std::uint64_t sent) {
    Fault f;
    f.kind = Kind::CutShort;
    f.size = announced;
    f.sent = std::min(sent, announced);
    return f;
}

Fault Fault::Reset(std::uint64_t sentBeforeReset) {
    Fault f;
    f.kind = Kind::Reset;
    f.sent = sentBeforeReset;
    return f;
}

Fault Fault::Stall(std::chrono::milliseconds duration, StallPoint at) {
    Fault f;
    f.kind = Kind::Stall;
    f.duration = duration;
    f.stallAt = at;
    return f;
}

// A zero chunk becomes 1, so the trickle loop in Respond always advances.
Fault Fault::Trickle(std::size_t bytesPerTick, std::chrono::milliseconds interval) {
    Fault f;
    f.kind = Kind::Trickle;
    f.chunk = std::max<std::size_t>(bytesPerTick, 1);
    f.duration = interval;
    return f;
}

Fault Fault::Redirect(int status, std::string location) {
    Fault f;
    f.kind = Kind::Redirect;
    f.status = status;
    f.text = std::move(location);
    return f;
}

Fault Fault::Generated(std::uint64_t size, bool withContentLength) {
    Fault f;
    f.kind = Kind::Generated;
    f.size = size;
    f.withContentLength = withContentLength;
    return f;
}

// Shared by the public methods, the accept thread and every worker. Only the fields below the
// mutex are guarded by it.
struct UpdateSite::State {
    std::filesystem::path root;
    int listenFd = -1;
    // An eventfd that Stop writes to, which wakes the accept thread out of poll.
    int wakeFd = -1;
    std::uint16_t port = 0;
    std::thread acceptThread;

    mutable std::mutex mutex;
    std::condition_variable stopSignal;
    bool stopping = false;
    // stopped makes Stop run once. stopping is what Wait and AcceptLoop watch.
    bool stopped = false;
    std::map<std::string, Fault> faults;
    std::vector<RecordedRequest> requests;
    std::set<int> openConnections;

    struct Worker {
        std::thread thread;
        // The worker sets this flag when Serve returns, and the accept thread reads it without the
        // lock to find threads it can join at once.
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::list<Worker> workers;  // the accept thread's, and Stop's once that thread is gone

    void AcceptLoop();
    void Serve(int fd);
    void Respond(int fd, const ParsedRequest& request);
    // False when the site is shutting down.
    bool Wait(std::chrono::milliseconds duration);
    void OpenBody(const ParsedRequest& request, Body& body, bool& found) const;
    void CloseConnection(int fd, bool reset);
};

// Returns true after the full duration, or false as soon as stopping is set. wait_for with a
// predicate returns the predicate's value.
bool UpdateSite::State::Wait(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    return !stopSignal.wait_for(lock, duration, [this] { return stopping; });
}

// poll waits with no timeout. Any event on the eventfd ends the loop, and so does a poll error
// other than EINTR. The listening socket is non-blocking, so an accept that finds the connection
// gone fails and the loop simply polls again.
void UpdateSite::State::AcceptLoop() {
    for (;;) {
        std::array<pollfd, 2> fds{{{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        {
            std::lock_guard lock(mutex);
            // The stopping check and the insert share one lock with Stop, so every connection
            // either gets registered before Stop's shutdown pass or is closed here.
            if (stopping) {
                ::close(fd);
                return;
            }
            openConnections.insert(fd);
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Joins workers that have already finished on each accept, so the list does not keep
        // growing over a long test.
        workers.remove_if([](Worker& w) {
            if (!w.finished->load())
                return false;
            w.thread.join();
            return true;
        });
        auto finished = std::make_shared<std::atomic<bool>>(false);
        // The thread uses this State, which stays alive because Stop joins every worker before the
        // site is gone.
        workers.push_back({std::thread([this, fd, finished] {
                               Serve(fd);
                               finished->store(true);
                           }),
                           finished});
    }
}

// A zero linger makes close() send a reset instead of an orderly end.
void UpdateSite::State::CloseConnection(int fd, bool reset) {
    // Under the lock, so that Stop never shuts down a descriptor number that has been reused.
    std::lock_guard lock(mutex);
    openConnections.erase(fd);
    if (reset) {
        const linger abortive{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    ::close(fd);
}

// Reads until the blank line that ends the head, and any body bytes after it are ignored. A peer
// that closes early is dropped without a record. A head that hits the size limit is recorded as an
// empty invalid request. The two extra characters keep the CRLF of the last header line.
void UpdateSite::State::Serve(int fd) {
    std::string head;
    std::array<char, 4096> chunk{};
    std::size_t end = std::string::npos;
    while (end == std::string::npos && head.size() < kMaxRequestHead) {
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            CloseConnection(fd, false);
            return;
        }
        head.append(chunk.data(), static_cast<std::size_t>(n));
        end = head.find("\r\n\r\n");
    }
    ParsedRequest request;
    if (end != std::string::npos)
        request = Parse(std::string_view(head).substr(0, end + 2));
    {
        std::lock_guard lock(mutex);
        requests.push_back(request.record);
    }
    Respond(fd, request);
}

// relative_path drops the leading '/', so "/a/b" opens root/a/b. Only regular files count:
// folders, missing files and escaping or invalid paths all report not found.
void UpdateSite::State::OpenBody(const ParsedRequest& request, Body& body, bool& found) const {
    found = false;
    if (!request.valid || request.escapes)
        return;
    const std::filesystem::path file = root / std::filesystem::path(request.record.path).relative_path();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    body.fileFd = fd;
    body.size = static_cast<std::uint64_t>(st.st_size);
    found = true;
}

// Decides in this order: invalid head gives 400, a method other than GET or HEAD gives 405, then
// the fault for the decoded path. Status, Redirect, EmptyBody, CutShort, Reset and Generated
// answer and return. Stall and Trickle fall through to normal serving, which still needs the file
// to exist.
void UpdateSite::State::Respond(int fd, const ParsedRequest& request) {
    auto headers = [](int status, const std::string& extra) {
        return "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n" + extra + "Connection: close\r\n\r\n";
    };
    auto length = [](std::uint64_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };
    // Content-Length is the size of the page actually sent. HEAD callers pass an empty page, so it
    // is 0 for them.
    auto sendPage = [&](int status, const std::string& extra, const std::string& html) {
        const std::string response =
            headers(status, extra + length(html.size()) + "Content-Type: text/html; charset=utf-8\r\n") + html;
        SendAll(fd, response.data(), response.size());
        CloseConnection(fd, false);
    };

    if (!request.valid) {
        sendPage(400, "", HtmlPage(400));
        return;
    }
    const bool head = request.record.method == "HEAD";
    if (request.record.method != "GET" && !head) {
        sendPage(405, "Allow: GET, HEAD\r\n", HtmlPage(405));
        return;
    }

    // The fault is copied under the lock, so a SetFault during a slow response does not affect
    // that response.
    std::optional<Fault> fault;
    {
        std::lock_guard lock(mutex);
        if (auto it = faults.find(request.record.path); it != faults.end())
            fault = it->second;
    }

    Body body;
    bool found = false;
    OpenBody(request, body, found);
    const std::string octets = "Content-Type: application/octet-stream\r\n";

    if (fault) {
        switch (fault->kind) {
        case Fault::Kind::Status:
            sendPage(fault->status, "", head ? std::string() : fault->text);
            return;
        case Fault::Kind::Redirect:
            sendPage(fault->status, "Location: " + fault->text + "\r\n", head ? std::string() : HtmlPage(fault->status));
            return;
        case Fault::Kind::EmptyBody: {
            // Announces and sends no bytes even when the file exists.
            const std::string response = headers(200, length(0) + octets);
            SendAll(fd, response.data(), response.size());
            CloseConnection(fd, false);
            return;
        }
        case Fault::Kind::CutShort: {
            // For example, CutShort(1000, 400) with a 300-byte file announces 1000 and sends 300.
            // Without a file it sends 400 pattern bytes. The write shutdown gives the client a
            // clean end of stream before the announced length.
            const std::string response = headers(200, length(fault->size) + octets);
            if (SendAll(fd, response.data(), response.size()) && !head)
                body.Send(fd, 0, found ? std::min(fault->sent, body.size) : fault->sent);
            ::shutdown(fd, SHUT_WR);
            CloseConnection(fd, false);
            return;
        }
        case Fault::Kind::Reset: {
            // Without a file, the announced length exceeds what is sent. For example, Reset(100)
            // announces 1224 and sends 100, and the reset follows.
            const std::uint64_t announced = found ? body.size : fault->sent * 2 + 1024;
            const std::string response = headers(200, length(announced) + octets);
            if (SendAll(fd, response.data(), response.size()) && !head)
                body.Send(fd, 0, std::min(fault->sent, announced));
            CloseConnection(fd, true);
            return;
        }
        case Fault::Kind::Generated: {
            // Without Content-Length, the client can only find the end of the body when the
            // connection closes.
            const std::string response = headers(200, (fault->withContentLength ? length(fault->size) : "") + octets);
            Body pattern;
            if (SendAll(fd, response.data(), response.size()) && !head)
                pattern.Send(fd, 0, fault->size);
            ::shutdown(fd, SHUT_WR);
            CloseConnection(fd, false);
            return;
        }
        case Fault::Kind::Stall:
        case Fault::Kind::Trickle:
            break;
        }
    }

    // A stall before the headers also comes before the 404 check. If Stop interrupts the wait, the
    // connection closes without a response.
    if (fault && fault->kind == Fault::Kind::Stall && fault->stallAt == StallPoint::BeforeHeaders && !Wait(fault->duration)) {
        CloseConnection(fd, false);
        return;
    }
    if (!found) {
        sendPage(404, "", head ? std::string() : HtmlPage(404));
        return;
    }
    const std::string response = headers(200, length(body.size) + octets);
    bool ok = SendAll(fd, response.data(), response.size());
    // If Stop cuts the wait short, the body is skipped.
    if (ok && fault && fault->kind == Fault::Kind::Stall && fault->stallAt == StallPoint::AfterHeaders)
        ok = Wait(fault->duration);
    if (ok && !head) {
        if (fault && fault->kind == Fault::Kind::Trickle) {
            // A chunk is sent at once, and the interval is waited only between chunks. For
            // example, a 10-byte file with chunk 4 goes out as 4, 4 and 2 bytes with two waits.
            for (std::uint64_t offset = 0; ok && offset < body.size; offset += fault->chunk) {
                if (offset > 0)
                    ok = Wait(fault->duration);
                if (ok)
                    ok = body.Send(fd, offset, std::min<std::uint64_t>(fault->chunk, body.size - offset));
            }
        } else {
            // The result is ignored because the connection closes next either way.
            body.Send(fd, 0, body.size);
        }
    }
    CloseConnection(fd, false);
}

// Port 0 lets the kernel pick a port, which getsockname reads back. SO_REUSEADDR allows a fixed
// port to be bound again while old connections linger. errno is saved before close() can change
// it.
UpdateSite::UpdateSite(std::filesystem::path root, std::uint16_t port) : m_state(std::make_unique<State>()) {
    State& s = *m_state;
    s.root = std::move(root);
    s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.listenFd < 0)
        throw std::system_error(errno, std::generic_category(), "update site: socket");
    const int one = 1;
    ::setsockopt(s.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (::bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.listenFd, 128) != 0 ||
        ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int error = errno;
        ::close(s.listenFd);
        throw std::system_error(error, std::generic_category(), "update site: bind 127.0.0.1:" + std::to_string(port));
    }
    s.port = ntohs(addr.sin_port);
    s.wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (s.wakeFd < 0) {
        const int error = errno;
        ::close(s.listenFd);
        throw std::system_error(error, std::generic_category(), "update site: eventfd");
    }
    // The thread holds a reference to State, whose heap address stays stable for the site's
    // lifetime.
    s.acceptThread = std::thread([&s] { s.AcceptLoop(); });
}

UpdateSite::~UpdateSite() { Stop(); }

// Order matters. First, flags are set and open connections are shut down under the lock, which
// ends blocked recv and send calls. Next, waiting workers are notified and the eventfd is written
// to wake poll. Then the accept thread is joined, after which the worker list belongs to Stop.
// Finally every worker is joined before both descriptors close. A second call returns at once.
void UpdateSite::Stop() {
    State& s = *m_state;
    {
        std::lock_guard lock(s.mutex);
        if (s.stopped)
            return;
        s.stopped = true;
        s.stopping = true;
        for (int fd : s.openConnections)
            ::shutdown(fd, SHUT_RDWR);
    }
    s.stopSignal.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(s.wakeFd, &one, sizeof one);
    s.acceptThread.join();
    // The accept thread is gone: no connection opens after this point.
    {
        std::lock_guard lock(s.mutex);
        for (int fd : s.openConnections)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& w : s.workers)
        w.thread.join();
    s.workers.clear();
    ::close(s.listenFd);
    ::close(s.wakeFd);
}

std::uint16_t UpdateSite::Port() const { return m_state->port; }

// Always the numeric loopback address, never a host name.
std::string UpdateSite::Origin() const { return "http://127.0.0.1:" + std::to_string(m_state->port); }

const std::filesystem::path& UpdateSite::Root() const { return m_state->root; }

// The key is the decoded path without query, as Parse stores it. A new fault for the same path
// replaces the old one, and it applies from the next request on.
void UpdateSite::SetFault(const std::string& path, Fault fault) {
    std::lock_guard lock(m_state->mutex);
    m_state->faults.insert_or_assign(path, std::move(fault));
}

void UpdateSite::ClearFault(const std::string& path) {
    std::lock_guard lock(m_state->mutex);
    m_state->faults.erase(path);
}

void UpdateSite::ClearFaults() {
    std::lock_guard lock(m_state->mutex);
    m_state->faults.clear();
}

// Counts every connection that delivered a head or hit the head limit, invalid requests included.
std::size_t UpdateSite::RequestCount() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->requests.size();
}

// Returns a copy taken under the lock, so callers can read it while workers keep recording.
std::vector<RecordedRequest> UpdateSite::Requests() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->requests;
}

void UpdateSite::ClearRequests() {
    std::lock_guard lock(m_state->mutex);
    m_state->requests.clear();
}

// Same scheme as the helper in TestSupport.cpp: a unique folder created with mode 0700 under
// TMPDIR, or under /tmp when TMPDIR is unset or empty.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/update-site-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

// Restores in reverse order, so the earliest saved value of a name is the one that remains.
ScopedEnv::~ScopedEnv() {
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

void ScopedEnv::Remember(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
    Remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
    Remember(name);
    ::unsetenv(name.c_str());
}

// Every name goes through Unset, so each former value comes back on destruction.
void ScopedEnv::ClearProxies() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY",
                             "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        Unset(name);
}

// This relies on m_root being constructed before m_site, which means m_root must be declared
// first, because the site's root is taken from the folder's path.
LocalUpdateSite::LocalUpdateSite() : m_site(m_root.Path()) {}

// The leading '/' is dropped, so "/a/b.bin" and "a/b.bin" name the same file under the root.
// Missing folders are created, an existing file is overwritten, and the full path is returned.
std::filesystem::path LocalUpdateSite::WriteFile(std::string_view relativePath, std::string_view content) {
    const std::filesystem::path file = m_root.Path() / std::filesystem::path(std::string(relativePath)).relative_path();
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
    return file;
}

// The path is appended as given, so it should begin with '/'. For example, Url("/x") gives the
// origin followed by "/x".
std::string LocalUpdateSite::Url(std::string_view path) const { return m_site.Origin() + std::string(path); }

} // namespace testsupport
