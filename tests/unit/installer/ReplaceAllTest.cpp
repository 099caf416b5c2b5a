// ReplaceAll: one left-to-right scan over the bytes of the source; inserted text is never searched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StringHelpers.h"
#include "TestText.h"

namespace {

using helpertest::A;

// Runs ReplaceAll over rows of source, search text and replacement and checks each result. The
// rows pin one scan from left to right that resumes after each match, so occurrences overlapping a
// match are skipped, text formed by a replacement and its neighbours is not matched again, bytes
// and case are compared as they are, and an empty search text leaves the source unchanged. A
// second test checks the arguments are left unchanged, and FileUrlPath is checked on how a file
// path becomes the path part of a URL.
struct ReplaceRow {
    const char* name;
    AnsiString source;
    AnsiString search;
    AnsiString replace;
    AnsiString expected;
};

TEST(ReplaceAllTest, ReplacesEveryOccurrenceOnce) {
    using namespace std::string_literals;
    // Worked: in aaa the match at 0 ends at 2, the scan resumes there and finds a lone a, giving
    // ba; in abb the match ab becomes a, and that a with the following b is not searched again.
    const std::vector<ReplaceRow> rows = {
        {"no occurrence", "abc", "x", "y", "abc"},
        {"overlapping occurrences, odd run", "aaa", "aa", "b", "ba"},
        {"overlapping occurrences, even run", "aaaa", "aa", "b", "bb"},
        {"empty search text", "abc", "", "x", "abc"},
        {"empty source", "", "a", "b", ""},
        {"empty source and empty search text", "", "", "x", ""},
        {"search text longer than the source", "ab", "abc", "x", "ab"},
        {"empty replacement deletes", "axbxc", "x", "", "abc"},
        {"the whole source is one occurrence", "abc", "abc", "", ""},
        {"a one-byte source that is an occurrence", "\\", "\\", "/", "/"},
        {"occurrences at both ends", "xaxbx", "x", "--", "--a--b--"},
        {"letter case counts", "WWW.vksoft.example", "www.", "http://", "WWW.vksoft.example"},
        {"site host to a URL", "www.vksoft.example", "www.", "http://", "http://vksoft.example"},
        {"replacement holding the search text is not searched again", "aa", "a", "aa", "aaaa"},
        {"end of a replacement joined with the text behind it", "abb", "ab", "a", "ab"},
        {"text before joined with the start of a replacement", "aab", "ab", "b", "ab"},
        {"backslashes to slashes, doubled ones included", "Bin\\Data\\\\x.dll\\", "\\", "/", "Bin/Data//x.dll/"},
        {"longer replacement", "a.b.c", ".", "::", "a::b::c"},
        {"Cyrillic letter case counts", A("Файл файл"), A("файл"), "x", A("Файл x")},
        {"a byte inside a two-byte UTF-8 character", "\xD0\x96\xD0\xB6"s, "\x96\xD0"s, "-", "\xD0-\xB6"s},
        {"NUL bytes are bytes like others", "a\0b\0c"s, "\0"s, "/", "a/b/c"},
        {"Cyrillic words of the branding", A("Velkor — программа Velkor"), "Velkor", "Kembit",
         A("Kembit — программа Kembit")},
    };
    for (const ReplaceRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ReplaceAll(row.source, row.search, row.replace), row.expected);
    }
}

TEST(ReplaceAllTest, LeavesTheCallersStringsAlone) {
    const AnsiString path = "Resources\\Help\\Velkor.chm";
    const AnsiString search = "\\";
    const AnsiString replace = "/";
    AnsiString source = path;
    const AnsiString url = ReplaceAll(source, search, replace);
    EXPECT_EQ(url, "Resources/Help/Velkor.chm");
    EXPECT_EQ(source, path);
    EXPECT_EQ(search, "\\");
    EXPECT_EQ(replace, "/");

    // The install run assigns the result back to the variable it passed.
    source = ReplaceAll(source, search, replace);
    EXPECT_EQ(source, "Resources/Help/Velkor.chm");
}

} // namespace

namespace {

// The path part of a file's URL names exactly that file: the two characters of a file name that
// a URL would read otherwise are escaped, every other byte stays for the layer's own encoding.
TEST(FileUrlPathTest, EscapesOnlyWhatAUrlWouldMisread) {
    // In %# the percent becomes %25 and the hash %23 in one pass; had the hash been escaped first,
    // the percent of its %23 would then have become %2523.
    const struct {
        const char* name;
        AnsiString path;
        AnsiString expected;
    } rows[] = {
        {"separators become slashes", "Data\\Sub\\a.txt", "Data/Sub/a.txt"},
        {"slashes stay", "Data/a.txt", "Data/a.txt"},
        {"a hash would cut the path", "Data\\C# Notes.txt", "Data/C%23 Notes.txt"},
        {"a percent would start an escape", "x%41.txt", "x%2541.txt"},
        {"an escaped percent is not escaped twice", "%#", "%25%23"},
        {"blanks and other letters are left to the layer", "a b\\" + A("Файл") + ".txt", "a b/" + A("Файл") + ".txt"},
        {"empty", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FileUrlPath(row.path), row.expected);
    }
}

} // namespace
