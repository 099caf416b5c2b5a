/*
 * Builds a GUI test world in which the library's seams record instead of acting. FakeClock
 * installs itself as the source of Now() for as long as it lives. RecordingXdgOpen puts a script
 * first on PATH that writes each call's arguments to a file of its own. WindowTest installs hooks
 * for the shell, the message box and the folder dialog, maps drive C: to a temporary folder and
 * creates the Application. Tests call CreateWindow after SetUp and read the memo, the log texts
 * and the recorded shell files through the helpers. TearDown deletes the Application and removes
 * the hooks, resource overrides and drive mappings.
 */
#include "WindowFixture.h"

#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "vcl/FormReader.h"

namespace guitest {

FakeClock::FakeClock() : m_value(EncodeDateTime(2015, 1, 14, 9, 5, 7, 250)) {
    // The lambda captures this, so the clock must be gone before Now() is called again; the
    // destructor installs an empty function in its place.
    SetNowProvider([this] { return m_value; });
}

FakeClock::~FakeClock() {
    SetNowProvider({});
}

void FakeClock::Set(int year, int month, int day, int hour, int minute, int second, int ms) {
    m_value = EncodeDateTime(year, month, day, hour, minute, second, ms);
}

void FakeClock::AdvanceMs(Int64 ms) {
    // Works in whole milliseconds: the current value, in days, becomes a millisecond count, gets
    // the step added, and is divided by MSecsPerDay back into days; a negative ms moves the clock
    // back.
    const Int64 now = DateTimeToMilliseconds(m_value) + ms;
    m_value = static_cast<double>(now) / static_cast<double>(MSecsPerDay);
}

RecordingXdgOpen::RecordingXdgOpen(testsupport::ScopedEnv& env) {
    namespace fs = std::filesystem;
    fs::create_directories(m_bin.Path() / "calls");
    const fs::path script = m_bin.Path() / "xdg-open";
    // Each call writes to call.<pid of the shell>, so calls running at the same time get distinct
    // files; the arguments go NUL-terminated to a .tmp name first and are then renamed, so a
    // reader never sees a half-written record.
    std::ofstream(script) << "#!/bin/sh\n"
                             "out='"
                          << (m_bin.Path() / "calls").string()
                          << "'/call.$$\n"
                             "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$out.tmp\"\n"
                             "mv \"$out.tmp\" \"$out\"\n";
    // Owner and group need execute permission for the PATH lookup to run the script.
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const char* path = std::getenv("PATH");
    // Prepended so this xdg-open is found before any other; when PATH is unset, a fallback list
    // still follows it.
    env.Set("PATH", m_bin.Path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    // Drops the recording hook that WindowTest::SetUp installed, so ShellExecuteA goes through the
    // real shell layer to this script.
    SetShellExecuteHook(nullptr);
}

std::vector<std::vector<std::string>> RecordingXdgOpen::TakeCalls(std::size_t count) {
    namespace fs = std::filesystem;
    const fs::path calls = m_bin.Path() / "calls";
    std::vector<fs::path> files;
    // Rescans from scratch on each try and ignores .tmp files, which are records still being
    // written; the files of the last scan are the ones read, even when fewer than count arrived.
    testsupport::WaitUntil(
        [&] {
            files.clear();
            for (const auto& entry : fs::directory_iterator(calls))
                if (entry.path().extension() != ".tmp")
                    files.push_back(entry.path());
            return files.size() >= count;
        },
        std::chrono::seconds(20));
    std::vector<std::vector<std::string>> result;
    for (const fs::path& file : files) {
        const std::string bytes = testsupport::ReadFileBytes(file);
        // Removed once read, so a later TakeCalls counts only new calls.
        fs::remove(file);
        std::vector<std::string> args;
        std::size_t start = 0;
        // Each argument ends in a NUL, so the bytes a, NUL, b, NUL yield {"a", "b"}; an empty file
        // yields no arguments, and bytes after the last NUL are dropped.
        for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
            args.push_back(bytes.substr(start, end - start));
        result.push_back(std::move(args));
    }
    return result;
}

void WindowTest::SetUp() {
    // The recordings start empty for each test.
    m_shellCalls.clear();
    m_errorBoxes.clear();
    m_dialogs.clear();
    SetSystemCodePage(1251);
    ResetDriveMappings();
    SetDriveMapping(u'C', m_driveC.Path().string());
    SetDriveMapping(u'D', "");
    m_env.ClearProxies();
    Application = new TApplication(nullptr);
    SetShellExecuteHook([this](const ShellRequest& request) {
        m_shellCalls.push_back(request);
        // ShellExecute reports success through the value of the returned handle, so the hook
        // returns SHELL_EXECUTE_OK cast to HINSTANCE.
        return reinterpret_cast<HINSTANCE>(static_cast<std::intptr_t>(SHELL_EXECUTE_OK));
    });
    SetMessageBoxHook([this](const TMessageBoxRequest& request) {
        m_errorBoxes.push_back(request);
        return 1;
    });
    SetSelectDirectoryHook([this](const TSelectDirectoryRequest& request, UnicodeString& chosen) {
        m_dialogs.push_back(request);
        // The answer is read when the dialog is called, so a test may set m_dialogOk and
        // m_dialogChoice at any point before the dialog opens.
        chosen = m_dialogChoice;
        return m_dialogOk;
    });
}

void WindowTest::TearDown() {
    delete Application;
    Application = nullptr;
    // The global form pointer that CreateForm set is cleared so the next test starts without a
    // form; the error tests rely on it staying null when creation fails.
    FormInstallProgram = nullptr;
    SetShellExecuteHook(nullptr);
    SetMessageBoxHook({});
    SetSelectDirectoryHook({});
    ClearResourceOverrides();
    ResetDriveMappings();
    // Restores the code page in case the test changed it.
    SetSystemCodePage(1251);
}

TFormInstallProgram* WindowTest::CreateWindow(const std::string& productWord, bool show) {
    // CreateForm stores the new form in the global FormInstallProgram, which is then kept as
    // m_form.
    Application->CreateForm(FormInstallProgram);
    m_form = FormInstallProgram;
    // Set before Show so that FormShow, which runs on showing, sees the product word.
    m_form->ProgramName = productWord;
    if (show)
        m_form->Show();
    return m_form;
}

std::vector<std::string> WindowTest::MemoLines() const {
    std::vector<std::string> lines;
    // Needs CreateWindow to have run; m_form is null before that.
    TStrings* memo = m_form->MemoInform->Lines();
    for (int i = 0; i < memo->Count(); ++i)
        lines.push_back(U8(memo->Strings(i)));
    return lines;
}

std::vector<std::string> WindowTest::LogTexts() const {
    std::vector<std::string> texts;
    for (const std::string& line : MemoLines()) {
        const auto at = line.find(") - ");
        // A line "T (I) - text" gives "text"; a line without ") - " is wrapped in a marker so the
        // mismatch shows in the test's output.
        texts.push_back(at == std::string::npos ? "<not a log line: " + line + ">" : line.substr(at + 4));
    }
    return texts;
}

std::vector<std::string> WindowTest::ShellFiles() const {
    std::vector<std::string> files;
    for (const ShellRequest& r : m_shellCalls)
        files.push_back(r.file ? U8(AnsiToUnicode(*r.file)) : "<null>");
    return files;
}

pid_t WindowTest::StartAnotherInstaller(bool unnamed, const std::vector<std::string>& command) const {
    // The child's arguments: its own path, the way of the replacing stream, this test's drive C:
    // folder, then the command.
    std::vector<std::string> args = {ANOTHER_INSTALLER_PATH, unnamed ? "unnamed" : "named", m_driveC.Path().string()};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Spawned rather than forked: a forked copy of this process, whose other threads may hold a
    // lock of the allocator at that moment, can hang at its first allocation.
    pid_t child = -1;
    // The child gets this process's environment, including any changes made through m_env.
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return child;
}

std::string WindowTest::CPath(const std::string& relative) {
    std::string path = "C:\\";
    // Every forward slash becomes a backslash, so "dir/sub/f.exe" gives "C:\dir\sub\f.exe".
    for (char c : relative)
        path += c == '/' ? '\\' : c;
    return path;
}

} // namespace guitest
