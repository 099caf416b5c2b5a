/*
 * Tests the shell-launch layer on real files under a temporary folder mapped as drive C:, with the
 * system code page set to 1251. ResolveShellTarget is checked as a decision only: each text must
 * give a web address, an xdg-open launch, a direct execution or a Windows error code.
 * ShellExecuteA is then run for real against a recording xdg-open script on PATH and against
 * scripts that wait, to check the exact argv, the working folder, detachment from the caller,
 * inherited descriptors and that no child is left to reap. The hook test replaces the launch
 * entirely. TearDown clears the hook, the drive mappings and the current folder after every test.
 */
#include "shell/ShellApi.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "rtl/CodePage.h"
#include "rtl/NativePath.h"

namespace {

namespace fs = std::filesystem;

// Cyrillic names as the program holds them (Windows-1251 bytes) and as they appear on disk (UTF-8).
const std::string kPrivet1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";
const std::string kPrivetUtf8 = "Привет";
const std::string kPapka1251 = "\xCF\xE0\xEF\xEA\xE0";
const std::string kPapkaUtf8 = "Папка";
const std::string kPrimerRf1251 = "\xEF\xF0\xE8\xEC\xE5\xF0.\xF0\xF4";
const std::string kPrimerRfUtf8 = "пример.рф";

// A file name that a shell would split, unquote and run a command from.
const std::string kHostileName = "a b 'q' d;$(touch pwned) `touch pwned2` & x.txt";

// ShellExecuteA returns its status as an HINSTANCE. Values above 32 mean success and smaller ones
// are the error codes the rows compare, so the tests read it back as an integer.
INT_PTR Code(HINSTANCE result) {
    return reinterpret_cast<INT_PTR>(result);
}

using testsupport::ReadFileBytes;

// A file with its permission bits.
void WriteFile(const fs::path& path, const std::string& content, fs::perms perms = fs::perms(0644)) {
    testsupport::WriteFileBytes(path, content);
    // The permissions are set after writing, so 0755 makes a script executable whatever mode the
    // file was created with.
    fs::permissions(path, perms);
}

// Polls for a file a detached process writes; the deadline only bounds a failing test.
bool WaitForFile(const fs::path& path) {
    return testsupport::WaitUntil([&] { return fs::exists(path); });
}

// Splits a record on NUL bytes. A trailing NUL adds no empty part, because the loop stops once
// start passes the end. Example: "a\0b\0" gives {"a","b"}, while "a\0\0b" gives {"a","","b"}. The
// pwd line has no NUL after it, so it comes out last with its newline still attached.
std::vector<std::string> SplitNul(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The search resumes after the inserted value, so a value that contains the token is not expanded
// again. Example: "{root}" replaced by "/tmp/x" in "{root}/a" gives "/tmp/x/a", and the next
// search starts at offset 6.
std::string ReplaceAll(std::string text, const std::string& token, const std::string& value) {
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
    return text;
}

// Every launch must reap its intermediate child: nothing may be left for us to wait for.
void ExpectNoChildLeft() {
    // waitpid with WNOHANG fails with ECHILD only when the process has no children at all. A child
    // that is still running or not yet reaped gives 0 or its pid instead. errno is cleared first
    // so that an old ECHILD cannot pass the check.
    int status = 0;
    errno = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Each test gets a fresh temporary root that is mapped as C: and made the current folder, and its
// own files, folders and Cyrillic names under it.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        // canonical resolves any links in the temporary path, so expected paths match the physical
        // paths that the scripts print with pwd -P.
        root_ = fs::canonical(temp_.Path());
        // Code page 1251 is the setting under which the program's single-byte names are expected
        // to appear as the UTF-8 names on disk.
        SetSystemCodePage(1251);
        SetDriveMapping(u'C', root_.string());
        const char* path = std::getenv("PATH");
        // PATH is saved so that rows can put the recording bin folder in front of it or replace
        // it. A missing PATH is saved as empty.
        savedPath_ = path ? path : "";
        cwd_.emplace(root_);

        fs::create_directories(root_ / "sub");
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "empty");
        fs::create_directories(root_ / kPapkaUtf8);
        WriteFile(root_ / "sub" / "readme.txt", "text\n");
        WriteFile(root_ / "sub" / (kPrivetUtf8 + ".txt"), "text\n");
        WriteFile(root_ / "sub" / kHostileName, "text\n");
        WriteFile(root_ / "sub" / "run.sh", "#!/bin/sh\nexit 0\n", fs::perms(0755));
        WriteFile(root_ / "sub" / "go $(touch pwned);'x'.sh", "#!/bin/sh\nexit 0\n", fs::perms(0755));
        // This file is executable but has no #! line. The failure test expects ERROR_BAD_FORMAT
        // for it.
        WriteFile(root_ / "sub" / "notaprogram", "plain words, no interpreter line\n", fs::perms(0755));
        // Names that read like web addresses but exist in the current folder.
        fs::create_directories(root_ / "www.example.org");
        WriteFile(root_ / "www.notes.txt", "text\n");
        // If this script is ever started, it leaves a .ran marker next to itself. The launch test
        // checks that no marker appears when the name is taken as an address.
        WriteFile(root_ / "www.run.sh", "#!/bin/sh\ntouch \"$0.ran\"\n", fs::perms(0755));
        // The colon makes this name read as a news: scheme rather than as a file.
        WriteFile(root_ / "news:today", "text\n");
        // A name that no Windows file can hold.
        WriteFile(root_ / "sub" / "a|b.txt", "text\n");
    }

    void TearDown() override {
        // The hook is cleared first, so a hook lambda that captures a vector on a test's stack
        // cannot be called after that test ends.
        SetShellExecuteHook(nullptr);
        ResetDriveMappings();
        cwd_.reset();
    }

    std::string Expand(const std::string& text) const {
        // Rows write expected paths with {root} and {bin} placeholders. They are filled in on
        // every run because the temporary folder differs each time.
        return ReplaceAll(ReplaceAll(text, "{root}", root_.string()), "{bin}", (root_ / "bin").string());
    }

    // A stand-in xdg-open, first on PATH, that records its argv (NUL-separated) and its folder.
    fs::path InstallRecordingXdgOpen() {
        const fs::path record = root_ / "xdg-open.record";
        // The script writes to a .tmp name and then renames it, so WaitForFile never sees a
        // half-written record. It prints $0 and each argument followed by NUL, then pwd -P with
        // its newline. With one argument, SplitNul therefore gives three parts.
        WriteFile(root_ / "bin" / "xdg-open",
                  "#!/bin/sh\n"
                  "{ printf '%s\\0' \"$0\" \"$@\"; pwd -P; } > '" +
                      record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n",
                  fs::perms(0755));
        // bin goes in front of the saved PATH, so this xdg-open is found before any installed one.
        env_.Set("PATH", (root_ / "bin").string() + ":" + savedPath_);
        return record;
    }

    testsupport::TempDir temp_;
    testsupport::ScopedEnv env_;
    std::optional<testsupport::ScopedCurrentFolder> cwd_;
    fs::path root_;
    std::string savedPath_;
};

// ---------------------------------------------------------------------------------------------

struct ResolveRow {
    const char* name;
    std::string file;
    ShellActionKind kind;
    std::vector<std::string> argv;
    // Compared only for Execute rows; rows of the other kinds leave it unchecked.
    std::string workingDirectory;
    // 0 when resolution succeeds, otherwise the Windows code that ShellExecuteA would return.
    int error;
};

using ResolveShellTargetTest = ShellTest;

TEST_F(ResolveShellTargetTest, DecidesFromTheTextAndTheFileSystem) {
    using K = ShellActionKind;
    const std::vector<ResolveRow> rows = {
        {"bare www host gets http", "www.example.com", K::WebAddress, {"xdg-open", "http://www.example.com"}, "", 0},
        {"www in any case",
         "WwW.Example.com/a b?q=1",
         K::WebAddress,
         {"xdg-open", "http://WwW.Example.com/a b?q=1"},
         "",
         0},
        {"http kept as is", "http://example.com/x", K::WebAddress, {"xdg-open", "http://example.com/x"}, "", 0},
        {"https in capitals", "HTTPS://example.com/", K::WebAddress, {"xdg-open", "HTTPS://example.com/"}, "", 0},
        {"ftp", "ftp://ftp.example.com/f.zip", K::WebAddress, {"xdg-open", "ftp://ftp.example.com/f.zip"}, "", 0},
        {"mailto", "mailto:info@example.com", K::WebAddress, {"xdg-open", "mailto:info@example.com"}, "", 0},
        {"scheme with digits and +.-",
         "svn+ssh.v2-x://host/r",
         K::WebAddress,
         {"xdg-open", "svn+ssh.v2-x://host/r"},
         "",
         0},
        {"cyrillic host to UTF-8",
         "www." + kPrimerRf1251,
         K::WebAddress,
         {"xdg-open", "http://www." + kPrimerRfUtf8},
         "",
         0},

        {"drive folder", "C:\\sub", K::OpenWithXdg, {"xdg-open", "{root}/sub"}, "", 0},
        {"drive letter in lower case is no scheme", "c:\\sub", K::OpenWithXdg, {"xdg-open", "{root}/sub"}, "", 0},
        {"folder with trailing separator", "C:\\sub\\", K::OpenWithXdg, {"xdg-open", "{root}/sub"}, "", 0},
        {"cyrillic folder", "C:\\" + kPapka1251, K::OpenWithXdg, {"xdg-open", "{root}/" + kPapkaUtf8}, "", 0},
        {"plain file", "C:\\sub\\readme.txt", K::OpenWithXdg, {"xdg-open", "{root}/sub/readme.txt"}, "", 0},
        {"cyrillic file",
         "C:\\sub\\" + kPrivet1251 + ".txt",
         K::OpenWithXdg,
         {"xdg-open", "{root}/sub/" + kPrivetUtf8 + ".txt"},
         "",
         0},
        {"blanks quotes and ;",
         "C:\\sub\\" + kHostileName,
         K::OpenWithXdg,
         {"xdg-open", "{root}/sub/" + kHostileName},
         "",
         0},
        {"relative path made absolute",
         "sub\\readme.txt",
         K::OpenWithXdg,
         {"xdg-open", "{root}/sub/readme.txt"},
         "",
         0},
        {"native absolute path", "{root}/sub/readme.txt", K::OpenWithXdg, {"xdg-open", "{root}/sub/readme.txt"}, "", 0},
        {"www without dot is a path", "wwwroot", K::Unavailable, {}, "", ERROR_FILE_NOT_FOUND},
        {"existing folder named like a web host",
         "www.example.org",
         K::OpenWithXdg,
         {"xdg-open", "{root}/www.example.org"},
         "",
         0},
        {"existing folder named like a web host, with a separator",
         "www.example.org\\",
         K::OpenWithXdg,
         {"xdg-open", "{root}/www.example.org"},
         "",
         0},
        {"existing file of a bare web-host name is the address",
         "www.notes.txt",
         K::WebAddress,
         {"xdg-open", "http://www.notes.txt"},
         "",
         0},
        {"existing program of a bare web-host name is the address",
         "www.run.sh",
         K::WebAddress,
         {"xdg-open", "http://www.run.sh"},
         "",
         0},
        {"existing program named like a web host, by its path",
         "C:\\www.run.sh",
         K::Execute,
         {"{root}/www.run.sh"},
         "{root}",
         0},
        {"a file named like an address cannot exist under that name",
         "news:today",
         K::WebAddress,
         {"xdg-open", "news:today"},
         "",
         0},
        {"missing name below an existing web-host folder is an address",
         "www.example.org/missing",
         K::WebAddress,
         {"xdg-open", "http://www.example.org/missing"},
         "",
         0},

        {"executable file", "C:\\sub\\run.sh", K::Execute, {"{root}/sub/run.sh"}, "{root}/sub", 0},
        {"executable with hostile name",
         "C:\\sub\\go $(touch pwned);'x'.sh",
         K::Execute,
         {"{root}/sub/go $(touch pwned);'x'.sh"},
         "{root}/sub",
         0},

        {"empty text", "", K::Unavailable, {}, "", SE_ERR_FNF},
        {"missing file", "C:\\sub\\nothere.txt", K::Unavailable, {}, "", ERROR_FILE_NOT_FOUND},
        {"missing folder on the way", "C:\\nodir\\x.txt", K::Unavailable, {}, "", ERROR_PATH_NOT_FOUND},
        {"file used as a folder", "C:\\sub\\readme.txt\\x", K::Unavailable, {}, "", ERROR_PATH_NOT_FOUND},
        {"unmapped drive", "Q:\\x", K::Unavailable, {}, "", ERROR_PATH_NOT_FOUND},
        {"name no Windows file can hold", "C:\\sub\\a|b.txt", K::Unavailable, {}, "", SE_ERR_FNF},
        {"trailing dot and blank dropped",
         "C:\\sub\\readme.txt. ",
         K::OpenWithXdg,
         {"xdg-open", "{root}/sub/readme.txt"},
         "",
         0},
    };
    // Each row's text and its expected argv are expanded before comparing, so rows that use native
    // absolute {root}/... paths work as well.
    for (const ResolveRow& row : rows) {
        SCOPED_TRACE(row.name);
        const ShellAction action = ResolveShellTarget(Expand(row.file));
        EXPECT_EQ(action.kind, row.kind);
        std::vector<std::string> expectedArgv;
        for (const std::string& arg : row.argv)
            expectedArgv.push_back(Expand(arg));
        EXPECT_EQ(action.argv, expectedArgv);
        if (row.kind == K::Execute) {
            EXPECT_EQ(action.workingDirectory, Expand(row.workingDirectory));
        }
        EXPECT_EQ(action.error, row.error);
    }
    // The hostile names carry $(touch pwned). The file's absence after all rows shows that no text
    // was run as a command while being resolved.
    EXPECT_FALSE(fs::exists(root_ / "pwned"));
}

// ---------------------------------------------------------------------------------------------

struct XdgLaunchRow {
    const char* name;
    std::string file;
    std::string expectedArgument;
};

using ShellExecuteLaunchTest = ShellTest;

TEST_F(ShellExecuteLaunchTest, HandsTheTargetToXdgOpenAsOneArgument) {
    const fs::path record = InstallRecordingXdgOpen();
    const std::vector<XdgLaunchRow> rows = {
        {"folder", "C:\\sub", "{root}/sub"},
        {"web address", "www.example.com", "http://www.example.com"},
        {"folder named like a web host", "www.example.org", "{root}/www.example.org"},
        {"program named like a web host", "www.run.sh", "http://www.run.sh"},
        {"url with blanks and ;", "https://example.com/a b;c", "https://example.com/a b;c"},
        {"plain file", "C:\\sub\\readme.txt", "{root}/sub/readme.txt"},
        {"cyrillic file", "C:\\sub\\" + kPrivet1251 + ".txt", "{root}/sub/" + kPrivetUtf8 + ".txt"},
        {"blanks quotes ; and $()", "C:\\sub\\" + kHostileName, "{root}/sub/" + kHostileName},
    };
    for (const XdgLaunchRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The record is removed before each row, so the wait below sees this row's launch and not
        // the previous one.
        fs::remove(record);
        const INT_PTR result = Code(ShellExecuteA(nullptr, nullptr, row.file.c_str(), nullptr, nullptr, SW_RESTORE));
        EXPECT_GT(result, 32);
        // This is checked right after the call returns, possibly before the record exists, so any
        // intermediate child must already have been reaped by then.
        ExpectNoChildLeft();
        ASSERT_TRUE(WaitForFile(record));
        const std::vector<std::string> recorded = SplitNul(ReadFileBytes(record));
        // Three parts means the script's own path, exactly one argument and the folder line. A
        // target split on blanks or ";" would give more parts.
        ASSERT_EQ(recorded.size(), 3u);
        EXPECT_EQ(recorded[0], (root_ / "bin" / "xdg-open").string());
        EXPECT_EQ(recorded[1], Expand(row.expectedArgument));
    }
    // A shell could have run the touch commands in any of these folders, so the root, sub and bin
    // are all checked.
    for (const fs::path& folder : {root_, root_ / "sub", root_ / "bin"}) {
        EXPECT_FALSE(fs::exists(folder / "pwned")) << folder;
        EXPECT_FALSE(fs::exists(folder / "pwned2")) << folder;
    }
    // The program of the site's name in the current folder was not started.
    EXPECT_FALSE(fs::exists(root_ / "www.run.sh.ran"));
}

// The started script reports itself, then waits for our go-ahead, so that the test can look at the
// live process.
std::string WaitingScript(const fs::path& record, const fs::path& go, const fs::path& done) {
    // The script records $0, its argument count $# and its physical folder, writes its pid beside
    // the record, then publishes the record by rename. It then polls for the go file every 0.05 s,
    // at most 600 times (about 30 s), and touches done only if go appeared. done therefore proves
    // the script was still alive when the test wrote go.
    return "#!/bin/sh\n"
           "{ printf '%s\\0' \"$0\" \"$#\"; pwd -P; } > '" +
           record.string() +
           ".tmp'\n"
           "echo $$ > '" +
           record.string() +
           ".pid'\n"
           "mv '" +
           record.string() + ".tmp' '" + record.string() +
           "'\n"
           "i=0\n"
           "while [ ! -e '" +
           go.string() +
           "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
           "[ -e '" +
           go.string() + "' ] && touch '" + done.string() + "'\n";
}

struct ProcStat {
    pid_t ppid = 0;
    pid_t session = 0;
};

// In /proc/<pid>/stat, the fields after the command name are the state, the parent pid, the
// process group and the session, in that order. The state and the group are read only to reach the
// session.
ProcStat ReadProcStat(pid_t pid) {
    const std::string text = ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
    ProcStat stat;
    // The command name may hold blanks and parentheses; the fields we want follow the last ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    std::string state;
    pid_t group = 0;
    fields >> state >> stat.ppid >> group >> stat.session;
    return stat;
}

TEST_F(ShellExecuteLaunchTest, StartsAnExecutableDirectlyDetachedInItsFolder) {
    fs::create_directories(root_ / "with blank");
    // The blank, quote, ";" and $() in this path would change the command if it went through a
    // shell. A direct start must take the whole path as one file name.
    const fs::path script = root_ / "with blank" / "it's; $(touch pwned).sh";
    const fs::path record = root_ / "exec.record";
    const fs::path go = root_ / "go";
    const fs::path done = root_ / "done";
    WriteFile(script, WaitingScript(record, go, done), fs::perms(0755));

    const std::string file = "C:\\with blank\\it's; $(touch pwned).sh";
    const INT_PTR result = Code(ShellExecuteA(nullptr, nullptr, file.c_str(), nullptr, nullptr, SW_RESTORE));
    EXPECT_GT(result, 32);
    ExpectNoChildLeft();

    ASSERT_TRUE(WaitForFile(record));
    const std::vector<std::string> recorded = SplitNul(ReadFileBytes(record));
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0], script.string());
    EXPECT_EQ(recorded[1], "0") << "started without arguments";
    // The folder line keeps pwd's newline, because SplitNul splits only on NUL.
    EXPECT_EQ(recorded[2], (root_ / "with blank").string() + "\n");

    const pid_t pid = std::stoi(ReadFileBytes(record.string() + ".pid"));
    const ProcStat stat = ReadProcStat(pid);
    // The parent is not this process and the session is not ours, so the program was started
    // detached from the test.
    EXPECT_NE(stat.ppid, getpid());
    EXPECT_NE(stat.session, getsid(0));
    for (int fd = 0; fd <= 2; ++fd) {
        SCOPED_TRACE(fd);
        std::error_code error;
        // stdin, stdout and stderr must all point at /dev/null. With an error code, read_symlink
        // returns an empty path on failure, which fails the comparison instead of throwing.
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error), "/dev/null");
    }

    // Writing go lets the script finish. done appears only if the script was still waiting for it.
    WriteFile(go, "");
    EXPECT_TRUE(WaitForFile(done));
    EXPECT_FALSE(fs::exists(root_ / "pwned"));
    EXPECT_FALSE(fs::exists(root_ / "with blank" / "pwned"));
}

TEST_F(ShellExecuteLaunchTest, UsesTheGivenWorkingFolder) {
    fs::create_directories(root_ / "work");
    const fs::path record = root_ / "exec.record";
    WriteFile(root_ / "sub" / "where.sh",
              "#!/bin/sh\npwd -P > '" + record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" +
                  record.string() + "'\n",
              fs::perms(0755));

    // C:\\work is mapped in the same way as the file. The script's pwd -P shows that the given
    // folder replaces the executable's own folder.
    const INT_PTR result = Code(ShellExecuteA(nullptr, nullptr, "C:\\sub\\where.sh", nullptr, "C:\\work", SW_RESTORE));
    EXPECT_GT(result, 32);
    ASSERT_TRUE(WaitForFile(record));
    EXPECT_EQ(ReadFileBytes(record), (root_ / "work").string() + "\n");
}

TEST_F(ShellExecuteLaunchTest, StartedProgramOutlivesTheProcessThatStartedIt) {
    const fs::path script = root_ / "sub" / "survivor.sh";
    const fs::path record = root_ / "survivor.record";
    const fs::path go = root_ / "go";
    const fs::path done = root_ / "done";
    WriteFile(script, WaitingScript(record, go, done), fs::perms(0755));

    // The launch happens in a forked child that exits at once, so the started program has to
    // outlive its starter.
    const pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        const INT_PTR result =
            Code(ShellExecuteA(nullptr, nullptr, "C:\\sub\\survivor.sh", nullptr, nullptr, SW_RESTORE));
        // _exit skips the child's copies of the test framework and of static destructors. The exit
        // status carries only success or failure.
        _exit(result > 32 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(starter, &status, 0), starter);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // The go-ahead only exists once the starter is gone, so the marker proves the program lived on.
    WriteFile(go, "");
    EXPECT_TRUE(WaitForFile(done));
    // Only the starter was this process's child, and it was waited for above, so nothing else may
    // be left.
    ExpectNoChildLeft();
}

// ---------------------------------------------------------------------------------------------

struct FailureRow {
    const char* name;
    const char* operation;
    const char* file;
    const char* parameters;
    const char* directory;
    // When false, PATH holds only the empty folder, so no xdg-open can be found.
    bool xdgOpenOnPath;
    // This value is expected both as the return value and as the last error.
    INT_PTR expected;
};

using ShellExecuteFailureTest = ShellTest;

TEST_F(ShellExecuteFailureTest, ReportsWindowsErrorsAndStartsNothing) {
    const fs::path record = InstallRecordingXdgOpen();
    // The rows cover lookup failures, a missing xdg-open, a file with the executable bit that is
    // no program, and two refused requests: a verb other than open, and any parameters.
    const std::vector<FailureRow> rows = {
        {"missing file", nullptr, "C:\\sub\\nothere.txt", nullptr, nullptr, true, ERROR_FILE_NOT_FOUND},
        {"missing folder", nullptr, "C:\\nodir\\x.txt", nullptr, nullptr, true, ERROR_PATH_NOT_FOUND},
        {"unmapped drive", nullptr, "Q:\\x.txt", nullptr, nullptr, true, ERROR_PATH_NOT_FOUND},
        {"empty text", nullptr, "", nullptr, nullptr, true, SE_ERR_FNF},
        {"null file", nullptr, nullptr, nullptr, nullptr, true, SE_ERR_FNF},
        {"web address without xdg-open", nullptr, "www.example.com", nullptr, nullptr, false, SE_ERR_NOASSOC},
        {"folder without xdg-open", nullptr, "C:\\sub", nullptr, nullptr, false, SE_ERR_NOASSOC},
        {"executable bit on a text", nullptr, "C:\\sub\\notaprogram", nullptr, nullptr, true, ERROR_BAD_FORMAT},
        {"unknown verb", "print", "C:\\sub\\readme.txt", nullptr, nullptr, true, SE_ERR_NOASSOC},
        {"parameters", nullptr, "C:\\sub\\run.sh", "-x", nullptr, true, SE_ERR_NOASSOC},
        {"missing working folder", nullptr, "C:\\sub\\run.sh", nullptr, "C:\\nowhere", true, ERROR_PATH_NOT_FOUND},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        env_.Set("PATH", row.xdgOpenOnPath ? (root_ / "bin").string() + ":" + savedPath_ : (root_ / "empty").string());
        // The last error is cleared first, so the check below proves that the call set it.
        SetLastError(ERROR_SUCCESS);
        const INT_PTR result =
            Code(ShellExecuteA(nullptr, row.operation, row.file, row.parameters, row.directory, SW_RESTORE));
        EXPECT_EQ(result, row.expected);
        // The cast is needed because return codes are INT_PTR while GetLastError returns a DWORD.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(row.expected));
        ExpectNoChildLeft();
    }
    // xdg-open was on PATH for most rows, so a single absent record shows that none of them
    // launched it.
    EXPECT_FALSE(fs::exists(record)) << "a failed call started xdg-open";
    // The verbs the program may pass still open, so the rows above failed for their own reason.
    for (const char* verb : {"", "open", "OPEN"}) {
        SCOPED_TRACE(verb);
        fs::remove(record);
        EXPECT_GT(Code(ShellExecuteA(nullptr, verb, "C:\\sub\\readme.txt", "", nullptr, SW_RESTORE)), 32);
        EXPECT_TRUE(WaitForFile(record));
    }
}

// ---------------------------------------------------------------------------------------------

using ShellExecuteHookTest = ShellTest;

TEST_F(ShellExecuteHookTest, HookSeesTheCallAsMadeAndNullRestoresTheSystem) {
    std::vector<ShellRequest> seen;
    // While the hook is set, its return value becomes the call's result, even for a file that does
    // not exist, as the first call shows. 77 is above 32, so the call reads as success.
    SetShellExecuteHook([&seen](const ShellRequest& request) {
        seen.push_back(request);
        return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(77));
    });
    int window = 0;
    const std::string file = "C:\\" + kPapka1251 + "\\x y.txt";
    EXPECT_EQ(Code(ShellExecuteA(&window, nullptr, file.c_str(), nullptr, nullptr, SW_RESTORE)), 77);
    EXPECT_EQ(Code(ShellExecuteA(nullptr, "open", "www.example.com", "-p", "C:\\", SW_SHOWNORMAL)), 77);

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].hwnd, &window);
    // Null arguments arrive as nullopt. Set ones arrive as the exact bytes passed, with no
    // conversion to UTF-8 and no drive mapping.
    EXPECT_EQ(seen[0].operation, std::nullopt);
    EXPECT_EQ(seen[0].file, file);
    EXPECT_EQ(seen[0].parameters, std::nullopt);
    EXPECT_EQ(seen[0].directory, std::nullopt);
    EXPECT_EQ(seen[0].showCmd, SW_RESTORE);
    EXPECT_EQ(seen[1].hwnd, nullptr);
    EXPECT_EQ(seen[1].operation, "open");
    EXPECT_EQ(seen[1].file, "www.example.com");
    EXPECT_EQ(seen[1].parameters, "-p");
    EXPECT_EQ(seen[1].directory, "C:\\");
    EXPECT_EQ(seen[1].showCmd, SW_SHOWNORMAL);

    // After a null hook, a missing file gets the real error and the vector stays at two entries,
    // so the hook is no longer called.
    SetShellExecuteHook(nullptr);
    EXPECT_EQ(Code(ShellExecuteA(nullptr, nullptr, "C:\\sub\\nothere.txt", nullptr, nullptr, SW_RESTORE)),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(seen.size(), 2u);
}

// ---------------------------------------------------------------------------------------------

// Descriptors the installer holds without close-on-exec (a download in progress, a pipe), at low
// and high numbers, never reach a started program: it holds 0-2 and what its own shell opens.
TEST_F(ShellExecuteLaunchTest, StartedProgramGetsNoneOfTheCallersDescriptors) {
    const fs::path held = root_ / "held.bin";
    WriteFile(held, "held\n");
    const int file = ::open(held.c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // dup2 places copies at low and high numbers, 4000 among them, without close-on-exec. The
    // copies are in addition to the originals.
    const std::vector<int> leaked = {::dup2(file, 57), ::dup2(pipeFds[1], 58), ::dup2(file, 4000)};
    ASSERT_EQ(leaked, (std::vector<int>{57, 58, 4000}));
    std::error_code error;
    // Both ends of a pipe share one /proc name, so comparing targets catches either end if it is
    // inherited.
    const std::string pipeName = fs::read_symlink("/proc/self/fd/" + std::to_string(pipeFds[0]), error).string();
    // rfind at position 0 tests whether the name starts with "pipe:".
    ASSERT_EQ(pipeName.rfind("pipe:", 0), 0u) << pipeName;

    // The script lists its own descriptors: "number target" per line.
    const fs::path record = root_ / "fds.record";
    // The whole loop writes to the .tmp file, so descriptor 1 is that file while the list is made.
    // That is why only 0 and 2 are checked against /dev/null.
    WriteFile(root_ / "sub" / "fds.sh",
              "#!/bin/sh\n"
              "for f in /proc/$$/fd/*; do printf '%s %s\\n' \"${f##*/}\" \"$(readlink \"$f\")\"; done > '" +
                  record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n",
              fs::perms(0755));

    const INT_PTR result = Code(ShellExecuteA(nullptr, nullptr, "C:\\sub\\fds.sh", nullptr, nullptr, SW_RESTORE));
    // The caller's descriptors are closed only after ShellExecuteA returns, so all of them were
    // open during the launch.
    for (const int fd : {file, pipeFds[0], pipeFds[1], 57, 58, 4000})
        ::close(fd);
    EXPECT_GT(result, 32);
    ASSERT_TRUE(WaitForFile(record));

    std::istringstream lines(ReadFileBytes(record));
    std::vector<int> numbers;
    int number = 0;
    std::string target;
    // Each line is a number followed by the rest of the line as its target, because a target may
    // contain blanks.
    while (lines >> number && std::getline(lines >> std::ws, target)) {
        SCOPED_TRACE(std::to_string(number) + " " + target);
        numbers.push_back(number);
        EXPECT_NE(target, held.string());
        EXPECT_NE(target, pipeName);
        if (number == 0 || number == 2) {
            EXPECT_EQ(target, "/dev/null"); // 1 is the list itself
        }
    }
    // The list was read: the standard descriptors are in it, none of the caller's numbers is.
    for (const int fd : {0, 2})
        EXPECT_EQ(std::count(numbers.begin(), numbers.end(), fd), 1) << "descriptor " << fd;
    // None of 57, 58 or 4000 may be open in the program, whatever they point to.
    for (const int fd : leaked)
        EXPECT_EQ(std::count(numbers.begin(), numbers.end(), fd), 0) << "descriptor " << fd;
}

} // namespace
