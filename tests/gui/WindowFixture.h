// A real installer window on the offscreen platform, with the layer's seams recording what reaches
// the shell and the error box, a settable clock and drive C: in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <QApplication>
#include <QWidget>
#include <filesystem>
#include <string>
#include <vector>

#include "FormInstallProgram.h"
#include "TestSupport.h"
#include "UpdateSite.h"
#include "rtl/Classes.h"
#include "rtl/CodePage.h"
#include "rtl/NativePath.h"
#include "shell/ShellApi.h"
#include "vcl/FileCtrl.h"

namespace guitest {

// A clock for the layer's Now(): set to a moment, moved by hand.
class FakeClock {
public:
    FakeClock();
    ~FakeClock();
    void Set(int year, int month, int day, int hour, int minute, int second, int ms);
    void AdvanceMs(Int64 ms);
    TDateTime Value() const { return m_value; }

private:
    TDateTime m_value;
};

// The real shell layer behind ShellExecuteA, with a stand-in xdg-open first on PATH that records
// the arguments of each call in a file of its own. Made in a test's SetUp, after the window
// fixture's; the fixture's TearDown clears the shell hook that this takes away.
class RecordingXdgOpen {
public:
    explicit RecordingXdgOpen(testsupport::ScopedEnv& env);
    // The argument lists of the calls recorded, once there are at least `count` of them (or 20 s
    // have passed), in no particular order; their records are removed.
    std::vector<std::vector<std::string>> TakeCalls(std::size_t count);

private:
    testsupport::TempDir m_bin;
};

// The way the stream takes for the duration of a test: unnamed files where the file system has
// them, or the named way forced as on one without.
class ScopedReplacingWay {
public:
    explicit ScopedReplacingWay(bool unnamed) { SetReplacingFileStreamUnnamedFiles(unnamed); }
    ~ScopedReplacingWay() { SetReplacingFileStreamUnnamedFiles(true); }
};

// A child process that the test waits for; one that a failed assertion leaves running is killed.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) : m_pid(pid) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool Started() const { return m_pid > 0; }
    // Whether it is still running, without waiting; the exit status once it has ended.
    bool Running(int& status) { return !Reap(WNOHANG, status); }
    int Wait() {
        int status = 0;
        Reap(0, status);
        return status;
    }
    void Kill() { ::kill(m_pid, SIGKILL); }

private:
    bool Reap(int options, int& status) {
        if (m_pid <= 0)
            return true;
        const pid_t ended = ::waitpid(m_pid, &status, options);
        if (ended == 0)
            return false;
        m_pid = -1;
        return true;
    }
    pid_t m_pid;
};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the window as the entry point does (CreateForm, then the product word) and, when
    // asked, shows it, which runs FormShow.
    TFormInstallProgram* CreateWindow(const std::string& productWord = "Velkor", bool show = true);

    // The memo's lines as UTF-8.
    std::vector<std::string> MemoLines() const;
    // The texts of the log lines, without time stamp and interval.
    std::vector<std::string> LogTexts() const;
    // The files handed to the shell, as UTF-8 converted from the system code page.
    std::vector<std::string> ShellFiles() const;

    static std::string U8(const UnicodeString& s) { return Utf16ToUtf8(s); }
    static UnicodeString U16(const std::string& utf8) { return Utf8ToUtf16(utf8); }
    // A Windows-style path below drive C: ("C:\a\b" for "a/b").
    static std::string CPath(const std::string& relative);
    // Starts a second installer process (AnotherInstaller.cpp) on this test's drive C:, with the
    // named way of the replacing stream forced unless `unnamed`, to run `command`: "download" URL
    // LOCAL SIZE, or "run" FOLDER. Its process id; -1 when it could not be started.
    pid_t StartAnotherInstaller(bool unnamed, const std::vector<std::string>& command) const;

    testsupport::TempDir m_driveC;
    testsupport::ScopedEnv m_env;
    TFormInstallProgram* m_form = nullptr;
    std::vector<ShellRequest> m_shellCalls;
    std::vector<TMessageBoxRequest> m_errorBoxes;
    std::vector<TSelectDirectoryRequest> m_dialogs;
    // What the folder dialog answers: ok and the folder chosen.
    bool m_dialogOk = false;
    UnicodeString m_dialogChoice;
};

} // namespace guitest
