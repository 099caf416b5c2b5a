/*
 * Tests an HTTP download layer with WinInet-style calls (InternetOpenA, InternetOpenUrlA,
 * InternetReadFile, HttpQueryInfoA, InternetCloseHandle) against servers on the loopback
 * interface. Two kinds of server are used. LocalUpdateSite serves files from a directory, injects
 * faults per path and records each request it gets. CannedServer answers a single connection with
 * fixed bytes. The InternetLayerTest fixture clears proxy variables and sets short layer time-outs
 * before each test and resets them afterwards; most tests walk a table of rows, naming each with
 * SCOPED_TRACE. The checks cover bodies and read sizes, statuses, redirects, open errors, URL
 * encoding, proxy choice, headers, heap growth and handle lifetimes.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <clocale>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "InetTestUtil.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC reports AddressSanitizer through this macro and clang only through __has_feature. The clang
// test sits in a nested #if so that a compiler without __has_feature never has to parse
// __has_feature(address_sanitizer).
#define INET_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define INET_TEST_ASAN 1
#endif
#endif
#ifdef INET_TEST_ASAN
// From the sanitizer runtime; GCC does not ship the header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

using namespace inettest;
using std::chrono::milliseconds;
using testsupport::Fault;
using testsupport::PatternBytes;
using testsupport::StallPoint;

// Host named in URLs that go through the local site acting as proxy. It only appears inside the
// request, and the tests expect it back in the request target and the Host header.
constexpr const char* kSiteHost = "www.velkor.example";

// Returns the bytes the program currently holds on the heap, so a test can compare the heap before
// and during a download.
std::size_t HeapInUse() {
#ifdef INET_TEST_ASAN
    // Under AddressSanitizer the sanitizer's allocator serves the program, so its own counter is
    // the one that sees every allocation.
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    // glibc counts arena bytes in use (uordblks) apart from large blocks it maps directly
    // (hblkhd); adding both keeps big buffers from slipping past the measurement.
    return info.uordblks + info.hblkhd;
#endif
}

// Answers one connection with fixed bytes: responses the update site never gives.
class CannedServer {
public:
    // BindLoopback writes the chosen port into m_port before the thread starts, so Url() is valid
    // as soon as the object exists. The thread is started last, after every member it reads is
    // set.
    explicit CannedServer(std::string response) : m_response(std::move(response)) {
        m_fd = testsupport::BindLoopback(m_port, 1);
        m_thread = std::thread([this] { Serve(); });
    }
    // Shutting down the listening socket makes an accept4 that is still waiting fail, so Serve
    // returns and join cannot hang when no client ever connected. The socket is closed only after
    // join, while no thread can still use the descriptor.
    ~CannedServer() {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    // The path is arbitrary: Serve never looks at what is asked and sends the same bytes to
    // whatever request arrives.
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/x"; }

private:
    // Accepts exactly one connection, then waits for the end of the request head (a blank line)
    // before answering, so the reply never arrives before the client has finished sending. The
    // request's content is ignored.
    void Serve() {
        // Fails only when the destructor shut the socket down before any client came; Serve then
        // returns without answering.
        const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            // Zero means the client closed and a negative value is an error; either way the server
            // stops waiting and still sends its response.
            if (n <= 0)
                break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        ::send(client, m_response.data(), m_response.size(), MSG_NOSIGNAL);
        ::shutdown(client, SHUT_WR);
        // SHUT_WR above gives the client end-of-data, which is what ends a body without a length.
        // Draining until the client closes avoids closing with unread input, which on TCP sends a
        // reset that can discard the response before the client reads it.
        while (::recv(client, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(client);
    }

    // Sent verbatim, possibly empty, which yields a connection that closes with no reply.
    std::string m_response;
    // Listening socket, kept open until the destructor so the thread can accept on it.
    int m_fd = -1;
    // Filled in by BindLoopback with the port the kernel picked.
    std::uint16_t m_port = 0;
    // Runs Serve; declared last so it is constructed after the members Serve reads.
    std::thread m_thread;
};

// Gives each test a fresh environment scope (m_env) and a fresh local update site (m_site).
// Sockets from RefusingPort and SilentPort are kept in m_sockets until TearDown so the ports keep
// behaving as set up.
class InternetLayerTest : public ::testing::Test {
protected:
    // Proxy variables inherited from the machine are cleared so requests reach only the local
    // site; the short time-outs let the stall and connect rows fail within about a second.
    void SetUp() override {
        m_env.ClearProxies();
        InternetSetLayerTimeouts(1000, 500);
    }
    void TearDown() override {
        // Sets the time-outs back to 0, 0, so the values from SetUp do not reach code run after
        // the test.
        InternetSetLayerTimeouts(0, 0);
        for (int fd : m_sockets)
            ::close(fd);
    }

    // The URL the installer would use, reaching the local site as its proxy.
    std::string ViaProxy(const std::string& path) {
        // Overwrites http_proxy on each call and leaves it set. A row that must go direct
        // afterwards has to Unset it first, which the table loops do at the top of each row.
        m_env.Set("http_proxy", m_site.Site().Origin());
        return std::string("http://") + kSiteHost + path;
    }

    // A loopback port that refuses connections: bound, never listening.
    std::uint16_t RefusingPort() { return Bind(false); }

    // A loopback port whose accept queue is full, so that a new connection attempt gets no answer.
    std::uint16_t SilentPort() {
        // The filler connection takes the one queued slot and is never accepted, so a later
        // connect gets no answer and waits for the layer's time-out.
        const std::uint16_t port = Bind(true);
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = Loopback(port);
        // If the filler could not connect, the port would not be full and a time-out row would
        // test nothing, hence the check.
        EXPECT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Kept open until TearDown; closing it would free the queue slot.
        m_sockets.push_back(filler);
        return port;
    }

    testsupport::ScopedEnv m_env;
    testsupport::LocalUpdateSite m_site;

private:
    // Address and port are stored in network byte order, as the sockets API requires.
    static sockaddr_in Loopback(std::uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        return addr;
    }
    // BindLoopback writes the kernel-chosen port into port; the socket is kept so TearDown closes
    // it. A non-listening socket makes connects to the port be refused.
    std::uint16_t Bind(bool listening) {
        std::uint16_t port = 0;
        m_sockets.push_back(testsupport::BindLoopback(port, listening ? 0 : testsupport::kNotListening));
        return port;
    }
    // Every socket opened through Bind or SilentPort, closed in TearDown.
    std::vector<int> m_sockets;
};

// Sizes sit at and around block boundaries (0, 1, kBlock - 1, kBlock, kBlock + 1, several blocks,
// over a megabyte) with reads of kBlock bytes, plus one row reading a byte at a time and one with
// 100000-byte reads.
TEST_F(InternetLayerTest, DeliversTheWholeBodyInFullReads) {
    struct Row {
        const char* name;
        std::size_t size;
        DWORD block;
        bool viaProxy;
    };
    const std::vector<Row> rows = {
        {"empty file, direct", 0, kBlock, false},
        {"empty file, via proxy", 0, kBlock, true},
        {"one byte", 1, kBlock, false},
        {"one byte short of a block", kBlock - 1, kBlock, true},
        {"exactly one block", kBlock, kBlock, false},
        {"one byte over a block", kBlock + 1, kBlock, true},
        {"three blocks", 3 * kBlock, kBlock, false},
        {"a megabyte and a bit, direct", (1u << 20) + 7, kBlock, false},
        {"a megabyte and a bit, via proxy", (1u << 20) + 7, kBlock, true},
        {"byte by byte", 3000, 1, true},
        {"reads larger than the layer's buffer", (3u << 20) + 11, 100000, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row overwrites the same file, so the body compared is this row's content and never
        // an earlier row's.
        const std::string content = SampleBytes(row.size, static_cast<unsigned>(row.size));
        m_site.WriteFile("/Updates/Velkor/file.bin", content);
        // Requests are cleared and http_proxy unset each row, so the checks below see only this
        // row's single request and a direct row is not sent through the proxy set by an earlier
        // row.
        m_site.Site().ClearRequests();
        m_env.Unset("http_proxy");
        const std::string url =
            row.viaProxy ? ViaProxy("/Updates/Velkor/file.bin") : m_site.Url("/Updates/Velkor/file.bin");

        // Fetch opens the URL and reads with buffers of row.block bytes, recording how many bytes
        // each read returned; ExpectedReads gives the sequence for a body that is split into full
        // reads.
        const Download d = Fetch(url, row.block);

        ASSERT_TRUE(d.opened) << d.openError;
        EXPECT_EQ(d.status, 200u);
        EXPECT_FALSE(d.readFailed) << d.readError;
        EXPECT_EQ(d.reads, ExpectedReads(row.size, row.block));
        // EXPECT_TRUE instead of EXPECT_EQ keeps a failing row from printing two bodies of over a
        // megabyte; only the received size is reported.
        EXPECT_TRUE(d.body == content) << "body differs; " << d.body.size() << " bytes received";
        const auto requests = m_site.Site().Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, "/Updates/Velkor/file.bin");
        // Through a proxy the request target is the absolute URL and Host names kSiteHost;
        // directly the target is just the path.
        if (row.viaProxy) {
            EXPECT_EQ(requests[0].target, std::string("http://") + kSiteHost + "/Updates/Velkor/file.bin");
            EXPECT_EQ(requests[0].host, kSiteHost);
        } else {
            EXPECT_EQ(requests[0].target, "/Updates/Velkor/file.bin");
        }
    }
}

// Reads "ab", then the remaining "c" into a larger buffer. After that, every further read must
// still succeed and report zero bytes, since callers loop until they see zero.
TEST_F(InternetLayerTest, KeepsReportingTheEndAfterTheBody) {
    m_site.WriteFile("/a.txt", "abc");
    InetHandle session = OpenSession();
    ASSERT_TRUE(session);
    InetHandle request(InternetOpenUrlA(session.get(), m_site.Url("/a.txt").c_str(), nullptr, 0, kInstallerFlags, 0));
    ASSERT_TRUE(request);
    char buffer[16];
    // Presetting got to 99 shows whether each call writes the count, including on the reads at the
    // end.
    DWORD got = 99;
    ASSERT_TRUE(InternetReadFile(request.get(), buffer, 2, &got));
    EXPECT_EQ(std::string(buffer, got), "ab");
    ASSERT_TRUE(InternetReadFile(request.get(), buffer, sizeof buffer, &got));
    EXPECT_EQ(std::string(buffer, got), "c");
    for (int i = 0; i < 3; ++i) {
        got = 99;
        EXPECT_TRUE(InternetReadFile(request.get(), buffer, sizeof buffer, &got));
        EXPECT_EQ(got, 0u);
    }
}

// The site generates a pattern body of 3 MiB + 5 bytes, once announced by Content-Length and once
// ended only by the connection closing, plus an empty body with its length announced.
TEST_F(InternetLayerTest, GeneratedBodiesWithAndWithoutLength) {
    struct Row {
        const char* name;
        std::uint64_t size;
        bool withLength;
    };
    for (const Row& row : std::vector<Row>{{"with Content-Length", (3u << 20) + 5, true},
                                           {"ended by the connection", (3u << 20) + 5, false},
                                           {"empty body", 0, true}}) {
        SCOPED_TRACE(row.name);
        m_site.Site().SetFault("/big.bin", Fault::Generated(row.size, row.withLength));
        const Download d = Fetch(ViaProxy("/big.bin"));
        ASSERT_TRUE(d.opened) << d.openError;
        EXPECT_FALSE(d.readFailed) << d.readError;
        EXPECT_EQ(d.reads, ExpectedReads(row.size));
        EXPECT_TRUE(d.body == PatternBytes(0, row.size));
    }
}

// A 404 or 500 still opens the request and the error page stays readable: the status is reported,
// the body is not thrown away.
TEST_F(InternetLayerTest, ReportsTheStatusAndKeepsTheBodyOfEveryResponse) {
    const std::string file = "the file itself";
    const std::string notFoundPage = "<html><body>No such update</body></html>";
    const std::string errorPage = "<html><body>Internal error</body></html>";
    struct Row {
        const char* name;
        std::optional<Fault> fault;
        DWORD status;
        std::string body; // empty: anything non-empty
    };
    const std::vector<Row> rows = {
        {"file served", std::nullopt, 200, file},
        {"not found with a page", Fault::Status(404, notFoundPage), 404, notFoundPage},
        {"server error with a page", Fault::Status(500, errorPage), 500, errorPage},
        {"empty body", Fault::EmptyBody(), 200, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_site.WriteFile("/Updates/a.txt", file);
        // Clearing faults first lets the served-file row see the plain file even after an earlier
        // row set a fault on the same path.
        m_site.Site().ClearFaults();
        if (row.fault)
            m_site.Site().SetFault("/Updates/a.txt", *row.fault);
        const Download d = Fetch(ViaProxy("/Updates/a.txt"));
        ASSERT_TRUE(d.opened) << d.openError;
        EXPECT_EQ(d.status, row.status);
        EXPECT_FALSE(d.readFailed);
        EXPECT_EQ(d.body, row.body);
    }

    SCOPED_TRACE("missing file");
    // Without any fault the site's own answer for an absent file is a 404 whose page contains "Not
    // Found".
    const Download missing = Fetch(ViaProxy("/Updates/missing.txt"));
    ASSERT_TRUE(missing.opened);
    EXPECT_EQ(missing.status, 404u);
    EXPECT_NE(missing.body.find("Not Found"), std::string::npos) << missing.body;
}

// Each row starts a CannedServer with a hand-written answer and destroys it at the end of the
// iteration. A 100 Continue is skipped in favour of the 200 after it, and a redirect status with
// no usable Location is returned as it is rather than followed. A chunked body is decoded ("hello"
// plus " world"), and an HTTP/1.0 body ends when the server shuts down writing. Bytes that are not
// HTTP fail the open with an invalid-response error, and a connection closed with no bytes fails
// it as aborted.
TEST_F(InternetLayerTest, FindsTheFinalResponse) {
    struct Row {
        const char* name;
        std::string response;
        bool opened;
        DWORD status;
        std::string body;
        DWORD openError;
    };
    const std::vector<Row> rows = {
        {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true,
         200, "ok", 0},
        {"redirect status without a location", "HTTP/1.1 302 Found\r\nContent-Length: 4\r\n\r\nmove", true, 302, "move",
         0},
        {"redirect status with an empty location", "HTTP/1.1 301 Moved\r\nLocation: \r\nContent-Length: 1\r\n\r\nx",
         true, 301, "x", 0},
        {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         true, 200, "hello world", 0},
        {"HTTP/1.0 body ended by the connection", "HTTP/1.0 200 OK\r\n\r\nuntil the end", true, 200, "until the end",
         0},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, 0, "", ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"nothing at all", "", false, 0, "", ERROR_INTERNET_CONNECTION_ABORTED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CannedServer server(row.response);
        const Download d = Fetch(server.Url());
        ASSERT_EQ(d.opened, row.opened) << d.openError;
        EXPECT_EQ(d.openError, row.openError);
        EXPECT_EQ(d.status, row.status);
        EXPECT_EQ(d.body, row.body);
        EXPECT_FALSE(d.readFailed);
    }
}

// A status query on a session handle is refused as the wrong handle type, and a numeric query for
// anything but the status code is refused as invalid. The text form of the status is "200", with
// textSize set to 3, the length without the terminating NUL.
TEST_F(InternetLayerTest, StatusQueryRefusesOtherQueriesAndHandles) {
    m_site.WriteFile("/a.txt", "x");
    InetHandle session = OpenSession();
    InetHandle request(InternetOpenUrlA(session.get(), m_site.Url("/a.txt").c_str(), nullptr, 0, kInstallerFlags, 0));
    ASSERT_TRUE(request);
    DWORD value = 0;
    DWORD size = sizeof value;

    EXPECT_FALSE(
        HttpQueryInfoA(session.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &value, &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    EXPECT_FALSE(HttpQueryInfoA(request.get(), 1 /* content type */ | HTTP_QUERY_FLAG_NUMBER, &value, &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_INVALID_QUERY_REQUEST);

    char text[8] = {};
    DWORD textSize = sizeof text;
    ASSERT_TRUE(HttpQueryInfoA(request.get(), HTTP_QUERY_STATUS_CODE, text, &textSize, nullptr));
    EXPECT_STREQ(text, "200");
    EXPECT_EQ(textSize, 3u);
}

// Each fault sends a 200 head and then breaks the body, so the open succeeds and a later read
// fails with the row's error. The first row shows how reads are recorded: 25000 bytes arrive as
// 10240 + 10240 + 4520, which implies 10240-byte blocks, before the failing read.
TEST_F(InternetLayerTest, ABrokenBodyEndsInAFailingRead) {
    struct Row {
        const char* name;
        Fault fault;
        std::optional<std::vector<DWORD>> reads; // exact counts when the fault makes them certain
        std::size_t maxDelivered;
        DWORD error;
    };
    // With the cut at exactly two blocks there is no short third read: the read after the second
    // block fails at once. A reset can arrive at any moment, so that row has no exact counts, only
    // the 30000-byte ceiling.
    const std::vector<Row> rows = {
        {"cut short inside a block", Fault::CutShort(100000, 25000), std::vector<DWORD>{kBlock, kBlock, 4520}, 25000,
         ERROR_INTERNET_CONNECTION_ABORTED},
        {"cut short at a block boundary", Fault::CutShort(50000, 2 * kBlock), std::vector<DWORD>{kBlock, kBlock},
         2 * kBlock, ERROR_INTERNET_CONNECTION_ABORTED},
        {"cut short before the body", Fault::CutShort(1000, 0), std::vector<DWORD>{}, 0,
         ERROR_INTERNET_CONNECTION_ABORTED},
        {"reset in the body", Fault::Reset(30000), std::nullopt, 30000, ERROR_INTERNET_CONNECTION_RESET},
        {"stalled after the headers", Fault::Stall(milliseconds(30000), StallPoint::AfterHeaders), std::vector<DWORD>{},
         0, ERROR_INTERNET_TIMEOUT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_site.Site().SetFault("/Updates/broken.bin", row.fault);
        // The stall needs a file to announce; the other faults send the pattern.
        if (row.fault.kind == Fault::Kind::Stall)
            m_site.WriteFile("/Updates/broken.bin", "never sent");
        else
            std::filesystem::remove(m_site.Root() / "Updates/broken.bin");

        const Download d = Fetch(ViaProxy("/Updates/broken.bin"));

        ASSERT_TRUE(d.opened) << d.openError;
        EXPECT_EQ(d.status, 200u);
        EXPECT_TRUE(d.readFailed);
        EXPECT_EQ(d.readError, row.error);
        if (row.reads) {
            EXPECT_EQ(d.reads, *row.reads);
        }
        // Whatever the layer passed on before failing must be a prefix of what the server sent,
        // never more.
        EXPECT_LE(d.body.size(), row.maxDelivered);
        EXPECT_TRUE(d.body == PatternBytes(0, d.body.size()) || row.fault.kind == Fault::Kind::Stall);
    }
}

// The site sends 100 bytes of an announced 5000 and closes. The first read returns those 100
// bytes; every read after that fails with the same error and writes zero into got, even when
// called again.
TEST_F(InternetLayerTest, AFailedReadStaysFailed) {
    m_site.Site().SetFault("/cut.bin", Fault::CutShort(5000, 100));
    InetHandle session = OpenSession();
    InetHandle request(InternetOpenUrlA(session.get(), m_site.Url("/cut.bin").c_str(), nullptr, 0, kInstallerFlags, 0));
    ASSERT_TRUE(request);
    char buffer[kBlock];
    DWORD got = 0;
    ASSERT_TRUE(InternetReadFile(request.get(), buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 100u);
    for (int i = 0; i < 2; ++i) {
        got = 99;
        EXPECT_FALSE(InternetReadFile(request.get(), buffer, sizeof buffer, &got));
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_CONNECTION_ABORTED);
    }
}

TEST_F(InternetLayerTest, ASlowButSteadyBodyIsNotAStall) {
    // 12 sends 100 ms apart: the whole body takes twice the stall time-out, no single gap does.
    const std::string content = SampleBytes(12000);
    m_site.WriteFile("/slow.bin", content);
    // Trickle sends 1000 bytes every 100 ms, so each gap stays below the stall time-out.
    m_site.Site().SetFault("/slow.bin", Fault::Trickle(1000, milliseconds(100)));
    const Download d = Fetch(ViaProxy("/slow.bin"));
    ASSERT_TRUE(d.opened) << d.openError;
    EXPECT_FALSE(d.readFailed) << d.readError;
    // The reads match ExpectedReads for the whole size even though data arrives 1000 bytes at a
    // time, which shows that a read waits to fill its buffer instead of returning each piece.
    EXPECT_EQ(d.reads, ExpectedReads(content.size()));
    EXPECT_TRUE(d.body == content);
}

// /old.txt holds its own content, so reading "new content" proves the redirect was followed. Each
// row counts the requests: two for a single redirect, and eleven for the chain old, r1 to r9, new,
// which is ten redirects. The absolute Location names kSiteHost, so the second request also goes
// through the proxy.
TEST_F(InternetLayerTest, FollowsRedirects) {
    struct Row {
        const char* name;
        std::function<void(testsupport::UpdateSite&)> setUp;
        std::size_t requests;
    };
    const std::string absoluteNew = std::string("http://") + kSiteHost + "/new.txt";
    const std::vector<Row> rows = {
        {"301 to a relative location", [](auto& site) { site.SetFault("/old.txt", Fault::Redirect(301, "/new.txt")); },
         2},
        {"302 to an absolute location",
         [&](auto& site) { site.SetFault("/old.txt", Fault::Redirect(302, absoluteNew)); }, 2},
        {"303", [](auto& site) { site.SetFault("/old.txt", Fault::Redirect(303, "/new.txt")); }, 2},
        {"307", [](auto& site) { site.SetFault("/old.txt", Fault::Redirect(307, "/new.txt")); }, 2},
        {"308", [](auto& site) { site.SetFault("/old.txt", Fault::Redirect(308, "/new.txt")); }, 2},
        {"ten in a row",
         [](auto& site) {
             site.SetFault("/old.txt", Fault::Redirect(302, "/r1"));
             for (int i = 1; i < 9; ++i)
                 site.SetFault("/r" + std::to_string(i), Fault::Redirect(302, "/r" + std::to_string(i + 1)));
             site.SetFault("/r9", Fault::Redirect(302, "/new.txt"));
         },
         11},
    };
    m_site.WriteFile("/new.txt", "new content");
    m_site.WriteFile("/old.txt", "old content");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Faults and requests are cleared first so that one row's chain cannot take part in the
        // next.
        m_site.Site().ClearFaults();
        m_site.Site().ClearRequests();
        row.setUp(m_site.Site());
        const Download d = Fetch(ViaProxy("/old.txt"));
        ASSERT_TRUE(d.opened) << d.openError;
        EXPECT_EQ(d.status, 200u);
        EXPECT_EQ(d.body, "new content");
        EXPECT_EQ(m_site.Site().RequestCount(), row.requests);
        EXPECT_EQ(m_site.Site().Requests().back().path, "/new.txt");
    }
}

// Every row must fail in InternetOpenUrlA with the given error; a row whose outcome depends on
// timing may name a second accepted error in orError.
TEST_F(InternetLayerTest, OpenFailsWhenNoResponseCanBeHad) {
    struct Row {
        const char* name;
        std::function<std::string()> prepare; // returns the URL
        DWORD error;
        DWORD orError = 0; // another error the row accepts, 0 for none
    };
    const std::vector<Row> rows = {
        // The name is not resolved, or, where the resolver is still waiting for an answer at the
        // connect time-out, the open times out: which one depends on the resolver's speed.
        {"unknown host", [] { return std::string("http://no-such-host.invalid/a.txt"); },
         ERROR_INTERNET_NAME_NOT_RESOLVED, ERROR_INTERNET_TIMEOUT},
        {"refused port", [this] { return "http://127.0.0.1:" + std::to_string(RefusingPort()) + "/a.txt"; },
         ERROR_INTERNET_CANNOT_CONNECT},
        {"refused proxy",
         [this] {
             // The proxy refuses the connection, so the host in the URL is never looked up and the
             // error is about connecting.
             m_env.Set("http_proxy", "http://127.0.0.1:" + std::to_string(RefusingPort()));
             return std::string("http://www.velkor.example/a.txt");
         },
         ERROR_INTERNET_CANNOT_CONNECT},
        {"connect time-out", [this] { return "http://127.0.0.1:" + std::to_string(SilentPort()) + "/a.txt"; },
         ERROR_INTERNET_TIMEOUT},
        {"stall before the headers",
         [this] {
             m_site.Site().SetFault("/a.txt", Fault::Stall(milliseconds(30000), StallPoint::BeforeHeaders));
             return ViaProxy("/a.txt");
         },
         ERROR_INTERNET_TIMEOUT},
        {"file scheme", [] { return std::string("file:///etc/hostname"); }, ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"gopher scheme", [this] { return "gopher://127.0.0.1:" + std::to_string(m_site.Site().Port()) + "/"; },
         ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"no scheme", [] { return std::string("www.velkor.example/a.txt"); }, ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"empty", [] { return std::string(); }, ERROR_INTERNET_INVALID_URL},
        {"redirect to a file: URL",
         [this] {
             m_site.Site().SetFault("/a.txt", Fault::Redirect(302, "file:///etc/hostname"));
             return ViaProxy("/a.txt");
         },
         ERROR_HTTP_REDIRECT_FAILED},
        {"redirect to a gopher: URL",
         [this] {
             // replace turns the leading "http" of the site's own URL into "gopher", keeping host
             // and port, so only the scheme makes the redirect fail; this row goes direct, not
             // through the proxy.
             m_site.Site().SetFault("/a.txt", Fault::Redirect(301, m_site.Url("/b.txt").replace(0, 4, "gopher")));
             return m_site.Url("/a.txt");
         },
         ERROR_HTTP_REDIRECT_FAILED},
        {"redirect loop",
         [this] {
             m_site.Site().SetFault("/a.txt", Fault::Redirect(302, "/b.txt"));
             m_site.Site().SetFault("/b.txt", Fault::Redirect(302, "/a.txt"));
             return ViaProxy("/a.txt");
         },
         ERROR_HTTP_REDIRECT_FAILED},
        {"eleven redirects in a row",
         [this] {
             // Builds r0 to r10, each redirecting to the next, which is eleven redirects before
             // reaching /r11. /r11 exists, so the failure comes from the number of hops rather
             // than from a missing file.
             for (int i = 0; i < 11; ++i)
                 m_site.Site().SetFault("/r" + std::to_string(i), Fault::Redirect(302, "/r" + std::to_string(i + 1)));
             return ViaProxy("/r0");
         },
         ERROR_HTTP_REDIRECT_FAILED},
    };
    m_site.WriteFile("/a.txt", "a");
    m_site.WriteFile("/b.txt", "b");
    m_site.WriteFile("/r11", "end of the chain");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The proxy and the faults are reset at the top of each row, because the previous row's
        // prepare may have set either one.
        m_env.Unset("http_proxy");
        m_site.Site().ClearFaults();
        const std::string url = row.prepare();
        const Download d = Fetch(url);
        EXPECT_FALSE(d.opened);
        // When the accepted alternative error occurs the row is done; otherwise the main error
        // must match.
        if (row.orError != 0 && d.openError == row.orError)
            continue;
        EXPECT_EQ(d.openError, row.error);
    }
}

// Paths arrive as the program holds them and must reach the site percent-encoded as UTF-8. An
// escape already present stays as it is rather than being encoded twice, and a '%' not followed by
// two hex digits becomes %25. A tab becomes %09. Every row runs directly and through the proxy,
// except the host row.
TEST_F(InternetLayerTest, EncodesBlanksAndCyrillicOnTheWire) {
    struct Row {
        const char* name;
        std::string urlPath;  // as the program holds it: bytes in code page 1251
        std::string diskPath; // UTF-8
        std::string wirePath; // what the site must receive
        // A host other than the site's, as the program holds it and as the proxy must receive it:
        // such a row goes through the proxy alone.
        std::string urlHost = "";
        std::string wireHost = "";
    };
    const std::vector<Row> rows = {
        {"blank", "/Updates/Velkor/read me.txt", "/Updates/Velkor/read me.txt", "/Updates/Velkor/read%20me.txt"},
        {"Cyrillic", "/Updates/Velkor/\xF4\xE0\xE9\xEB.txt", "/Updates/Velkor/файл.txt",
         "/Updates/Velkor/%D1%84%D0%B0%D0%B9%D0%BB.txt"},
        {"Cyrillic folder and blank", "/Updates/\xCF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xE0 1/\xB8.txt",
         "/Updates/Программа 1/ё.txt",
         "/Updates/%D0%9F%D1%80%D0%BE%D0%B3%D1%80%D0%B0%D0%BC%D0%BC%D0%B0%201/%D1%91.txt"},
        {"escape already present", "/Updates/Velkor/read%20me.txt", "/Updates/Velkor/read me.txt",
         "/Updates/Velkor/read%20me.txt"},
        {"lone percent", "/Updates/Velkor/100%.txt", "/Updates/Velkor/100%.txt", "/Updates/Velkor/100%25.txt"},
        {"tab", "/Updates/Velkor/a\tb.txt", "/Updates/Velkor/a\tb.txt", "/Updates/Velkor/a%09b.txt"},
        // A Cyrillic host stays text for IDN, whatever the path beside it gets.
        {"Cyrillic host", "/Updates/\xF4\xE0\xE9\xEB.txt", "/Updates/файл.txt", "/Updates/%D1%84%D0%B0%D0%B9%D0%BB.txt",
         "www.\xE2\xE5\xEB\xEA\xEE\xF0.example", "www.xn--b1agpdqm.example"},
    };
    for (const Row& row : rows) {
        for (bool viaProxy : {false, true}) {
            if (!row.urlHost.empty() && !viaProxy)
                continue;
            SCOPED_TRACE(std::string(row.name) + (viaProxy ? ", via proxy" : ", direct"));
            const std::string content = std::string("content of ") + row.name;
            m_site.WriteFile(row.diskPath, content);
            m_site.Site().ClearRequests();
            m_env.Unset("http_proxy");
            // ViaProxy sets http_proxy, so the host row, which replaces the URL, still goes
            // through the proxy.
            std::string url = viaProxy ? ViaProxy(row.urlPath) : m_site.Url(row.urlPath);
            if (!row.urlHost.empty())
                url = "http://" + row.urlHost + row.urlPath;
            // curl reads a host name for IDN in the locale's character set; the program runs in
            // the user's locale (Qt applies it at start), this test program in "C" unless told.
            const std::string savedLocale = std::setlocale(LC_CTYPE, nullptr);
            if (!row.urlHost.empty()) {
                // If C.UTF-8 is missing, setlocale returns null and changes nothing, so stopping
                // here leaves the locale as it was.
                ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
            }

            const Download d = Fetch(url);
            // The locale is restored before any check below can stop the test, so a failing row
            // cannot leave later rows or tests in UTF-8.
            std::setlocale(LC_CTYPE, savedLocale.c_str());

            ASSERT_TRUE(d.opened) << d.openError;
            EXPECT_EQ(d.status, 200u);
            EXPECT_EQ(d.body, content);
            const auto requests = m_site.Site().Requests();
            ASSERT_EQ(requests.size(), 1u);
            // The target expected for each row is the absolute URL with the encoded host for the
            // host row, the absolute URL with kSiteHost through the proxy, and the bare encoded
            // path directly.
            const std::string prefix = !row.urlHost.empty() ? "http://" + row.wireHost
                                       : viaProxy           ? std::string("http://") + kSiteHost
                                                            : std::string();
            EXPECT_EQ(requests[0].target, prefix + row.wirePath);
        }
    }
}

TEST_F(InternetLayerTest, TakesTheProxyFromTheEnvironment) {
    testsupport::LocalUpdateSite origin;
    origin.WriteFile("/a.txt", "from the origin");
    m_site.WriteFile("/a.txt", "from the proxy");
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        bool viaProxy;
    };
    const std::string proxy = m_site.Site().Origin();
    const std::vector<Row> rows = {
        {"no proxy variable", {}, false},
        {"lower-case http_proxy", {{"http_proxy", proxy}}, true},
        {"all_proxy", {{"all_proxy", proxy}}, true},
        {"no_proxy names the host", {{"http_proxy", proxy}, {"no_proxy", "127.0.0.1"}}, false},
        {"NO_PROXY names the host", {{"http_proxy", proxy}, {"NO_PROXY", "localhost,127.0.0.1"}}, false},
        {"no_proxy is a star", {{"http_proxy", proxy}, {"no_proxy", "*"}}, false},
        {"no_proxy names another host", {{"http_proxy", proxy}, {"no_proxy", "www.velkor.example"}}, true},
        {"https_proxy does not apply to http", {{"https_proxy", proxy}}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A row-local ScopedEnv with proxies cleared, so the variables of one row are gone before
        // the next row sets its own.
        testsupport::ScopedEnv env;
        env.ClearProxies();
        for (const auto& [name, value] : row.env)
            env.Set(name, value);
        m_site.Site().ClearRequests();
        origin.Site().ClearRequests();

        const Download d = Fetch(origin.Url("/a.txt"));

        ASSERT_TRUE(d.opened) << d.openError;
        EXPECT_EQ(d.body, row.viaProxy ? "from the proxy" : "from the origin");
        EXPECT_EQ(m_site.Site().RequestCount(), row.viaProxy ? 1u : 0u);
        EXPECT_EQ(origin.Site().RequestCount(), row.viaProxy ? 0u : 1u);
        if (row.viaProxy) {
            // Through the proxy the request target is the origin's full URL, as a forward proxy
            // needs.
            EXPECT_EQ(m_site.Site().Requests()[0].target, origin.Url("/a.txt"));
        }
    }
}

// With INTERNET_OPEN_TYPE_DIRECT, http_proxy is set but ignored. The counts are checked right
// after the open, because the request is sent while opening, before any read.
TEST_F(InternetLayerTest, DirectAccessIgnoresTheEnvironment) {
    testsupport::LocalUpdateSite origin;
    origin.WriteFile("/a.txt", "from the origin");
    m_env.Set("http_proxy", m_site.Site().Origin());
    InetHandle session = OpenSession("", INTERNET_OPEN_TYPE_DIRECT);
    InetHandle request(InternetOpenUrlA(session.get(), origin.Url("/a.txt").c_str(), nullptr, 0, kInstallerFlags, 0));
    ASSERT_TRUE(request);
    EXPECT_EQ(origin.Site().RequestCount(), 1u);
    EXPECT_EQ(m_site.Site().RequestCount(), 0u);
}

TEST_F(InternetLayerTest, SendsCacheAndAgentHeaders) {
    struct Row {
        const char* name;
        const char* agent;
        DWORD flags;
        std::optional<std::string> userAgent;
        bool noCache;
    };
    const std::vector<Row> rows = {
        {"the installer's call", "", kInstallerFlags, std::nullopt, true},
        {"null agent", nullptr, kInstallerFlags, std::nullopt, true},
        {"named agent", "Velkor Installer", kInstallerFlags, "Velkor Installer", true},
        {"reload only", "", INTERNET_FLAG_RELOAD, std::nullopt, true},
        {"no flags", "", 0, std::nullopt, false},
    };
    m_site.WriteFile("/a.txt", "a");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_site.Site().ClearRequests();
        // Each row opens its own session, since the agent is given when the session is opened.
        InetHandle session = OpenSession(row.agent);
        ASSERT_TRUE(session);
        InetHandle request(InternetOpenUrlA(session.get(), ViaProxy("/a.txt").c_str(), nullptr, 0, row.flags, 0));
        ASSERT_TRUE(request);
        const auto requests = m_site.Site().Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].Header("User-Agent"), row.userAgent);
        EXPECT_EQ(requests[0].Header("Cache-Control") == std::optional<std::string>("no-cache"), row.noCache);
        EXPECT_EQ(requests[0].Header("Pragma") == std::optional<std::string>("no-cache"), row.noCache);
    }
}

TEST_F(InternetLayerTest, PassesCallerHeaders) {
    m_site.WriteFile("/a.txt", "a");
    const char headers[] = "X-One: 1\r\nX-Two: two\r\n";
    InetHandle session = OpenSession();
    // A length of (DWORD)-1 marks the header block as NUL-terminated; both CRLF-separated headers
    // must arrive at the site.
    InetHandle request(
        InternetOpenUrlA(session.get(), m_site.Url("/a.txt").c_str(), headers, static_cast<DWORD>(-1), 0, 0));
    ASSERT_TRUE(request);
    const auto requests = m_site.Site().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("X-One"), "1");
    EXPECT_EQ(requests[0].Header("X-Two"), "two");
}

// Streams a 50 MiB generated body and watches two bounds: the layer's own buffer peak stays within
// INTERNET_LAYER_BUFFER_CAPACITY, and the heap grows by less than 2 MiB.
TEST_F(InternetLayerTest, MemoryStaysBoundedWhateverTheBodySize) {
    constexpr std::uint64_t kSize = 50ull << 20;
    m_site.Site().SetFault("/big.bin", Fault::Generated(kSize));
    InetHandle session = OpenSession();
    InetHandle request(InternetOpenUrlA(session.get(), ViaProxy("/big.bin").c_str(), nullptr, 0, kInstallerFlags, 0));
    ASSERT_TRUE(request);

    // The baseline is taken after the open, so the allocations for setting up the connection are
    // not counted as growth.
    const std::size_t baseline = HeapInUse();
    // Starting the peak at the baseline keeps peakHeap - baseline from wrapping around when the
    // heap shrinks during the reads.
    std::size_t peakHeap = baseline;
    std::vector<char> block(kBlock);
    std::uint64_t total = 0;
    bool intact = true;
    for (;;) {
        DWORD got = 0;
        ASSERT_TRUE(InternetReadFile(request.get(), block.data(), kBlock, &got));
        if (got == 0)
            break;
        // Only the read that starts within the first kBlock bytes of each mebibyte is compared,
        // about one read per MiB, which keeps a 50 MiB check fast. With total at 1048576 the
        // condition holds; at 1048576 + kBlock it does not.
        if (total % (1 << 20) < kBlock)
            intact = intact && std::string_view(block.data(), got) == PatternBytes(total, got);
        total += got;
        peakHeap = std::max(peakHeap, HeapInUse());
    }
    EXPECT_EQ(total, kSize);
    EXPECT_TRUE(intact);
    const std::size_t peak = InternetGetLayerBufferPeak(request.get());
    EXPECT_LE(peak, INTERNET_LAYER_BUFFER_CAPACITY);
    // Had nothing ever been held back, the bound above would prove nothing.
    EXPECT_GT(peak, 0u);
    // Under 2 MiB of growth for a 50 MiB body shows that the body is not being accumulated in
    // memory.
    EXPECT_LT(peakHeap - baseline, 2u << 20) << "the heap grew with the body";
}

// Closing the session first must not end the request: the request still reads "abc". A second
// close of the same handle fails, and so does closing null.
TEST_F(InternetLayerTest, HandlesCloseInAnyOrder) {
    m_site.WriteFile("/a.txt", "abc");
    HINTERNET session = InternetOpenA("", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    HINTERNET request = InternetOpenUrlA(session, m_site.Url("/a.txt").c_str(), nullptr, 0, kInstallerFlags, 0);
    ASSERT_NE(request, nullptr);

    EXPECT_TRUE(InternetCloseHandle(session));
    char buffer[8];
    DWORD got = 0;
    ASSERT_TRUE(InternetReadFile(request, buffer, sizeof buffer, &got));
    EXPECT_EQ(std::string(buffer, got), "abc");
    EXPECT_TRUE(InternetCloseHandle(request));

    EXPECT_FALSE(InternetCloseHandle(request));
    EXPECT_FALSE(InternetCloseHandle(nullptr));
}

// Reading from a session handle, and opening a URL on a request handle, are refused as the wrong
// handle type, with got set to zero. An access type the layer does not know makes InternetOpenA
// fail with ERROR_INVALID_PARAMETER.
TEST_F(InternetLayerTest, RefusesAHandleOfTheWrongKind) {
    m_site.WriteFile("/a.txt", "abc");
    InetHandle session = OpenSession();
    InetHandle request(InternetOpenUrlA(session.get(), m_site.Url("/a.txt").c_str(), nullptr, 0, kInstallerFlags, 0));
    ASSERT_TRUE(request);
    char buffer[8];
    DWORD got = 99;
    EXPECT_FALSE(InternetReadFile(session.get(), buffer, sizeof buffer, &got));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(InternetOpenUrlA(request.get(), m_site.Url("/a.txt").c_str(), nullptr, 0, kInstallerFlags, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    EXPECT_EQ(InternetOpenA("", 42, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Reads 100 full blocks of a body far longer than that, then closes both handles with most of the
// body unread. A fresh fetch afterwards must still get its file, so the site and the layer recover
// from the abandoned transfer.
TEST_F(InternetLayerTest, ClosingInTheMiddleOfAHugeBodyLeavesTheSiteUsable) {
    // Longer than the installer ever reads (100000 reads of 10240 bytes).
    m_site.Site().SetFault("/huge.bin", Fault::Generated(1'100'000'000));
    m_site.WriteFile("/after.txt", "still serving");
    {
        InetHandle session = OpenSession();
        InetHandle request(
            InternetOpenUrlA(session.get(), ViaProxy("/huge.bin").c_str(), nullptr, 0, kInstallerFlags, 0));
        ASSERT_TRUE(request);
        std::vector<char> block(kBlock);
        std::uint64_t total = 0;
        for (int i = 0; i < 100; ++i) {
            DWORD got = 0;
            ASSERT_TRUE(InternetReadFile(request.get(), block.data(), kBlock, &got));
            ASSERT_EQ(got, kBlock);
            total += got;
        }
        // The last block must match the pattern at its offset, total - kBlock, which shows that no
        // bytes were lost or repeated on the way.
        EXPECT_TRUE(std::string_view(block.data(), kBlock) == PatternBytes(total - kBlock, kBlock));
    }
    const Download d = Fetch(ViaProxy("/after.txt"));
    EXPECT_EQ(d.body, "still serving");
}

// A part of the resource that the request did not ask for is not the resource.
TEST_F(InternetLayerTest, RefusesAPartialAnswerToARequestWithoutARange) {
    const std::string content = SampleBytes(5000, 7);
    m_site.WriteFile("/Updates/file.bin", content);
    // Raw sends this head verbatim, followed by the first 1000 bytes of the written file.
    m_site.Site().SetFault("/Updates/file.bin",
                           Fault::Raw("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-999/5000\r\n"
                                      "Content-Length: 1000\r\nConnection: close\r\n\r\n",
                                      1000));
    struct Row {
        const char* name;
        const char* headers;              // the caller's, or null
        std::optional<std::string> range; // what the site received
        bool opened;
    };
    const std::vector<Row> rows = {
        {"no headers", nullptr, std::nullopt, false},
        // curl sends no header whose value is blank.
        {"a range header with a blank value", "Range: \r\n", std::nullopt, false},
        {"the caller's range", "X-Other: 1\r\nrange: bytes=0-999\r\n", "bytes=0-999", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_site.Site().ClearRequests();

        const Download d = Fetch(m_site.Url("/Updates/file.bin"), kBlock, kInstallerFlags, row.headers);

        const auto requests = m_site.Site().Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].Header("Range"), row.range);
        EXPECT_EQ(d.opened, row.opened);
        if (row.opened) {
            EXPECT_EQ(d.status, 206u);
            EXPECT_FALSE(d.readFailed) << d.readError;
            EXPECT_EQ(d.reads, ExpectedReads(1000));
            EXPECT_TRUE(d.body == content.substr(0, 1000)) << d.body.size() << " bytes received";
        } else {
            EXPECT_EQ(d.openError, ERROR_HTTP_INVALID_SERVER_RESPONSE);
        }
    }
}

// Two lengths in a block leave the end of its body unknown, whichever block it is; one length
// repeated is one length, and each block has its own.
TEST_F(InternetLayerTest, RefusesTwoDifferentLengthsInAnyBlock) {
    const std::string content = SampleBytes(5000, 7);
    const std::string file = "/Updates/file.bin";
    const std::string old = "/Updates/old.bin";
    m_site.WriteFile(file, content);
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string close = "Connection: close\r\n\r\n";
    const std::string interim = "HTTP/1.1 100 Continue\r\n";
    const std::string redirect = "HTTP/1.1 302 Found\r\nLocation: " + file + "\r\n";
    struct Row {
        const char* name;
        std::string path; // answered with the head and as many bytes of the file as it has
        std::string head;
        bool opened;
        std::vector<std::string> requested;
    };
    const std::vector<Row> rows = {
        {"two different lengths", file, ok + "Content-Length: 5000\r\nContent-Length: 10\r\n" + close, false, {file}},
        {"a list of two different lengths", file, ok + "Content-Length: 10, 5000\r\n" + close, false, {file}},
        {"two different lengths in a redirect's block",
         old,
         redirect + "Content-Length: 0\r\nContent-Length: 7\r\n" + close,
         false,
         {old}},
        {"two different lengths in an interim answer",
         file,
         interim + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n" + ok + "Content-Length: 5000\r\n" + close,
         false,
         {file}},
        {"the same length twice", file, ok + "Content-Length: 5000\r\nContent-Length: 5000\r\n" + close, true, {file}},
        {"a list of the same length", file, ok + "Content-Length: 5000, 5000,5000\r\n" + close, true, {file}},
        {"the same length with a leading zero",
         file,
         ok + "Content-Length: 5000\r\ncontent-length: 05000\r\n" + close,
         true,
         {file}},
        {"a redirect's length and the file's",
         old,
         redirect + "Content-Length: 0\r\nContent-Length: 0\r\n" + close,
         true,
         {old, file}},
        {"an interim answer's length and the file's",
         file,
         interim + "Content-Length: 1\r\n\r\n" + ok + "Content-Length: 5000\r\n" + close,
         true,
         {file}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_site.Site().ClearFaults();
        m_site.Site().ClearRequests();
        // Only the file's own path gets the file's bytes after the head; the redirect sends no
        // body, matching its Content-Length of 0.
        m_site.Site().SetFault(row.path, Fault::Raw(row.head, row.path == file ? content.size() : 0));

        const Download d = Fetch(m_site.Url(row.path));

        std::vector<std::string> requested;
        for (const auto& r : m_site.Site().Requests())
            requested.push_back(r.path);
        // Comparing the requested paths shows whether a redirect was followed: {old, file} when it
        // is accepted, {old} alone when its lengths disagree.
        EXPECT_EQ(requested, row.requested);
        EXPECT_EQ(d.opened, row.opened);
        if (row.opened) {
            EXPECT_EQ(d.status, 200u);
            EXPECT_FALSE(d.readFailed) << d.readError;
            EXPECT_EQ(d.reads, ExpectedReads(content.size()));
            EXPECT_TRUE(d.body == content) << d.body.size() << " bytes received";
        } else {
            EXPECT_EQ(d.openError, ERROR_HTTP_INVALID_SERVER_RESPONSE);
        }
    }
}

} // namespace
