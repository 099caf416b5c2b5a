// The built installer under a private X server, downloading into an install folder that already
// holds a former installation, when the download cannot finish: the program is killed in the
// middle of a large file, or a file-size limit makes a write fail. Either way the former files
// must be left as they were, byte for byte and mode for mode, with nothing beside them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "InstallerFixture.h"
#include "UpdateSite.h"

namespace {

namespace fs = std::filesystem;
using e2e::Seconds;

const std::string kSitePrefix = "/Updates/Velkor/";
const std::string kListEntry = "Resources\\Velkor.ini";
const std::string kBigEntry = "Big.dat";
// Only ASCII in the list, so its bytes are the same in every code page.
const std::string kList = "[UpdateFiles]\r\n" + kListEntry + "\r\n" + kBigEntry + "\r\n";

// What one entry of a folder is: a folder, or a file with its mode and content.
struct EntryState {
    bool folder = false;
    mode_t mode = 0;
    std::string bytes;
    bool operator==(const EntryState&) const = default;
};

// Every entry below `root`, hidden ones included, by its path relative to `root`.
std::map<std::string, EntryState> Snapshot(const fs::path& root) {
    std::map<std::string, EntryState> entries;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        if (::lstat(item.path().c_str(), &st) != 0)
            continue;
        EntryState state;
        state.folder = S_ISDIR(st.st_mode);
        state.mode = st.st_mode & 07777;
        if (S_ISREG(st.st_mode))
            state.bytes = e2e::ReadFileBytes(item.path());
        entries[fs::relative(item.path(), root).generic_string()] = state;
    }
    return entries;
}

std::vector<std::string> Names(const std::map<std::string, EntryState>& snapshot) {
    std::vector<std::string> names;
    for (const auto& [name, state] : snapshot)
        names.push_back(name);
    return names;
}

// The size of the file that process `pid` holds open below `folder`, or nothing when it holds
// none. A file without a name shows there as "<folder>/#<inode> (deleted)".
std::optional<std::uintmax_t> OpenFileSize(pid_t pid, const fs::path& folder) {
    const std::string prefix = folder.string() + "/";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (ec || !target.starts_with(prefix))
            continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return static_cast<std::uintmax_t>(st.st_size);
    }
    return std::nullopt;
}

void WriteGenerated(const fs::path& file, std::uint64_t size) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    constexpr std::uint64_t kChunk = 1 << 20;
    for (std::uint64_t offset = 0; offset < size; offset += kChunk) {
        const std::string bytes =
            testsupport::PatternBytes(offset, static_cast<std::size_t>(std::min(kChunk, size - offset)));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

class DownloadEndToEnd : public e2e::InstallerSession {
protected:
    // The site's list names the list itself and one big file of `bigSize` bytes. The install
    // folder already holds the same list and a former copy of the big file, an executable one.
    void ArrangeSiteAndFormerInstallation(std::uint64_t bigSize) {
        e2e::WriteFileBytes(m_siteRoot.Path() / "Updates/Velkor/Resources/Velkor.ini", kList);
        WriteGenerated(m_siteRoot.Path() / "Updates/Velkor/Big.dat", bigSize);

        fs::create_directories(InstallFolder() / "Resources");
        e2e::WriteFileBytes(InstallFolder() / "Resources/Velkor.ini", kList);
        chmod((InstallFolder() / "Resources/Velkor.ini").c_str(), 0640);
        e2e::WriteFileBytes(InstallFolder() / "Big.dat", "the former big file, version 1.0\n");
        chmod((InstallFolder() / "Big.dat").c_str(), 0755);
        m_former = Snapshot(InstallFolder());
        ASSERT_EQ(Names(m_former), (std::vector<std::string>{"Big.dat", "Resources", "Resources/Velkor.ini"}));
    }

    // The install folder holds the former entries and nothing else, each as it was.
    void ExpectFormerInstallationKept() {
        const auto after = Snapshot(InstallFolder());
        EXPECT_EQ(Names(after), Names(m_former));
        for (const auto& [name, state] : m_former) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(after.count(name));
            EXPECT_EQ(after.at(name).mode, state.mode);
            EXPECT_TRUE(after.at(name) == state) << "the entry changed";
        }
    }

    bool SiteWasAskedFor(const std::string& entry) const {
        for (const testsupport::RecordedRequest& r : m_site->Requests())
            if (r.path == kSitePrefix + entry)
                return true;
        return false;
    }

    std::map<std::string, EntryState> m_former;
};

TEST_F(DownloadEndToEnd, KilledInTheMiddleOfALargeFileLeavesTheFormerFilesAndNothingElse) {
    constexpr std::uint64_t kBigSize = 50ull << 20;
    ASSERT_NO_FATAL_FAILURE(ArrangeSiteAndFormerInstallation(kBigSize));
    if (!testsupport::UnnamedFilesWorkIn(InstallFolder()))
        GTEST_SKIP() << "the temporary folder's file system has no unnamed files";
    // About 3 MB/s: the body takes many seconds, so the program is surely killed in its middle.
    m_site->SetFault(kSitePrefix + kBigEntry, testsupport::Fault::Trickle(64 << 10, std::chrono::milliseconds(20)));
    ASSERT_NO_FATAL_FAILURE(StartInstaller());

    Click(kInstallButton);
    std::optional<std::uintmax_t> received;
    const bool inProgress = e2e::WaitUntil([&] {
        received = OpenFileSize(m_program->Pid(), InstallFolder());
        return SiteWasAskedFor(kBigEntry) && received && *received >= (1u << 20);
    });
    ASSERT_TRUE(inProgress) << "the big file's body was never seen arriving; stderr:\n" << m_program->Stderr();
    ASSERT_LT(*received, kBigSize);
    // While the body arrives, the folder shows nothing of it.
    EXPECT_EQ(Names(Snapshot(InstallFolder())), Names(m_former));

    m_program->Kill();
    EXPECT_EQ(m_program->ExitCode(), 128 + SIGKILL);

    ExpectFormerInstallationKept();
}

TEST_F(DownloadEndToEnd, FileSizeLimitFailsTheDownloadKeepsTheFormerFileAndTheProgramRuns) {
    // The limit is above the list and the program's own small files, below the big file, and a
    // whole number of the download's 10240-byte writes: the write that meets it starts exactly at
    // the limit, which is the write that raises the signal (one that straddles it is cut short).
    constexpr std::uint64_t kLimit = 100 * 10240;
    constexpr std::uint64_t kBigSize = 5ull << 20;
    // The program gets the signal's default action from here, so ignoring it is its own doing.
    struct sigaction inherited {};
    ASSERT_EQ(sigaction(SIGXFSZ, nullptr, &inherited), 0);
    ASSERT_EQ(inherited.sa_handler, SIG_DFL);
    ASSERT_NO_FATAL_FAILURE(ArrangeSiteAndFormerInstallation(kBigSize));
    ASSERT_NO_FATAL_FAILURE(StartInstaller({.launcher = {PRLIMIT_PROGRAM, "--fsize=" + std::to_string(kLimit), "--"}}));

    Click(kInstallButton);
    std::string memo;
    const bool ended = e2e::WaitUntil([&] {
        if (!m_program->Running())
            return true;
        memo = CopyMemo().value_or("");
        return RunEnded(memo);
    });
    ASSERT_TRUE(ended) << "the run did not end";
    ASSERT_TRUE(m_program->Running()) << "the program died, exit code " << m_program->ExitCode() << "; stderr:\n"
                                      << m_program->Stderr();
    EXPECT_EQ(LogTexts(memo),
              (std::vector<std::string>{kDownloading, LocalPath(kListEntry), kFailure + LocalPath(kBigEntry)}));
    EXPECT_TRUE(SiteWasAskedFor(kBigEntry));

    ASSERT_NO_FATAL_FAILURE(ExpectFormerInstallationKept());

    Click(kCancelButton);
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExit());
    EXPECT_TRUE(ShellRecord().empty()) << "something was handed to the shell";
}

} // namespace
