/*
 * Tests the layer that maps Windows-style paths onto the native file system and the routines built
 * on it. MapPath looks up a drive letter in a drive table, which comes from HOME, from
 * INSTALLER_DRIVE_ variables or from SetDriveMapping, and yields a native path. It turns
 * separators into "/", drops the dots and blanks that end a name unless that name exists on disk
 * as written, and refuses names no Windows file can hold. errno values become Windows error codes
 * with texts from SysErrorMessage. The existence, creation, stream and list routines are then
 * checked to reach the very folder the mapping names. In DriveFixture tests drive C: maps to
 * Folder(), a temporary folder.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "rtl/Classes.h"
#include "rtl/CodePage.h"
#include "rtl/FileSystem.h"
#include "rtl/NativePath.h"
#include "rtl/SysUtils.h"

namespace {

// ---- MapPath ------------------------------------------------------------------------------------

class MapPathTest : public DriveFixture {};

// A Windows-style path and the native path MapPath must give for it. The name labels the failing
// row.
struct MappedRow {
    const char* name;
    UnicodeString path;
    std::string expected;
};

// Each row's path maps to the native path the row names.
void ExpectMapped(const std::vector<MappedRow>& rows) {
    for (const MappedRow& row : rows) {
        SCOPED_TRACE(row.name);
        // native starts non-empty, so the row that expects "" proves MapPath cleared it rather
        // than leaving it alone. code is not checked after a success.
        std::string native = "untouched";
        DWORD code = 12345;
        // ASSERT_TRUE returns from the helper, so the first refused path stops the remaining rows
        // of that call.
        ASSERT_TRUE(MapPath(row.path, native, code));
        EXPECT_EQ(native, row.expected);
    }
}

// c is the native folder that drive C: maps to. The rows show that the drive letter ignores case
// and that "C:" alone is the drive root. "C:name" is taken from the drive root. "\" and "/" both
// become "/", and runs of separators are kept. A path that starts with a separator is native
// absolute and gets no drive lookup. UTF-16 names come out as UTF-8 bytes.
TEST_F(MapPathTest, MapsDrivesSeparatorsAndRelativePaths) {
    const std::string c = Folder().Path();
    ExpectMapped({
        {"drive with backslashes", u"C:\\Programs\\Velkor\\Velkor.ini", c + "/Programs/Velkor/Velkor.ini"},
        {"lower-case drive letter", u"c:\\Programs", c + "/Programs"},
        {"drive alone is its root", u"C:", c},
        {"drive root with separator", u"C:\\", c + "/"},
        {"drive-relative name", u"C:Programs\\x", c + "/Programs/x"},
        {"forward slashes", u"C:/Programs/x", c + "/Programs/x"},
        {"mixed separators", u"C:\\Programs/Velkor\\x", c + "/Programs/Velkor/x"},
        {"runs of separators stay", u"C:\\\\Programs\\\\x", c + "//Programs//x"},
        {"leading backslash is native absolute", u"\\usr\\share", "/usr/share"},
        {"leading slash is native absolute", u"/usr/share", "/usr/share"},
        {"double leading backslash", u"\\\\server\\share", "//server/share"},
        {"relative path stays relative", u"Resources\\Velkor.ini", "Resources/Velkor.ini"},
        {"empty path", u"", ""},
        {"Cyrillic name becomes UTF-8", u"C:\\Программы\\Велкор", c + "/Программы/Велкор"},
        // A native absolute path has no drive: a ":" there is a character of a name.
        {"colon in a native absolute path", u"/run/gvfs/smb-share:server=h,share=d",
         "/run/gvfs/smb-share:server=h,share=d"},
        {"colon in a native absolute path with backslashes", u"\\x\\a:b", "/x/a:b"},
        {"colon ending a name of a native absolute path", u"/x/a:", "/x/a:"},
        {"native absolute path that reads like a drive path", u"/C:/x", "/C:/x"},
    });
}

// The dots and blanks that end a name, where no name of the path exists on disk as written: every
// name loses them, so that a folder made by its path is the folder its files' paths write into.
TEST_F(MapPathTest, DropsTheDotsAndBlanksThatEndEveryName) {
    // Every name of the path loses its ending dots and blanks, not only the last one. For example
    // "C:\a..\b" gives c + "/a/b". A name made only of dots (".", "..", "...", "....") is kept. A
    // name of dots mixed with blanks, such as " .", is dropped to nothing, and that leaves "/a/".
    const std::string c = Folder().Path();
    ExpectMapped({
        {"trailing blank of the last name", u"C:\\Velkor\\Velkor.exe ", c + "/Velkor/Velkor.exe"},
        {"trailing dots and blanks mixed", u"C:\\Velkor\\Velkor.exe. .", c + "/Velkor/Velkor.exe"},
        {"all trailing dots of the last name", u"C:\\a..", c + "/a"},
        {"trailing dot of a relative name", u"Velkor.", "Velkor"},
        {"trailing dot after a drive", u"C:Velkor.", c + "/Velkor"},
        {"dots and blanks inside a name stay", u"C:\\a. b.c", c + "/a. b.c"},
        {"leading blank stays", u"C:\\ a", c + "/ a"},
        {"a name of dots and blanks alone is dropped", u"C:\\a\\ .", c + "/a/"},
        {"three dots as the last name stay", u"C:\\a\\...", c + "/a/..."},
        {"the current folder stays", u"C:\\a\\.", c + "/a/."},
        {"the parent folder stays", u"C:\\a\\..", c + "/a/.."},
        {"dot of a folder on the way", u"C:\\Programs\\Data.\\notes.txt", c + "/Programs/Data/notes.txt"},
        {"dot of every folder on the way", u"C:\\a.\\b.\\c.\\d", c + "/a/b/c/d"},
        {"both of two dots on the way", u"C:\\a..\\b", c + "/a/b"},
        {"three dots on the way stay", u"C:\\...\\b", c + "/.../b"},
        {"four dots on the way stay", u"C:\\a\\....\\b", c + "/a/..../b"},
        {"the current folder on the way stays", u"C:\\a\\.\\b", c + "/a/./b"},
        {"the parent folder on the way stays", u"C:\\a\\..\\b", c + "/a/../b"},
        {"a blank and a dot on the way", u"C:\\a .\\b", c + "/a/b"},
        {"blank of a folder on the way", u"C:\\My Apps \\b", c + "/My Apps/b"},
        {"dot and blank of a folder on the way", u"C:\\a. \\b", c + "/a/b"},
        {"dot before a trailing separator", u"C:\\Velkor.\\", c + "/Velkor/"},
        {"dot before a trailing slash of a relative path", u"Velkor./", "Velkor/"},
        {"dot before a run of separators", u"C:\\a.\\\\b", c + "/a//b"},
        {"dot and blank before a trailing separator", u"C:\\a. \\", c + "/a/"},
        {"dot of the first name of a relative path", u"Data.\\x", "Data/x"},
        {"dot of a drive-relative folder", u"C:Data.\\x", c + "/Data/x"},
        {"dot of a folder of a native absolute path", u"/velkor-nowhere./x", "/velkor-nowhere/x"},
        {"dot of a Cyrillic folder", u"C:\\Данные.\\x", c + "/Данные/x"},
        {"colon and dot of a native absolute path", u"\\x\\share:data.\\y.", "/x/share:data/y"},
    });
}

// A name that Linux holds as written is that name, whatever Windows would make of it, so that
// a folder "Velkor." on disk is never taken for a sibling "Velkor". The look-up is in the folder
// the path maps to so far.
TEST_F(MapPathTest, ANameThatExistsAsWrittenIsKept) {
    // "Data." and "Data/In." are made on disk, so "C:\Data.\In.\x" keeps "Data." as written.
    // Inside it no "In." exists, so that name is cut, giving "/Data./In/x". For "C:\Solo.\Deep.\x"
    // no "Solo." exists, so it becomes "Solo", and "Deep." exists inside Solo and is kept:
    // "/Solo/Deep./x".
    const std::string c = Folder().Path();
    Folder().MakeFolder("Velkor./Sub.");
    Folder().MakeFolder("My Apps ");
    Folder().MakeFolder("Data.");
    Folder().MakeFolder("Data/In.");
    Folder().MakeFolder("Solo/Deep.");
    Folder().WriteFile("Readme.txt.", "r");
    Folder().WriteFile("Tail. ", "t");
    // "Link." points at Solo, so "C:\Link.\Deep." finds "Deep." by looking through the link.
    Folder().MakeLink("Link.", c + "/Solo");
    // The row "relative to the current folder" is looked up against the process's current folder,
    // so that folder must be c while the rows run.
    ScopedCurrentFolder cwd(c);
    ExpectMapped({
        {"folder ending in a dot, last", u"C:\\Velkor.", c + "/Velkor."},
        {"folder ending in a dot, on the way", u"C:\\Velkor.\\a.txt", c + "/Velkor./a.txt"},
        {"folder ending in a dot, before a trailing separator", u"C:\\Velkor.\\", c + "/Velkor./"},
        {"folder ending in a dot inside another", u"C:\\Velkor.\\Sub.\\a.txt", c + "/Velkor./Sub./a.txt"},
        {"folder ending in a blank", u"C:\\My Apps ", c + "/My Apps "},
        {"file ending in a dot", u"C:\\Readme.txt.", c + "/Readme.txt."},
        {"file ending in a dot and a blank", u"C:\\Tail. ", c + "/Tail. "},
        {"a link of that name", u"C:\\Link.\\Deep.", c + "/Link./Deep."},
        // "Data" exists too: the name as written wins.
        {"both Data. and Data, last", u"C:\\Data.", c + "/Data."},
        {"both Data. and Data, on the way", u"C:\\Data.\\x", c + "/Data./x"},
        {"looked up in the folder kept as written", u"C:\\Data.\\In.\\x", c + "/Data./In/x"},
        {"looked up in the folder the rule names", u"C:\\Solo.\\Deep.\\x", c + "/Solo/Deep./x"},
        {"relative to the current folder", u"Velkor.\\Sub.", "Velkor./Sub."},
        {"in a native absolute path", Utf8ToUtf16(c + "/Velkor./Sub."), c + "/Velkor./Sub."},
        {"missing names are still shortened", u"C:\\Velkor.\\Other.\\x.", c + "/Velkor./Other/x"},
    });
}

// The folder is the text before the last slash and the name is the text after it. The folder is
// "/" when only slashes come before the name, as "//x" shows, and "." when there is no slash at
// all. A trailing slash gives an empty name.
TEST(SplitNativePathTest, FolderAndNameAtTheLastSlash) {
    const struct {
        const char* path;
        const char* folder;
        const char* name;
    } rows[] = {
        {"/home/u/a.txt", "/home/u", "a.txt"},
        {"/a.txt", "/", "a.txt"},
        {"a.txt", ".", "a.txt"},
        {"dir/a.txt", "dir", "a.txt"},
        {"/home/u/", "/home/u", ""},
        {"/", "/", ""},
        {"", ".", ""},
        {"//x", "/", "x"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const TNativePathParts parts = SplitNativePath(row.path);
        EXPECT_EQ(parts.folder, row.folder);
        EXPECT_EQ(parts.name, row.name);
    }
}

// ERROR_PATH_NOT_FOUND comes only from an unmapped drive with an otherwise valid path. Every other
// refusal gives ERROR_INVALID_NAME. The last row shows the name check comes before the drive
// lookup. A colon is allowed only as the drive prefix at the start of the path or inside a native
// absolute path, so "C:\D:\x" is refused. The NUL rows pass an explicit length because the literal
// would otherwise end at the NUL.
TEST_F(MapPathTest, RefusesPathsItCannotMap) {
    struct Row {
        const char* name;
        UnicodeString path;
        DWORD code;
    };
    const std::vector<Row> rows = {
        {"unmapped drive", u"D:\\Velkor.ini", ERROR_PATH_NOT_FOUND},
        {"unmapped drive, lower case, alone", u"d:", ERROR_PATH_NOT_FOUND},
        {"NUL inside", UnicodeString(u"C:\\a\0b", 6), ERROR_INVALID_NAME},
        {"NUL in a relative path", UnicodeString(u"a\0", 2), ERROR_INVALID_NAME},
        {"drive prefix that is no letter", u"1:\\x", ERROR_INVALID_NAME},
        {"Cyrillic drive letter", u"Д:\\x", ERROR_INVALID_NAME},
        {"less than", u"C:\\a<b", ERROR_INVALID_NAME},
        {"greater than", u"C:\\a>b", ERROR_INVALID_NAME},
        {"double quote", u"C:\\a\"b", ERROR_INVALID_NAME},
        {"vertical bar", u"C:\\a|b", ERROR_INVALID_NAME},
        {"question mark, a character outside the code page", u"C:\\??????\\Velkor", ERROR_INVALID_NAME},
        {"asterisk", u"C:\\*.ini", ERROR_INVALID_NAME},
        {"control character", u"C:\\a\tb", ERROR_INVALID_NAME},
        {"the last control character", u"C:\\a\x1F", ERROR_INVALID_NAME},
        {"colon after a name", u"C:\\news:today", ERROR_INVALID_NAME},
        {"colon inside a name below a drive", u"C:\\a:b", ERROR_INVALID_NAME},
        {"colon after a drive-relative name", u"C:a:b", ERROR_INVALID_NAME},
        {"colon inside a relative name", u"ab:c", ERROR_INVALID_NAME},
        {"colon in a relative path", u"http://www.vksoft.example", ERROR_INVALID_NAME},
        {"second drive prefix", u"C:\\D:\\x", ERROR_INVALID_NAME},
        {"forbidden character in a native absolute path", u"/tmp/a?b", ERROR_INVALID_NAME},
        {"forbidden character beside a colon in a native absolute path", u"/x/a:b|c", ERROR_INVALID_NAME},
        {"control character in a native absolute path", u"\\x\\a:\tb", ERROR_INVALID_NAME},
        {"forbidden character on an unmapped drive", u"D:\\a*b", ERROR_INVALID_NAME},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string native;
        // code starts as ERROR_SUCCESS, so a refusal that sets no code fails the comparison.
        DWORD code = ERROR_SUCCESS;
        EXPECT_FALSE(MapPath(row.path, native, code));
        EXPECT_EQ(code, row.code);
    }
}

// SetDriveMapping ignores the case of the letter: the mapping set for 'e' serves "E:". Trailing
// slashes of a mapped folder are cut, so "E:\x" gives Folder() + "/x" with one slash. A drive
// mapped to "/" gives "/etc", not "//etc", and "Z:" alone gives "/". Mapping a drive to "" unmaps
// it.
TEST_F(MapPathTest, DriveTableFolderWithTrailingSlashOrRoot) {
    SetDriveMapping(u'e', Folder().Path() + "//");
    SetDriveMapping(u'Z', "/");
    std::string native;
    DWORD code = ERROR_SUCCESS;
    ASSERT_TRUE(MapPath(u"E:\\x", native, code));
    EXPECT_EQ(native, Folder().Path() + "/x");
    ASSERT_TRUE(MapPath(u"z:\\etc", native, code));
    EXPECT_EQ(native, "/etc");
    ASSERT_TRUE(MapPath(u"Z:etc", native, code));
    EXPECT_EQ(native, "/etc");
    ASSERT_TRUE(MapPath(u"Z:", native, code));
    EXPECT_EQ(native, "/");

    SetDriveMapping(u'E', "");
    EXPECT_FALSE(MapPath(u"E:\\x", native, code));
    EXPECT_EQ(code, ERROR_PATH_NOT_FOUND);
}

// Sets environment variables for the test; once they are back, the drive table is read again.
class DriveEnvironment {
public:
    // std::nullopt unsets the variable instead of setting it to an empty value.
    void Set(const char* name, const std::optional<std::string>& value) {
        if (value)
            m_env.Set(name, *value);
        else
            m_env.Unset(name);
    }

private:
    // Members are destroyed in reverse order of declaration, so m_env restores the variables first
    // and only then is the drive table re-read. In the other order the table would be rebuilt from
    // this test's variables and carry them into later tests.
    struct ResetDrives {
        ~ResetDrives() { ResetDriveMappings(); }
    } m_reset; // destroyed after m_env
    // Must stay declared after m_reset for the order described there.
    testsupport::ScopedEnv m_env;
};

// The drive table is read when it is reset, so ResetDriveMappings must follow the env.Set calls.
// C: comes from HOME when INSTALLER_DRIVE_C is unset. INSTALLER_DRIVE_Q maps Q:, and a lower-case
// "q:" in a path still finds it. A drive whose variable is unset stays unmapped.
TEST(DriveTableTest, StartsFromHomeAndTheEnvironment) {
    TempFolder home;
    TempFolder drive;
    DriveEnvironment env;
    env.Set("HOME", home.Path());
    env.Set("INSTALLER_DRIVE_C", std::nullopt);
    env.Set("INSTALLER_DRIVE_Q", drive.Path());
    env.Set("INSTALLER_DRIVE_R", std::nullopt);
    ResetDriveMappings();

    std::string native;
    DWORD code = ERROR_SUCCESS;
    ASSERT_TRUE(MapPath(u"C:\\Velkor", native, code));
    EXPECT_EQ(native, home.Path() + "/Velkor");
    ASSERT_TRUE(MapPath(u"q:\\Velkor", native, code));
    EXPECT_EQ(native, drive.Path() + "/Velkor");
    EXPECT_FALSE(MapPath(u"R:\\Velkor", native, code));
    EXPECT_EQ(code, ERROR_PATH_NOT_FOUND);

    // A test's mapping lasts until the table is reset to what the environment says.
    SetDriveMapping(u'Q', home.Path());
    ASSERT_TRUE(MapPath(u"Q:", native, code));
    EXPECT_EQ(native, home.Path());
    ResetDriveMappings();
    ASSERT_TRUE(MapPath(u"Q:", native, code));
    EXPECT_EQ(native, drive.Path());
}

// INSTALLER_DRIVE_C wins over HOME when both are set.
TEST(DriveTableTest, EnvironmentOverridesHomeForDriveC) {
    TempFolder home;
    TempFolder drive;
    DriveEnvironment env;
    env.Set("HOME", home.Path());
    env.Set("INSTALLER_DRIVE_C", drive.Path());
    ResetDriveMappings();
    std::string native;
    DWORD code = ERROR_SUCCESS;
    ASSERT_TRUE(MapPath(u"C:\\x", native, code));
    EXPECT_EQ(native, drive.Path() + "/x");
}

// With HOME unset, C: falls back to pw_dir, the home folder that getpwuid reports for the current
// user.
TEST(DriveTableTest, WithoutHomeDriveCIsTheUsersHomeFromTheUserDatabase) {
    const passwd* user = getpwuid(getuid());
    ASSERT_NE(user, nullptr);
    DriveEnvironment env;
    env.Set("HOME", std::nullopt);
    env.Set("INSTALLER_DRIVE_C", std::nullopt);
    ResetDriveMappings();
    std::string native;
    DWORD code = ERROR_SUCCESS;
    ASSERT_TRUE(MapPath(u"C:\\x", native, code));
    EXPECT_EQ(native, std::string(user->pw_dir) + "/x");
}

// The folders land on disk under their UTF-8 names as typed. "c:/..." with a lower-case drive and
// forward slashes reaches the same folder.
TEST_F(MapPathTest, CyrillicFolderAppearsOnDiskAsTyped) {
    ASSERT_TRUE(CreateDir(u"C:\\Программы"));
    ASSERT_TRUE(ForceDirectories(u"C:\\Программы\\Велкор\\Ресурсы"));
    EXPECT_EQ(Folder().List(), std::vector<std::string>{"Программы"});
    EXPECT_EQ(Folder().List("Программы/Велкор"), std::vector<std::string>{"Ресурсы"});
    EXPECT_TRUE(DirectoryExists(u"c:/Программы/Велкор/Ресурсы"));
}

// ---- Error codes and their texts ------------------------------------------------------------------

TEST(WinErrorTest, ErrnoTable) {
    struct Row {
        const char* name;
        int errnoValue;
        DWORD code;
    };
    // Several errno values share one code. EPERM, EACCES and EISDIR all give ERROR_ACCESS_DENIED,
    // and ENOSPC, EDQUOT and EFBIG all give ERROR_DISK_FULL.
    const std::vector<Row> rows = {
        {"ENOENT", ENOENT, ERROR_FILE_NOT_FOUND},
        {"ENOTDIR", ENOTDIR, ERROR_PATH_NOT_FOUND},
        {"ENAMETOOLONG", ENAMETOOLONG, ERROR_INVALID_NAME},
        {"EACCES", EACCES, ERROR_ACCESS_DENIED},
        {"EPERM", EPERM, ERROR_ACCESS_DENIED},
        {"EISDIR", EISDIR, ERROR_ACCESS_DENIED},
        {"EROFS", EROFS, ERROR_WRITE_PROTECT},
        {"EEXIST", EEXIST, ERROR_ALREADY_EXISTS},
        {"ENOSPC", ENOSPC, ERROR_DISK_FULL},
        {"EDQUOT", EDQUOT, ERROR_DISK_FULL},
        {"EFBIG", EFBIG, ERROR_DISK_FULL},
        {"EBUSY", EBUSY, ERROR_SHARING_VIOLATION},
        {"ETXTBSY", ETXTBSY, ERROR_SHARING_VIOLATION},
        {"ELOOP", ELOOP, ERROR_CANT_RESOLVE_FILENAME},
        {"EINVAL", EINVAL, ERROR_INVALID_PARAMETER},
        {"ENOMEM", ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {"EIO", EIO, ERROR_IO_DEVICE},
        {"ENXIO", ENXIO, ERROR_NOT_READY},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(WinErrorFromErrno(row.errnoValue), row.code);
    }
}

// Covers errno 0 to 199, including values missing from the table. Whatever code each one maps to
// needs a text of its own rather than the generic "System Error." form that an unknown code gets.
TEST(WinErrorTest, EveryCodeTheTableProducesHasASystemText) {
    for (int e = 0; e < 200; ++e) {
        const DWORD code = WinErrorFromErrno(e);
        SCOPED_TRACE("errno " + std::to_string(e) + " -> " + std::to_string(code));
        const UnicodeString text = SysErrorMessage(code);
        EXPECT_FALSE(text.starts_with(u"System Error.")) << Utf16ToUtf8(text);
        EXPECT_FALSE(text.empty());
    }
}

// The texts carry no final period. An unknown code gets "System Error.  Code: " with two blanks,
// followed by its number.
TEST(WinErrorTest, SystemTexts) {
    struct Row {
        DWORD code;
        UnicodeString text;
    };
    const std::vector<Row> rows = {
        {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified"},
        {ERROR_PATH_NOT_FOUND, u"The system cannot find the path specified"},
        {ERROR_ACCESS_DENIED, u"Access is denied"},
        {ERROR_DISK_FULL, u"There is not enough space on the disk"},
        {ERROR_INVALID_NAME, u"The filename, directory name, or volume label syntax is incorrect"},
        {ERROR_SHARING_VIOLATION, u"The process cannot access the file because it is being used by another process"},
        {ERROR_ALREADY_EXISTS, u"Cannot create a file when that file already exists"},
        {ERROR_NOT_READY, u"The device is not ready"},
        {99999, u"System Error.  Code: 99999"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(SysErrorMessage(row.code), row.text);
    }
}

// ENOENT becomes ERROR_PATH_NOT_FOUND when the folder part of the path is missing or is a regular
// file, and stays ERROR_FILE_NOT_FOUND when that folder exists. A bare name is checked against the
// current folder and "/name" against the root. Any other errno maps as usual, whatever the path.
TEST(WinErrorTest, MissingFolderRefinesFileNotFound) {
    TempFolder folder;
    folder.MakeFolder("present");
    folder.WriteFile("file", "x");
    struct Row {
        const char* name;
        std::string path;
        int errnoValue;
        DWORD code;
    };
    const std::vector<Row> rows = {
        {"missing file in a present folder", folder.Native("present/missing.txt"), ENOENT, ERROR_FILE_NOT_FOUND},
        {"missing folder", folder.Native("absent/missing.txt"), ENOENT, ERROR_PATH_NOT_FOUND},
        {"missing folder deeper down", folder.Native("absent/more/missing.txt"), ENOENT, ERROR_PATH_NOT_FOUND},
        {"holder is a regular file", folder.Native("file/missing.txt"), ENOENT, ERROR_PATH_NOT_FOUND},
        {"name in the current folder", "surely-missing.txt", ENOENT, ERROR_FILE_NOT_FOUND},
        {"in the root", "/surely-missing.txt", ENOENT, ERROR_FILE_NOT_FOUND},
        {"other errors stay", folder.Native("absent/x"), EACCES, ERROR_ACCESS_DENIED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(WinErrorFromErrnoForPath(row.errnoValue, row.path), row.code);
    }
}

TEST(WinErrorTest, FolderTestDecisionForUnreadableAttributes) {
    // Only the codes on this list make the folder test report that nothing is there.
    for (DWORD code : {2u, 3u, 21u, 53u, 67u, 123u, 161u}) {
        SCOPED_TRACE(code);
        EXPECT_TRUE(IsPathMissingError(code));
    }
    // Access denied (a folder without search permission above the path) and every other error
    // mean something is there.
    for (DWORD code : {5u, 19u, 32u, 87u, 112u, 206u, 1117u, 1921u}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(IsPathMissingError(code));
    }
}

// ---- Folder and file tests ---------------------------------------------------------------------------

class ExistsTest : public DriveFixture {
protected:
    // DriveFixture::SetUp runs first so that Folder() exists and C: maps to it. The entries made
    // here are a folder named like a file, a file named like a folder, links to a folder and to a
    // file, a dangling link and a link to itself.
    void SetUp() override {
        DriveFixture::SetUp();
        Folder().MakeFolder("Programs");
        Folder().MakeFolder("Velkor.ini"); // a folder named like a file
        Folder().WriteFile("Resources", "not a folder");
        Folder().WriteFile("Velkor.exe", "MZ");
        Folder().MakeLink("link-to-folder", Folder().Native("Programs"));
        Folder().MakeLink("link-to-file", Folder().Native("Velkor.exe"));
        Folder().MakeLink("dangling", Folder().Native("nowhere"));
        // Following a link that points at itself fails with ELOOP.
        Folder().MakeLink("loop", Folder().Native("loop"));
    }
};

// A link to a folder counts as a folder only when followed. With a trailing separator the path
// goes through the link, so even the no-follow test sees a folder. Dangling and self-pointing
// links are files only without following, because the link itself exists while nothing is behind
// it. An over-long name or an empty path gives false from every test and raises nothing.
TEST_F(ExistsTest, FolderAndFileTests) {
    struct Row {
        const char* name;
        UnicodeString path;
        bool folder;         // DirectoryExists(path)
        bool folderNoFollow; // DirectoryExists(path, false)
        bool file;           // FileExists(path)
        bool fileNoFollow;   // FileExists(path, false)
    };
    const std::vector<Row> rows = {
        {"folder", u"C:\\Programs", true, true, false, false},
        {"folder with a trailing separator", u"C:\\Programs\\", true, true, false, false},
        {"file", u"C:\\Velkor.exe", false, false, true, true},
        {"missing", u"C:\\Missing", false, false, false, false},
        {"missing below a missing folder", u"C:\\Missing\\x", false, false, false, false},
        {"folder named like a file", u"C:\\Velkor.ini", true, true, false, false},
        {"file named like a folder", u"C:\\Resources", false, false, true, true},
        {"path through a regular file", u"C:\\Velkor.exe\\x", false, false, false, false},
        {"file with a trailing separator", u"C:\\Velkor.exe\\", false, false, false, false},
        {"link to a folder", u"C:\\link-to-folder", true, false, false, false},
        {"path through a link to a folder", u"C:\\link-to-folder\\", true, true, false, false},
        {"link to a file", u"C:\\link-to-file", false, false, true, true},
        {"dangling link", u"C:\\dangling", false, false, false, true},
        {"link to itself", u"C:\\loop", false, false, false, true},
        // ELOOP is 1921 on the way: the folder test counts only its short list of errors as
        // missing, so the loop counts as a folder; the file test's directory search finds nothing.
        {"path through a link loop", u"C:\\loop\\x", true, true, false, false},
        {"name longer than the system allows", u"C:\\" + UnicodeString(300, u'x'), false, false, false, false},
        {"unmapped drive", u"D:\\Programs", false, false, false, false},
        {"drive root", u"C:", true, true, false, false},
        {"empty", u"", false, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(DirectoryExists(row.path), row.folder);
        EXPECT_EQ(DirectoryExists(row.path, false), row.folderNoFollow);
        EXPECT_EQ(FileExists(row.path), row.file);
        EXPECT_EQ(FileExists(row.path, false), row.fileNoFollow);
    }
}

// A relative path is resolved against the process's current folder, not against drive C:.
TEST_F(ExistsTest, RelativePathsAgainstTheCurrentFolder) {
    ScopedCurrentFolder cwd(Folder().Path());
    EXPECT_TRUE(DirectoryExists(u"Programs"));
    EXPECT_TRUE(FileExists(u"Velkor.exe"));
    EXPECT_FALSE(FileExists(u"Programs"));
    EXPECT_FALSE(DirectoryExists(u"Velkor.exe"));
}

// ---- Creating and deleting ----------------------------------------------------------------------------

class CreateTest : public DriveFixture {};

// The first CreateDir makes "New", so the "exists" row finds it there. SetLastError(ERROR_SUCCESS)
// before each call keeps a code left by an earlier row from passing. A parent that is a regular
// file gives ERROR_PATH_NOT_FOUND, the same as a missing parent.
TEST_F(CreateTest, CreateDirSetsTheLastError) {
    Folder().WriteFile("file", "x");
    EXPECT_TRUE(CreateDir(u"C:\\New"));
    EXPECT_TRUE(Folder().Exists("New"));

    struct Row {
        const char* name;
        bool (*call)(const UnicodeString&);
        UnicodeString path;
        DWORD code;
    };
    const std::vector<Row> rows = {
        {"exists", &CreateDir, u"C:\\New", ERROR_ALREADY_EXISTS},
        {"missing parent", &CreateDir, u"C:\\Missing\\New", ERROR_PATH_NOT_FOUND},
        {"parent is a file", &CreateDir, u"C:\\file\\New", ERROR_PATH_NOT_FOUND},
        {"unmapped drive", &CreateDir, u"D:\\New", ERROR_PATH_NOT_FOUND},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(row.call(row.path));
        EXPECT_EQ(GetLastError(), row.code);
    }
}

// A name that no Windows file can hold is refused by every file routine alike, with error 123,
// even where a file or folder of that very name exists on disk.
TEST_F(CreateTest, EveryFileRoutineRefusesAnInvalidName) {
    // "?" and "|" are legal in Linux names, so these entries are made directly on disk without
    // MapPath.
    Folder().MakeFolder("q?");
    Folder().WriteFile("q?/Velkor.exe", "old");
    Folder().WriteFile("a|b.ini", "[UpdateFiles]\n");
    const UnicodeString folder = u"C:\\q?";
    const UnicodeString file = u"C:\\q?\\Velkor.exe";

    // The existence tests answer false even though these entries are there.
    EXPECT_FALSE(DirectoryExists(folder));
    EXPECT_FALSE(FileExists(file));
    EXPECT_FALSE(FileExists(u"C:\\a|b.ini"));

    struct Row {
        const char* name;
        bool (*call)(const UnicodeString&);
        UnicodeString path;
    };
    const std::vector<Row> rows = {
        {"CreateDir", &CreateDir, u"C:\\new?"},
        {"ForceDirectories", &ForceDirectories, u"C:\\??????\\Velkor"},
        {"ForceDirectories on an existing folder of that name", &ForceDirectories, folder},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(row.call(row.path));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
    // open must raise an Exception whose message contains the text for ERROR_INVALID_NAME.
    // Returning normally is a failure.
    const auto expectRaises = [](const char* name, const auto& open) {
        SCOPED_TRACE(name);
        try {
            open();
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_NE(e.Message().find(SysErrorMessage(ERROR_INVALID_NAME)), UnicodeString::npos);
        }
    };
    // fmCreate would empty an existing file and TReplacingFileStream would replace it. The later
    // check that the file still holds "old" shows neither touched it.
    expectRaises("TFileStream, create", [&] { TFileStream stream(file, fmCreate); });
    expectRaises("TFileStream, open", [&] { TFileStream stream(file, fmOpenRead); });
    expectRaises("TReplacingFileStream", [&] { TReplacingFileStream stream(file); });
    expectRaises("TStringList::LoadFromFile", [] {
        TStringList list;
        list.LoadFromFile(u"C:\\a|b.ini");
    });

    // Nothing was made, emptied or removed.
    EXPECT_EQ(Folder().List(), (std::vector<std::string>{"a|b.ini", "q?"}));
    EXPECT_EQ(Folder().List("q?"), std::vector<std::string>{"Velkor.exe"});
    EXPECT_EQ(Folder().ReadFile("q?/Velkor.exe"), "old");
}

// With umask 027 the new folder gets 0750, which is 0777 with the 027 bits cleared.
TEST_F(CreateTest, CreateDirHonoursTheUmask) {
    UmaskScope mask(027);
    ASSERT_TRUE(CreateDir(u"C:\\New"));
    struct stat st {};
    ASSERT_EQ(stat(Folder().Native("New").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// The rows run in order on one folder, so "below an existing folder" depends on "Existing" made
// beforehand. A drive root succeeds without creating anything. A regular file anywhere on the way
// makes the call fail.
TEST_F(CreateTest, ForceDirectories) {
    Folder().MakeFolder("Existing");
    Folder().WriteFile("file", "x");
    struct Row {
        const char* name;
        UnicodeString path;
        bool result;
        std::string created; // checked to be a folder afterwards; empty: nothing to check
    };
    const std::vector<Row> rows = {
        {"existing", u"C:\\Existing", true, "Existing"},
        {"nested missing parents", u"C:\\Programs\\Velkor\\Resources", true, "Programs/Velkor/Resources"},
        {"below an existing folder", u"C:\\Existing\\a\\b", true, "Existing/a/b"},
        {"one trailing separator", u"C:\\Trailing\\x\\", true, "Trailing/x"},
        {"forward slashes", u"C:/Slashes/x", true, "Slashes/x"},
        {"runs of separators", u"C:\\Runs\\\\x", true, "Runs/x"},
        {"drive root", u"C:", true, ""},
        {"drive root with separator", u"C:\\", true, ""},
        {"drive-relative", u"C:Rel\\x", true, "Rel/x"},
        {"parent is a regular file", u"C:\\file\\sub", false, ""},
        {"deeper below a regular file", u"C:\\file\\sub\\more", false, ""},
        {"unmapped drive", u"D:\\x", false, ""},
        {"unmapped drive root", u"D:", false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ForceDirectories(row.path), row.result);
        if (!row.created.empty()) {
            struct stat st {};
            ASSERT_EQ(stat(Folder().Native(row.created).c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        }
    }
    // The failing rows left the regular file's contents as they were.
    EXPECT_EQ(Folder().ReadFile("file"), "x");
}

// Everything below root, files and folders, hidden names included: relative, each folder ending
// in "/", sorted.
std::vector<std::string> Tree(const std::string& root) {
    // recursive_directory_iterator lists hidden names and does not descend through folder links by
    // default. Sorting makes the result independent of the order of directory entries.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        names.push_back(std::filesystem::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    std::sort(names.begin(), names.end());
    return names;
}

// The folder that ForceDirectories makes is the one DirectoryExists finds, the streams write into
// and the readers read from: a name ending in a dot or a blank never parts them.
TEST_F(CreateTest, EveryRoutineTakesTheFolderTheRuleNames) {
    // Each row makes the folder, creates "a" with TFileStream and "b" with TReplacingFileStream,
    // reads "b" back and then compares the whole tree. A stray sibling such as "Velkor" beside
    // "Velkor." would show in that tree.
    const std::string c = Folder().Path();
    struct Row {
        const char* name;
        std::vector<std::string> existing; // folders on disk beforehand, below drive C:
        UnicodeString folder;              // what the routines are given
        std::vector<std::string> tree;     // drive C: afterwards, the files "a" and "b" included
    };
    const std::vector<Row> rows = {
        {"folders ending in a dot, made",
         {},
         u"C:\\Programs\\Velkor.\\Data.",
         {"Programs/", "Programs/Velkor/", "Programs/Velkor/Data/", "Programs/Velkor/Data/a",
          "Programs/Velkor/Data/b"}},
        {"a dot before a trailing separator, made", {}, u"C:\\Velkor.\\", {"Velkor/", "Velkor/a", "Velkor/b"}},
        {"an existing folder ending in a dot",
         {"Programs/Velkor."},
         u"C:\\Programs\\Velkor.",
         {"Programs/", "Programs/Velkor./", "Programs/Velkor./a", "Programs/Velkor./b"}},
        {"an existing folder ending in a blank",
         {"Programs/My Apps "},
         u"C:\\Programs\\My Apps ",
         {"Programs/", "Programs/My Apps /", "Programs/My Apps /a", "Programs/My Apps /b"}},
        {"Data. and Data both existing", {"Data.", "Data"}, u"C:\\Data.", {"Data./", "Data./a", "Data./b", "Data/"}},
        {"a new folder below an existing one ending in a dot",
         {"Velkor."},
         u"C:\\Velkor.\\Data.",
         {"Velkor./", "Velkor./Data/", "Velkor./Data/a", "Velkor./Data/b"}},
        {"a colon in a native absolute path",
         {},
         Utf8ToUtf16(c + "/gvfs/smb-share:server=host,share=data"),
         {"gvfs/", "gvfs/smb-share:server=host,share=data/", "gvfs/smb-share:server=host,share=data/a",
          "gvfs/smb-share:server=host,share=data/b"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const std::string& folder : row.existing)
            Folder().MakeFolder(folder);
        // Adds one backslash only when the folder lacks a trailing separator, because a doubled
        // separator is kept by the mapping.
        const UnicodeString dir = IsPathSeparator(row.folder.back()) ? row.folder : row.folder + u"\\";

        ASSERT_TRUE(ForceDirectories(row.folder));
        EXPECT_TRUE(DirectoryExists(row.folder));
        {
            // The block ends the stream's lifetime before the file is checked.
            TFileStream stream(dir + u"a", fmCreate);
            EXPECT_EQ(stream.Write("a", 1), 1);
        }
        {
            TReplacingFileStream stream(dir + u"b");
            EXPECT_EQ(stream.Write("bb", 2), 2);
            // "b" is tested only after Commit has reported success.
            EXPECT_TRUE(stream.Commit());
        }
        EXPECT_TRUE(FileExists(dir + u"a"));
        EXPECT_TRUE(FileExists(dir + u"b"));
        TStringList list;
        list.LoadFromFile(dir + u"b");
        // The file holds "bb" with no line end, and Text() ends each line with "\r\n".
        EXPECT_EQ(list.Text(), u"bb\r\n");
        EXPECT_EQ(Tree(c), row.tree);

        // The drive folder is emptied and made again between rows, so each row's tree holds only
        // what that row produced and C: still maps to an existing folder.
        std::filesystem::remove_all(c);
        std::filesystem::create_directory(c);
    }
}

// A relative name is made below the current folder, here Folder().
TEST_F(CreateTest, ForceDirectoriesResolvesRelativeNamesAgainstTheCurrentFolder) {
    ScopedCurrentFolder cwd(Folder().Path());
    EXPECT_TRUE(ForceDirectories(u"Relative\\a\\b"));
    EXPECT_TRUE(std::filesystem::is_directory(Folder().Native("Relative/a/b")));
}

// An empty name raises EInOutError with ErrorCode 3 instead of returning false.
TEST_F(CreateTest, ForceDirectoriesRaisesForAnEmptyName) {
    try {
        ForceDirectories(u"");
        FAIL() << "no exception";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, 3);
        EXPECT_EQ(e.Message(), u"Unable to create directory");
    }
}

// ---- Path strings -------------------------------------------------------------------------------------

TEST(ExtractFileDirTest, DirectoryPartRule) {
    struct Row {
        UnicodeString path;
        UnicodeString expected;
    };
    // The directory part ends at the last backslash or at the drive colon. The separator is kept
    // only when it is the root: "C:\Velkor.exe" gives "C:\" and "\Velkor.exe" gives "\". Two
    // backslashes after the drive are both kept. "/" never splits, so "Programs/Velkor.exe" has no
    // directory part.
    const std::vector<Row> rows = {
        {u"C:\\Programs\\Velkor\\Resources\\Velkor.ini", u"C:\\Programs\\Velkor\\Resources"},
        {u"C:\\Velkor.exe", u"C:\\"},
        {u"Velkor.exe", u""},
        {u"\\\\server\\share\\Velkor.exe", u"\\\\server\\share"},
        {u"C:Velkor.exe", u"C:"},
        {u"\\Velkor.exe", u"\\"},
        {u"C:\\\\Velkor.exe", u"C:\\\\"},
        {u"C:\\Programs\\Velkor\\", u"C:\\Programs\\Velkor"},
        {u"", u""},
        {u"C:\\Programs/Velkor.exe", u"C:\\"}, // "/" is no delimiter for this rule
        {u"Programs/Velkor.exe", u""},
        {u"C:\\Программы\\Велкор.exe", u"C:\\Программы"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Utf16ToUtf8(row.path));
        EXPECT_EQ(ExtractFileDir(row.path), row.expected);
        // The same rule on system code page bytes.
        EXPECT_EQ(ExtractFileDir(UnicodeToAnsi(row.path, 1251)), UnicodeToAnsi(row.expected, 1251));
    }
}

TEST(ExpandFileNameTest, RelativeNamesJoinTheCurrentFolder) {
    TempFolder folder;
    ScopedCurrentFolder cwd(folder.Path());
    // The expected prefix is the current folder as the system reports it after the change.
    const UnicodeString current = Utf8ToUtf16(std::filesystem::current_path().string());
    struct Row {
        UnicodeString path;
        UnicodeString expected;
    };
    // Paths with a drive, including the drive-relative "d:x.ini", and paths starting with a
    // separator come back unchanged. A relative name is joined to the current folder with "/", and
    // its own backslashes are kept.
    const std::vector<Row> rows = {
        {u"C:\\Velkor\\x.ini", u"C:\\Velkor\\x.ini"},
        {u"d:x.ini", u"d:x.ini"},
        {u"\\usr\\x.ini", u"\\usr\\x.ini"},
        {u"/usr/x.ini", u"/usr/x.ini"},
        {u"x.ini", current + u"/x.ini"},
        {u"Resources\\x.ini", current + u"/Resources\\x.ini"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Utf16ToUtf8(row.path));
        EXPECT_EQ(ExpandFileName(row.path), row.expected);
    }
}

TEST(ExpandFileNameTest, CyrillicCurrentFolder) {
    TempFolder folder;
    folder.MakeFolder("Папка");
    ScopedCurrentFolder cwd(folder.Native("Папка"));
    // The current folder's UTF-8 name comes back as UTF-16, so the Cyrillic folder name reads as
    // typed.
    EXPECT_EQ(ExpandFileName(u"x.ini"), Utf8ToUtf16(folder.Path()) + u"/Папка/x.ini");
}

} // namespace
