// The built installer under a private X server, against the local update site as its proxy, with
// drive C: in a temporary folder and a recording xdg-open first on PATH. The window is driven with
// xdotool and its log is read back through the clipboard, as a person would copy it.
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Desktop.h"
#include "UpdateSite.h"

namespace {

namespace fs = std::filesystem;
using e2e::Seconds;

// Where the form places the controls that the tests use, relative to the window's client area
// (there is no window manager, so the window has no frame).
struct Point {
    int x, y;
};
constexpr Point kInstallButton{491 + 35, 9 + 10};
constexpr Point kCancelButton{565 + 35, 9 + 10};
constexpr Point kRunCheckBox{417 + 7, 36 + 7};
constexpr Point kMemo{300, 200};

// The site label shows "www." and the maker's domain; the run turns "www." into "http://", so the
// requests name the bare domain.
const std::string kSiteDomain = "vksoft.example";
const std::string kListEntry = "Resources\\Velkor.ini";
const std::string kDownloading = "Скачиваем файлы...";
const std::string kFailure = "Ошибка при получении файла - ";

struct SiteFile {
    std::string entry;  // as the list names it, "\" separators, UTF-8
    std::string content;
};

std::string Binary() {
    std::string bytes;
    for (int round = 0; round < 2; ++round)
        for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    return "MZ" + bytes + testsupport::PatternBytes(0, 70001);
}

// The program's files: subfolders, a blank and Cyrillic names, a binary several read blocks long.
const std::vector<SiteFile>& ProgramFiles() {
    static const std::vector<SiteFile> files = {
        {"Velkor.exe", Binary()},
        {"Readme.txt", "Velkor 1.1.1\r\nСпасибо за выбор программы.\r\n"},
        {"Data\\words.txt", "alpha\nbeta\ngamma\n"},
        {"Data\\Словарь.txt", "слово;word\r\nпапка;folder\r\n"},
        {"Help\\User guide.html", "<html><body><h1>Velkor</h1></body></html>\n"},
        {"Карты\\Север\\map.dat", testsupport::PatternBytes(12345, 20481)},
    };
    return files;
}

std::string WithSlashes(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

std::string Cp1251(const std::string& utf8) {
    iconv_t cd = iconv_open("CP1251", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv: no CP1251");
    std::string in = utf8;
    std::string out(in.size() * 2 + 16, '\0');
    char* src = in.data();
    char* dst = out.data();
    std::size_t srcLeft = in.size();
    std::size_t dstLeft = out.size();
    const std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (r == static_cast<std::size_t>(-1)) throw std::runtime_error("iconv: not CP1251 text");
    out.resize(out.size() - dstLeft);
    return out;
}

enum class ListEncoding { Cp1251, Utf8WithMark };

// The local time of now as the log writes it: "yyyy-mm-dd hh·mm·ss". Such stamps compare as text.
std::string LocalStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H·%M·%S", &local);
    return buffer;
}

struct LogLine {
    std::string stamp;
    long long interval = 0;
    std::string text;
};

class InstallerEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            e2e::BecomeSubreaper();
            s_x = std::make_unique<e2e::XServer>();
            setenv("DISPLAY", s_x->Display().c_str(), 1);
        } catch (const std::exception& e) {
            s_setupError = e.what();
        }
    }
    static void TearDownTestSuite() { s_x.reset(); }

    void SetUp() override {
        ASSERT_TRUE(s_x) << s_setupError;
        m_bin = m_work.Path() / "bin";
        m_runtime = m_work.Path() / "runtime";
        m_record = m_work.Path() / "xdg-open.log";
        fs::create_directories(m_bin);
        fs::create_directories(m_runtime);
        chmod(m_runtime.c_str(), 0700);
        const fs::path script = m_bin / "xdg-open";
        e2e::WriteFileBytes(script, "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$*\" >> '" + m_record.string() + "'\n");
        fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        m_site = std::make_unique<testsupport::UpdateSite>(m_siteRoot.Path());
    }

    void TearDown() override {
        m_program.reset();
        if (s_x) e2e::WaitForOrphans({s_x->Pid()}, Seconds(20));
        m_site.reset();
    }

    // The maker's update folder on the site: the list, its files, and a section after the list's
    // own that names a file which must not be fetched.
    void PublishUpdateFolder(ListEncoding encoding) {
        std::string list = "[General]\r\nVersion=1.1.1\r\n\r\n[UpdateFiles]\r\n" + kListEntry + "\r\n";
        for (const SiteFile& f : ProgramFiles()) list += f.entry + "\r\n";
        list += "[Obsolete]\r\nOld.dll\r\n";
        m_listBytes = encoding == ListEncoding::Cp1251 ? Cp1251(list) : "\xEF\xBB\xBF" + list;
        const fs::path folder = m_siteRoot.Path() / "Updates" / "Velkor";
        e2e::WriteFileBytes(folder / WithSlashes(kListEntry), m_listBytes);
        for (const SiteFile& f : ProgramFiles()) e2e::WriteFileBytes(folder / WithSlashes(f.entry), f.content);
        e2e::WriteFileBytes(folder / "Old.dll", "old");
    }

    fs::path InstallFolder() const { return m_driveC.Path() / "Programs" / "Velkor"; }
    static std::string LocalPath(const std::string& entry) { return "C:\\Programs\\Velkor\\" + entry; }

    void StartInstaller() {
        e2e::Environment env = e2e::CurrentEnvironment();
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY", "WAYLAND_DISPLAY"})
            env.erase(name);
        std::erase_if(env, [](const auto& item) { return item.first.rfind("INSTALLER_DRIVE_", 0) == 0; });
        env["DISPLAY"] = s_x->Display();
        env["QT_QPA_PLATFORM"] = "xcb";
        env["XDG_RUNTIME_DIR"] = m_runtime.string();
        env["INSTALLER_DRIVE_C"] = m_driveC.Path().string();
        env["http_proxy"] = m_site->Origin();
        env["PATH"] = m_bin.string() + ":" + env["PATH"];
        // libxkbcommon-x11 reads past an X reply with strndup, which strict string checks report.
        std::string& asan = env["ASAN_OPTIONS"];
        asan += (asan.empty() ? "" : ":") + std::string("suppressions=" ASAN_SUPPRESSIONS);
        if (!env.count("LSAN_OPTIONS")) env["LSAN_OPTIONS"] = "suppressions=" LSAN_SUPPRESSIONS;

        m_startStamp = LocalStamp();
        m_program = std::make_unique<e2e::ChildProcess>(INSTALLER_PROGRAM_PATH, std::vector<std::string>{}, env,
                                                        m_work.Path());
        const auto window = e2e::WaitForVisibleWindow(m_program->Pid());
        ASSERT_TRUE(window) << "no window appeared; stderr:\n" << m_program->Stderr();
        m_window = *window;
        EXPECT_EQ(e2e::WindowName(m_window), "Установка программы Velkor");
        const auto geometry = e2e::GetWindowGeometry(m_window);
        ASSERT_TRUE(geometry);
        EXPECT_GE(geometry->width, 660);
        EXPECT_GE(geometry->height, 380);
    }

    void Click(Point p) { ASSERT_TRUE(e2e::ClickAt(m_window, p.x, p.y)); }

    // The memo's whole text, copied with the keyboard as a person would; nothing when no copy
    // arrived in time.
    std::optional<std::string> CopyMemo() {
        if (!e2e::ClickAt(m_window, kMemo.x, kMemo.y) || !e2e::PressKeys({"ctrl+a", "ctrl+c"})) return std::nullopt;
        std::optional<std::string> text;
        e2e::WaitUntil([&] { return (text = e2e::ClipboardText()).has_value(); }, Seconds(10));
        return text;
    }

    // Parses every memo line as a log line; a line that is none fails the test.
    std::vector<LogLine> ParseLog(const std::string& memo) {
        std::vector<LogLine> lines;
        for (const std::string& line : e2e::SplitLines(memo)) {
            const auto parsed = ParseLogLine(line);
            if (parsed) lines.push_back(*parsed);
            else ADD_FAILURE() << "not a log line: \"" << line << "\"";
        }
        return lines;
    }

    // "yyyy-mm-dd hh·mm·ss (N) - text", the dots being U+00B7 (two bytes in UTF-8).
    static std::optional<LogLine> ParseLogLine(const std::string& line) {
        static const std::string shape = "dddd-dd-dd dd·dd·dd (";
        if (line.size() < shape.size()) return std::nullopt;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
            if (!ok) return std::nullopt;
        }
        const std::size_t close = line.find(") - ", shape.size());
        if (close == std::string::npos) return std::nullopt;
        std::string number = line.substr(shape.size(), close - shape.size());
        const std::size_t digits = number.rfind('-', 0) == 0 ? 1 : 0;
        if (number.size() <= digits ||
            number.find_first_not_of("0123456789", digits) != std::string::npos)
            return std::nullopt;
        return LogLine{line.substr(0, shape.size() - 2), std::stoll(number), line.substr(close + 4)};
    }

    static std::vector<std::string> Texts(const std::vector<LogLine>& lines) {
        std::vector<std::string> texts;
        for (const LogLine& l : lines) texts.push_back(l.text);
        return texts;
    }

    // Time stamps are the local time of each line, in order, within the run; no interval is negative.
    void ExpectStampsWithinRun(const std::vector<LogLine>& lines) {
        const std::string end = LocalStamp();
        std::string previous = m_startStamp;
        for (const LogLine& l : lines) {
            SCOPED_TRACE(l.text);
            EXPECT_LE(previous, l.stamp);
            EXPECT_LE(l.stamp, end);
            EXPECT_GE(l.interval, 0);
            previous = l.stamp;
        }
    }

    std::vector<std::string> ShellRecord() const { return e2e::SplitLines(e2e::ReadFileBytes(m_record)); }

    // The files under the install folder, by their paths relative to it.
    std::set<std::string> InstalledFiles() const {
        std::set<std::string> files;
        if (!fs::exists(InstallFolder())) return files;
        for (const auto& item : fs::recursive_directory_iterator(InstallFolder()))
            if (!item.is_directory()) files.insert(fs::relative(item.path(), InstallFolder()).generic_string());
        return files;
    }

    // The first `count` program files and the list are installed byte for byte, and nothing else is.
    void ExpectInstalled(std::size_t count) {
        std::set<std::string> expected = {WithSlashes(kListEntry)};
        EXPECT_EQ(e2e::ReadFileBytes(InstallFolder() / WithSlashes(kListEntry)), m_listBytes);
        for (std::size_t i = 0; i < count; ++i) {
            const SiteFile& f = ProgramFiles()[i];
            SCOPED_TRACE(f.entry);
            expected.insert(WithSlashes(f.entry));
            const std::string installed = e2e::ReadFileBytes(InstallFolder() / WithSlashes(f.entry));
            EXPECT_EQ(installed.size(), f.content.size());
            EXPECT_TRUE(installed == f.content);
        }
        EXPECT_EQ(InstalledFiles(), expected);
    }

    // The site saw, through its proxy port, the list and then the first `count` program files, in order.
    void ExpectRequested(std::size_t count) {
        std::vector<std::string> expected = {"/Updates/Velkor/" + WithSlashes(kListEntry)};
        for (std::size_t i = 0; i < count; ++i) expected.push_back("/Updates/Velkor/" + WithSlashes(ProgramFiles()[i].entry));
        std::vector<std::string> paths;
        for (const testsupport::RecordedRequest& r : m_site->Requests()) {
            paths.push_back(r.path);
            EXPECT_EQ(r.method, "GET");
            EXPECT_EQ(r.host, kSiteDomain);
            EXPECT_EQ(r.target.rfind("http://" + kSiteDomain + "/", 0), 0u) << r.target;
        }
        EXPECT_EQ(paths, expected);
    }

    void ExpectCleanExit() {
        ASSERT_TRUE(m_program->WaitForExit(Seconds(30))) << "the program did not end";
        EXPECT_EQ(m_program->ExitCode(), 0);
        const std::string err = m_program->Stderr();
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
        EXPECT_TRUE(e2e::WaitForOrphans({s_x->Pid()}, Seconds(20))) << "a program it started still runs";
    }

    static std::unique_ptr<e2e::XServer> s_x;
    static std::string s_setupError;
    testsupport::TempDir m_work;
    testsupport::TempDir m_driveC;
    testsupport::TempDir m_siteRoot;
    fs::path m_bin;
    fs::path m_runtime;
    fs::path m_record;
    std::string m_listBytes;
    std::string m_startStamp;
    std::unique_ptr<testsupport::UpdateSite> m_site;
    std::unique_ptr<e2e::ChildProcess> m_program;
    std::string m_window;
};

std::unique_ptr<e2e::XServer> InstallerEndToEnd::s_x;
std::string InstallerEndToEnd::s_setupError;

TEST_F(InstallerEndToEnd, InstallsEveryListedFileLogsEachAndOpensTheFolder) {
    PublishUpdateFolder(ListEncoding::Cp1251);
    ASSERT_NO_FATAL_FAILURE(StartInstaller());

    // By keyboard: the focus starts in the edit box, and Tab leads to the install button. With no
    // window manager the keyboard goes to the window under the pointer.
    ASSERT_TRUE(e2e::PointAt(m_window, kMemo.x, kMemo.y));
    ASSERT_TRUE(e2e::PressKeys({"Tab", "space"}));
    ASSERT_TRUE(e2e::WaitUntil([&] { return ShellRecord().size() >= 2; })) << "the folder was not opened";

    const auto memo = CopyMemo();
    ASSERT_TRUE(memo) << "no text came from the memo";
    const std::vector<LogLine> log = ParseLog(*memo);
    std::vector<std::string> expected = {kDownloading, LocalPath(kListEntry)};
    for (const SiteFile& f : ProgramFiles()) expected.push_back(LocalPath(f.entry));
    expected.push_back("OK");
    EXPECT_EQ(Texts(log), expected);
    ExpectStampsWithinRun(log);
    EXPECT_TRUE(m_program->Running()) << "the window closed after a run without the check box";

    ExpectInstalled(ProgramFiles().size());
    ExpectRequested(ProgramFiles().size());

    Click(kCancelButton);
    ExpectCleanExit();
    const std::string folder = "1 " + InstallFolder().string();
    EXPECT_EQ(ShellRecord(), (std::vector<std::string>{folder, folder}));
}

TEST_F(InstallerEndToEnd, WithTheCheckBoxOpensTheProgramFileAndEnds) {
    PublishUpdateFolder(ListEncoding::Utf8WithMark);
    ASSERT_NO_FATAL_FAILURE(StartInstaller());

    Click(kRunCheckBox);
    Click(kInstallButton);

    ExpectCleanExit();
    EXPECT_EQ(ShellRecord(), (std::vector<std::string>{"1 " + (InstallFolder() / "Velkor.exe").string()}));
    ExpectInstalled(ProgramFiles().size());
    ExpectRequested(ProgramFiles().size());
}

TEST_F(InstallerEndToEnd, StopsAtAFileTheSiteDoesNotHaveAndKeepsTheWindow) {
    PublishUpdateFolder(ListEncoding::Cp1251);
    const std::size_t missing = 3;
    const SiteFile& missingFile = ProgramFiles()[missing];
    ASSERT_EQ(missingFile.entry, "Data\\Словарь.txt");
    m_site->SetFault("/Updates/Velkor/" + WithSlashes(missingFile.entry),
                     testsupport::Fault::Status(404, "<html><body>Not Found</body></html>"));
    ASSERT_NO_FATAL_FAILURE(StartInstaller());

    Click(kInstallButton);
    std::string memo;
    const bool ended = e2e::WaitUntil([&] {
        memo = CopyMemo().value_or("");
        const auto lines = e2e::SplitLines(memo);
        const auto last = lines.empty() ? std::nullopt : ParseLogLine(lines.back());
        return last && (last->text == "OK" || last->text.rfind(kFailure, 0) == 0);
    });
    ASSERT_TRUE(ended) << "the run did not end; the memo holds:\n" << memo;
    const std::vector<LogLine> log = ParseLog(memo);

    std::vector<std::string> expected = {kDownloading, LocalPath(kListEntry)};
    for (std::size_t i = 0; i < missing; ++i) expected.push_back(LocalPath(ProgramFiles()[i].entry));
    expected.push_back(kFailure + LocalPath(missingFile.entry));
    EXPECT_EQ(Texts(log), expected);
    ExpectStampsWithinRun(log);

    ExpectInstalled(missing);
    ExpectRequested(missing + 1);
    EXPECT_TRUE(m_program->Running()) << "the window closed after a failed run";
    EXPECT_TRUE(ShellRecord().empty());

    Click(kCancelButton);
    ExpectCleanExit();
    EXPECT_TRUE(ShellRecord().empty());
}

}  // namespace
