// The built installer started by a test under a private X server, with the environment every
// end-to-end test gives it: drive C: in a temporary folder, a runtime folder of its own, no proxy
// from the machine that runs the tests, the sanitizers' suppressions. InstallerTest starts it on a
// display the test chooses; InstallerSession adds one X server for a whole suite, the local update
// site as the program's proxy, a recording xdg-open first on its PATH, the places of the controls
// the tests press and the log as a person would copy it from the window.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Desktop.h"
#include "UpdateSite.h"

namespace e2e {

// The test process's environment for a program on `display`, without the proxy and the Wayland
// display of the machine that runs the tests.
Environment DesktopEnvironment(const std::string& display);

// The local time of now as the log writes it: "yyyy-mm-dd hh·mm·ss". Such stamps compare as text.
std::string LocalStamp();

// What differs between the ways the tests start the installer.
struct InstallerStart {
    // A program that runs the rest of its command line ("prlimit", "--fsize=N", "--"), started
    // with the installer's path after it.
    std::vector<std::string> launcher = {};
    // Also check the window's title, and that the window is the designed client area (which holds
    // on a server without a window manager, where the window has no frame).
    bool checkTitleAndSize = false;
};

class InstallerTest : public ::testing::Test {
protected:
    // The form's designed client area.
    static constexpr int kClientWidth = 644, kClientHeight = 341;

    // Starts the installer on m_display, with m_proxy as its http_proxy and m_firstOnPath first on
    // its PATH when they are set, and waits for its window (a fatal failure when none shows).
    void StartInstaller(const InstallerStart& start = {});

    // Set by the fixture before StartInstaller.
    std::string m_display;
    std::string m_proxy;
    std::filesystem::path m_firstOnPath;

    testsupport::TempDir m_work; // the program's runtime folder and output, and the test's own files
    testsupport::TempDir m_driveC;
    std::string m_startStamp; // LocalStamp() just before the program started
    std::unique_ptr<ChildProcess> m_program;
    std::string m_window;
};

// A suite's tests share one X server without a window manager; each test has the local update
// site as the program's proxy and an xdg-open that records its arguments first on its PATH.
class InstallerSession : public InstallerTest {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Where the form places the controls that the tests use, relative to the window's client area
    // (there is no window manager, so the window has no frame).
    struct Point {
        int x, y;
    };
    static constexpr Point kInstallButton{491 + 35, 9 + 10};
    static constexpr Point kCancelButton{565 + 35, 9 + 10};
    static constexpr Point kRunCheckBox{417 + 7, 36 + 7};
    static constexpr Point kMemo{300, 200};

    // The log's first line, and the start of the line of a file that could not be had.
    static inline const std::string kDownloading = "Скачиваем файлы...";
    static inline const std::string kFailure = "Ошибка при получении файла - ";

    std::filesystem::path InstallFolder() const { return m_driveC.Path() / "Programs" / "Velkor"; }
    // An entry of the list as the log names it, below the install folder on drive C:.
    static std::string LocalPath(const std::string& entry) { return "C:\\Programs\\Velkor\\" + entry; }

    void Click(Point p) { ASSERT_TRUE(ClickAt(m_window, p.x, p.y)); }

    // The memo's whole text, copied with the keyboard as a person would; nothing when no copy
    // arrived in time.
    std::optional<std::string> CopyMemo();

    struct LogLine {
        std::string stamp;
        long long interval = 0;
        std::string text;
    };
    // "yyyy-mm-dd hh·mm·ss (N) - text", the dots being U+00B7 (two bytes in UTF-8).
    static std::optional<LogLine> ParseLogLine(const std::string& line);
    // Parses every memo line as a log line; a line that is none fails the test.
    std::vector<LogLine> ParseLog(const std::string& memo);
    static std::vector<std::string> Texts(const std::vector<LogLine>& lines);
    // The texts of the memo's log lines; a line of another shape is kept whole, so that it shows
    // in a failed comparison.
    static std::vector<std::string> LogTexts(const std::string& memo);
    // Whether the memo's last line ends a run: "OK", or a file that could not be had.
    static bool RunEnded(const std::string& memo);
    // Time stamps are the local time of each line, in order, within the run; no interval is negative.
    void ExpectStampsWithinRun(const std::vector<LogLine>& lines);

    // What reached the recording xdg-open, a line a call: the argument count, then the arguments.
    std::vector<std::string> ShellRecord() const { return SplitLines(ReadFileBytes(m_record)); }

    // The program ends within 30 s with exit code 0 and no report of a sanitizer.
    void ExpectCleanExit();

    static std::unique_ptr<XServer> s_x;
    static std::string s_setupError;
    testsupport::TempDir m_siteRoot;
    std::filesystem::path m_record;
    std::unique_ptr<testsupport::UpdateSite> m_site;
};

} // namespace e2e
