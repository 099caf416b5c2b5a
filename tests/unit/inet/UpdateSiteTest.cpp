// The local update site itself, spoken to over raw sockets so that what goes on the wire is
// exactly what the test wrote.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "support/UpdateSite.h"

namespace {

using testsupport::Fault;
using testsupport::LocalUpdateSite;
using testsupport::PatternBytes;
using testsupport::WaitUntil;

// How long a read waits for the site before it gives up with EAGAIN.
constexpr int kReadDeadlineSeconds = 30;

// Opens a loopback TCP connection with a receive timeout of kReadDeadlineSeconds, so a recv that
// waits too long fails with EAGAIN instead of blocking forever; when connect fails it closes the
// socket and returns -1.
int Connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval deadline{kReadDeadlineSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the request and reads until the site closes the connection; a read that waits longer than
// the deadline fails the test and ends the exchange.
std::string Exchange(std::uint16_t port, const std::string& request) {
    // One connection per exchange: the site answers with Connection: close, so the end of the
    // stream is the end of the response.
    const int fd = Connect(port);
    if (fd < 0)
        return {};
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string response;
    char buffer[65536];
    // Appends each chunk until recv returns 0 (orderly close) or fails; a timeout adds a test
    // failure and then also ends the loop through the n <= 0 check.
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            ADD_FAILURE() << "the site sent nothing for " << kReadDeadlineSeconds << " s and kept the connection open";
        if (n <= 0)
            break;
        response.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return response;
}

struct Response {
    int status = 0;
    std::string head;
    std::string body;
};

// Splits at the first blank line. For "HTTP/1.1 200 OK\r\n..." the status is the three characters
// at offset 9, giving 200. The head keeps the last header's CRLF so searches for "Name: value\r\n"
// match it, and the body is everything after the blank line. A response shorter than 12 bytes or
// without a blank line gives status 0 and empty parts.
Response Split(const std::string& raw) {
    Response r;
    const std::size_t end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end == std::string::npos)
        return r;
    r.status = std::stoi(raw.substr(9, 3));
    r.head = raw.substr(0, end + 2);
    r.body = raw.substr(end + 4);
    return r;
}

// A GET in either request form, with a Host header and an extra X-Test header that the tests later
// look up in the recorded request.
std::string Get(const std::string& target, const std::string& host = "www.velkor.example") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nX-Test: yes\r\n\r\n";
}

TEST(UpdateSite, ServesFilesForBothRequestForms) {
    LocalUpdateSite site;
    site.WriteFile("/Updates/Velkor/файл 1.txt", "cyrillic and a blank");
    struct Row {
        const char* name;
        std::string target;
        std::string path;
    };
    // Each row requests the same file in a different form. The target percent-encodes the UTF-8
    // path in the third column, and the site must record the target as sent and the path decoded,
    // with the query dropped.
    const std::vector<Row> rows = {
        {"origin form", "/Updates/Velkor/%D1%84%D0%B0%D0%B9%D0%BB%201.txt", "/Updates/Velkor/файл 1.txt"},
        {"absolute form", "http://www.velkor.example/Updates/Velkor/%D1%84%D0%B0%D0%B9%D0%BB%201.txt",
         "/Updates/Velkor/файл 1.txt"},
        {"absolute form with port and query",
         "http://www.velkor.example:8080/Updates/Velkor/%D1%84%D0%B0%D0%B9%D0%BB%201.txt?v=2",
         "/Updates/Velkor/файл 1.txt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared per row so that exactly one recorded request belongs to this row.
        site.Site().ClearRequests();
        const Response r = Split(Exchange(site.Site().Port(), Get(row.target)));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "cyrillic and a blank");
        // "cyrillic and a blank" is 20 bytes.
        EXPECT_NE(r.head.find("Content-Length: 20\r\n"), std::string::npos) << r.head;
        EXPECT_NE(r.head.find("Connection: close\r\n"), std::string::npos) << r.head;
        const auto requests = site.Site().Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, row.target);
        EXPECT_EQ(requests[0].path, row.path);
        // The host comes from the Host header, not from the absolute target, so the row with port
        // 8080 still records the bare name.
        EXPECT_EQ(requests[0].host, "www.velkor.example");
        // The lookup ignores case: "x-test" finds the header sent as "X-Test".
        EXPECT_EQ(requests[0].Header("x-test"), "yes");
    }
}

TEST(UpdateSite, AnswersNotFoundForMissingFilesAndPathsOutsideTheRoot) {
    LocalUpdateSite site;
    site.WriteFile("/inside/a.txt", "inside");
    // A file next to the root, which no request may reach.
    std::ofstream(site.Root().parent_path() / (site.Root().filename().string() + "-secret.txt")) << "secret";
    // Climbs out of the root by one ".." segment to reach the file beside it.
    const std::string secret = "/../" + site.Root().filename().string() + "-secret.txt";
    struct Row {
        const char* name;
        std::string target;
        int status;
    };
    // Every escape attempt must end in 404, an encoded ".." and a ".." that would land back inside
    // the root included; only a target without a leading "/" gets 400.
    const std::vector<Row> rows = {
        {"missing file", "/inside/b.txt", 404},
        {"folder", "/inside", 404},
        {"parent segment", secret, 404},
        {"encoded parent segment", "/%2E%2E/" + site.Root().filename().string() + "-secret.txt", 404},
        {"parent segment inside", "/inside/../inside/a.txt", 404},
        {"absolute form escaping", "http://h" + secret, 404},
        {"not a path", "a.txt", 400},
        {"file", "/inside/a.txt", 200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Response r = Split(Exchange(site.Site().Port(), Get(row.target)));
        EXPECT_EQ(r.status, row.status);
        if (row.status == 200) {
            EXPECT_EQ(r.body, "inside");
        } else {
            // An error answer carries an HTML page that never holds the secret file's content, and
            // its Content-Length equals the page's size.
            EXPECT_NE(r.body.find("<html>"), std::string::npos);
            EXPECT_EQ(r.body.find("secret"), std::string::npos);
            EXPECT_NE(r.head.find("Content-Length: " + std::to_string(r.body.size()) + "\r\n"), std::string::npos);
        }
    }
    // The file lies beside the root rather than in it, so the test removes it itself.
    std::filesystem::remove(site.Root().parent_path() / (site.Root().filename().string() + "-secret.txt"));
}

TEST(UpdateSite, InjectsFaults) {
    LocalUpdateSite site;
    site.WriteFile("/file.bin", "0123456789");
    struct Row {
        const char* name;
        Fault fault;
        int status;
        std::string headPart; // must appear in the head
        std::string body;
    };
    // Each row replaces the fault on the same path. CutShort(10, 4) announces the ten file bytes
    // but delivers "0123"; Trickle(3, 1 ms) sends the ten bytes in ticks of 3, 3, 3 and 1, yet
    // they must arrive whole.
    const std::vector<Row> rows = {
        {"status with page", Fault::Status(500, "<html>broken</html>"), 500, "Content-Length: 19\r\n",
         "<html>broken</html>"},
        {"empty body", Fault::EmptyBody(), 200, "Content-Length: 0\r\n", ""},
        {"cut short, file bytes", Fault::CutShort(10, 4), 200, "Content-Length: 10\r\n", "0123"},
        {"redirect", Fault::Redirect(302, "file:///etc/passwd"), 302, "Location: file:///etc/passwd\r\n", ""},
        {"generated with length", Fault::Generated(100000), 200, "Content-Length: 100000\r\n", PatternBytes(0, 100000)},
        {"trickle", Fault::Trickle(3, std::chrono::milliseconds(1)), 200, "Content-Length: 10\r\n", "0123456789"},
        {"stall before headers", Fault::Stall(std::chrono::milliseconds(10), testsupport::StallPoint::BeforeHeaders),
         200, "Content-Length: 10\r\n", "0123456789"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        site.Site().SetFault("/file.bin", row.fault);
        const Response r = Split(Exchange(site.Site().Port(), Get("/file.bin")));
        EXPECT_EQ(r.status, row.status);
        EXPECT_NE(r.head.find(row.headPart), std::string::npos) << r.head;
        // A redirect's body is not fixed by the fault, so only its status and Location are
        // checked.
        if (row.fault.kind != Fault::Kind::Redirect) {
            // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch prints the size instead of up to
            // 100000 bytes.
            EXPECT_TRUE(r.body == row.body) << r.body.size() << " bytes";
        }
    }

    SCOPED_TRACE("generated without length");
    // Without Content-Length the body ends only when the site closes the connection, which is
    // where Exchange stops; 70000 bytes take more than one 65536-byte recv.
    site.Site().SetFault("/file.bin", Fault::Generated(70000, false));
    const Response r = Split(Exchange(site.Site().Port(), Get("/file.bin")));
    EXPECT_EQ(r.head.find("Content-Length"), std::string::npos) << r.head;
    EXPECT_TRUE(r.body == PatternBytes(0, 70000));

    SCOPED_TRACE("cleared");
    // After ClearFaults the path is served from the file again.
    site.Site().ClearFaults();
    EXPECT_EQ(Split(Exchange(site.Site().Port(), Get("/file.bin"))).body, "0123456789");
}

TEST(UpdateSite, SendsARawHeadAsGivenAndTheBytesAsked) {
    LocalUpdateSite site;
    site.WriteFile("/file.bin", "0123456789");
    const std::string partial = "HTTP/1.1 206 Partial Content\r\nContent-Length: 4\r\n\r\n";
    // Two status blocks and two conflicting Content-Length headers, which the site must send
    // unchanged because Raw adds nothing.
    const std::string twoBlocks =
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Length: 3\r\n\r\n";
    struct Row {
        const char* name;
        std::string request;
        Fault fault;
        std::string response; // the whole of it, byte for byte
    };
    // The body is capped by what exists: asking 50 bytes of a 10-byte file sends 10, a missing
    // file gives the pattern from offset 0, and a HEAD request gets the head alone.
    const std::vector<Row> rows = {
        {"the file's first bytes", Get("/file.bin"), Fault::Raw(partial, 4), partial + "0123"},
        {"more bytes asked than the file has", Get("/file.bin"), Fault::Raw(twoBlocks, 50), twoBlocks + "0123456789"},
        {"no file: the pattern", Get("/missing.bin"), Fault::Raw(partial, 1000), partial + PatternBytes(0, 1000)},
        {"no body bytes", Get("/file.bin"), Fault::Raw(partial, 0), partial},
        {"HEAD: the head alone", "HEAD /file.bin HTTP/1.1\r\nHost: h\r\n\r\n", Fault::Raw(partial, 4), partial},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clearing first drops the previous row's faults; both paths carry this one so the row for
        // a missing file is faulted too.
        site.Site().ClearFaults();
        site.Site().SetFault("/file.bin", row.fault);
        site.Site().SetFault("/missing.bin", row.fault);
        const std::string response = Exchange(site.Site().Port(), row.request);
        EXPECT_TRUE(response == row.response) << response.size() << " bytes: " << response.substr(0, 200);
    }
}

TEST(UpdateSite, ResetsTheConnection) {
    LocalUpdateSite site;
    // No file exists at this path, so the site sends the pattern and announces 2 * 1000 + 1024 =
    // 3024 bytes, more than it sends before the reset.
    site.Site().SetFault("/reset.bin", Fault::Reset(1000));
    const int fd = Connect(site.Site().Port());
    ASSERT_GE(fd, 0);
    const std::string request = Get("/reset.bin");
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    ssize_t n = 0;
    std::size_t total = 0;
    // Reads until the stream ends; errno is saved at once because close may overwrite it.
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        total += static_cast<std::size_t>(n);
    const int error = errno;
    ::close(fd);
    // An orderly close ends with recv returning 0; a reset makes the last recv fail with
    // ECONNRESET.
    EXPECT_EQ(n, -1) << "the connection ended in an orderly close, not a reset";
    EXPECT_EQ(error, ECONNRESET);
    // The 1000 body bytes plus room for the status line and headers.
    EXPECT_LE(total, 1000u + 200u);
}

TEST(UpdateSite, RecordsAndClearsRequests) {
    LocalUpdateSite site;
    Exchange(site.Site().Port(), Get("/a"));
    Exchange(site.Site().Port(), "HEAD /b HTTP/1.1\r\nHost: h\r\n\r\n");
    // A POST gets 405 yet is still recorded, and without a Host header its recorded host is empty.
    const Response posted = Split(Exchange(site.Site().Port(), "POST /c HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(posted.status, 405);
    ASSERT_EQ(site.Site().RequestCount(), 3u);
    const auto requests = site.Site().Requests();
    // Requests keep their arrival order, so index 1 is the HEAD sent second.
    EXPECT_EQ(requests[1].method, "HEAD");
    EXPECT_EQ(requests[1].host, "h");
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].host, "");
    site.Site().ClearRequests();
    EXPECT_EQ(site.Site().RequestCount(), 0u);
}

TEST(UpdateSite, StopsWhileConnectionsHang) {
    // A stalled answer, a client that never finishes its request and one that never reads:
    // the destructor must still return (the test would hang otherwise).
    auto site = std::make_unique<LocalUpdateSite>();
    site->WriteFile("/a.txt", "a");
    site->Site().SetFault("/a.txt", Fault::Stall(std::chrono::hours(1), testsupport::StallPoint::BeforeHeaders));
    // 1ull << 32 is 4294967296 bytes, far more than the socket buffers hold, so the site ends up
    // blocked sending to a client that never reads.
    site->Site().SetFault("/big.bin", Fault::Generated(1ull << 32));
    const int stalled = Connect(site->Site().Port());
    const int silent = Connect(site->Site().Port());
    const int notReading = Connect(site->Site().Port());
    ASSERT_GE(stalled, 0);
    ASSERT_GE(silent, 0);
    ASSERT_GE(notReading, 0);
    const std::string a = Get("/a.txt");
    const std::string big = Get("/big.bin");
    ::send(stalled, a.data(), a.size(), MSG_NOSIGNAL);
    ::send(silent, "GET /a.txt HT", 13, MSG_NOSIGNAL);
    ::send(notReading, big.data(), big.size(), MSG_NOSIGNAL);
    // Waits until the stalled and the unread requests are being handled, so the destructor meets
    // both in progress.
    ASSERT_TRUE(WaitUntil([&] { return site->Site().RequestCount() >= 2; }))
        << "the site recorded " << site->Site().RequestCount() << " of the 2 requests";
    // Destroying the site runs Stop, which has to end the one-hour stall and the blocked send.
    site.reset();
    char c;
    // The stall was before the headers, so nothing was sent: recv must see the close (0) or a
    // reset (-1), not the 30-second timeout that a still-open connection would give.
    const ssize_t got = ::recv(stalled, &c, 1, 0);
    const int error = errno;
    EXPECT_LE(got, 0);
    EXPECT_FALSE(got < 0 && (error == EAGAIN || error == EWOULDBLOCK))
        << "the connection was still open at the deadline";
    ::close(stalled);
    ::close(silent);
    ::close(notReading);
}

TEST(UpdateSite, ProgramServesUntilTerminated) {
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir.Path() / "root/Updates");
    std::ofstream(dir.Path() / "root/Updates/a.txt") << "from the program";
    const std::filesystem::path portFile = dir.Path() / "port";
    const std::filesystem::path output = dir.Path() / "out";

    const std::string root = (dir.Path() / "root").string();
    // argv points into args, which must outlive posix_spawn; the array ends with the null pointer
    // that exec expects.
    std::vector<std::string> args = {UPDATE_SITE_SERVER, "--root", root, "--port-file", portFile.string()};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout goes to a file so that its "listening on" line can be read after it has
    // ended.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, UPDATE_SITE_SERVER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    int port = 0;
    bool endedEarly = false;
    // The port file is renamed into place whole, so any number read is complete. While it is
    // missing, waitpid with WNOHANG returns nonzero once the child has ended, which stops the wait
    // early.
    const bool portWritten = WaitUntil([&] {
        std::ifstream in(portFile);
        if (in >> port)
            return true;
        port = 0;
        int status = 0;
        endedEarly = ::waitpid(pid, &status, WNOHANG) != 0;
        return endedEarly;
    });
    // A child that has neither ended nor written its port is killed and reaped so it does not
    // outlive the test.
    if (!portWritten && !endedEarly) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ASSERT_FALSE(endedEarly) << "the program ended early";
    ASSERT_TRUE(portWritten) << "the program wrote no port within the deadline";
    const Response r =
        Split(Exchange(static_cast<std::uint16_t>(port), Get("http://www.velkor.example/Updates/a.txt")));
    EXPECT_EQ(r.body, "from the program");

    // SIGTERM releases the program's sigwait; leaving the try block destroys the site and main
    // returns 0.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    // A program still running at the deadline is killed and reaped before the test fails, so none
    // is left behind.
    if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        FAIL() << "the program still ran at the deadline after SIGTERM";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream out(output);
    std::string line;
    std::getline(out, line);
    // The line was flushed with std::endl before the program started waiting, so the file holds
    // it, and its port must match the one in the port file.
    EXPECT_EQ(line, "listening on 127.0.0.1:" + std::to_string(port));
}

} // namespace
