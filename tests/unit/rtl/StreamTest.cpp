#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "rtl/Classes.h"
#include "rtl/CodePage.h"
#include "rtl/FileSystem.h"
#include "rtl/SysUtils.h"

namespace {

std::string ReadAll(TStream& stream) {
    std::string bytes;
    char buffer[7];
    while (const Integer n = stream.Read(buffer, sizeof buffer)) bytes.append(buffer, static_cast<std::size_t>(n));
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
        {"create over a folder", u"C:\\Resources", fmCreate,
         u"Cannot create file \"C:\\Resources\". Access is denied"},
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
    if (fstat(fd, &st) != 0) return 0;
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
        if (std::find(names.begin(), names.end(), name) == names.end()) others.push_back(name);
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
        DeleteFile(u"C:\\new.ini");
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
        DeleteFile(u"C:\\Velkor.exe");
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
    const std::string longName = std::string(120, 'x') + std::string("я") + std::string(120, 'y');  // 242 bytes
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

}  // namespace
