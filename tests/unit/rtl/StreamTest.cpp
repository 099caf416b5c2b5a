#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TempFolder.h"
#include "rtl/Classes.h"
#include "rtl/CodePage.h"
#include "rtl/FileSystem.h"
#include "rtl/NativePath.h"
#include "rtl/SysUtils.h"

namespace {

std::string ReadAll(TStream& stream) {
    std::string bytes;
    char buffer[7];
    while (const Integer n = stream.Read(buffer, sizeof buffer))
        bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
}

void WriteAll(TStream& stream, const std::string& bytes) {
    ASSERT_EQ(stream.Write(bytes.data(), static_cast<Integer>(bytes.size())), static_cast<Integer>(bytes.size()));
}

using testsupport::ModeOf;

// ---- THandleStream ------------------------------------------------------------------------------

TEST(HandleStreamTest, FailuresReturnZeroAndSetTheLastError) {
    TempFolder folder;
    folder.WriteFile("data", "abc");
    const int fd = open(folder.Native("data").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        THandleStream stream(fd);
        EXPECT_EQ(stream.Size(), 3);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(stream.Write("x", 1), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(ReadAll(stream), "abc");
        EXPECT_EQ(stream.Read(nullptr, 0), 0);
    }
    close(fd);

    THandleStream closed(-1);
    SetLastError(ERROR_SUCCESS);
    char c = 0;
    EXPECT_EQ(closed.Read(&c, 1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(closed.Size(), -1);
}

// ---- TFileStream --------------------------------------------------------------------------------

class FileStreamTest : public DriveFixture {};

TEST_F(FileStreamTest, CreateWritesAndTruncates) {
    {
        TFileStream stream(u"C:\\Velkor.exe", fmCreate);
        WriteAll(stream, "first content");
        EXPECT_EQ(stream.Size(), 13);
        EXPECT_EQ(stream.FileName(), u"C:\\Velkor.exe");
    }
    EXPECT_EQ(Folder().ReadFile("Velkor.exe"), "first content");
    {
        TFileStream stream(u"C:\\Velkor.exe", fmCreate);
        EXPECT_EQ(stream.Size(), 0);
        WriteAll(stream, "2nd");
    }
    EXPECT_EQ(Folder().ReadFile("Velkor.exe"), "2nd");
}

TEST_F(FileStreamTest, CreatedFileFollowsTheUmask) {
    UmaskScope mask(022);
    { TFileStream stream(u"C:\\new.bin", fmCreate); }
    EXPECT_EQ(ModeOf(Folder().Native("new.bin")), 0644u);
}

TEST_F(FileStreamTest, OpenModes) {
    Folder().WriteFile("data", "abcdef");
    {
        TFileStream stream(u"C:\\data", fmOpenRead | fmShareDenyWrite);
        EXPECT_EQ(ReadAll(stream), "abcdef");
        EXPECT_EQ(stream.Write("x", 1), 0);
    }
    {
        TFileStream stream(u"C:\\data", fmOpenWrite);
        WriteAll(stream, "XY");
        char c = 0;
        EXPECT_EQ(stream.Read(&c, 1), 0);
    }
    EXPECT_EQ(Folder().ReadFile("data"), "XYcdef");
    {
        TFileStream stream(u"C:\\data", fmOpenReadWrite | fmShareExclusive);
        char buffer[2] = {};
        EXPECT_EQ(stream.Read(buffer, 2), 2);
        WriteAll(stream, "--");
    }
    EXPECT_EQ(Folder().ReadFile("data"), "XY--ef");
}

TEST_F(FileStreamTest, ErrorsNameTheFullPathAndTheSystemText) {
    Folder().MakeFolder("Resources");
    Folder().WriteFile("file", "x");
    const UnicodeString cwd = Utf8ToUtf16(Folder().Path());
    struct Row {
        const char* name;
        UnicodeString path;
        Word mode;
        UnicodeString message;
    };
    const std::vector<Row> rows = {
        {"create in a missing folder", u"C:\\Missing\\Velkor.exe", fmCreate,
         u"Cannot create file \"C:\\Missing\\Velkor.exe\". The system cannot find the path specified"},
        {"create over a folder", u"C:\\Resources", fmCreate, u"Cannot create file \"C:\\Resources\". Access is denied"},
        {"create with a trailing separator", u"C:\\Velkor.exe\\", fmCreate,
         u"Cannot create file \"C:\\Velkor.exe\\\". Access is denied"},
        {"create below a regular file", u"C:\\file\\x", fmCreate,
         u"Cannot create file \"C:\\file\\x\". The system cannot find the path specified"},
        {"create on an unmapped drive", u"D:\\x", fmCreate,
         u"Cannot create file \"D:\\x\". The system cannot find the path specified"},
        {"create, relative name in a missing folder", u"Missing\\x", fmCreate,
         u"Cannot create file \"" + cwd + u"/Missing\\x\". The system cannot find the path specified"},
        {"open a missing file", u"C:\\Velkor.exe", fmOpenRead,
         u"Cannot open file \"C:\\Velkor.exe\". The system cannot find the file specified"},
        {"open in a missing folder", u"C:\\Missing\\Velkor.exe", fmOpenReadWrite,
         u"Cannot open file \"C:\\Missing\\Velkor.exe\". The system cannot find the path specified"},
        {"open a folder for reading", u"C:\\Resources", fmOpenRead,
         u"Cannot open file \"C:\\Resources\". Access is denied"},
        {"open a folder for writing", u"C:\\Resources", fmOpenWrite,
         u"Cannot open file \"C:\\Resources\". Access is denied"},
        {"open on an unmapped drive", u"d:x", fmOpenRead,
         u"Cannot open file \"d:x\". The system cannot find the path specified"},
        {"open, relative name", u"Velkor.exe", fmOpenRead,
         u"Cannot open file \"" + cwd + u"/Velkor.exe\". The system cannot find the file specified"},
    };
    ScopedCurrentFolder current(Folder().Path());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            TFileStream stream(row.path, row.mode);
            ADD_FAILURE() << "no exception";
        } catch (const EFileStreamError& e) {
            EXPECT_EQ(e.Message(), row.message);
            const bool isCreateError = dynamic_cast<const EFCreateError*>(&e) != nullptr;
            const bool isOpenError = dynamic_cast<const EFOpenError*>(&e) != nullptr;
            EXPECT_EQ(isCreateError, row.mode == fmCreate);
            EXPECT_EQ(isOpenError, row.mode != fmCreate);
        }
    }
    EXPECT_EQ(Folder().List(), (std::vector<std::string>{"Resources", "file"}));
}

// ---- TReplacingFileStream ---------------------------------------------------------------------------

// Each test runs both ways the stream can write: to an unnamed file (where the file system has
// them, as the test folder's does) and to a named hidden one (where it has none).
enum class TempWay { Unnamed, Named };

class ReplacingFileStreamTest : public DriveFixture, public ::testing::WithParamInterface<TempWay> {
protected:
    void SetUp() override {
        DriveFixture::SetUp();
        if (Unnamed() && !testsupport::UnnamedFilesWorkIn(Folder().Path()))
            GTEST_SKIP() << "the temporary folder's file system has no unnamed files";
        SetReplacingFileStreamUnnamedFiles(GetParam() == TempWay::Unnamed);
    }
    void TearDown() override {
        SetReplacingFileStreamUnnamedFiles(true);
        DriveFixture::TearDown();
    }
    static bool Unnamed() { return GetParam() == TempWay::Unnamed; }
};

INSTANTIATE_TEST_SUITE_P(Ways, ReplacingFileStreamTest, ::testing::Values(TempWay::Unnamed, TempWay::Named),
                         [](const ::testing::TestParamInfo<TempWay>& info) {
                             return info.param == TempWay::Unnamed ? "UnnamedFile" : "NamedFile";
                         });

mode_t ModeOfHandle(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// What the folder holds besides `names` while a stream writes: nothing at all with an unnamed
// file, one hidden ".<name>.part-" file beside the target with a named one.
void ExpectOnlyTheTemporaryFileOfTheWay(const std::vector<std::string>& listing, const std::vector<std::string>& names,
                                        const std::string& target, bool unnamed) {
    if (unnamed) {
        EXPECT_EQ(listing, names) << "an entry appeared in the folder before Commit";
        return;
    }
    ASSERT_EQ(listing.size(), names.size() + 1);
    std::vector<std::string> others;
    for (const std::string& name : listing)
        if (std::find(names.begin(), names.end(), name) == names.end())
            others.push_back(name);
    ASSERT_EQ(others.size(), 1u);
    EXPECT_TRUE(others[0].starts_with("." + target + ".part-")) << others[0];
}

TEST_P(ReplacingFileStreamTest, CommitReplacesTheFile) {
    Folder().MakeFolder("Velkor");
    Folder().WriteFile("Velkor/Velkor.ini", "old content");
    {
        TReplacingFileStream stream(u"C:\\Velkor\\Velkor.ini");
        WriteAll(stream, "new");
        EXPECT_EQ(stream.Size(), 3);
        EXPECT_EQ(Folder().ReadFile("Velkor/Velkor.ini"), "old content");
        // Hidden names included: the listing shows every entry but "." and "..".
        ExpectOnlyTheTemporaryFileOfTheWay(Folder().List("Velkor"), {"Velkor.ini"}, "Velkor.ini", Unnamed());
        EXPECT_TRUE(stream.Commit());
        EXPECT_EQ(Folder().ReadFile("Velkor/Velkor.ini"), "new");
        EXPECT_EQ(Folder().List("Velkor"), std::vector<std::string>{"Velkor.ini"});
        EXPECT_TRUE(stream.Commit());
    }
    EXPECT_EQ(Folder().ReadFile("Velkor/Velkor.ini"), "new");
    EXPECT_EQ(Folder().List("Velkor"), std::vector<std::string>{"Velkor.ini"});
}

TEST_P(ReplacingFileStreamTest, NewFileHasNoNameUntilCommit) {
    Folder().MakeFolder("Velkor");
    TReplacingFileStream stream(u"C:\\Velkor\\Новый.ini");
    ExpectOnlyTheTemporaryFileOfTheWay(Folder().List("Velkor"), {}, "Новый.ini", Unnamed());
    WriteAll(stream, std::string(100000, 'x'));
    ExpectOnlyTheTemporaryFileOfTheWay(Folder().List("Velkor"), {}, "Новый.ini", Unnamed());
    EXPECT_EQ(Folder().List(), std::vector<std::string>{"Velkor"});
    ASSERT_TRUE(stream.Commit());
    EXPECT_EQ(Folder().List("Velkor"), std::vector<std::string>{"Новый.ini"});
    EXPECT_EQ(Folder().ReadFile("Velkor/Новый.ini"), std::string(100000, 'x'));
}

TEST_P(ReplacingFileStreamTest, WithoutCommitTheFormerContentStays) {
    Folder().WriteFile("Velkor.ini", "old content");
    {
        TReplacingFileStream stream(u"C:\\Velkor.ini");
        WriteAll(stream, "half of the new cont");
    }
    EXPECT_EQ(Folder().ReadFile("Velkor.ini"), "old content");
    EXPECT_EQ(Folder().List(), std::vector<std::string>{"Velkor.ini"});
}

TEST_P(ReplacingFileStreamTest, WithoutCommitNoNewFileAppears) {
    { TReplacingFileStream stream(u"C:\\Новый.ini"); }
    EXPECT_TRUE(Folder().List().empty());
    {
        TReplacingFileStream stream(u"C:\\Новый.ini");
        WriteAll(stream, "x");
        EXPECT_TRUE(stream.Commit());
    }
    EXPECT_EQ(Folder().List(), std::vector<std::string>{"Новый.ini"});
}

TEST_P(ReplacingFileStreamTest, NewFileGetsTheModeOfANormallyCreatedFile) {
    struct Row {
        mode_t umask;
        mode_t mode;
    };
    const std::vector<Row> rows = {{022, 0644}, {077, 0600}, {0, 0666}, {027, 0640}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.umask);
        UmaskScope mask(row.umask);
        {
            TReplacingFileStream stream(u"C:\\new.ini");
            WriteAll(stream, "x");
            EXPECT_EQ(ModeOfHandle(stream.Handle()), row.mode);
            ASSERT_TRUE(stream.Commit());
        }
        EXPECT_EQ(ModeOf(Folder().Native("new.ini")), row.mode);
        std::filesystem::remove(Folder().Native("new.ini"));
    }
}

// A replaced file keeps its permission bits, whatever the umask: a program stays executable
// after an update, a private file stays private. Set-user-ID, set-group-ID and sticky bits are
// not carried over to the new content.
TEST_P(ReplacingFileStreamTest, ReplacementKeepsThePermissionBitsOfTheFormerFile) {
    struct Row {
        const char* name;
        mode_t former;
        mode_t umask;
        mode_t kept;
    };
    const std::vector<Row> rows = {
        {"executable program", 0755, 022, 0755},
        {"private file", 0600, 022, 0600},
        {"executable under a strict umask", 0755, 077, 0755},
        {"open to the group under a strict umask", 0664, 077, 0664},
        {"owner only, executable", 0700, 0, 0700},
        {"write-only for the owner", 0200, 022, 0200},
        {"set-user-ID program", 04755, 022, 0755},
        {"set-group-ID, sticky", 03775, 022, 0775},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Folder().WriteFile("Velkor.exe", "old program");
        ASSERT_EQ(chmod(Folder().Native("Velkor.exe").c_str(), row.former), 0);
        ASSERT_EQ(ModeOf(Folder().Native("Velkor.exe")), row.former);
        UmaskScope mask(row.umask);
        {
            TReplacingFileStream stream(u"C:\\Velkor.exe");
            // The mode is the former file's from the start, not only once the content is in place.
            EXPECT_EQ(ModeOfHandle(stream.Handle()), row.kept);
            WriteAll(stream, "new program");
            ASSERT_TRUE(stream.Commit());
        }
        EXPECT_EQ(ModeOf(Folder().Native("Velkor.exe")), row.kept);
        EXPECT_EQ(Folder().List(), std::vector<std::string>{"Velkor.exe"});
        chmod(Folder().Native("Velkor.exe").c_str(), 0600);
        EXPECT_EQ(Folder().ReadFile("Velkor.exe"), "new program");
        std::filesystem::remove(Folder().Native("Velkor.exe"));
    }
}

// The mode is the one the former file had when the stream was made: a change of the former
// file while the content is written is overwritten along with the content.
TEST_P(ReplacingFileStreamTest, ModeIsReadWhenTheStreamIsMade) {
    Folder().WriteFile("Velkor.exe", "old program");
    chmod(Folder().Native("Velkor.exe").c_str(), 0750);
    TReplacingFileStream stream(u"C:\\Velkor.exe");
    chmod(Folder().Native("Velkor.exe").c_str(), 0644);
    WriteAll(stream, "new program");
    ASSERT_TRUE(stream.Commit());
    EXPECT_EQ(ModeOf(Folder().Native("Velkor.exe")), 0750u);
}

TEST_P(ReplacingFileStreamTest, LongNameStillGetsATemporaryFile) {
    const std::string longName = std::string(120, 'x') + std::string("я") + std::string(120, 'y'); // 242 bytes
    const UnicodeString path = u"C:\\" + Utf8ToUtf16(longName);
    {
        TReplacingFileStream stream(path);
        WriteAll(stream, "content");
        ASSERT_TRUE(stream.Commit());
    }
    EXPECT_EQ(Folder().ReadFile(longName), "content");
    EXPECT_EQ(Folder().List(), std::vector<std::string>{longName});
}

TEST_P(ReplacingFileStreamTest, RefusesWithoutCreatingAnything) {
    Folder().MakeFolder("Resources");
    Folder().WriteFile("readonly.ini", "keep");
    chmod(Folder().Native("readonly.ini").c_str(), 0444);
    Folder().WriteFile("file", "x");
    const std::vector<std::string> before = Folder().List();
    struct Row {
        const char* name;
        UnicodeString path;
        UnicodeString message;
    };
    const std::vector<Row> rows = {
        {"trailing backslash", u"C:\\Velkor\\", u"Cannot create file \"C:\\Velkor\\\". Access is denied"},
        {"trailing slash on a folder", u"C:\\Resources/", u"Cannot create file \"C:\\Resources/\". Access is denied"},
        {"an existing folder", u"C:\\Resources", u"Cannot create file \"C:\\Resources\". Access is denied"},
        {"a read-only file", u"C:\\readonly.ini", u"Cannot create file \"C:\\readonly.ini\". Access is denied"},
        {"a missing folder", u"C:\\Missing\\Velkor.ini",
         u"Cannot create file \"C:\\Missing\\Velkor.ini\". The system cannot find the path specified"},
        {"folder is a regular file", u"C:\\file\\Velkor.ini",
         u"Cannot create file \"C:\\file\\Velkor.ini\". The system cannot find the path specified"},
        {"unmapped drive", u"D:\\Velkor.ini",
         u"Cannot create file \"D:\\Velkor.ini\". The system cannot find the path specified"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            TReplacingFileStream stream(row.path);
            ADD_FAILURE() << "no exception";
        } catch (const EFCreateError& e) {
            EXPECT_EQ(e.Message(), row.message);
        }
        EXPECT_EQ(Folder().List(), before);
        EXPECT_TRUE(Folder().List("Resources").empty());
    }
    EXPECT_EQ(Folder().ReadFile("readonly.ini"), "keep");
}

TEST_P(ReplacingFileStreamTest, FailedCommitRemovesTheTemporaryFile) {
    auto stream = std::make_unique<TReplacingFileStream>(u"C:\\Velkor.ini");
    WriteAll(*stream, "new");
    // The target turns into a non-empty folder before the rename.
    Folder().MakeFolder("Velkor.ini/inner");
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(stream->Commit());
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(Folder().List(), std::vector<std::string>{"Velkor.ini"});
    EXPECT_FALSE(stream->Commit());
    stream.reset();
    EXPECT_EQ(Folder().List("Velkor.ini"), std::vector<std::string>{"inner"});
}

// ---- Gathered writes ----------------------------------------------------------------------------------

// The stream gathers writes, yet what reaches the file is exactly what was written, in order,
// whatever the sizes of the pieces.
TEST_P(ReplacingFileStreamTest, PiecesOfAnySizeArriveWholeAndInOrder) {
    const std::vector<std::pair<const char*, std::vector<std::size_t>>> rows = {
        {"blocks of the download loop", std::vector<std::size_t>(100, 10240)},
        {"one byte, then blocks", {1, 10240, 10240, 10240}},
        {"pieces around a quarter mebibyte", {262143, 1, 1, 262144, 262145, 3}},
        {"one large piece after a small one", {5, 1000000, 5}},
        {"one large piece alone", {3000000}},
    };
    for (const auto& [name, sizes] : rows) {
        SCOPED_TRACE(name);
        std::string expected;
        expected.reserve(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}));
        {
            TReplacingFileStream stream(u"C:\\Velkor.bin");
            for (const std::size_t size : sizes) {
                std::string piece(size, '\0');
                for (std::size_t i = 0; i < size; ++i)
                    piece[i] = static_cast<char>((expected.size() + i) * 131 % 251);
                WriteAll(stream, piece);
                expected += piece;
                ASSERT_EQ(stream.Size(), static_cast<Int64>(expected.size()));
            }
            ASSERT_TRUE(stream.Commit());
        }
        EXPECT_TRUE(Folder().ReadFile("Velkor.bin") == expected);
        EXPECT_EQ(Folder().List(), std::vector<std::string>{"Velkor.bin"});
    }
}

// A write that the disk refuses (the file size limit standing in for a full disk) fails no later
// than Commit(): a gathered body at Commit(), a large one at the Write that meets the limit, and
// every Write after a failed one fails too. The former file stays as it was, and nothing else.
TEST_P(ReplacingFileStreamTest, RefusedWriteFailsNoLaterThanCommit) {
    const struct {
        const char* name;
        rlim_t limit;
        int blocks;
        bool failsBeforeCommit;
    } rows[] = {
        {"a small body over the limit", 5000, 3, false},
        {"a body over the limit that cannot be held back", 100000, 200, true},
        {"not a single byte may be written", 0, 2, false},
    };
    const std::string block(10240, 'n');
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Folder().WriteFile("Velkor.exe", "old program");
        int firstFailure = -1;
        bool commit = true;
        {
            testsupport::ScopedFileSizeLimit full(row.limit);
            ASSERT_TRUE(full.Ok());
            TReplacingFileStream stream(u"C:\\Velkor.exe");
            for (int i = 0; i < row.blocks; ++i) {
                SetLastError(ERROR_SUCCESS);
                const Integer written = stream.Write(block.data(), static_cast<Integer>(block.size()));
                if (firstFailure < 0 && written != static_cast<Integer>(block.size()))
                    firstFailure = i;
                if (firstFailure >= 0) {
                    EXPECT_EQ(written, 0) << "block " << i;
                    EXPECT_NE(GetLastError(), ERROR_SUCCESS) << "block " << i;
                }
            }
            SetLastError(ERROR_SUCCESS);
            commit = stream.Commit();
            EXPECT_NE(GetLastError(), ERROR_SUCCESS);
        }
        EXPECT_FALSE(commit);
        EXPECT_EQ(firstFailure >= 0, row.failsBeforeCommit) << "first failed block " << firstFailure;
        EXPECT_EQ(Folder().ReadFile("Velkor.exe"), "old program");
        EXPECT_EQ(Folder().List(), std::vector<std::string>{"Velkor.exe"});
    }
}

// ---- Hidden copies left by killed processes ----------------------------------------------------------

// A process that made a stream and wrote to it, then ended without destroying it, as a killed
// process does; what it leaves is the stream's own hidden file where the named way is taken.
void AbandonStreamInChild(const UnicodeString& fileName, bool unnamed) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SetReplacingFileStreamUnnamedFiles(unnamed);
        auto* stream = new TReplacingFileStream(fileName);
        const std::string bytes(30000, 'p');
        _exit(stream->Write(bytes.data(), static_cast<Integer>(bytes.size())) == 30000 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A replacement removes the hidden copies of its own file that the folder held before the
// process first replaced a file there: names of exactly ".<name>.part-" and 8 letters or digits,
// regular files only. Anything else stays as it was, and so does a copy that appeared later.
TEST_P(ReplacingFileStreamTest, CommitRemovesTheHiddenCopiesOfItsFileLeftByEarlierProcesses) {
    Folder().MakeFolder("Velkor");
    Folder().WriteFile("Velkor/Velkor.exe", "old program");
    Folder().WriteFile("outside", "outside");
    AbandonStreamInChild(u"C:\\Velkor\\Velkor.exe", false);
    std::vector<std::string> abandoned;
    for (const std::string& name : Folder().List("Velkor"))
        if (name != "Velkor.exe")
            abandoned.push_back(name);
    ASSERT_EQ(abandoned.size(), 1u);
    const std::vector<std::string> removed = {abandoned[0], ".Velkor.exe.part-AbCd1234", ".Velkor.exe.part-00000000"};
    const std::vector<std::string> keptFiles = {
        ".Velkor.exe.part-AbCd123",         ".Velkor.exe.part-AbCd12345", ".Velkor.exe.part-AbCd-234",
        "Velkor.exe.part-AbCd1234",         ".Velkor.ini.part-AbCd1234",  ".velkor.exe.part-AbCd1234",
        ".Velkor.exe.part-x.part-AbCd1234", ".Velkor.exe.Part-AbCd1234",
    };
    for (const std::string& name : removed)
        if (name != abandoned[0])
            Folder().WriteFile("Velkor/" + name, "stale " + name);
    for (const std::string& name : keptFiles)
        Folder().WriteFile("Velkor/" + name, "kept " + name);
    Folder().MakeFolder("Velkor/.Velkor.exe.part-Fold1234");
    Folder().MakeLink("Velkor/.Velkor.exe.part-Link1234", Folder().Native("outside"));

    // A regular file at the first look, a symbolic link by the time of the Commit.
    Folder().WriteFile("Velkor/.Velkor.exe.part-Swap1234", "to be swapped");

    TReplacingFileStream stream(u"C:\\Velkor\\Velkor.exe");
    // Made after the process's first look at the folder: a download running now, for all it knows.
    Folder().WriteFile("Velkor/.Velkor.exe.part-Late1234", "late");
    std::filesystem::remove(Folder().Native("Velkor/.Velkor.exe.part-Swap1234"));
    Folder().MakeLink("Velkor/.Velkor.exe.part-Swap1234", Folder().Native("outside"));
    WriteAll(stream, "new program");
    for (const std::string& name : removed)
        EXPECT_TRUE(Folder().Exists("Velkor/" + name)) << name;
    ASSERT_TRUE(stream.Commit());

    std::vector<std::string> expected = keptFiles;
    expected.insert(expected.end(), {"Velkor.exe", ".Velkor.exe.part-Fold1234", ".Velkor.exe.part-Link1234",
                                     ".Velkor.exe.part-Late1234", ".Velkor.exe.part-Swap1234"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Folder().List("Velkor"), expected);
    EXPECT_EQ(Folder().ReadFile("Velkor/Velkor.exe"), "new program");
    for (const std::string& name : keptFiles)
        EXPECT_EQ(Folder().ReadFile("Velkor/" + name), "kept " + name);
    EXPECT_EQ(Folder().ReadFile("Velkor/.Velkor.exe.part-Late1234"), "late");
    EXPECT_EQ(Folder().ReadFile("outside"), "outside");
    EXPECT_TRUE(Folder().List("Velkor/.Velkor.exe.part-Fold1234").empty());

    // A later replacement of the same file in the same folder does not look again.
    {
        TReplacingFileStream again(u"C:\\Velkor\\Velkor.exe");
        WriteAll(again, "newer program");
        ASSERT_TRUE(again.Commit());
    }
    EXPECT_EQ(Folder().List("Velkor"), expected);
    EXPECT_EQ(Folder().ReadFile("Velkor/Velkor.exe"), "newer program");
}

// Names are cut to 200 bytes in their hidden names, so two long names that agree in their first
// 200 bytes share them: replacing either removes the stale copies of both, and a copy of a
// shorter name that begins the same way stays.
TEST_P(ReplacingFileStreamTest, LongNamesThatShareTheirHiddenNamesShareTheirStaleCopies) {
    const std::string common(200, 'x');
    const std::string first = common + "-first.bin";
    const std::string second = common + "-second.bin";
    Folder().WriteFile("." + common + ".part-Stal1234", "stale copy of either");
    Folder().WriteFile("." + common.substr(0, 199) + ".part-Shrt1234", "stale copy of a shorter name");
    {
        TReplacingFileStream stream(u"C:\\" + Utf8ToUtf16(first));
        WriteAll(stream, "first");
        ASSERT_TRUE(stream.Commit());
    }
    std::vector<std::string> expected = {first, "." + common.substr(0, 199) + ".part-Shrt1234"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Folder().List(), expected);
    EXPECT_EQ(Folder().ReadFile(first), "first");
}

// ---- Copies that are still wanted ---------------------------------------------------------------

// Whether a new open file of `path` (opened with `flags`) can take the exclusive lock without
// waiting: false while another open file holds it. A path under /proc/self/fd opens the very file
// of that descriptor, even one without a name.
bool LockIsFree(const std::string& path, int flags = O_RDONLY) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return false;
    }
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

// The hidden names in `folder` of the fixture that begin like those of `target`.
std::vector<std::string> HiddenCopiesIn(const TempFolder& folder, const std::string& relativeFolder,
                                        const std::string& target) {
    std::vector<std::string> names;
    for (const std::string& name : folder.List(relativeFolder))
        if (name.starts_with("." + target + ".part-"))
            names.push_back(name);
    return names;
}

// A stream locks its temporary file while it lives, on either way: where it has a name from the
// start, and an unnamed one before it ever gets a name. The lock goes with the stream.
TEST_P(ReplacingFileStreamTest, WriterHoldsTheLockOfItsCopyForTheCopysWholeLife) {
    Folder().WriteFile("Velkor.exe", "old program");
    auto copyPath = [&](const TReplacingFileStream& stream) {
        if (Unnamed())
            return "/proc/self/fd/" + std::to_string(stream.Handle());
        const std::vector<std::string> copies = HiddenCopiesIn(Folder(), "", "Velkor.exe");
        return copies.size() == 1 ? Folder().Native(copies[0]) : std::string("no single copy");
    };
    {
        TReplacingFileStream stream(u"C:\\Velkor.exe");
        const std::string copy = copyPath(stream);
        EXPECT_FALSE(LockIsFree(copy)) << "before the first write";
        WriteAll(stream, std::string(300000, 'n'));
        EXPECT_FALSE(LockIsFree(copy, O_RDWR)) << "after writes";
        ASSERT_TRUE(stream.Commit());
        EXPECT_TRUE(LockIsFree(Folder().Native("Velkor.exe"))) << "the installed file is still locked";
    }
    {
        TReplacingFileStream discarded(u"C:\\Velkor.exe");
        WriteAll(discarded, "never installed");
        EXPECT_FALSE(LockIsFree(copyPath(discarded)));
    }
    EXPECT_EQ(Folder().List(), std::vector<std::string>{"Velkor.exe"});
    EXPECT_EQ(Folder().ReadFile("Velkor.exe"), std::string(300000, 'n'));
}

// Removes every hidden copy of `target` in `folder` that it can lock, the moment the copy gets a
// name or its writer closes it, as a clean-up that honours the lock but skips every other check
// would; it stops after `maxRemovals` removals.
class EagerRemover {
public:
    EagerRemover(std::string folder, std::string target, int maxRemovals)
        : m_folder(std::move(folder)), m_prefix("." + target + ".part-"), m_maxRemovals(maxRemovals) {
        m_inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        EXPECT_GE(m_inotify, 0);
        EXPECT_GE(inotify_add_watch(m_inotify, m_folder.c_str(), IN_CREATE | IN_CLOSE_WRITE), 0);
        m_thread = std::thread([this] { Run(); });
    }
    ~EagerRemover() {
        m_stop = true;
        m_thread.join();
        close(m_inotify);
    }
    int Tries() const { return m_tries; }
    int Removals() const { return m_removals; }

private:
    void Run() {
        alignas(inotify_event) char events[8192];
        while (!m_stop) {
            pollfd ready{m_inotify, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0)
                continue;
            const ssize_t n = read(m_inotify, events, sizeof events);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->len > 0 && std::string_view(event->name).starts_with(m_prefix))
                    TryToRemove(m_folder + "/" + event->name);
            }
        }
    }
    void TryToRemove(const std::string& path) {
        if (m_removals >= m_maxRemovals)
            return;
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return;
        ++m_tries;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && unlink(path.c_str()) == 0)
            ++m_removals;
        close(fd);
    }

    std::string m_folder;
    std::string m_prefix;
    int m_maxRemovals;
    int m_inotify = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_tries{0};
    std::atomic<int> m_removals{0};
    std::thread m_thread;
};

// Whoever removes copies only under their lock never costs a live stream its copy, however fast
// it comes: the named way's copy, made before it can be locked, is taken again under a fresh name
// when it was removed in that moment; the unnamed way's copy is locked before it has a name; and
// the lock is held until the rename. Every stream installs its content and leaves nothing else.
// The remover comes at a named copy in the moment before its lock now and then, and gets it: the
// streams go on until it has taken as many as it may take, or 5000 have been written.
TEST_P(ReplacingFileStreamTest, RemoverThatHonoursTheLockNeverTakesTheCopyOfALiveStream) {
    Folder().WriteFile("Velkor.exe", "old program");
    int failed = 0;
    std::string last;
    {
        // Few enough removals that no stream runs out of fresh names.
        constexpr int kMaxRemovals = 20;
        EagerRemover remover(Folder().Path(), "Velkor.exe", kMaxRemovals);
        for (int i = 0; i < 5000 && remover.Removals() < kMaxRemovals; ++i) {
            last = "program " + std::to_string(i);
            TReplacingFileStream stream(u"C:\\Velkor.exe");
            WriteAll(stream, last);
            if (!stream.Commit())
                ++failed;
        }
        ASSERT_TRUE(testsupport::WaitUntil([&] { return remover.Tries() > 0; })) << "the remover never came at a copy";
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(Folder().ReadFile("Velkor.exe"), last);
    EXPECT_EQ(Folder().List(), std::vector<std::string>{"Velkor.exe"});
}

// Who holds the lock of a hidden copy that the process noted at its first look.
enum class LockHolder {
    Nobody,
    StreamOfAnotherProcess, // a real stream, named way, still writing
    AnotherProcess,         // flock on the copy
    OpenFileOfThisProcess,  // flock through another open file of this process
    KilledProcess,          // a process that held it and was killed since
};

struct LockRow {
    const char* name;
    LockHolder holder;
    bool kept;
};

// A pipe that carries one byte from one process to the other. The receiving process closes its
// own copy of the sending end first, so that it reads the end of the pipe instead of waiting for
// ever once the sender has ended without sending.
struct Pipe {
    int ends[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0); }
    ~Pipe() {
        for (const int fd : ends)
            if (fd >= 0)
                close(fd);
    }
    void Send() const { EXPECT_EQ(write(ends[1], "x", 1), 1); }
    bool Receive() {
        if (ends[1] >= 0)
            close(std::exchange(ends[1], -1));
        char c = 0;
        return read(ends[0], &c, 1) == 1;
    }
};

// A commit removes a noted copy of its file only when it can take the copy's lock: never one that
// a live process is still writing, through whichever open file it holds the lock; a copy whose
// holder was killed is free again and goes. A live writer's download completes afterwards.
TEST_P(ReplacingFileStreamTest, CopyIsRemovedOnlyWhenNoLiveProcessHoldsItsLock) {
    const LockRow rows[] = {
        {"never locked", LockHolder::Nobody, false},
        {"a live stream of another process", LockHolder::StreamOfAnotherProcess, true},
        {"locked by another process", LockHolder::AnotherProcess, true},
        {"locked through another open file of this process", LockHolder::OpenFileOfThisProcess, true},
        {"locked by a process killed since", LockHolder::KilledProcess, false},
    };
    int index = 0;
    for (const LockRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string folder = "row" + std::to_string(++index);
        const UnicodeString target = u"C:\\" + Utf8ToUtf16(folder) + u"\\Velkor.exe";
        Folder().MakeFolder(folder);
        Folder().WriteFile(folder + "/Velkor.exe", "old program");
        std::string copy = folder + "/.Velkor.exe.part-Lock1234";
        if (row.holder != LockHolder::StreamOfAnotherProcess)
            Folder().WriteFile(copy, "the copy");

        Pipe ready;
        Pipe go;
        pid_t child = -1;
        int ownLock = -1;
        if (row.holder == LockHolder::OpenFileOfThisProcess) {
            ownLock = open(Folder().Native(copy).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(flock(ownLock, LOCK_EX | LOCK_NB), 0);
        } else if (row.holder != LockHolder::Nobody) {
            child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                if (row.holder == LockHolder::StreamOfAnotherProcess) {
                    try {
                        SetReplacingFileStreamUnnamedFiles(false);
                        TReplacingFileStream stream(target);
                        const std::string half(20000, 'c');
                        const bool wrote = stream.Write(half.data(), 20000) == 20000;
                        ready.Send();
                        go.Receive();
                        _exit(wrote && stream.Write(half.data(), 20000) == 20000 && stream.Commit() ? 0 : 1);
                    } catch (...) {
                        _exit(3);
                    }
                }
                const int fd = open(Folder().Native(copy).c_str(), O_RDWR | O_CLOEXEC);
                if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0)
                    _exit(2);
                ready.Send();
                go.Receive();
                _exit(0);
            }
            ASSERT_TRUE(ready.Receive()) << "the child did not take its part";
            if (row.holder == LockHolder::StreamOfAnotherProcess) {
                const std::vector<std::string> copies = HiddenCopiesIn(Folder(), folder, "Velkor.exe");
                ASSERT_EQ(copies.size(), 1u);
                copy = folder + "/" + copies[0];
            }
            if (row.holder == LockHolder::KilledProcess) {
                ASSERT_EQ(kill(child, SIGKILL), 0);
                int status = 0;
                ASSERT_EQ(waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFSIGNALED(status));
                child = -1;
            }
        }
        const std::string copyContent = testsupport::ReadFileBytes(Folder().Native(copy));

        {
            TReplacingFileStream stream(target);
            WriteAll(stream, "new program");
            ASSERT_TRUE(stream.Commit());
        }
        EXPECT_EQ(Folder().ReadFile(folder + "/Velkor.exe"), "new program");
        EXPECT_EQ(Folder().Exists(copy), row.kept);
        if (row.kept) {
            EXPECT_EQ(testsupport::ReadFileBytes(Folder().Native(copy)), copyContent);
        }

        if (ownLock >= 0)
            close(ownLock);
        if (child > 0) {
            go.Send();
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
        }
        if (row.holder == LockHolder::StreamOfAnotherProcess) {
            EXPECT_EQ(Folder().ReadFile(folder + "/Velkor.exe"), std::string(40000, 'c'));
            EXPECT_EQ(Folder().List(folder), std::vector<std::string>{"Velkor.exe"});
        } else {
            std::vector<std::string> expected = {"Velkor.exe"};
            if (row.kept)
                expected.insert(expected.begin(), ".Velkor.exe.part-Lock1234");
            EXPECT_EQ(Folder().List(folder), expected);
        }
    }
}

// A noted copy whose name holds another file by the time of the commit is no longer the copy
// that was left behind: it stays, with its content, while a noted copy that is still itself goes.
TEST_P(ReplacingFileStreamTest, NotedCopyReplacedByAnotherFileBeforeTheCommitIsKept) {
    Folder().WriteFile("Velkor.exe", "old program");
    Folder().WriteFile(".Velkor.exe.part-AbCd1234", "left behind");
    Folder().WriteFile(".Velkor.exe.part-Gone1234", "left behind");
    TReplacingFileStream stream(u"C:\\Velkor.exe");
    Folder().WriteFile("incoming", "put there since");
    ASSERT_EQ(rename(Folder().Native("incoming").c_str(), Folder().Native(".Velkor.exe.part-AbCd1234").c_str()), 0);
    WriteAll(stream, "new program");
    ASSERT_TRUE(stream.Commit());
    EXPECT_EQ(Folder().List(), (std::vector<std::string>{".Velkor.exe.part-AbCd1234", "Velkor.exe"}));
    EXPECT_EQ(testsupport::ReadFileBytes(Folder().Native(".Velkor.exe.part-AbCd1234")), "put there since");
    EXPECT_EQ(testsupport::ReadFileBytes(Folder().Native("Velkor.exe")), "new program");
}

// A file that the process itself put in place under a name of a hidden copy is a file it was
// asked for, however its folder was spelt and whatever the name held at the first look.
TEST_P(ReplacingFileStreamTest, FileThisProcessCommittedUnderAHiddenCopyNameIsKept) {
    const struct {
        const char* name;
        bool copyThere; // the folder holds a left copy of that name at the first look
        const char* programPath;
    } rows[] = {
        {"over a left copy of that name", true, "Velkor\\Velkor.exe"},
        {"the folder spelt with a doubled separator", false, "Velkor\\\\Velkor.exe"},
        {"the folder reached through a link", false, "Link\\Velkor.exe"},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string root = "row" + std::to_string(++index);
        Folder().MakeFolder(root + "/Velkor");
        Folder().MakeLink(root + "/Link", Folder().Native(root + "/Velkor"));
        Folder().WriteFile(root + "/Velkor/Velkor.exe", "old program");
        if (row.copyThere)
            Folder().WriteFile(root + "/Velkor/.Velkor.exe.part-Ours1234", "left behind");
        const UnicodeString base = u"C:\\" + Utf8ToUtf16(root) + u"\\";
        for (const auto& [path, content] :
             {std::pair<UnicodeString, std::string>{base + u"Velkor\\.Velkor.exe.part-Ours1234", "asked for"},
              {base + Utf8ToUtf16(row.programPath), "new program"}}) {
            TReplacingFileStream stream(path);
            WriteAll(stream, content);
            ASSERT_TRUE(stream.Commit());
        }
        EXPECT_EQ(Folder().List(root + "/Velkor"),
                  (std::vector<std::string>{".Velkor.exe.part-Ours1234", "Velkor.exe"}));
        EXPECT_EQ(testsupport::ReadFileBytes(Folder().Native(root + "/Velkor/.Velkor.exe.part-Ours1234")), "asked for");
        EXPECT_EQ(testsupport::ReadFileBytes(Folder().Native(root + "/Velkor/Velkor.exe")), "new program");
    }
}

// ---- Owner and group ----------------------------------------------------------------------------------

struct Owner {
    uid_t uid;
    gid_t gid;
    bool operator==(const Owner&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Owner& owner) {
    return out << owner.uid << ":" << owner.gid;
}

Owner OwnerOf(const std::string& nativePath) {
    struct stat st {};
    if (lstat(nativePath.c_str(), &st) != 0)
        return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    return {st.st_uid, st.st_gid};
}

// As root, a replacement keeps the owner and the group of the former file, together with its
// permission bits; a new file belongs to the process.
TEST_P(ReplacingFileStreamTest, ReplacementKeepsTheOwnerAndGroupOfTheFormerFile) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root may give a file to another user";
    const Owner unusual{4242, 4343};
    Folder().WriteFile("Velkor.exe", "old program");
    ASSERT_EQ(chown(Folder().Native("Velkor.exe").c_str(), unusual.uid, unusual.gid), 0);
    ASSERT_EQ(chmod(Folder().Native("Velkor.exe").c_str(), 0750), 0);
    {
        TReplacingFileStream stream(u"C:\\Velkor.exe");
        WriteAll(stream, "new program");
        ASSERT_TRUE(stream.Commit());
    }
    EXPECT_EQ(OwnerOf(Folder().Native("Velkor.exe")), unusual);
    EXPECT_EQ(ModeOf(Folder().Native("Velkor.exe")), 0750u);
    EXPECT_EQ(Folder().ReadFile("Velkor.exe"), "new program");
    {
        TReplacingFileStream stream(u"C:\\new.ini");
        WriteAll(stream, "x");
        ASSERT_TRUE(stream.Commit());
    }
    EXPECT_EQ(OwnerOf(Folder().Native("new.ini")), (Owner{geteuid(), getegid()}));
    EXPECT_EQ(Folder().List(), (std::vector<std::string>{"Velkor.exe", "new.ini"}));
}

// A process that may not give the former owner or group replaces the file all the same: it keeps
// what it may (the group, when the process is in that group) and the new file is its own
// otherwise. Run in a child that has given up root.
TEST_P(ReplacingFileStreamTest, OwnerOrGroupThatMayNotBeGivenDoesNotStopTheReplacement) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the test needs root to become another user";
    const Owner user{4242, 4343};
    const gid_t otherGroupOfTheUser = 4344;
    ASSERT_EQ(chmod(Folder().Path().c_str(), 0777), 0);
    const struct {
        const char* name;
        Owner former;
        Owner kept;
    } rows[] = {
        {"a file of the user's own", user, user},
        {"a file of the user in another group of the user",
         {user.uid, otherGroupOfTheUser},
         {user.uid, otherGroupOfTheUser}},
        {"a file of root in a group of the user", {0, otherGroupOfTheUser}, {user.uid, otherGroupOfTheUser}},
        {"a file of the user in a group the user is not in", {user.uid, 0}, user},
        {"a file of root, writable by all", {0, 0}, user},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Folder().WriteFile("shared.ini", "old");
        ASSERT_EQ(chown(Folder().Native("shared.ini").c_str(), row.former.uid, row.former.gid), 0);
        ASSERT_EQ(chmod(Folder().Native("shared.ini").c_str(), 0666), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const gid_t groups[] = {otherGroupOfTheUser};
            if (setgroups(1, groups) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0)
                _exit(2);
            TReplacingFileStream stream(u"C:\\shared.ini");
            _exit(stream.Write("new", 3) == 3 && stream.Commit() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(Folder().ReadFile("shared.ini"), "new");
        EXPECT_EQ(OwnerOf(Folder().Native("shared.ini")), row.kept);
        EXPECT_EQ(ModeOf(Folder().Native("shared.ini")), 0666u);
        EXPECT_EQ(Folder().List(), std::vector<std::string>{"shared.ini"});
        std::filesystem::remove(Folder().Native("shared.ini"));
    }
}

} // namespace
