#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TempFolder.h"
#include "rtl/Classes.h"
#include "rtl/CodePage.h"
#include "rtl/SysUtils.h"

namespace {

using Lines = std::vector<UnicodeString>;

// Reads only through Count and Strings, so it sees whatever a subclass override returns, including
// RecordingStrings.
Lines LinesOf(const TStrings& strings) {
    Lines lines;
    for (int i = 0; i < strings.Count(); ++i)
        lines.push_back(strings.Strings(i));
    return lines;
}

// Clears first so no earlier content survives; Add on the base class ends in Insert, as the
// insertedAt check below shows.
void Fill(TStrings& strings, const Lines& lines) {
    strings.Clear();
    for (const UnicodeString& line : lines)
        strings.Add(line);
}

using testsupport::Utf16Bytes;

// A list of the class library's base behaviour only, as other string holders (a memo's lines)
// inherit it: everything goes through Insert.
class RecordingStrings : public TStrings {
public:
    int Count() const override { return static_cast<int>(items.size()); }
    // Uses at(), so an out-of-range index throws std::out_of_range here rather than EListError.
    UnicodeString Strings(int index) const override { return items.at(static_cast<std::size_t>(index)); }
    void Clear() override { items.clear(); }
    // Records each index so a test can prove Add appends by inserting at Count: on an empty list
    // the first Add inserts at 0 and the second at 1.
    void Insert(int index, const UnicodeString& s) override {
        insertedAt.push_back(index);
        items.insert(items.begin() + index, s);
    }
    void Delete(int index) override { items.erase(items.begin() + index); }
    // depth tracks nesting and updates counts every call; after a balanced load depth is back at 0
    // and updates tells how many batches were opened.
    void BeginUpdate() override {
        ++depth;
        ++updates;
    }
    void EndUpdate() override { --depth; }

    Lines items;
    std::vector<int> insertedAt;
    int depth = 0;
    int updates = 0;
};

// ---- Line cutting --------------------------------------------------------------------------------

struct TextRow {
    const char* name;
    UnicodeString text;
    // Expected lines after cutting; the same rows feed both the SetText and the LoadFromFile
    // tests.
    Lines lines;
};

const std::vector<TextRow>& LineBreakRows() {
    // Built once and returned by reference. The rows encode the rules: CR, LF and CR LF each end a
    // line, a break at the very end adds no line, and LF followed by CR is two breaks, so "a\n\rb"
    // gives a, empty, b.
    static const std::vector<TextRow> rows = {
        {"empty", u"", {}},
        {"one line without break", u"a", {u"a"}},
        {"CR LF", u"a\r\nb", {u"a", u"b"}},
        {"LF", u"a\nb", {u"a", u"b"}},
        {"CR", u"a\rb", {u"a", u"b"}},
        {"final CR LF adds no line", u"a\r\nb\r\n", {u"a", u"b"}},
        {"final LF adds no line", u"a\nb\n", {u"a", u"b"}},
        {"final CR adds no line", u"a\rb\r", {u"a", u"b"}},
        {"CR LF alone is one empty line", u"\r\n", {u""}},
        {"LF alone is one empty line", u"\n", {u""}},
        {"mixed breaks", u"a\r\nb\nc\rd", {u"a", u"b", u"c", u"d"}},
        {"LF CR is two breaks", u"a\n\rb", {u"a", u"", u"b"}},
        {"CR CR LF", u"a\r\r\nb", {u"a", u"", u"b"}},
        {"empty lines kept", u"a\r\n\r\n\r\nb", {u"a", u"", u"", u"b"}},
        {"blanks kept", u" a \r\n\t", {u" a ", u"\t"}},
    };
    return rows;
}

TEST(StringsTextTest, SetTextCutsLines) {
    for (const TextRow& row : LineBreakRows()) {
        SCOPED_TRACE(row.name);
        TStringList list;
        // The stale line makes every row also check that SetText replaces rather than appends; the
        // empty row expects zero lines.
        list.Add(u"stale");
        list.SetText(row.text);
        EXPECT_EQ(LinesOf(list), row.lines);
    }
}

TEST(StringsTextTest, TextEndsEveryLineWithCrLf) {
    TStringList list;
    EXPECT_EQ(list.Text(), u"");
    Fill(list, {u"Привет", u"", u"b"});
    // Every line gets its own CR LF, the last included, so three lines give three breaks.
    EXPECT_EQ(list.Text(), u"Привет\r\n\r\nb\r\n");
    // The round trip keeps the same three lines only because a final break adds no line.
    list.SetText(list.Text());
    EXPECT_EQ(LinesOf(list), (Lines{u"Привет", u"", u"b"}));
}

// ---- TStringList ------------------------------------------------------------------------------------

TEST(StringListTest, InsertDeleteAndAdd) {
    TStringList list;
    EXPECT_EQ(list.Add(u"b"), 0);
    EXPECT_EQ(list.Add(u"d"), 1);
    list.Insert(0, u"a");
    // Insert at Count appends: with a, b, c, d present, Insert(4) puts e at the end.
    list.Insert(2, u"c");
    list.Insert(4, u"e");
    EXPECT_EQ(LinesOf(list), (Lines{u"a", u"b", u"c", u"d", u"e"}));
    list.Delete(0);
    // After Delete(0) the list is b c d e, so index 3 is e; then Delete(1) removes c, leaving b d.
    list.Delete(3);
    list.Delete(1);
    EXPECT_EQ(LinesOf(list), (Lines{u"b", u"d"}));
    EXPECT_EQ(list.Add(u"x"), 2);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
}

// Insert accepts 0 to Count while Strings and Delete need 0 to Count-1; the message carries the
// rejected index.
TEST(StringListTest, IndexChecks) {
    TStringList list;
    Fill(list, {u"a", u"b"});
    struct Row {
        const char* name;
        // A plain function pointer is enough because none of the lambdas capture anything.
        void (*call)(TStringList&);
        UnicodeString message;
    };
    const std::vector<Row> rows = {
        {"Strings(-1)", [](TStringList& l) { l.Strings(-1); }, u"List index out of bounds (-1)"},
        {"Strings(Count)", [](TStringList& l) { l.Strings(2); }, u"List index out of bounds (2)"},
        {"Insert(Count + 1)", [](TStringList& l) { l.Insert(3, u"x"); }, u"List index out of bounds (3)"},
        {"Insert(-1)", [](TStringList& l) { l.Insert(-1, u"x"); }, u"List index out of bounds (-1)"},
        {"Delete(Count)", [](TStringList& l) { l.Delete(2); }, u"List index out of bounds (2)"},
        {"Delete(-5)", [](TStringList& l) { l.Delete(-5); }, u"List index out of bounds (-5)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            row.call(list);
            ADD_FAILURE() << "no exception";
        } catch (const EListError& e) {
            EXPECT_EQ(e.Message(), row.message);
        }
        // Each failed call must leave the list exactly as it was.
        EXPECT_EQ(LinesOf(list), (Lines{u"a", u"b"}));
    }
}

TEST(StringListTest, IndexOf) {
    TStringList list;
    // Both Velkor and velkor are present, so case-insensitive search for VELKOR proves the first
    // match wins: index 0, not 3.
    Fill(list, {u"Velkor", u"ПРИВЕТ", u"Ёлка", u"velkor", u"Straße", u""});
    struct Row {
        const char* name;
        bool caseSensitive;
        UnicodeString s;
        int index;
    };
    const std::vector<Row> rows = {
        {"exact", false, u"Velkor", 0},
        {"ASCII other case finds the first", false, u"VELKOR", 0},
        {"Cyrillic other case", false, u"привет", 1},
        {"Cyrillic Ё and ё", false, u"ёЛКА", 2},
        {"not there", false, u"Velkor2", -1},
        {"prefix is no match", false, u"Velk", -1},
        {"empty line", false, u"", 5},
        {"case-sensitive exact", true, u"velkor", 3},
        {"case-sensitive, other case", true, u"VELKOR", -1},
        {"case-sensitive Cyrillic", true, u"привет", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The same list is reused; only the CaseSensitive field changes per row.
        list.CaseSensitive = row.caseSensitive;
        EXPECT_EQ(list.IndexOf(row.s), row.index);
    }
}

TEST(StringsBaseTest, AddInsertsAtTheEndAndIndexOfIgnoresCase) {
    RecordingStrings strings;
    EXPECT_EQ(strings.Add(u"один"), 0);
    EXPECT_EQ(strings.Add(u"Два"), 1);
    EXPECT_EQ(strings.insertedAt, (std::vector<int>{0, 1}));
    // The base class IndexOf also ignores case for Cyrillic: ДВА finds Два at 1.
    EXPECT_EQ(strings.IndexOf(u"ДВА"), 1);
    EXPECT_EQ(strings.IndexOf(u"три"), -1);
    EXPECT_EQ(strings.Text(), u"один\r\nДва\r\n");
}

TEST(StringsBaseTest, LoadFromBytesReplacesInsideOneUpdate) {
    RecordingStrings strings;
    strings.Add(u"stale");
    // LoadFromBytes replaces the stale line and opens exactly one BeginUpdate/EndUpdate pair.
    strings.LoadFromBytes("a\r\nb");
    EXPECT_EQ(strings.items, (Lines{u"a", u"b"}));
    EXPECT_EQ(strings.updates, 1);
    EXPECT_EQ(strings.depth, 0);
    // An encoding error leaves the update balanced too.
    EXPECT_THROW(strings.LoadFromBytes("\xEF\xBB\xBF\xFF"), EEncodingError);
    EXPECT_EQ(strings.depth, 0);
    EXPECT_EQ(strings.items, (Lines{u"a", u"b"}));
}

// ---- LoadFromFile ------------------------------------------------------------------------------------

class LoadFromFileTest : public DriveFixture {
protected:
    void TearDown() override {
        // Restores 1251, the rows' default, so a row that switched to 1252 does not leak into
        // later tests.
        SetSystemCodePage(1251);
        DriveFixture::TearDown();
    }
};

TEST_F(LoadFromFileTest, DecodesEachEncoding) {
    struct Row {
        const char* name;
        std::string bytes;
        Lines lines;
        // Rows name a code page only when it differs from 1251.
        unsigned codePage = 1251;
    };
    // A BOM at the start picks the decoder; without one the bytes are read with the current code
    // page even when they would be valid UTF-8. A lone BOM gives zero lines, a trailing odd byte
    // in UTF-16 is dropped, and a NUL ends the text in every encoding, so later lines are lost.
    const std::vector<Row> rows = {
        {"UTF-8 with BOM",
         "\xEF\xBB\xBF"
         "Привет\r\nмир",
         {u"Привет", u"мир"}},
        {"UTF-8 BOM, a character outside the BMP",
         "\xEF\xBB\xBF"
         "a\xF0\x9F\x98\x80",
         {u"a\U0001F600"}},
        {"UTF-16 LE", Utf16Bytes(u"Да\r\nнет\n", false), {u"Да", u"нет"}},
        {"UTF-16 BE", Utf16Bytes(u"Да\rнет", true), {u"Да", u"нет"}},
        {"UTF-16 LE, odd trailing byte dropped", Utf16Bytes(u"ab", false) + "c", {u"ab"}},
        {"UTF-16 BE, odd trailing byte dropped", Utf16Bytes(u"ab", true) + "\x04", {u"ab"}},
        {"plain 1251 bytes", "\xCF\xF0\xE8\xE2\xE5\xF2\r\n\xEC\xE8\xF0", {u"Привет", u"мир"}},
        {"plain bytes under code page 1252", "\xE9t\xE9", {u"été"}, 1252},
        {"UTF-8 without BOM is read as the code page", "\xD0\x94", {u"Р”"}},
        {"empty file", "", {}},
        {"UTF-8 BOM only", "\xEF\xBB\xBF", {}},
        {"UTF-16 LE BOM only", "\xFF\xFE", {}},
        {"UTF-16 BE BOM only", "\xFE\xFF", {}},
        {"BOM not at the start is text", "a\xEF\xBB\xBF", {u"a\u043F\u00BB\u0457"}},
        {"NUL ends plain text", std::string("ab\0cd\r\nef", 9), {u"ab"}},
        {"NUL ends UTF-8 text", std::string("\xEF\xBB\xBFx\r\n\0y\r\nz", 11), {u"x"}},
        {"NUL ends UTF-16 text", Utf16Bytes(std::u16string(u"x\ny\0z", 5), false), {u"x", u"y"}},
        {"NUL at the start", std::string("\0abc", 4), {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Set before loading because plain bytes are decoded with the current system code page.
        SetSystemCodePage(row.codePage);
        Folder().WriteFile("Velkor.ini", row.bytes);
        TStringList list;
        // Two stale lines make each row, the empty file included, check full replacement.
        Fill(list, {u"stale", u"lines"});
        list.LoadFromFile(u"C:\\Velkor.ini");
        EXPECT_EQ(LinesOf(list), row.lines);
    }
}

TEST_F(LoadFromFileTest, CutsLinesAsSetTextDoes) {
    for (const TextRow& row : LineBreakRows()) {
        SCOPED_TRACE(row.name);
        // Each line-break row is written three ways: converted by UnicodeToAnsi, as UTF-8 after a
        // BOM, and through Utf16Bytes as little-endian, and all three must cut exactly as SetText
        // does.
        Folder().WriteFile("plain.txt", UnicodeToAnsi(row.text));
        Folder().WriteFile("utf8.txt", "\xEF\xBB\xBF" + Utf16ToUtf8(row.text));
        Folder().WriteFile("utf16.txt", Utf16Bytes(row.text, false));
        for (const UnicodeString name : {u"C:\\plain.txt", u"C:\\utf8.txt", u"C:\\utf16.txt"}) {
            // SCOPED_TRACE takes a narrow string, so the name is converted to UTF-8.
            SCOPED_TRACE(Utf16ToUtf8(name));
            TStringList list;
            list.LoadFromFile(name);
            EXPECT_EQ(LinesOf(list), row.lines);
        }
    }
}

TEST_F(LoadFromFileTest, InvalidUtf8AfterTheBomLeavesTheListUnchanged) {
    struct Row {
        const char* name;
        std::string bytes;
    };
    // Every malformed UTF-8 form raises EEncodingError with one fixed message and keeps the old
    // lines; the last row shows bytes after a NUL are still checked, even though a NUL ends the
    // text when decoding succeeds.
    const std::vector<Row> rows = {
        {"bad continuation", "\xEF\xBB\xBFok\r\n\xC3\x28"},
        {"lone continuation byte", "\xEF\xBB\xBF\x80"},
        {"overlong slash", "\xEF\xBB\xBF\xC0\xAF"},
        {"encoded surrogate", "\xEF\xBB\xBF\xED\xA0\x80"},
        {"above U+10FFFF", "\xEF\xBB\xBF\xF4\x90\x80\x80"},
        {"cut short at the end", "\xEF\xBB\xBF"
                                 "abc\xE2\x82"},
        {"invalid after a NUL still counts", std::string("\xEF\xBB\xBF"
                                                         "a\0\xFF",
                                                         6)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Folder().WriteFile("bad.ini", row.bytes);
        TStringList list;
        Fill(list, {u"keep", u"these"});
        try {
            list.LoadFromFile(u"C:\\bad.ini");
            ADD_FAILURE() << "no exception";
        } catch (const EEncodingError& e) {
            EXPECT_EQ(e.Message(), u"No mapping for the Unicode character exists in the target multi-byte code page");
        }
        EXPECT_EQ(LinesOf(list), (Lines{u"keep", u"these"}));
    }
}

TEST_F(LoadFromFileTest, OpenErrorsNameTheFullPathAndTheSystemText) {
    Folder().MakeFolder("Resources");
    const UnicodeString folder = Utf8ToUtf16(Folder().Path());
    struct Row {
        const char* name;
        UnicodeString path;
        UnicodeString message;
    };
    // The message quotes the path and appends the system text. A relative name is shown joined to
    // the current folder with a slash, its own backslashes left as written; a folder opened as a
    // file reports access denied.
    const std::vector<Row> rows = {
        {"missing file", u"C:\\Velkor.ini",
         u"Cannot open file \"C:\\Velkor.ini\". The system cannot find the file specified"},
        {"missing folder", u"C:\\Missing\\Velkor.ini",
         u"Cannot open file \"C:\\Missing\\Velkor.ini\". The system cannot find the path specified"},
        {"a folder", u"C:\\Resources", u"Cannot open file \"C:\\Resources\". Access is denied"},
        {"unmapped drive", u"D:\\Velkor.ini",
         u"Cannot open file \"D:\\Velkor.ini\". The system cannot find the path specified"},
        {"relative name", u"Velkor.ini",
         u"Cannot open file \"" + folder + u"/Velkor.ini\". The system cannot find the file specified"},
        {"relative name in a missing folder", u"Missing\\Velkor.ini",
         u"Cannot open file \"" + folder + u"/Missing\\Velkor.ini\". The system cannot find the path specified"},
    };
    // Makes the fixture folder current so relative names land in it; the expected messages were
    // built from the same folder path.
    ScopedCurrentFolder cwd(Folder().Path());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TStringList list;
        Fill(list, {u"keep"});
        try {
            list.LoadFromFile(row.path);
            ADD_FAILURE() << "no exception";
        } catch (const EFOpenError& e) {
            EXPECT_EQ(e.Message(), row.message);
        }
        // A failed open keeps the list's previous content.
        EXPECT_EQ(LinesOf(list), (Lines{u"keep"}));
    }
}

TEST_F(LoadFromFileTest, MillionLines) {
    constexpr int kLines = 1000000;
    std::string bytes;
    // Twelve bytes per line is only a reservation estimate; the string grows past it if needed.
    bytes.reserve(kLines * 12);
    for (int i = 0; i < kLines; ++i)
        bytes += "line " + std::to_string(i) + (i % 3 == 0 ? "\n" : "\r\n");
    Folder().WriteFile("big.txt", bytes);
    TStringList list;
    list.LoadFromFile(u"C:\\big.txt");
    ASSERT_EQ(list.Count(), kLines);
    EXPECT_EQ(list.Strings(0), u"line 0");
    // Line i holds "line i", so the first, a middle and the last index check that no line was lost
    // or shifted.
    EXPECT_EQ(list.Strings(123456), u"line 123456");
    EXPECT_EQ(list.Strings(kLines - 1), u"line " + IntToStr(kLines - 1));
}

} // namespace
