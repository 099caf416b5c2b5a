#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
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
