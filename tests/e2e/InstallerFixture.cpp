/*
 * Starts the built installer with an environment prepared for the end-to-end tests, and gives the
 * session tests helpers to read its log. StartInstaller takes the test process's environment
 * through DesktopEnvironment, adds the runtime folder, drive C:, proxy, PATH entry and sanitizer
 * suppressions, then starts the program in the work folder and waits for its window.
 * InstallerSession starts one X server per suite in SetUpTestSuite; each SetUp sets up the
 * recording xdg-open and the update site before the test calls StartInstaller. The log helpers all
 * parse through ParseLogLine, and ExpectStampsWithinRun checks against m_startStamp, which
 * StartInstaller sets.
 */
#include "InstallerFixture.h"

#include <sys/stat.h>

#include <cctype>
#include <ctime>
#include <exception>
#include <utility>

namespace e2e {

namespace fs = std::filesystem;

Environment DesktopEnvironment(const std::string& display) {
    Environment env = CurrentEnvironment();
    // Erasing a name that is absent does nothing; removing these keeps the test machine's proxy
    // and Wayland display from reaching the program.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "WAYLAND_DISPLAY"})
        env.erase(name);
    env["DISPLAY"] = display;
    return env;
}

std::string LocalStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[64];
    // strftime copies the two UTF-8 bytes of each middle dot as they are, giving 21 bytes. The
    // zero-padded fixed-width fields make these stamps sort as text in time order.
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H·%M·%S", &local);
    return buffer;
}

// ---- InstallerTest ---------------------------------------------------------------------------------

void InstallerTest::StartInstaller(const InstallerStart& start) {
    Environment env = DesktopEnvironment(m_display);
    // rfind with position 0 is a prefix test, so every inherited INSTALLER_DRIVE_ variable is
    // dropped and only the drive C set below stays.
    std::erase_if(env, [](const auto& item) { return item.first.rfind("INSTALLER_DRIVE_", 0) == 0; });
    const fs::path runtime = m_work.Path() / "runtime";
    fs::create_directories(runtime);
    // create_directories leaves the mode to the umask, while the XDG base directory rules expect a
    // runtime folder of mode 0700.
    chmod(runtime.c_str(), 0700);
    env["QT_QPA_PLATFORM"] = "xcb";
    env["XDG_RUNTIME_DIR"] = runtime.string();
    env["INSTALLER_DRIVE_C"] = m_driveC.Path().string();
    if (!m_proxy.empty())
        env["http_proxy"] = m_proxy;
    if (!m_firstOnPath.empty())
        env["PATH"] = m_firstOnPath.string() + ":" + env["PATH"];
    // libxkbcommon-x11 reads past an X reply with strndup, which strict string checks report.
    std::string& asan = env["ASAN_OPTIONS"];
    // Appending with a ':' keeps any ASAN_OPTIONS the caller set, whereas an LSAN_OPTIONS already
    // present is left whole.
    asan += (asan.empty() ? "" : ":") + std::string("suppressions=" ASAN_SUPPRESSIONS);
    if (!env.count("LSAN_OPTIONS"))
        env["LSAN_OPTIONS"] = "suppressions=" LSAN_SUPPRESSIONS;

    fs::path program = INSTALLER_PROGRAM_PATH;
    std::vector<std::string> args;
    // With launcher {"prlimit", "--fsize=N", "--"}, program becomes prlimit and args become
    // "--fsize=N", "--" and then the installer's path.
    if (!start.launcher.empty()) {
        program = start.launcher.front();
        args.assign(start.launcher.begin() + 1, start.launcher.end());
        args.push_back(INSTALLER_PROGRAM_PATH);
    }
    // Taken before the start, so any stamp the program logs compares at or after it.
    m_startStamp = LocalStamp();
    m_program = std::make_unique<ChildProcess>(program, args, env, m_work.Path());
    const auto window = WaitForVisibleWindow(m_program->Pid());
    // A failed ASSERT returns only from StartInstaller, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(window) << "no window appeared; stderr:\n" << m_program->Stderr();
    m_window = *window;
    if (!start.checkTitleAndSize)
        return;

    EXPECT_EQ(WindowName(m_window), "Установка программы Velkor");
    const auto geometry = GetWindowGeometry(m_window);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(std::make_pair(geometry->width, geometry->height), std::make_pair(kClientWidth, kClientHeight));
}

// ---- InstallerSession ------------------------------------------------------------------------------

std::unique_ptr<XServer> InstallerSession::s_x;
std::string InstallerSession::s_setupError;

void InstallerSession::SetUpTestSuite() {
    try {
        BecomeSubreaper();
        s_x = std::make_unique<XServer>();
        setenv("DISPLAY", s_x->Display().c_str(), 1);
    } catch (const std::exception& e) {
        // Nothing is thrown out of suite setup; each SetUp then fails on the missing s_x with this
        // message.
        s_setupError = e.what();
    }
}

void InstallerSession::TearDownTestSuite() {
    s_x.reset();
}

void InstallerSession::SetUp() {
    ASSERT_TRUE(s_x) << s_setupError;
    const fs::path bin = m_work.Path() / "bin";
    m_record = m_work.Path() / "xdg-open.log";
    fs::create_directories(bin);
    const fs::path script = bin / "xdg-open";
    // Each call appends one line of the argument count and the joined arguments. For example,
    // "xdg-open a b" records "2 a b".
    WriteFileBytes(script, "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$*\" >> '" + m_record.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    m_site = std::make_unique<testsupport::UpdateSite>(m_siteRoot.Path());
    m_display = s_x->Display();
    m_proxy = m_site->Origin();
    m_firstOnPath = bin;
}

void InstallerSession::TearDown() {
    // The program is stopped first, then processes left behind are awaited along with the X
    // server, and the site stops last.
    m_program.reset();
    if (s_x)
        WaitForOrphans({s_x->Pid()}, Seconds(20));
    m_site.reset();
}

std::optional<std::string> InstallerSession::CopyMemo() {
    if (!ClickAt(m_window, kMemo.x, kMemo.y) || !PressKeys({"ctrl+a", "ctrl+c"}))
        return std::nullopt;
    std::optional<std::string> text;
    // The result of WaitUntil is not checked, so text stays nullopt when no clipboard text arrived
    // within 10 s.
    WaitUntil([&] { return (text = ClipboardText()).has_value(); }, Seconds(10));
    return text;
}

std::optional<InstallerSession::LogLine> InstallerSession::ParseLogLine(const std::string& line) {
    static const std::string shape = "dddd-dd-dd dd·dd·dd (";
    if (line.size() < shape.size())
        return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // Each 'd' stands for any ASCII digit, and every other byte, including both bytes of each
        // middle dot, must match exactly.
        const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
        if (!ok)
            return std::nullopt;
    }
    const std::size_t close = line.find(") - ", shape.size());
    if (close == std::string::npos)
        return std::nullopt;
    std::string number = line.substr(shape.size(), close - shape.size());
    // One leading '-' is allowed. "(-12) - OK" gives interval -12 and text "OK", while "()" or
    // "(-)" is rejected.
    const std::size_t digits = number.rfind('-', 0) == 0 ? 1 : 0;
    if (number.size() <= digits || number.find_first_not_of("0123456789", digits) != std::string::npos)
        return std::nullopt;
    // The stamp drops the trailing " (" from the matched prefix.
    return LogLine{line.substr(0, shape.size() - 2), std::stoll(number), line.substr(close + 4)};
}

std::vector<InstallerSession::LogLine> InstallerSession::ParseLog(const std::string& memo) {
    std::vector<LogLine> lines;
    for (const std::string& line : SplitLines(memo)) {
        const auto parsed = ParseLogLine(line);
        if (parsed)
            lines.push_back(*parsed);
        else
            ADD_FAILURE() << "not a log line: \"" << line << "\"";
    }
    return lines;
}

std::vector<std::string> InstallerSession::Texts(const std::vector<LogLine>& lines) {
    std::vector<std::string> texts;
    for (const LogLine& l : lines)
        texts.push_back(l.text);
    return texts;
}

std::vector<std::string> InstallerSession::LogTexts(const std::string& memo) {
    std::vector<std::string> texts;
    for (const std::string& line : SplitLines(memo)) {
        const auto parsed = ParseLogLine(line);
        // Unparsed lines are kept whole here, whereas ParseLog drops them and records a non-fatal
        // failure.
        texts.push_back(parsed ? parsed->text : line);
    }
    return texts;
}

bool InstallerSession::RunEnded(const std::string& memo) {
    const auto lines = SplitLines(memo);
    // An empty memo, or a last line that is not a log line, means the run has not ended.
    const auto last = lines.empty() ? std::nullopt : ParseLogLine(lines.back());
    return last && (last->text == "OK" || last->text.rfind(kFailure, 0) == 0);
}

void InstallerSession::ExpectStampsWithinRun(const std::vector<LogLine>& lines) {
    const std::string end = LocalStamp();
    std::string previous = m_startStamp;
    for (const LogLine& l : lines) {
        SCOPED_TRACE(l.text);
        // Plain text comparison works because LocalStamp and the log write the same fixed-width
        // form.
        EXPECT_LE(previous, l.stamp);
        EXPECT_LE(l.stamp, end);
        EXPECT_GE(l.interval, 0);
        previous = l.stamp;
    }
}

void InstallerSession::ExpectCleanExit() {
    // The 30 s wait bounds how long a hung program can stall the test before the remaining checks
    // are skipped.
    ASSERT_TRUE(m_program->WaitForExit(Seconds(30))) << "the program did not end";
    EXPECT_EQ(m_program->ExitCode(), 0);
    const std::string err = m_program->Stderr();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

} // namespace e2e
