// The download of one URL into one local file, on the real window against the local update site:
// results, what the local file and its folder hold afterwards, the log, the request on the wire,
// and the folder name and folder creation that come before the file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "WindowFixture.h"
#include "inet/WinInet.h"
#include "rtl/Classes.h"

namespace guitest {
namespace {

namespace fs = std::filesystem;
using testsupport::Fault;
using testsupport::PatternBytes;
using testsupport::RecordedRequest;
using testsupport::ScopedFileSizeLimit;
using testsupport::StallPoint;

// Content written into a local file before a download. Each test compares against it to show that
// a failed download left the former file as it was.
const std::string kFormer = "the former content of the local file\n";
// Prefix of the log line that CheckDir writes when it cannot make a folder. The expected line is
// this prefix followed by the folder exactly as it was passed.
const std::string kCannotCreateFolder = "Не могу создать директорию - ";

using testsupport::BindLoopback;
using testsupport::ModeOf;
using testsupport::NewFileMode;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

// Every name in the folder, hidden ones included.
std::set<std::string> Entries(const fs::path& folder) {
    // directory_iterator never yields "." or "..", so an empty set means an empty folder. It
    // throws when the folder is missing, so a comparison with an empty set also requires the
    // folder to exist.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Every temporary download file left anywhere below `root`.
std::vector<std::string> PartFilesBelow(const fs::path& root) {
    std::vector<std::string> found;
    // Matches ".part-" anywhere in a name, so hidden copies such as ".file.bin.part-…" are found
    // too, at any depth. It throws when `root` is missing.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().find(".part-") != std::string::npos)
            found.push_back(entry.path().string());
    return found;
}

std::size_t OpenDescriptors() {
    std::size_t n = 0;
    // Every count is taken the same way, so only the difference between two counts is used, never
    // a count on its own.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// The site closes its end of a connection on its own thread, a moment after the client has its
// answer; a client that keeps a handle open keeps its socket, and the count never comes back.
std::size_t DescriptorsAfterSettling(std::size_t baseline) {
    // Starts from a first reading so that a value exists even if the wait gives up. The lambda
    // stores every reading, so the result is the last count seen: within `baseline` once it
    // settled, or still above it after 10 s, which then fails the caller's expectation.
    std::size_t n = OpenDescriptors();
    testsupport::WaitUntil([&] { return (n = OpenDescriptors()) <= baseline; }, std::chrono::seconds(10));
    return n;
}

// A port on 127.0.0.1 that refuses connections while this object lives: bound, never listening.
class RefusingPort {
public:
    // BindLoopback fills m_port with the bound port. No listen call follows, so a connect to that
    // port is refused for as long as m_fd stays open.
    RefusingPort() { m_fd = BindLoopback(m_port, testsupport::kNotListening); }
    // Closing the socket frees the port, so the refusal only holds during this object's lifetime.
    ~RefusingPort() { ::close(m_fd); }
    std::uint16_t Port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// Enough of an FTP server on 127.0.0.1 for libcurl's anonymous passive-mode download of one
// file: one control connection at a time, every other path answered with 550.
class OneFileFtpServer {
public:
    // The listening socket and its port are set up before the thread starts, because AcceptLoop
    // reads m_listen at once.
    OneFileFtpServer(std::string path, std::string content) : m_path(std::move(path)), m_content(std::move(content)) {
        m_listen = BindLoopback(m_port, 4);
        m_thread = std::thread([this] { AcceptLoop(); });
    }
    ~OneFileFtpServer() {
        {
            // Under the lock, m_stopping is set and a live control connection is shut down. Its
            // ReadLine then fails and Serve returns, and a connection accepted after this point is
            // closed on sight.
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            if (m_control >= 0)
                ::shutdown(m_control, SHUT_RDWR);
        }
        ::shutdown(m_listen, SHUT_RDWR);
        // Joined before m_listen is closed, so the thread never uses a closed descriptor number.
        m_thread.join();
        ::close(m_listen);
    }
    // `path` is expected to begin with "/". The URL carries the port that BindLoopback chose.
    std::string Url(const std::string& path) const { return "ftp://127.0.0.1:" + std::to_string(m_port) + path; }
    // The commands received, in order, as sent without their line ends.
    std::vector<std::string> Commands() const {
        // Copied under the lock because the server thread appends to m_commands while a test reads
        // it.
        std::lock_guard lock(m_mutex);
        return m_commands;
    }

private:
    static void Send(int fd, const std::string& text) {
        for (std::size_t sent = 0; sent < text.size();) {
            // MSG_NOSIGNAL turns a client that has gone away into an error return instead of a
            // SIGPIPE that would end the test process.
            const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            // Any failure other than EINTR drops the rest of the text silently. An interrupted
            // call adds nothing and retries.
            if (n <= 0 && errno != EINTR)
                return;
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    }
    static bool ReadLine(int fd, std::string& line) {
        line.clear();
        char c = 0;
        // Reads one byte at a time, so no byte after the line end is taken from the socket.
        // Returns false when the connection ends or fails, even in the middle of a line, and that
        // partial line is dropped.
        while (::recv(fd, &c, 1, 0) == 1) {
            if (c == '\n') {
                // Strips the CR of a CRLF line end, so Commands holds the bare command text.
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return true;
            }
            line += c;
        }
        return false;
    }

    void AcceptLoop() {
        for (;;) {
            // SOCK_CLOEXEC keeps the connection out of any other installer process that a test
            // starts with exec.
            const int control = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (control < 0)
                return;
            {
                std::lock_guard lock(m_mutex);
                if (m_stopping) {
                    ::close(control);
                    return;
                }
                // Published under the lock so that the destructor can shut this connection down
                // while Serve blocks on it.
                m_control = control;
            }
            Serve(control);
            // Cleared under the same lock before close, so the destructor never shuts down a
            // descriptor number that may already be reused. The lock is held until the end of the
            // loop pass.
            std::lock_guard lock(m_mutex);
            m_control = -1;
            ::close(control);
        }
    }

    // The greeting must come first: the client waits for the 220 before it sends USER.
    void Serve(int control) {
        Send(control, "220 ready\r\n");
        // The current folder starts empty, so the first relative name resolves below "/".
        std::string folder;
        int passive = -1;
        std::string line;
        while (ReadLine(control, line)) {
            {
                std::lock_guard lock(m_mutex);
                m_commands.push_back(line);
            }
            // The verb is the text before the first blank, or the whole line when there is none.
            const std::string verb = line.substr(0, line.find(' '));
            const std::string argument = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
            // An absolute argument stands as it is. A relative one is joined to the current
            // folder: after "CWD files", `folder` is "/files", and "RETR body.bin" resolves to
            // "/files/body.bin", which matches m_path.
            const std::string file = argument.starts_with("/") ? argument : folder + "/" + argument;
            if (verb == "USER")
                Send(control, "331 password please\r\n");
            else if (verb == "PASS")
                Send(control, "230 logged in\r\n");
            else if (verb == "PWD")
                Send(control, "257 \"/\"\r\n");
            else if (verb == "CWD") {
                // Uses the same joining rule as `file`, so a relative CWD from "" gives "/files".
                folder = argument.starts_with("/") ? argument : folder + "/" + argument;
                Send(control, "250 ok\r\n");
            } else if (verb == "TYPE")
                Send(control, "200 ok\r\n");
            else if (verb == "EPSV") {
                // A repeated EPSV closes the previous data socket, so only one passive socket is
                // ever open per control connection.
                if (passive >= 0)
                    ::close(passive);
                std::uint16_t port = 0;
                // A fresh listening socket on a port chosen by BindLoopback, announced in the 229
                // format as "(|||port|)".
                passive = BindLoopback(port, 4);
                Send(control, "229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)\r\n");
            } else if (verb == "SIZE") {
                // Only the one served path has a size. Any other path gets 550.
                Send(control, file == m_path ? "213 " + std::to_string(m_content.size()) + "\r\n" : "550 no file\r\n");
            } else if (verb == "RETR" && file == m_path && passive >= 0) {
                // The 150 is sent before the accept because the client opens the data connection
                // once it has read it.
                Send(control, "150 sending\r\n");
                const int data = ::accept4(passive, nullptr, nullptr, SOCK_CLOEXEC);
                if (data >= 0) {
                    // Closing the data connection after the content tells the client where the
                    // file ends. The 226 follows on the control connection.
                    Send(data, m_content);
                    ::close(data);
                }
                Send(control, "226 done\r\n");
            } else if (verb == "QUIT") {
                Send(control, "221 bye\r\n");
                // Ends Serve. AcceptLoop then closes this connection and waits for the next one.
                break;
            } else if (verb == "RETR")
                Send(control, "550 no file\r\n");
            else
                Send(control, "502 not implemented\r\n");
        }
        // A passive socket that was never used by a RETR is closed with the control connection.
        if (passive >= 0)
            ::close(passive);
    }

    std::string m_path;
    std::string m_content;
    std::uint16_t m_port = 0;
    int m_listen = -1;
    // Guards m_control, m_stopping and m_commands, which the server thread and the test thread
    // share.
    mutable std::mutex m_mutex;
    int m_control = -1;
    bool m_stopping = false;
    std::vector<std::string> m_commands;
    // Declared last and started in the constructor's body, after every other member is ready.
    std::thread m_thread;
};

// Sets the network layer's connect and stall time-outs, in milliseconds, for its lifetime.
class ScopedLayerTimeouts {
public:
    ScopedLayerTimeouts(unsigned connectMs, unsigned stallMs) { InternetSetLayerTimeouts(connectMs, stallMs); }
    // Puts both time-outs at 60000 ms on leaving, whatever they were before.
    ~ScopedLayerTimeouts() { InternetSetLayerTimeouts(60000, 60000); }
};

class DownloadTest : public WindowTest {
protected:
    void SetUp() override {
        // The base fixture is set up before the window is created, so the window sees the
        // fixture's drives and code page.
        WindowTest::SetUp();
        CreateWindow();
        // Drops whatever the window's creation put in the log, so LogTexts shows only the lines
        // the tested calls write.
        m_form->MemoInform->Lines()->Clear();
    }

    // The program's 8-bit text (system code page) for a UTF-8 text.
    static AnsiString A(const std::string& utf8) { return UnicodeToAnsi(U16(utf8)); }
    // Maps a path below drive C: to the real folder behind that drive, for checks made with
    // std::filesystem.
    fs::path NativeC(const std::string& relative) const { return m_driveC.Path() / relative; }
    // Gives the decoded paths of every request the site recorded since its last ClearRequests, in
    // order.
    std::vector<std::string> RequestedPaths() {
        std::vector<std::string> paths;
        for (const RecordedRequest& r : m_site.Site().Requests())
            paths.push_back(r.path);
        return paths;
    }

    // The local update site. Its WriteFile returns the native path of the file it wrote.
    testsupport::LocalUpdateSite m_site;
};

// ---- One download against each kind of server behaviour -----------------------------------------

enum class Outcome {
    WholeBody,  // the body's size; the local file holds the body
    Incomplete, // 0; a former file keeps its content, none is created; the folder is made
    NotOpened,  // -1; nothing on disk is created or changed, the folder included
};

// What a download into `nativeFile` left, by its outcome. A former file had `formerMode`; the
// folder of a file without a former one was missing, and so was its parent.
void ExpectOutcome(Outcome outcome, int result, const std::string& body, const fs::path& nativeFile, bool former,
                   mode_t formerMode) {
    // Expected folder listings name only the local file, so any stray temporary or hidden file
    // fails the check.
    const std::string name = nativeFile.filename().string();
    switch (outcome) {
    case Outcome::WholeBody:
        EXPECT_EQ(result, static_cast<int>(body.size()));
        // After a whole download, the folder holds the local file and nothing else.
        EXPECT_EQ(Entries(nativeFile.parent_path()), std::set<std::string>{name});
        EXPECT_TRUE(ReadFileBytes(nativeFile) == body) << "the local file does not hold the body";
        // A replaced file keeps its former mode. A new file gets the mode that NewFileMode gives.
        EXPECT_EQ(ModeOf(nativeFile), former ? formerMode : NewFileMode());
        break;
    case Outcome::Incomplete:
    case Outcome::NotOpened:
        EXPECT_EQ(result, outcome == Outcome::Incomplete ? 0 : -1);
        // Both failures leave a former file with its content, its mode and no companion files.
        if (former) {
            EXPECT_EQ(Entries(nativeFile.parent_path()), std::set<std::string>{name});
            EXPECT_EQ(ReadFileBytes(nativeFile), kFormer);
            EXPECT_EQ(ModeOf(nativeFile), formerMode);
        } else if (outcome == Outcome::Incomplete) {
            // Incomplete without a former file: the folder was made but stays empty, so no file
            // was created for the partial body.
            ASSERT_TRUE(fs::is_directory(nativeFile.parent_path()));
            EXPECT_EQ(Entries(nativeFile.parent_path()), std::set<std::string>{});
        } else {
            // Rows use a path ending in ".../sub/name". For "rows/3-fresh/sub/file.bin", a missing
            // "rows/3-fresh" shows that not even the first level of the folder was made.
            EXPECT_FALSE(fs::exists(nativeFile.parent_path().parent_path()));
        }
        break;
    }
}

struct ServerRow {
    // Names the row in the trace.
    const char* name;
    // Prepares the site and gives the URL, as UTF-8 text.
    std::function<std::string()> arrange;
    Outcome outcome;
    // Compared only when the outcome is WholeBody.
    std::string body;               // the body that a whole download leaves in the file
    std::vector<std::string> paths; // the decoded paths the site was asked for, in order
    // When set, `paths` is one turn of the cycle and the actual list must repeat it.
    bool pathsRepeat = false;       // the paths form a cycle that was gone round more than once
    // Compared with the request-target as sent on the wire, for example with its percent-encoding.
    const char* target = nullptr;   // the request-target of the first request as sent, when checked
    // The name of the local file inside the row's folder.
    const char* localName = "file.bin";
};

TEST_F(DownloadTest, EachServerBehaviourGivesItsResultAndFileWithAndWithoutAFormerFile) {
    // Short enough that the stalled rows end soon, long enough for the trickle's pauses.
    ScopedLayerTimeouts timeouts(5000, 700);
    // Kept alive for the whole test, so refusedUrl is refused in both of its runs.
    RefusingPort refusing;
    testsupport::UpdateSite& site = m_site.Site();
    // PatternBytes(offset, n) gives n bytes of the site's pattern from that offset. Here that is
    // 25000 bytes starting at offset 7.
    const std::string body = PatternBytes(7, 25000);
    const std::string errorPage = "<html><body>no such file here</body></html>";

    // A file on the site, optionally served through a fault; a fault alone; a URL as it is.
    auto file = [&](std::string path, std::string content, std::optional<Fault> fault = std::nullopt) {
        // path, content and fault are captured by value, so the returned lambda stays valid after
        // this call ends. It rewrites the file and fault each time it runs.
        return [&, path, content, fault] {
            m_site.WriteFile(path, content);
            if (fault)
                site.SetFault(path, *fault);
            return m_site.Url(path);
        };
    };
    // A fault alone, with no file written at that path.
    auto faulted = [&](std::string path, Fault fault) {
        return [&, path, fault] {
            site.SetFault(path, fault);
            return m_site.Url(path);
        };
    };
    auto fixed = [](std::string url) { return [url] { return url; }; };
    // Points at the refusing port, so no request ever reaches the site and the row expects an
    // empty path list.
    const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(refusing.Port()) + "/files/body.bin";
    // Written once and shared by the "whole body" and "redirect, followed" rows.
    m_site.WriteFile("/files/body.bin", body);
    // The native path of a file the site holds. A redirect to it as a file: URL must not be
    // followed, so only the first path is asked for.
    const fs::path secret = m_site.WriteFile("/files/local-secret.bin", body);
    using std::chrono::milliseconds;
    using std::chrono::seconds;

    // clang-format off
    const ServerRow rows[] = {
        {"whole body", fixed(m_site.Url("/files/body.bin")), Outcome::WholeBody, body, {"/files/body.bin"}},
        {"body of exactly one block", file("/files/block.bin", PatternBytes(3, 10240)), Outcome::WholeBody,
         PatternBytes(3, 10240), {"/files/block.bin"}},
        {"one-byte body", file("/files/one.bin", "x"), Outcome::WholeBody, "x", {"/files/one.bin"}},
        {"body without a length, ended by the close", faulted("/gen/open.bin", Fault::Generated(33333, false)),
         Outcome::WholeBody, PatternBytes(0, 33333), {"/gen/open.bin"}},
        {"404 with an error page", faulted("/files/gone.bin", Fault::Status(404, errorPage)), Outcome::NotOpened, "",
         {"/files/gone.bin"}},
        {"file missing on the site", fixed(m_site.Url("/files/never-there.bin")), Outcome::NotOpened, "",
         {"/files/never-there.bin"}},
        {"500 with an error page", faulted("/files/broken.bin", Fault::Status(500, errorPage)), Outcome::NotOpened, "",
         {"/files/broken.bin"}},
        {"empty body", faulted("/files/empty.bin", Fault::EmptyBody()), Outcome::Incomplete, "", {"/files/empty.bin"}},
        {"cut short of its length", faulted("/files/short.bin", Fault::CutShort(50000, 20000)), Outcome::Incomplete, "",
         {"/files/short.bin"}},
        {"reset in the middle of the body", file("/files/reset.bin", PatternBytes(0, 100000), Fault::Reset(30000)),
         Outcome::Incomplete, "", {"/files/reset.bin"}},
        {"stall after the headers, longer than the stall time-out",
         file("/files/stall.bin", body, Fault::Stall(seconds(60), StallPoint::AfterHeaders)), Outcome::Incomplete, "",
         {"/files/stall.bin"}},
        {"stall before the headers, longer than the stall time-out",
         file("/files/silent.bin", body, Fault::Stall(seconds(60), StallPoint::BeforeHeaders)), Outcome::NotOpened, "",
         {"/files/silent.bin"}},
        {"slow trickle with pauses shorter than the stall time-out",
         file("/files/slow.bin", PatternBytes(11, 3000), Fault::Trickle(250, milliseconds(15))), Outcome::WholeBody,
         PatternBytes(11, 3000), {"/files/slow.bin"}},
        {"201 with a body: a success status", faulted("/files/created.bin", Fault::Status(201, "created here")),
         Outcome::WholeBody, "created here", {"/files/created.bin"}},
        {"206 to a request without a range: a part, not the file",
         faulted("/files/partial.bin", Fault::Status(206, "a part")), Outcome::NotOpened, "", {"/files/partial.bin"}},
        {"two different lengths",
         faulted("/files/two-lengths.bin",
                 Fault::Raw("HTTP/1.1 200 OK\r\nContent-Length: 25000\r\nContent-Length: 10\r\n\r\n", 25000)),
         Outcome::NotOpened, "", {"/files/two-lengths.bin"}},
        {"204 without a body", faulted("/files/nothing.bin", Fault::Status(204, "")), Outcome::Incomplete, "",
         {"/files/nothing.bin"}},
        {"302 without a Location", faulted("/files/found.bin", Fault::Status(302, errorPage)), Outcome::NotOpened, "",
         {"/files/found.bin"}},
        {"301 without a Location", faulted("/files/moved-away.bin", Fault::Status(301, errorPage)),
         Outcome::NotOpened, "", {"/files/moved-away.bin"}},
        {"300 without a Location", faulted("/files/choices.bin", Fault::Status(300, errorPage)), Outcome::NotOpened,
         "", {"/files/choices.bin"}},
        {"302 with an empty Location", faulted("/files/empty-location.bin", Fault::Redirect(302, "")),
         Outcome::NotOpened, "", {"/files/empty-location.bin"}},
        {"303 with an empty Location", faulted("/files/see-other.bin", Fault::Redirect(303, "")), Outcome::NotOpened,
         "", {"/files/see-other.bin"}},
        {"307 with a Location of blanks", faulted("/files/blank-location.bin", Fault::Redirect(307, "   ")),
         Outcome::NotOpened, "", {"/files/blank-location.bin"}},
        {"304 without a body", faulted("/files/not-modified.bin", Fault::Status(304, "")), Outcome::NotOpened, "",
         {"/files/not-modified.bin"}},
        {"redirect to a 302 without a Location", [&] {
             // The first redirect is followed. The 302 without a Location that it leads to ends
             // the download as not opened, after both paths were requested.
             site.SetFault("/files/hop.bin", Fault::Redirect(301, "/files/stop.bin"));
             site.SetFault("/files/stop.bin", Fault::Status(302, errorPage));
             return m_site.Url("/files/hop.bin");
         }, Outcome::NotOpened, "", {"/files/hop.bin", "/files/stop.bin"}},
        {"redirect, followed", faulted("/files/old.bin", Fault::Redirect(302, "/files/body.bin")), Outcome::WholeBody,
         body, {"/files/old.bin", "/files/body.bin"}},
        {"redirect to a missing file", faulted("/files/moved.bin", Fault::Redirect(301, "/files/nowhere.bin")),
         Outcome::NotOpened, "", {"/files/moved.bin", "/files/nowhere.bin"}},
        {"redirect to a file: URL", faulted("/files/to-file.bin", Fault::Redirect(302, "file://" + secret.string())),
         Outcome::NotOpened, "", {"/files/to-file.bin"}},
        {"redirect loop", [&] {
             // a redirects to b and b back to a, so requests alternate a, b, a, b… until the
             // download gives up.
             site.SetFault("/loop/a.bin", Fault::Redirect(302, "/loop/b.bin"));
             site.SetFault("/loop/b.bin", Fault::Redirect(307, "/loop/a.bin"));
             return m_site.Url("/loop/a.bin");
         }, Outcome::NotOpened, "", {"/loop/a.bin", "/loop/b.bin"}, /*pathsRepeat=*/true},
        {"unknown host", fixed("http://velkor-download-test.invalid/files/body.bin"), Outcome::NotOpened, "", {}},
        {"refused port", fixed(refusedUrl), Outcome::NotOpened, "", {}},
        {"URL with a blank", file("/files/with blank.txt", "blank\r\n"), Outcome::WholeBody, "blank\r\n",
         {"/files/with blank.txt"}, false, "/files/with%20blank.txt"},
        {"URL with Cyrillic letters", file("/files/Программа.txt", "кириллица"), Outcome::WholeBody, "кириллица",
         {"/files/Программа.txt"}, false, "/files/%D0%9F%D1%80%D0%BE%D0%B3%D1%80%D0%B0%D0%BC%D0%BC%D0%B0.txt",
         "Программа.txt"},
    };
    // clang-format on

    int index = 0;
    // `index` gives each row folders of its own, so no row sees another row's files.
    for (const ServerRow& row : rows) {
        ++index;
        // Faults from the previous row are cleared before `arrange` sets this row's faults, since
        // rows reuse paths such as /files/body.bin.
        site.ClearFaults();
        const std::string url = row.arrange();
        for (const bool former : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (former ? ", over a former file" : ", no former file"));
            // For the third row this gives "rows/3-fresh/sub" without a former file and
            // "rows/3-former/sub" with one.
            const std::string folder = "rows/" + std::to_string(index) + (former ? "-former" : "-fresh") + "/sub";
            const fs::path nativeFile = NativeC(folder + "/" + row.localName);
            // An unusual mode, so that a kept mode cannot be the default one by chance.
            const mode_t formerMode = 0751;
            if (former) {
                WriteFileBytes(nativeFile, kFormer);
                fs::permissions(nativeFile, static_cast<fs::perms>(formerMode));
            }
            // Cleared per run, so the path checks below see only this run's requests.
            site.ClearRequests();
            m_form->MemoInform->Lines()->Clear();

            // The URL and the local path go in as 8-bit text in the system code page, as the
            // program takes them. The Cyrillic row depends on that conversion.
            const int result = m_form->DownloadFile(A(url), A(CPath(folder + "/" + row.localName)));

            ExpectOutcome(row.outcome, result, row.body, nativeFile, former, formerMode);
            // No ".part-" file is left anywhere on drive C:, whatever the outcome.
            EXPECT_EQ(PartFilesBelow(m_driveC.Path()), std::vector<std::string>{});
            // DownloadFile writes nothing to the log for any of these outcomes.
            EXPECT_EQ(LogTexts(), std::vector<std::string>{});

            const std::vector<std::string> paths = RequestedPaths();
            if (row.pathsRepeat) {
                // With the two loop paths, more than four requests are required, showing the cycle
                // was gone round more than once.
                EXPECT_GT(paths.size(), 2 * row.paths.size());
                for (std::size_t i = 0; i < paths.size(); ++i)
                    EXPECT_EQ(paths[i], row.paths[i % row.paths.size()]);
            } else {
                // Exact list. It is empty for the unknown host and the refused port, where no
                // request reaches the site.
                EXPECT_EQ(paths, row.paths);
            }
            if (row.target) {
                const auto requests = site.Requests();
                ASSERT_FALSE(requests.empty());
                // Only the first request's target is checked. That is the one built from the URL
                // the test passed in.
                EXPECT_EQ(requests.front().target, row.target);
            }
        }
    }
}

// An ftp address has no HTTP status to judge: its file is downloaded as an http one with a
// success status is, and a file the server does not have is not opened.
TEST_F(DownloadTest, FtpAddressWithoutAnHttpStatusIsDownloaded) {
    const std::string body = PatternBytes(17, 25000);
    // Serves only /files/body.bin. Every other path gets 550 from the server.
    OneFileFtpServer ftp("/files/body.bin", body);
    const struct {
        const char* name;
        std::string url;
        Outcome outcome;
    } rows[] = {
        {"file on the server", ftp.Url("/files/body.bin"), Outcome::WholeBody},
        {"file missing on the server", ftp.Url("/files/never-there.bin"), Outcome::NotOpened},
    };
    int index = 0;
    for (const auto& row : rows) {
        ++index;
        for (const bool former : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (former ? ", over a former file" : ", no former file"));
            // Separate folders per row and per former-file case, as in the HTTP test.
            const std::string folder = "ftp/" + std::to_string(index) + (former ? "-former" : "-fresh") + "/sub";
            const fs::path nativeFile = NativeC(folder + "/file.bin");
            const mode_t formerMode = 0751;
            if (former) {
                WriteFileBytes(nativeFile, kFormer);
                fs::permissions(nativeFile, static_cast<fs::perms>(formerMode));
            }
            // Both rows are judged by the same expectations as HTTP downloads, through
            // ExpectOutcome.
            const int result = m_form->DownloadFile(A(row.url), A(CPath(folder + "/file.bin")));
            ExpectOutcome(row.outcome, result, body, nativeFile, former, formerMode);
        }
    }
    // The downloads went over FTP in passive mode, as the flags ask.
    const std::vector<std::string> commands = ftp.Commands();
    // The RETR carries the bare file name, so the client changed folder first and asked for the
    // file relative to it.
    EXPECT_NE(std::find(commands.begin(), commands.end(), "RETR body.bin"), commands.end());
    // EPSV in the list shows a passive data connection was used.
    EXPECT_NE(std::find(commands.begin(), commands.end(), "EPSV"), commands.end());
    EXPECT_EQ(LogTexts(), std::vector<std::string>{});
}

// The file that this process writes without a name in `folder`: its descriptor's link in /proc
// reads "<folder>/#<inode> (deleted)". Opened again for reading, so that its size and link count
// can be watched without racing the descriptor's close; -1 when there is none.
int OpenUnnamedFileIn(const fs::path& folder) {
    // The prefix is "<folder>/#", which the link text of an unlinked file begins with.
    const std::string prefix = folder.string() + "/#";
    std::error_code ec;
    // The error_code overloads keep a descriptor that closes during the scan from throwing. Such
    // an entry is skipped instead.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with(prefix) && target.ends_with(" (deleted)"))
            return ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    }
    return -1;
}

// While the body arrives, it grows in a file that has no name in the folder: the folder holds the
// former file and nothing else, hidden or not, and the former file stays whole until the new body
// is complete.
TEST_F(DownloadTest, BodyGrowsInAnUnnamedFileWhileTheFolderHoldsOnlyTheFormerFile) {
    const std::string body = PatternBytes(5, 40000);
    m_site.WriteFile("/files/slow.bin", body);
    // 2500 bytes per piece with 40 ms pauses: 40000 / 2500 = 16 pieces, about 0.64 s of arrival to
    // sample.
    m_site.Site().SetFault("/files/slow.bin", Fault::Trickle(2500, std::chrono::milliseconds(40)));
    const fs::path nativeFile = NativeC("Programs/Velkor/slow.bin");
    WriteFileBytes(nativeFile, kFormer);
    const fs::path folder = nativeFile.parent_path();
    // Without unnamed files this test has nothing to observe, so it is skipped instead of failed.
    if (!testsupport::UnnamedFilesWorkIn(folder))
        GTEST_SKIP() << "the temporary folder's file system has no unnamed files";

    // Atomic because the main thread sets it while the watcher reads it.
    std::atomic<bool> done{false};
    // These three are written only by the watcher and read only after the join, which orders the
    // accesses.
    std::set<std::string> namesWhileArriving;
    int samplesWithPartOfTheBody = 0;
    bool formerAlwaysWhole = true;
    std::thread watcher([&] {
        // Kept open once found, so the file's size and link count stay observable to the end.
        int unnamed = -1;
        while (!done) {
            if (unnamed < 0)
                unnamed = OpenUnnamedFileIn(folder);
            const std::set<std::string> names = Entries(folder);
            const std::string now = ReadFileBytes(nativeFile);
            // A read that ends as the download returns is not judged. Any other content than the
            // former file or the whole body means the file was changed in place.
            if (!done && now != kFormer && now != body)
                formerAlwaysWhole = false;
            // Read after the listing: a file that still has no link had none during the listing
            // either, so the listing was taken before the body was given its name.
            struct stat st {};
            if (unnamed >= 0 && ::fstat(unnamed, &st) == 0 && st.st_nlink == 0) {
                namesWhileArriving.insert(names.begin(), names.end());
                // Only sizes strictly between 0 and the full 40000 bytes count as the body
                // growing.
                if (st.st_size > 0 && st.st_size < static_cast<off_t>(body.size()))
                    ++samplesWithPartOfTheBody;
            }
            // At 2 ms between samples, the 0.64 s download is sampled many times.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (unnamed >= 0)
            ::close(unnamed);
    });
    const int result = m_form->DownloadFile(m_site.Url("/files/slow.bin"), CPath("Programs/Velkor/slow.bin"));
    // Set only after DownloadFile returns. The watcher is joined before any of its results are
    // read.
    done = true;
    watcher.join();

    EXPECT_EQ(result, static_cast<int>(body.size()));
    EXPECT_TRUE(ReadFileBytes(nativeFile) == body);
    EXPECT_TRUE(formerAlwaysWhole);
    EXPECT_GT(samplesWithPartOfTheBody, 0) << "the body was never seen growing in an unnamed file";
    // During arrival, the only name in the folder was the local file: no hidden or temporary name
    // appeared.
    EXPECT_EQ(namesWhileArriving, std::set<std::string>{"slow.bin"});
    EXPECT_EQ(Entries(folder), std::set<std::string>{"slow.bin"});
}

// A write that fails for real (the file size limit of the process standing in for a full disk)
// gives 0; a former file keeps its content and no temporary file is left.
TEST_F(DownloadTest, FailedWriteGivesZeroAndKeepsTheFormerFile) {
    // Both limits below are under these 200000 bytes.
    const std::string body = PatternBytes(0, 200000);
    m_site.WriteFile("/files/big.bin", body);
    const struct {
        const char* name;
        rlim_t limit;
    } rows[] = {
        {"a write that stops part-way", 50000},
        {"a write that cannot put a single byte", 4 * 10240},
    };
    int index = 0;
    for (const auto& row : rows) {
        ++index;
        for (const bool former : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (former ? ", over a former file" : ", no former file"));
            // No "sub" level here. The folder of a fresh download must still exist and stay empty.
            const std::string folder = "full/" + std::to_string(index) + (former ? "-former" : "-fresh");
            const fs::path nativeFile = NativeC(folder + "/big.bin");
            if (former)
                WriteFileBytes(nativeFile, kFormer);
            int result = 0;
            {
                // The limit covers only this block. Later reads and writes by the test are not
                // limited.
                ScopedFileSizeLimit full(row.limit);
                ASSERT_TRUE(full.Ok());
                result = m_form->DownloadFile(m_site.Url("/files/big.bin"), CPath(folder + "/big.bin"));
            }
            EXPECT_EQ(result, 0);
            if (former) {
                EXPECT_EQ(ReadFileBytes(nativeFile), kFormer);
                EXPECT_EQ(Entries(nativeFile.parent_path()), std::set<std::string>{"big.bin"});
            } else {
                // Entries would throw on a missing folder, so this also requires that the folder
                // was made.
                EXPECT_EQ(Entries(nativeFile.parent_path()), std::set<std::string>{});
            }
        }
    }
    // The same download without the limit goes through: the limit was what failed.
    EXPECT_EQ(m_form->DownloadFile(m_site.Url("/files/big.bin"), CPath("full/free/big.bin")), 200000);
    EXPECT_TRUE(ReadFileBytes(NativeC("full/free/big.bin")) == body);
    EXPECT_EQ(LogTexts(), std::vector<std::string>{});
}

// ---- Hidden copies, owner and group ------------------------------------------------------------------

struct WayRow {
    const char* name;
    bool unnamed;
};
// Each test that uses these runs once on the unnamed way and once with the named way forced.
const WayRow kWays[] = {{"unnamed file", true}, {"named file forced", false}};

// The hidden names in `folder` that begin like those of `fileName`.
std::vector<std::string> HiddenCopiesOf(const fs::path& folder, const std::string& fileName) {
    std::vector<std::string> names;
    for (const std::string& name : Entries(folder))
        if (name.starts_with("." + fileName + ".part-"))
            names.push_back(name);
    return names;
}

// A download killed while its body arrives leaves its hidden named file where the file system has
// no unnamed files, and a kill between the link and the rename leaves a whole hidden copy on any
// file system. The next replacement of that file removes both, and nothing else.
TEST_F(DownloadTest, NextReplacementRemovesTheHiddenCopiesThatKilledDownloadsLeft) {
    const std::string body = PatternBytes(9, 60000);
    m_site.WriteFile("/files/file.bin", body);
    m_site.WriteFile("/files/stalled.bin", body);
    // The 60 s stall after the headers holds the child's download, with its hidden file in place,
    // until it is killed.
    m_site.Site().SetFault("/files/stalled.bin", Fault::Stall(std::chrono::seconds(60), StallPoint::AfterHeaders));
    // A hidden copy that belongs to another file. The replacement must leave it alone.
    const std::string otherCopy = ".other.bin.part-AbCd1234";
    // A hidden copy of file.bin that holds the whole body, as a kill between the link and the
    // rename leaves one.
    const std::string wholeCopy = ".file.bin.part-Whol1234";
    int index = 0;
    for (const WayRow& way : kWays) {
        ++index;
        SCOPED_TRACE(way.name);
        const std::string folder = "killed/" + std::to_string(index);
        const fs::path nativeFile = NativeC(folder + "/file.bin");
        const fs::path nativeFolder = nativeFile.parent_path();
        // `continue` rather than a skip, so the named way still runs where unnamed files are
        // missing.
        if (way.unnamed && !testsupport::UnnamedFilesWorkIn(m_driveC.Path()))
            continue;
        WriteFileBytes(nativeFile, kFormer);
        fs::permissions(nativeFile, static_cast<fs::perms>(0751));
        WriteFileBytes(nativeFolder / otherCopy, "a copy of another file");
        WriteFileBytes(nativeFolder / wholeCopy, body);

        // A download of another installer on the named way, killed while it waits for its body.
        ChildProcess killed(StartAnotherInstaller(
            false, {"download", m_site.Url("/files/stalled.bin"), CPath(folder + "/file.bin"), "0"}));
        ASSERT_TRUE(killed.Started());
        // Two copies are waited for: the planted whole copy and the one the child made. The
        // assertion after the kill decides whether that happened.
        testsupport::WaitUntil([&] { return HiddenCopiesOf(nativeFolder, "file.bin").size() == 2; });
        killed.Kill();
        const int status = killed.Wait();
        // Ended by a signal, not by exiting, so the child cleaned nothing up.
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_EQ(HiddenCopiesOf(nativeFolder, "file.bin").size(), 2u) << "the killed download left no copy";

        // Chooses the way for this process's own download while the object lives.
        ScopedReplacingWay replacingWay(way.unnamed);
        const int result = m_form->DownloadFile(m_site.Url("/files/file.bin"), CPath(folder + "/file.bin"));

        EXPECT_EQ(result, static_cast<int>(body.size()));
        // Both copies of file.bin are gone and the other file's copy is left.
        EXPECT_EQ(Entries(nativeFolder), (std::set<std::string>{"file.bin", otherCopy}));
        EXPECT_TRUE(ReadFileBytes(nativeFile) == body) << "the local file does not hold the body";
        EXPECT_EQ(ModeOf(nativeFile), 0751u);
        EXPECT_EQ(ReadFileBytes(nativeFolder / otherCopy), "a copy of another file");
    }
    EXPECT_EQ(LogTexts(), std::vector<std::string>{});
}

// Where the file system has no unnamed files, two installers may download the same file into one
// folder at once, each into a hidden copy of its own. The one that finishes first must leave the
// copy of the one still downloading alone, so that its download completes and puts its content in
// place; a copy that a killed download left is still removed by that first replacement.
TEST_F(DownloadTest, ReplacementLeavesTheCopyOfADownloadStillRunningAndRemovesAKilledOnes) {
    const std::string slowBody = PatternBytes(100, 60000);
    const std::string fastBody = PatternBytes(200, 30000);
    m_site.WriteFile("/slow/Big.dat", slowBody);
    m_site.WriteFile("/fast/Big.dat", fastBody);
    m_site.WriteFile("/stalled/Big.dat", fastBody);
    // About three seconds for the slow body, while the whole fast download takes milliseconds.
    m_site.Site().SetFault("/slow/Big.dat", Fault::Trickle(2000, std::chrono::milliseconds(100)));
    // Stalled long enough that its copy exists when the child is killed.
    m_site.Site().SetFault("/stalled/Big.dat", Fault::Stall(std::chrono::seconds(60), StallPoint::AfterHeaders));
    const fs::path nativeFolder = NativeC("shared");
    const fs::path nativeFile = nativeFolder / "Big.dat";
    // All three downloads write to the same local file.
    const std::string local = CPath("shared/Big.dat");
    WriteFileBytes(nativeFile, kFormer);
    fs::permissions(nativeFile, static_cast<fs::perms>(0751));
    // This process uses the named way too, as the two children do.
    ScopedReplacingWay named(false);

    // A download of another installer, on the named way; its exit status tells whether it got
    // `expected` bytes.
    auto startDownload = [&](const std::string& path, std::size_t expected) {
        // The child exits with 0 only when DownloadFile gave `expected` bytes.
        return StartAnotherInstaller(false, {"download", m_site.Url(path), local, std::to_string(expected)});
    };
    auto copies = [&] {
        const std::vector<std::string> names = HiddenCopiesOf(nativeFolder, "Big.dat");
        return std::set<std::string>(names.begin(), names.end());
    };

    ChildProcess killed(startDownload("/stalled/Big.dat", 0));
    ASSERT_TRUE(killed.Started());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return copies().size() == 1; })) << "the stalled download made no copy";
    // The killed child's copy is recorded, so that the slow child's copy can be told apart from
    // it.
    const std::string killedCopy = *copies().begin();
    killed.Kill();
    const int killedStatus = killed.Wait();
    // SIGKILL gives the child no chance to remove its own copy.
    ASSERT_TRUE(WIFSIGNALED(killedStatus) && WTERMSIG(killedStatus) == SIGKILL);

    ChildProcess slow(startDownload("/slow/Big.dat", slowBody.size()));
    ASSERT_TRUE(slow.Started());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return copies().size() == 2; })) << "the slow download made no copy";
    std::set<std::string> slowCopies = copies();
    // Of the two copies, the one that is not the killed child's belongs to the slow child.
    slowCopies.erase(killedCopy);
    ASSERT_EQ(slowCopies.size(), 1u);
    const std::string slowCopy = *slowCopies.begin();

    // 30000 bytes with no fault, so it ends while the slow body is still arriving.
    const int result = m_form->DownloadFile(m_site.Url("/fast/Big.dat"), local);

    int status = 0;
    // The slow child must still be running here, or the check of its copy below proves nothing.
    ASSERT_TRUE(slow.Running(status)) << "the slow download ended before the fast one";
    EXPECT_EQ(result, static_cast<int>(fastBody.size()));
    EXPECT_TRUE(ReadFileBytes(nativeFile) == fastBody) << "the local file does not hold the fast body";
    // The killed copy is removed and the running download's copy is kept.
    EXPECT_EQ(Entries(nativeFolder), (std::set<std::string>{"Big.dat", slowCopy}));

    status = slow.Wait();
    // The slow child got all 60000 bytes, so its copy survived the fast replacement.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the slow download did not complete";
    EXPECT_TRUE(ReadFileBytes(nativeFile) == slowBody) << "the local file does not hold the slow body";
    // The slow child's own rename consumed its copy, leaving only the local file.
    EXPECT_EQ(Entries(nativeFolder), std::set<std::string>{"Big.dat"});
    // The mode survives both replacements.
    EXPECT_EQ(ModeOf(nativeFile), 0751u);
    EXPECT_EQ(LogTexts(), std::vector<std::string>{});
}

// An update run as root keeps the owner and the group of the file it replaces, with its mode.
TEST_F(DownloadTest, UpdateKeepsTheOwnerAndGroupOfTheFormerFile) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root may give a file to another user";
    const std::string body = PatternBytes(21, 30000);
    m_site.WriteFile("/files/file.bin", body);
    // An owner and a group that differ from the test's own, so a kept value cannot match by
    // chance.
    const uid_t owner = 4242;
    const gid_t group = 4343;
    int index = 0;
    for (const WayRow& way : kWays) {
        ++index;
        SCOPED_TRACE(way.name);
        const std::string folder = "owned/" + std::to_string(index);
        const fs::path nativeFile = NativeC(folder + "/file.bin");
        WriteFileBytes(nativeFile, kFormer);
        ASSERT_EQ(::chown(nativeFile.c_str(), owner, group), 0);
        fs::permissions(nativeFile, static_cast<fs::perms>(0751));

        ScopedReplacingWay replacingWay(way.unnamed);
        const int result = m_form->DownloadFile(m_site.Url("/files/file.bin"), CPath(folder + "/file.bin"));

        EXPECT_EQ(result, static_cast<int>(body.size()));
        EXPECT_TRUE(ReadFileBytes(nativeFile) == body) << "the local file does not hold the body";
        EXPECT_EQ(Entries(nativeFile.parent_path()), std::set<std::string>{"file.bin"});
        struct stat st {};
        ASSERT_EQ(::stat(nativeFile.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, owner);
        EXPECT_EQ(st.st_gid, group);
        // 07777 drops the file-type bits and compares the permission and special bits.
        EXPECT_EQ(st.st_mode & 07777, 0751u);
    }
}

// ---- Empty and blank arguments ----------------------------------------------------------------------

TEST_F(DownloadTest, EmptyUrlOrLocalPathGivesZeroAndOpensNothing) {
    m_site.WriteFile("/files/a.bin", "abc");
    const struct {
        const char* name;
        std::string url;
        std::string local;
    } rows[] = {
        {"empty URL", "", CPath("empty/a.bin")},
        {"empty local path", m_site.Url("/files/a.bin"), ""},
        {"both empty", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Counted before each call, so a descriptor left open by the call shows up as a
        // difference.
        const std::size_t descriptors = OpenDescriptors();
        EXPECT_EQ(m_form->DownloadFile(row.url, row.local), 0);
        // The site's count is never cleared, so a request made in any row fails that row and every
        // later one.
        EXPECT_EQ(m_site.Site().RequestCount(), 0u);
        EXPECT_EQ(OpenDescriptors(), descriptors);
        // No folder "empty" was made, whichever argument was empty.
        EXPECT_FALSE(fs::exists(NativeC("empty")));
        EXPECT_EQ(LogTexts(), std::vector<std::string>{});
    }
}

TEST_F(DownloadTest, OneBlankIsNotEmpty) {
    m_site.WriteFile("/files/a.bin", "abc");
    // A URL of one blank is handed on, and cannot be opened.
    EXPECT_EQ(m_form->DownloadFile(" ", CPath("blank/a.bin")), -1);
    EXPECT_FALSE(fs::exists(NativeC("blank")));

    // A local path of one blank: the URL is fetched, and its empty folder name is refused.
    testsupport::TempDir currentFolder;
    // A relative path would land in this empty current folder, which is checked afterwards.
    testsupport::ScopedCurrentFolder current(currentFolder.Path());
    // The URL is fetched before the folder step. The folder of " " is "", as for "Velkor.exe"
    // below, and creating it fails with code 3.
    try {
        m_form->DownloadFile(m_site.Url("/files/a.bin"), " ");
        // Reached only when DownloadFile returned instead of throwing.
        ADD_FAILURE() << "no exception";
    } catch (const EInOutError& e) {
        EXPECT_EQ(U8(e.Message()), "Unable to create directory");
        EXPECT_EQ(e.ErrorCode, 3);
    }
    EXPECT_EQ(RequestedPaths(), std::vector<std::string>{"/files/a.bin"});
    // Nothing named " " or anything else was created in the current folder.
    EXPECT_EQ(Entries(currentFolder.Path()), std::set<std::string>{});
}

// ---- Folder name of a file ---------------------------------------------------------------------------

TEST_F(DownloadTest, GetFileDirTakesTheFolderNameByTheRunTimeLibrarysRule) {
    const struct {
        const char* path;
        const char* folder;
    } rows[] = {
        {R"(C:\Programs\Velkor\Resources\Velkor.ini)", R"(C:\Programs\Velkor\Resources)"},
        {R"(C:\Velkor.exe)", "C:"},
        {"Velkor.exe", ""},
        {R"(\\server\share\Velkor.exe)", R"(\\server\share)"},
        {"C:Velkor.exe", "C:"},
        {R"(\Velkor.exe)", R"(\)"},
        {R"(C:\\Velkor.exe)", R"(C:\\)"},
        {R"(C:\Programs\Velkor\)", R"(C:\Programs\Velkor)"},
        {R"(C:\Программы\Велкор\Velkor.exe)", R"(C:\Программы\Велкор)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const AnsiString path = A(row.path);
        // Compared as UTF-8 after conversion from the system code page, so the Cyrillic row checks
        // the 8-bit round trip as well.
        const AnsiString folder = m_form->GetFileDir(path);
        EXPECT_EQ(U8(AnsiToUnicode(folder)), row.folder);
        EXPECT_EQ(path, A(row.path)) << "the caller's string is unchanged";
    }
    // Four characters, "C:" and two backslashes: the doubled separator is not collapsed.
    EXPECT_EQ(m_form->GetFileDir(R"(C:\\Velkor.exe)").size(), 4u);
    EXPECT_EQ(LogTexts(), std::vector<std::string>{});
}

// ---- Making sure of a folder -------------------------------------------------------------------------

TEST_F(DownloadTest, CheckDirOnAFolderThatExistsCreatesAndLogsNothing) {
    fs::create_directories(NativeC("Programs/Velkor"));
    // Both values of the log flag give the same result, since nothing fails.
    for (const bool log : {true, false}) {
        SCOPED_TRACE(log ? "with the log flag" : "without the log flag");
        EXPECT_TRUE(m_form->CheckDir(A(CPath("Programs/Velkor")), log));
        // CheckDir created nothing inside the folder or beside it.
        EXPECT_EQ(Entries(NativeC("Programs/Velkor")), std::set<std::string>{});
        EXPECT_EQ(Entries(NativeC("Programs")), std::set<std::string>{"Velkor"});
        EXPECT_EQ(LogTexts(), std::vector<std::string>{});
    }
}

TEST_F(DownloadTest, CheckDirMakesEveryMissingParent) {
    const struct {
        const char* name;
        std::string folder; // below drive C:, UTF-8
    } rows[] = {
        {"three levels", "Programs/Velkor/Resources"},
        {"Cyrillic names", "Программы/Велкор"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The folder must be missing first, so a true result means CheckDir made it.
        ASSERT_FALSE(fs::exists(NativeC(row.folder)));
        EXPECT_TRUE(m_form->CheckDir(A(CPath(row.folder)), true));
        EXPECT_TRUE(fs::is_directory(NativeC(row.folder)));
        EXPECT_EQ(LogTexts(), std::vector<std::string>{});
    }
}

TEST_F(DownloadTest, CheckDirOnAFolderThatCannotBeMadeLogsOnlyWhenAsked) {
    // A regular file where a parent folder should be: refused to root as well.
    WriteFileBytes(NativeC("plain.txt"), "a file, not a folder");
    WriteFileBytes(NativeC("файл.txt"), "a file, not a folder");
    const struct {
        const char* name;
        std::string folder; // Windows-style, UTF-8
        bool log;
    } rows[] = {
        {"below a file, logged", CPath("plain.txt/sub"), true},
        {"below a file, not logged", CPath("plain.txt/sub"), false},
        {"Cyrillic folder below a file, logged", CPath("файл.txt/Папка"), true},
        {"on a drive that does not exist, logged", R"(D:\Programs\Velkor)", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared per row, so each row's log holds only its own line.
        m_form->MemoInform->Lines()->Clear();
        EXPECT_FALSE(m_form->CheckDir(A(row.folder), row.log));
        // The line appears only when the flag asks for it, and it holds the folder exactly as
        // passed.
        EXPECT_EQ(LogTexts(),
                  row.log ? std::vector<std::string>{kCannotCreateFolder + row.folder} : std::vector<std::string>{});
        // A failed CheckDir never touches the file that blocks it.
        EXPECT_EQ(ReadFileBytes(NativeC("plain.txt")), "a file, not a folder");
    }
    // No row created anything on drive C:.
    EXPECT_EQ(Entries(m_driveC.Path()), (std::set<std::string>{"plain.txt", "файл.txt"}));
}

// ---- The local file and its folder -------------------------------------------------------------------

TEST_F(DownloadTest, MissingFolderIsMadeAndASecondDownloadReplacesTheFirstBody) {
    const std::string first = PatternBytes(0, 30000);
    // The second body is shorter, so a file holding it exactly shows that no tail of the first
    // body remains.
    const std::string second = PatternBytes(1000, 5000);
    m_site.WriteFile("/files/first.bin", first);
    m_site.WriteFile("/files/second.bin", second);
    const std::string local = CPath("Programs/Velkor/Resources/deep/file.bin");
    // The whole chain of folders is missing before the first download.
    ASSERT_FALSE(fs::exists(NativeC("Programs")));

    EXPECT_EQ(m_form->DownloadFile(m_site.Url("/files/first.bin"), local), 30000);
    EXPECT_TRUE(ReadFileBytes(NativeC("Programs/Velkor/Resources/deep/file.bin")) == first);
    EXPECT_EQ(m_form->DownloadFile(m_site.Url("/files/second.bin"), local), 5000);
    EXPECT_TRUE(ReadFileBytes(NativeC("Programs/Velkor/Resources/deep/file.bin")) == second);
    EXPECT_EQ(Entries(NativeC("Programs/Velkor/Resources/deep")), std::set<std::string>{"file.bin"});
    EXPECT_EQ(LogTexts(), std::vector<std::string>{});
}

TEST_F(DownloadTest, LocalFileThatCannotBeCreatedRaisesAfterClosingBothHandles) {
    m_site.WriteFile("/files/a.bin", PatternBytes(0, 20000));
    fs::create_directories(NativeC("Programs/Velkor/Resources"));
    WriteFileBytes(NativeC("plain.txt"), "a file, not a folder");
    WriteFileBytes(NativeC("Programs/Velkor/Velkor.exe"), kFormer);
    // Taking away all write bits makes the former file read-only.
    fs::permissions(NativeC("Programs/Velkor/Velkor.exe"),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const std::string accessDenied = "Access is denied";
    const std::string pathNotFound = "The system cannot find the path specified";
    const struct {
        const char* name;
        std::string local; // Windows-style, UTF-8
        std::string systemText;
        std::vector<std::string> log;
    } rows[] = {
        {"path that ends in a separator", CPath("Programs/Velkor/New/"), accessDenied, {}},
        {"path that names a folder", CPath("Programs/Velkor/Resources"), accessDenied, {}},
        {"read-only former file", CPath("Programs/Velkor/Velkor.exe"), accessDenied, {}},
        {"folder below a regular file",
         CPath("plain.txt/sub/a.bin"),
         pathNotFound,
         {kCannotCreateFolder + CPath("plain.txt/sub")}},
        {"Cyrillic folder below a regular file",
         CPath("plain.txt/Папка/файл.bin"),
         pathNotFound,
         {kCannotCreateFolder + CPath("plain.txt/Папка")}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        m_form->MemoInform->Lines()->Clear();
        m_site.Site().ClearRequests();
        // Taken per row, since each row opens its own connection.
        const std::size_t descriptors = OpenDescriptors();
        std::optional<std::string> message;
        try {
            // The local path goes in as 8-bit text, so the Cyrillic rows depend on the code page.
            m_form->DownloadFile(m_site.Url("/files/a.bin"), A(row.local));
        } catch (const EFCreateError& e) {
            message = U8(e.Message());
        }
        ASSERT_TRUE(message.has_value()) << "no EFCreateError";
        // The message is 'Cannot create file "<path as passed>". ' followed by the system's text
        // for the failure.
        EXPECT_EQ(*message, "Cannot create file \"" + row.local + "\". " + row.systemText);
        // The URL was requested before the file failed, so the request is made first.
        EXPECT_EQ(RequestedPaths(), std::vector<std::string>{"/files/a.bin"});
        // The site's end closes a moment later. A handle left open by the program keeps the count
        // above its start.
        EXPECT_EQ(DescriptorsAfterSettling(descriptors), descriptors) << "a handle or the file was left open";
        // Only the rows below a regular file log, through CheckDir's failed folder step.
        EXPECT_EQ(LogTexts(), row.log);
        // A failed create leaves no ".part-" file behind.
        EXPECT_EQ(PartFilesBelow(m_driveC.Path()), std::vector<std::string>{});
    }
    EXPECT_EQ(ReadFileBytes(NativeC("Programs/Velkor/Velkor.exe")), kFormer);
    EXPECT_EQ(ReadFileBytes(NativeC("plain.txt")), "a file, not a folder");
    // The folder step ran before the file failed: the folder of the path with a final separator.
    EXPECT_TRUE(fs::is_directory(NativeC("Programs/Velkor/New")));
    // Nothing holds on: the next download goes through.
    EXPECT_EQ(m_form->DownloadFile(m_site.Url("/files/a.bin"), CPath("Programs/Velkor/after.bin")), 20000);
}

TEST_F(DownloadTest, LocalPathWithoutFolderRaisesUnableToCreateDirectoryAfterClosingBothHandles) {
    m_site.WriteFile("/files/a.bin", "abc");
    const std::string name = "velkor-download-no-folder.bin";
    testsupport::TempDir currentFolder;
    // A relative name's folder is "", so any file or folder would be made in this current folder.
    testsupport::ScopedCurrentFolder current(currentFolder.Path());
    const std::size_t descriptors = OpenDescriptors();
    std::optional<int> code;
    try {
        m_form->DownloadFile(m_site.Url("/files/a.bin"), name);
    } catch (const EInOutError& e) {
        EXPECT_EQ(U8(e.Message()), "Unable to create directory");
        code = e.ErrorCode;
    }
    ASSERT_TRUE(code.has_value()) << "no EInOutError";
    // The same error code as the blank local path.
    EXPECT_EQ(*code, 3);
    EXPECT_EQ(RequestedPaths(), std::vector<std::string>{"/files/a.bin"});
    EXPECT_EQ(DescriptorsAfterSettling(descriptors), descriptors) << "a handle was left open";
    EXPECT_EQ(Entries(currentFolder.Path()), std::set<std::string>{});
    EXPECT_EQ(LogTexts(), std::vector<std::string>{});
}

// ---- The request on the wire -------------------------------------------------------------------------

TEST_F(DownloadTest, RequestGoesThroughTheEnvironmentsProxyWithNoCacheHeadersAndNoAgent) {
    // The host is taken from the window's site label, so the request names the program's real
    // site.
    const std::string host = U8(m_form->LabelSite->Caption());
    ASSERT_EQ(host.rfind("www.", 0), 0u);
    m_site.WriteFile("/Updates/Velkor/Resources/Velkor.ini", "[UpdateFiles]\r\n");
    // Points http_proxy at the local site. The request to the site's host then reaches the local
    // site as a proxy request.
    m_env.Set("http_proxy", m_site.Site().Origin());
    const std::string url = "http://" + host + "/Updates/Velkor/Resources/Velkor.ini";

    // 15 is the length of "[UpdateFiles]\r\n": 13 characters plus CR and LF.
    EXPECT_EQ(m_form->DownloadFile(url, CPath("Programs/Velkor/Resources/Velkor.ini")), 15);
    EXPECT_EQ(ReadFileBytes(NativeC("Programs/Velkor/Resources/Velkor.ini")), "[UpdateFiles]\r\n");

    const auto requests = m_site.Site().Requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    // Through a proxy the target is the whole URL, not just the path.
    EXPECT_EQ(r.target, url);
    EXPECT_EQ(r.host, host);
    EXPECT_EQ(r.Header("Cache-Control"), std::optional<std::string>("no-cache"));
    EXPECT_EQ(r.Header("Pragma"), std::optional<std::string>("no-cache"));
    // The request carries no User-Agent header at all.
    EXPECT_EQ(r.Header("User-Agent"), std::nullopt);
}

// ---- The bound of 100000 reads -----------------------------------------------------------------------

// Each moves about 1 GB over loopback and writes it to the temporary folder (a few seconds).
constexpr std::uint64_t kBound = 100000ull * 10240ull;

TEST_F(DownloadTest, BodyOfExactlyTheReadBoundIsWhole) {
    // 100000 reads of 10240 bytes each, 1024000000 bytes in all.
    m_site.Site().SetFault("/gen/bound.bin", Fault::Generated(kBound));
    const fs::path nativeFile = NativeC("bound/bound.bin");
    WriteFileBytes(nativeFile, kFormer);

    // 1024000000 still fits in the int that DownloadFile returns.
    EXPECT_EQ(m_form->DownloadFile(m_site.Url("/gen/bound.bin"), CPath("bound/bound.bin")), 1024000000);

    ASSERT_EQ(fs::file_size(nativeFile), kBound);
    std::ifstream in(nativeFile, std::ios::binary);
    // 4 MiB chunks: 244 full chunks of 4194304 bytes, then a last one of 1024000000 - 1023410176 =
    // 589824 bytes.
    constexpr std::size_t kChunk = 4 << 20;
    std::string chunk(kChunk, '\0');
    std::uint64_t mismatchAt = kBound;
    // Stops at the first differing chunk, so a failure names one offset instead of hundreds.
    for (std::uint64_t offset = 0; offset < kBound && mismatchAt == kBound; offset += kChunk) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, kBound - offset));
        in.read(chunk.data(), static_cast<std::streamsize>(n));
        // A short read counts as a mismatch at that offset.
        if (!in || std::memcmp(chunk.data(), PatternBytes(offset, n).data(), n) != 0)
            mismatchAt = offset;
    }
    EXPECT_EQ(mismatchAt, kBound) << "the file differs from the body in the chunk at this offset";
    // No temporary or hidden file is left beside the gigabyte file.
    EXPECT_EQ(Entries(nativeFile.parent_path()), std::set<std::string>{"bound.bin"});
}

TEST_F(DownloadTest, BodyOfOneByteMoreThanTheReadBoundGivesZeroAndKeepsTheFormerFile) {
    // One byte past the bound makes the whole download fail, not just the read that goes past it.
    m_site.Site().SetFault("/gen/over.bin", Fault::Generated(kBound + 1));
    const fs::path nativeFile = NativeC("bound/over.bin");
    WriteFileBytes(nativeFile, kFormer);

    EXPECT_EQ(m_form->DownloadFile(m_site.Url("/gen/over.bin"), CPath("bound/over.bin")), 0);

    // The size is checked first, so a failure does not load a large file into the comparison
    // below.
    ASSERT_EQ(fs::file_size(nativeFile), kFormer.size());
    EXPECT_EQ(ReadFileBytes(nativeFile), kFormer);
    // The folder holds only the former file, with no copy left from the refused body.
    EXPECT_EQ(Entries(nativeFile.parent_path()), std::set<std::string>{"over.bin"});
    EXPECT_EQ(LogTexts(), std::vector<std::string>{});
}

} // namespace
} // namespace guitest
