// The checks on an entry of the update list: which entries may become a file, and the local path
// that the download writes and the log line names. Entries come from the network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StringHelpers.h"
#include "TestText.h"

namespace {

using helpertest::A;
using helpertest::U8;

// Runs two functions over rows of folder and entry: EntryMayBeDownloaded decides whether an entry
// from the list may become a file, and EntryLocalPath joins folder, backslash and entry, cutting
// anything longer than MaxLocalPath bytes and appending three dots. Lengths are built from
// Cyrillic letters so each counts as one byte and the limits can be hit exactly. The last test
// ties the two together: every entry the first accepts must come back whole from the second.
const AnsiString InstallDir = "C:\\Programs\\Velkor";

// n Cyrillic letters: one byte each in the system code page.
AnsiString Cyrillic(std::size_t n) {
    // The Cyrillic lengths rely on one byte per letter; this check fails at once if the letter is
    // wider, instead of every length row below failing for an unclear reason.
    const AnsiString letter = A("ж");
    EXPECT_EQ(letter.size(), 1u);
    return AnsiString(n, letter[0]);
}

struct EntryRow {
    std::string name;
    AnsiString installDir;
    AnsiString entry;
    bool allowed;
};

TEST(EntryMayBeDownloadedTest, RefusesWhatWouldLeaveTheFolderOrNameNoFile) {
    using namespace std::string_literals;
    // InstallDir is 18 bytes, so room is MaxLocalPath - 19: folder, one joining backslash and a
    // room-byte entry fill exactly MaxLocalPath.
    const std::size_t room = MaxLocalPath - InstallDir.size() - 1; // entry bytes that still fit
    // A longer folder shifts the limit by its own length: 100 more folder bytes leave room - 100
    // entry bytes, and a folder of MaxLocalPath bytes leaves none even for a one-byte entry.
    std::vector<EntryRow> rows = {
        {"a file in the folder", InstallDir, "Velkor.exe", true},
        {"a nested file, backslashes", InstallDir, "Resources\\Help\\Velkor.chm", true},
        {"a nested file, slashes", InstallDir, "Resources/Help/Velkor.chm", true},
        {"a nested file, both separators", InstallDir, "Resources/Help\\Velkor.chm", true},
        {"Cyrillic names", InstallDir, A("Ресурсы\\Справка.txt"), true},
        {"blank, percent and hash are file-name characters", InstallDir, "C# Notes 100%.txt", true},
        {"dots that are no parent part", InstallDir, "..a\\a..\\...\\.\\x.", true},
        {"a part that only begins with two dots", InstallDir, "a/..b/c", true},
        {"a backslash first", InstallDir, "\\etc\\passwd", false},
        {"a slash first", InstallDir, "/etc/passwd", false},
        {"the parent alone", InstallDir, "..", false},
        {"the parent first, backslash", InstallDir, "..\\Velkor.exe", false},
        {"the parent first, slash", InstallDir, "../Velkor.exe", false},
        {"the parent inside, backslashes", InstallDir, "a\\..\\..\\b", false},
        {"the parent inside, slashes", InstallDir, "a/../../b", false},
        {"the parent between separators of both kinds", InstallDir, "a/..\\b", false},
        {"the parent between separators of both kinds, other order", InstallDir, "a\\../b", false},
        {"the parent last, backslash", InstallDir, "a\\..", false},
        {"the parent last, slash", InstallDir, "a/..", false},
        {"a drive", InstallDir, "D:\\x.dll", false},
        {"the longest path, Cyrillic", InstallDir, Cyrillic(room), true},
        {"one byte past the longest path, Cyrillic", InstallDir, Cyrillic(room + 1), false},
        {"the longest path under a longer folder", InstallDir + Cyrillic(100), Cyrillic(room - 100), true},
        {"one byte past under a longer folder", InstallDir + Cyrillic(100), Cyrillic(room - 99), false},
        {"a folder that alone fills the limit", Cyrillic(MaxLocalPath), "a", false},
    };
    // The s suffix makes a std::string of the seven characters, so the loop does not also visit a
    // terminating NUL; NUL is covered with the other control bytes below.
    for (const char c : "<>:\"|?*"s)
        rows.push_back({"the character "s + c, InstallDir, "a"s + c + "b", false});
    for (int c = 0; c < 32; ++c)
        rows.push_back({"the byte " + std::to_string(c), InstallDir, "a"s + char(c) + "b", false});
    // Only bytes below 32 are refused; the blank, 127 and high bytes must pass, since letters of
    // the code page live above 127.
    for (const int c : {32, 127, 128, 0xC0, 0xFF})
        rows.push_back({"the byte " + std::to_string(c) + " is allowed", InstallDir, "a"s + char(c) + "b", true});

    for (const EntryRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(EntryMayBeDownloaded(row.installDir, row.entry), row.allowed);
    }
}

struct PathRow {
    std::string name;
    AnsiString installDir;
    AnsiString entry;
    AnsiString expected;
};

// The cut counts the whole joined path, not just the entry: a folder of MaxLocalPath - 1 bytes
// keeps its backslash before the dots, one of MaxLocalPath bytes loses it.
TEST(EntryLocalPathTest, WholeUpToTheLimitThenCutWithDots) {
    const std::size_t room = MaxLocalPath - InstallDir.size() - 1;
    const AnsiString full = Cyrillic(room + 10);
    // For an entry beginning with the parent part and a backslash, 18 + 1 + 3 bytes come before
    // the letters, so only room - 3 letters fit before the dots.
    const std::vector<PathRow> rows = {
        {"folder, backslash, entry", InstallDir, "Resources\\a.dll", InstallDir + "\\Resources\\a.dll"},
        {"slashes stay as written", InstallDir, "Resources/a.dll", InstallDir + "\\Resources/a.dll"},
        {"Cyrillic entry", InstallDir, A("Файл.txt"), InstallDir + "\\" + A("Файл.txt")},
        {"exactly the limit stays whole", InstallDir, Cyrillic(room), InstallDir + "\\" + Cyrillic(room)},
        {"one byte past is cut to the limit", InstallDir, Cyrillic(room + 1),
         InstallDir + "\\" + Cyrillic(room) + "..."},
        {"far past is cut to the limit", InstallDir, full + "tail", InstallDir + "\\" + Cyrillic(room) + "..."},
        {"a refused entry's path is cut the same way", InstallDir, "..\\" + full,
         InstallDir + "\\..\\" + Cyrillic(room - 3) + "..."},
        {"a folder one byte short of the limit keeps its separator", Cyrillic(MaxLocalPath - 1), "abc",
         Cyrillic(MaxLocalPath - 1) + "\\..."},
        {"a folder of exactly the limit loses the separator", Cyrillic(MaxLocalPath), "abc",
         Cyrillic(MaxLocalPath) + "..."},
        {"a folder past the limit is cut itself", Cyrillic(MaxLocalPath + 50), "abc", Cyrillic(MaxLocalPath) + "..."},
    };
    for (const PathRow& row : rows) {
        SCOPED_TRACE(row.name);
        const AnsiString path = EntryLocalPath(row.installDir, row.entry);
        // Comparing sizes first gives a short failure for a wrong length; only the first 80 bytes
        // of the path are printed with the full comparison.
        EXPECT_EQ(path.size(), row.expected.size());
        EXPECT_EQ(path, row.expected) << U8(path.substr(0, 80));
    }
}

// The path of an entry that may be downloaded is always the whole one: the download writes the
// file the log names.
TEST(EntryLocalPathTest, AnAcceptedEntryKeepsItsWholePath) {
    const std::size_t room = MaxLocalPath - InstallDir.size() - 1;
    // Cyrillic(room) is the longest accepted entry and room - 1 is one short of it, so these
    // entries test the edge where the cut would begin.
    for (const AnsiString& entry : {AnsiString("a"), A("Ресурсы\\Файл.txt"), Cyrillic(room - 1), Cyrillic(room)}) {
        SCOPED_TRACE(entry.size());
        ASSERT_TRUE(EntryMayBeDownloaded(InstallDir, entry));
        EXPECT_EQ(EntryLocalPath(InstallDir, entry), InstallDir + "\\" + entry);
    }
}

} // namespace
