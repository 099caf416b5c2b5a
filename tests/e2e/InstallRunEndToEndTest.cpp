// The built installer under a private X server, against the local update site as its proxy, with
// drive C: in a temporary folder and a recording xdg-open first on PATH. The window is driven with
// xdotool and its log is read back through the clipboard, as a person would copy it.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "InstallerFixture.h"
#include "UpdateSite.h"

namespace {

namespace fs = std::filesystem;
using e2e::Seconds;

// The site label shows "www." and the maker's domain; the run turns "www." into "http://", so the
// requests name the bare domain.
const std::string kSiteDomain = "vksoft.example";
const std::string kListEntry = "Resources\\Velkor.ini";

struct SiteFile {
    std::string entry; // as the list names it, "\" separators, UTF-8
    std::string content;
};

std::string Binary() {
    std::string bytes;
    for (int round = 0; round < 2; ++round)
        for (int b = 0; b < 256; ++b)
            bytes += static_cast<char>(b);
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
        if (c == '\\')
            c = '/';
    return path;
}

// A file's bytes read in one go; large files too.
std::string ReadWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(fs::file_size(file)), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

std::string Cp1251(const std::string& utf8) {
    iconv_t cd = iconv_open("CP1251", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("iconv: no CP1251");
    std::string in = utf8;
    std::string out(in.size() * 2 + 16, '\0');
    char* src = in.data();
    char* dst = out.data();
    std::size_t srcLeft = in.size();
    std::size_t dstLeft = out.size();
    const std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (r == static_cast<std::size_t>(-1))
        throw std::runtime_error("iconv: not CP1251 text");
    out.resize(out.size() - dstLeft);
    return out;
}

enum class ListEncoding { Cp1251, Utf8WithMark };

class InstallerEndToEnd : public e2e::InstallerSession {
protected:
    // The maker's update folder on the site: the list, its files, and a section after the list's
    // own that names a file which must not be fetched.
    void PublishUpdateFolder(ListEncoding encoding) {
        std::string list = "[General]\r\nVersion=1.1.1\r\n\r\n[UpdateFiles]\r\n" + kListEntry + "\r\n";
        for (const SiteFile& f : ProgramFiles())
            list += f.entry + "\r\n";
        list += "[Obsolete]\r\nOld.dll\r\n";
        m_listBytes = encoding == ListEncoding::Cp1251 ? Cp1251(list) : "\xEF\xBB\xBF" + list;
        const fs::path folder = m_siteRoot.Path() / "Updates" / "Velkor";
        e2e::WriteFileBytes(folder / WithSlashes(kListEntry), m_listBytes);
        for (const SiteFile& f : ProgramFiles())
            e2e::WriteFileBytes(folder / WithSlashes(f.entry), f.content);
        e2e::WriteFileBytes(folder / "Old.dll", "old");
    }

    // The files under the install folder, by their paths relative to it.
    std::set<std::string> InstalledFiles() const {
        std::set<std::string> files;
        if (!fs::exists(InstallFolder()))
            return files;
        for (const auto& item : fs::recursive_directory_iterator(InstallFolder()))
            if (!item.is_directory())
                files.insert(fs::relative(item.path(), InstallFolder()).generic_string());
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
        for (std::size_t i = 0; i < count; ++i)
            expected.push_back("/Updates/Velkor/" + WithSlashes(ProgramFiles()[i].entry));
        std::vector<std::string> paths;
        for (const testsupport::RecordedRequest& r : m_site->Requests()) {
            paths.push_back(r.path);
            EXPECT_EQ(r.method, "GET");
            EXPECT_EQ(r.host, kSiteDomain);
            EXPECT_EQ(r.target.rfind("http://" + kSiteDomain + "/", 0), 0u) << r.target;
        }
        EXPECT_EQ(paths, expected);
    }

    // A clean exit, after which nothing the program started (detached, through the shell) still runs.
    void ExpectCleanExitLeavingNothingRunning() {
        ASSERT_NO_FATAL_FAILURE(ExpectCleanExit());
        EXPECT_TRUE(e2e::WaitForOrphans({s_x->Pid()}, Seconds(20))) << "a program it started still runs";
    }

    std::string m_listBytes;
};

TEST_F(InstallerEndToEnd, InstallsEveryListedFileLogsEachAndOpensTheFolder) {
    PublishUpdateFolder(ListEncoding::Cp1251);
    ASSERT_NO_FATAL_FAILURE(StartInstaller({.checkTitleAndSize = true}));

    // By keyboard: the focus starts in the edit box, and Tab leads to the install button. With no
    // window manager the keyboard goes to the window under the pointer.
    ASSERT_TRUE(e2e::PointAt(m_window, kMemo.x, kMemo.y));
    ASSERT_TRUE(e2e::PressKeys({"Tab", "space"}));
    ASSERT_TRUE(e2e::WaitUntil([&] { return ShellRecord().size() >= 2; })) << "the folder was not opened";

    const auto memo = CopyMemo();
    ASSERT_TRUE(memo) << "no text came from the memo";
    const std::vector<LogLine> log = ParseLog(*memo);
    std::vector<std::string> expected = {kDownloading, LocalPath(kListEntry)};
    for (const SiteFile& f : ProgramFiles())
        expected.push_back(LocalPath(f.entry));
    expected.push_back("OK");
    EXPECT_EQ(Texts(log), expected);
    ExpectStampsWithinRun(log);
    EXPECT_TRUE(m_program->Running()) << "the window closed after a run without the check box";

    ExpectInstalled(ProgramFiles().size());
    ExpectRequested(ProgramFiles().size());

    Click(kCancelButton);
    ExpectCleanExitLeavingNothingRunning();
    const std::string folder = "1 " + InstallFolder().string();
    EXPECT_EQ(ShellRecord(), (std::vector<std::string>{folder, folder}));
}

TEST_F(InstallerEndToEnd, WithTheCheckBoxOpensTheProgramFileAndEnds) {
    PublishUpdateFolder(ListEncoding::Utf8WithMark);
    ASSERT_NO_FATAL_FAILURE(StartInstaller({.checkTitleAndSize = true}));

    Click(kRunCheckBox);
    Click(kInstallButton);

    ExpectCleanExitLeavingNothingRunning();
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
    ASSERT_NO_FATAL_FAILURE(StartInstaller({.checkTitleAndSize = true}));

    Click(kInstallButton);
    std::string memo;
    const bool ended = e2e::WaitUntil([&] {
        memo = CopyMemo().value_or("");
        return RunEnded(memo);
    });
    ASSERT_TRUE(ended) << "the run did not end; the memo holds:\n" << memo;
    const std::vector<LogLine> log = ParseLog(memo);

    std::vector<std::string> expected = {kDownloading, LocalPath(kListEntry)};
    for (std::size_t i = 0; i < missing; ++i)
        expected.push_back(LocalPath(ProgramFiles()[i].entry));
    expected.push_back(kFailure + LocalPath(missingFile.entry));
    EXPECT_EQ(Texts(log), expected);
    ExpectStampsWithinRun(log);

    ExpectInstalled(missing);
    ExpectRequested(missing + 1);
    EXPECT_TRUE(m_program->Running()) << "the window closed after a failed run";
    EXPECT_TRUE(ShellRecord().empty());

    Click(kCancelButton);
    ExpectCleanExitLeavingNothingRunning();
    EXPECT_TRUE(ShellRecord().empty());
}

TEST_F(InstallerEndToEnd, AnOverLongEntryEndsTheRunWithAShortLineAndKeepsTheWindow) {
    // A list whose second program entry is one line of 50 MiB; the files are all on the site.
    const SiteFile& first = ProgramFiles()[0];
    std::string hugeEntry(50u << 20, '\0');
    for (std::size_t i = 0; i < hugeEntry.size(); ++i)
        hugeEntry[i] = static_cast<char>('a' + i % 26);
    hugeEntry.replace(0, 5, "Data\\");
    m_listBytes = "[UpdateFiles]\r\n" + kListEntry + "\r\n" + first.entry + "\r\n" + hugeEntry + "\r\nReadme.txt\r\n";
    const fs::path folder = m_siteRoot.Path() / "Updates" / "Velkor";
    e2e::WriteFileBytes(folder / WithSlashes(kListEntry), m_listBytes);
    for (const SiteFile& f : ProgramFiles())
        e2e::WriteFileBytes(folder / WithSlashes(f.entry), f.content);
    ASSERT_NO_FATAL_FAILURE(StartInstaller({.checkTitleAndSize = true}));

    Click(kInstallButton);
    std::string memo;
    // The run reads the list of 50 MiB first; a slow machine under the sanitizers needs a while.
    const bool ended = e2e::WaitUntil(
        [&] {
            memo = CopyMemo().value_or("");
            return RunEnded(memo);
        },
        Seconds(90));
    ASSERT_TRUE(ended) << "the run did not end; the memo holds:\n" << memo.substr(0, 2000);
    const std::vector<LogLine> log = ParseLog(memo);
    // The error line names the first 4096 bytes of the local path, then "...".
    const std::string shortPath = LocalPath(hugeEntry).substr(0, 4096) + "...";
    EXPECT_EQ(Texts(log), (std::vector<std::string>{kDownloading, LocalPath(kListEntry), LocalPath(first.entry),
                                                    kFailure + shortPath}));
    EXPECT_LT(memo.size(), 8192u);
    ExpectStampsWithinRun(log);

    // The program is still there with its window, which answered the copy above.
    ASSERT_TRUE(m_program->Running()) << m_program->Stderr();
    const auto windows = e2e::VisibleWindowsOf(m_program->Pid());
    EXPECT_NE(std::find(windows.begin(), windows.end(), m_window), windows.end());

    // The list came whole; nothing was asked for or written after the first program file.
    const fs::path list = InstallFolder() / WithSlashes(kListEntry);
    EXPECT_EQ(fs::file_size(list), m_listBytes.size());
    EXPECT_TRUE(ReadWhole(list) == m_listBytes);
    EXPECT_TRUE(ReadWhole(InstallFolder() / WithSlashes(first.entry)) == first.content);
    EXPECT_EQ(InstalledFiles(), (std::set<std::string>{WithSlashes(kListEntry), WithSlashes(first.entry)}));
    EXPECT_FALSE(fs::exists(InstallFolder() / "Data"));
    ExpectRequested(1);
    EXPECT_TRUE(ShellRecord().empty());

    Click(kCancelButton);
    ExpectCleanExitLeavingNothingRunning();
    EXPECT_TRUE(ShellRecord().empty());
}

} // namespace
