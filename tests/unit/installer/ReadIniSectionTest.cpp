// The update list file as the install run reads it: a real file under drive C:, loaded with
// TStrings::LoadFromFile, then ReadIniSection on the loaded lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "StringHelpers.h"
#include "TestSupport.h"
#include "TestText.h"
#include "rtl/NativePath.h"

namespace {

using helpertest::A;
using helpertest::Utf8Lines;
using Entries = std::vector<std::string>; // UTF-8

// Writes an update list file in a chosen encoding, loads it with TStringList::LoadFromFile through
// a drive C: mapped onto a temporary folder, and checks what ReadIniSection copies out of the
// named section. The fixture's Read helper does the write, load and read in that order and turns
// the entries into UTF-8 strings for comparison. Rows cover the encodings, the three line-end
// styles, where a section begins and ends, how the name matches, which characters survive the
// system code page and how a failed load leaves the list.
const UnicodeString kListPath = u"C:\\Resources\\Velkor.ini";

// Only the UTF-8 form gets a BOM here; the 1251 form has none, and a later row shows UTF-8 without
// it is read as code-page bytes.
std::string Utf8Bom(const std::string& utf8) {
    return "\xEF\xBB\xBF" + utf8;
}

std::string Utf16(const std::string& utf8, bool bigEndian) {
    return testsupport::Utf16Bytes(Utf8ToUtf16(utf8), bigEndian);
}

std::string Cp1251(const std::string& utf8) {
    return UnicodeToAnsi(Utf8ToUtf16(utf8), 1251);
}

struct Encoding {
    const char* name;
    std::string (*encode)(const std::string& utf8);
};

// A function-local static gives every test the same four encoders; the lambdas capture nothing, so
// they convert to the plain function pointer Encoding holds.
const std::vector<Encoding>& Encodings() {
    static const std::vector<Encoding> encodings = {
        {"UTF-8 with BOM", Utf8Bom},
        {"UTF-16 LE", [](const std::string& t) { return Utf16(t, false); }},
        {"UTF-16 BE", [](const std::string& t) { return Utf16(t, true); }},
        {"plain 1251", Cp1251},
    };
    return encodings;
}

class ReadIniSectionTest : public ::testing::Test {
protected:
    // kListPath resolves only once C: is mapped to the temporary folder, and Resources must exist
    // before WriteList writes into it.
    void SetUp() override {
        SetSystemCodePage(1251);
        SetDriveMapping(u'C', m_drive.Path().string());
        std::filesystem::create_directories(m_drive.Path() / "Resources");
    }
    // The code page is set back so a test that switches it per row does not leave its last one in
    // force after the fixture.
    void TearDown() override {
        ResetDriveMappings();
        SetSystemCodePage(1251);
    }

    void WriteList(const std::string& bytes) const {
        testsupport::WriteFileBytes(m_drive.Path() / "Resources" / "Velkor.ini", bytes);
    }

    // Loads the file as the run does and reads the section; checks the result against the
    // destination, that the destination was emptied first and that the source is left alone.
    Entries Read(const std::string& bytes, const AnsiString& section = "UpdateFiles") {
        WriteList(bytes);
        TStringList source;
        source.LoadFromFile(kListPath);
        const Entries loaded = Utf8Lines(source);
        TStringList dest;
        dest.Add(u"stale entry");
        dest.Add(u"[UpdateFiles]");
        const int count = ReadIniSection(&source, &dest, section);
        EXPECT_EQ(count, dest.Count());
        EXPECT_EQ(Utf8Lines(source), loaded);
        return Utf8Lines(dest);
    }

    // One temporary folder per test stands in for drive C:; SetUp maps it and TearDown removes the
    // mapping.
    testsupport::TempDir m_drive;
};

TEST_F(ReadIniSectionTest, EveryEncodingGivesTheSameEntries) {
    // A comment line and the [Info] section come before the wanted header and [Other] after it, so
    // the three entries are only the lines between.
    const std::string text =
        "; Список файлов\r\n[Info]\r\nVersion=1.1\r\n[UpdateFiles]\r\nVelkor.exe\r\nResources\\Справка.chm\r\n"
        "Resources\\Velkor.ini\r\n[Other]\r\nx\r\n";
    const Entries expected = {"Velkor.exe", "Resources\\Справка.chm", "Resources\\Velkor.ini"};
    for (const Encoding& encoding : Encodings()) {
        SCOPED_TRACE(encoding.name);
        EXPECT_EQ(Read(encoding.encode(text)), expected);
    }
}

TEST_F(ReadIniSectionTest, LineEndsDoNotChangeTheEntries) {
    const std::vector<std::string> lines = {"Bin\\Before.dll", "[UpdateFiles]", "Velkor.exe", "", "  ",
                                            "Справка.chm",     "[Other]",       "x"};
    // Empty and blank lines inside the section are entries, and every break style, with or without
    // a break after the last line, must give the same four.
    const Entries expected = {"Velkor.exe", "", "  ", "Справка.chm"};
    const struct {
        const char* name;
        const char* brk;
    } breaks[] = {{"CR LF", "\r\n"}, {"LF", "\n"}, {"CR", "\r"}};
    for (const auto& brk : breaks) {
        // Three break styles, with and without a final break, in four encodings: 24 reads of the
        // same lines.
        for (const bool finalBreak : {false, true}) {
            std::string text;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                text += lines[i];
                if (i + 1 < lines.size() || finalBreak)
                    text += brk.brk;
            }
            for (const Encoding& encoding : Encodings()) {
                SCOPED_TRACE(std::string(brk.name) + (finalBreak ? ", final break, " : ", no final break, ") +
                             encoding.name);
                EXPECT_EQ(Read(encoding.encode(text)), expected);
            }
        }
    }
}

TEST_F(ReadIniSectionTest, SectionBoundsAndEntries) {
    using namespace std::string_literals;
    struct Row {
        const char* name;
        std::string bytes;
        Entries expected;
    };
    // The rows fix the rules: the header matches only as a whole line, letter case aside; the
    // section ends at the next line whose first byte is [; every other line is an entry exactly as
    // written; a NUL ends the whole text; UTF-8 without a BOM is taken as code-page bytes.
    const std::vector<Row> rows = {
        {"lines before the header are never entries",
         "Bin\\Velkor.exe\nData\\a.dat\n[UpdateFiles]\na\nb\n",
         {"a", "b"}},
        {"section runs to the end without a final break", "[UpdateFiles]\na\nb", {"a", "b"}},
        {"one entry on the last line", "x\n[UpdateFiles]\na", {"a"}},
        {"another section before and after", "[Other]\nx\n[UpdateFiles]\na\n[Third]\ny\n", {"a"}},
        {"two sections of the same name: the first, ended by the second",
         "[UpdateFiles]\na\nb\n[UpdateFiles]\nc\n",
         {"a", "b"}},
        {"a second header in another case also ends it", "[UpdateFiles]\na\n[updatefiles]\nc\n", {"a"}},
        {"header in capitals", "[UPDATEFILES]\na\n", {"a"}},
        {"header in mixed case", "[uPdAtEfIlEs]\na\n", {"a"}},
        {"blank before the header", " [UpdateFiles]\na\n", {}},
        {"blank after the header", "[UpdateFiles] \na\n", {}},
        {"blank inside the brackets", "[ UpdateFiles]\na\n", {}},
        {"tab after the header", "[UpdateFiles]\t\na\n", {}},
        {"header without its closing bracket", "[UpdateFiles\na\n", {}},
        {"missing section", "[Other]\na\n", {}},
        {"empty file", "", {}},
        {"header on the last line", "a\n[UpdateFiles]\n", {}},
        {"header on the last line without a break", "a\n[UpdateFiles]", {}},
        {"header followed directly by another section", "[UpdateFiles]\n[Other]\na\n", {}},
        {"header followed by a line that merely begins with [", "[UpdateFiles]\n[not a section\na\n", {}},
        {"a line of one [ ends the section", "[UpdateFiles]\na\n[\nb\n", {"a"}},
        {"empty lines and lines of blanks are entries", "[UpdateFiles]\n\n   \na\n\n[Other]\n", {"", "   ", "a", ""}},
        {"blank then [ is an entry", "[UpdateFiles]\na\n [Other]\nb\n", {"a", " [Other]", "b"}},
        {"two final breaks give an empty last entry", "[UpdateFiles]\na\n\n", {"a", ""}},
        {"one final break gives none", "[UpdateFiles]\na\n", {"a"}},
        {"no character has a meaning of its own",
         "[UpdateFiles]\nKey=Value\n;comment\n#x\n\"q\"\n",
         {"Key=Value", ";comment", "#x", "\"q\""}},
        {"tabs and blanks at both ends stay", "[UpdateFiles]\n\t a \t\n", {"\t a \t"}},
        {"duplicates stay in file order", "[UpdateFiles]\nb\na\nb\n", {"b", "a", "b"}},
        {"BOM alone", "\xEF\xBB\xBF", {}},
        {"UTF-16 BOM alone", "\xFF\xFE", {}},
        {"NUL ends the text inside the section", "[UpdateFiles]\na\nb\0c\nd\n"s, {"a", "b"}},
        {"NUL before the section hides it", "x\n\0\n[UpdateFiles]\na\n"s, {}},
        {"NUL in a UTF-8 file hides the section behind it", "\xEF\xBB\xBF[Other]\nx\0\n[UpdateFiles]\na\n"s, {}},
        {"UTF-8 without BOM is read as 1251 bytes",
         "[UpdateFiles]\n"
         "Файл.txt\n",
         {"Р¤Р°Р№Р».txt"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Read(row.bytes), row.expected);
    }
}

TEST_F(ReadIniSectionTest, SectionNameIsTakenAsGiven) {
    struct Row {
        const char* name;
        std::string bytes;
        AnsiString section;
        Entries expected;
    };
    // The name matches without regard to case, Cyrillic included, and must equal the whole
    // bracketed text: an empty name finds [] and UpdateFiles does not match a longer header that
    // begins with it.
    const std::vector<Row> rows = {
        {"another section of the same file", "[UpdateFiles]\na\n[Other]\nx\ny\n", "Other", {"x", "y"}},
        {"Cyrillic name in another case", Utf8Bom("[ФАЙЛЫ]\nа\n"), A("Файлы"), {"а"}},
        {"empty name finds []", "[]\na\n[UpdateFiles]\nb\n", "", {"a"}},
        {"a name is not a prefix", "[UpdateFilesOld]\na\n[UpdateFiles]\nb\n", "UpdateFiles", {"b"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Read(row.bytes, row.section), row.expected);
    }
}

// Every line passes through an 8-bit string of the system code page on its way into the entries.
TEST_F(ReadIniSectionTest, EntriesHoldOnlyCharactersOfTheCodePage) {
    struct Row {
        const char* name;
        unsigned codePage;
        std::string utf8; // the entry as written in a UTF-16 file
        std::string expected;
    };
    // Each entry is written as UTF-16 and passes through the 8-bit code page: characters it lacks
    // become a near letter or ?, and a character beyond the BMP becomes a single ?.
    const std::vector<Row> rows = {
        {"Cyrillic and the euro sign are in 1251", 1251, "Справка €.chm", "Справка €.chm"},
        {"accented Latin letters lose their accents", 1251, "Café Müller.txt", "Cafe Muller.txt"},
        {"a CJK character becomes ?", 1251, "中.txt", "?.txt"},
        {"a character beyond the BMP becomes one ?", 1251, "a😀b", "a?b"},
        {"Cyrillic under code page 1252", 1252, "Справка.chm", "???????.chm"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetSystemCodePage(row.codePage);
        // The line after the entry shows that converting the row's line neither merges it with the
        // next one nor drops it.
        const Entries entries = Read(Utf16("[UpdateFiles]\r\n" + row.utf8 + "\r\nlast\r\n", false));
        EXPECT_EQ(entries, (Entries{row.expected, "last"}));
    }
}

TEST_F(ReadIniSectionTest, InvalidUtf8AfterTheBomFailsTheLoadAndLeavesTheListAlone) {
    // \xC3 must begin a two-byte UTF-8 sequence but is followed by (, which is no continuation
    // byte, so the text after the BOM is not valid UTF-8.
    WriteList("\xEF\xBB\xBF[UpdateFiles]\r\nVelkor.exe\r\nbad \xC3\x28\r\n");
    TStringList source;
    source.Add(u"[UpdateFiles]");
    source.Add(u"kept");
    try {
        source.LoadFromFile(kListPath);
        ADD_FAILURE() << "no EEncodingError";
    } catch (const EEncodingError& e) {
        EXPECT_EQ(e.Message(), u"No mapping for the Unicode character exists in the target multi-byte code page");
    }
    // A failed load keeps the lines the list held before, so the read afterwards still finds the
    // old section with its one entry.
    EXPECT_EQ(Utf8Lines(source), (Entries{"[UpdateFiles]", "kept"}));
    TStringList dest;
    EXPECT_EQ(ReadIniSection(&source, &dest, "UpdateFiles"), 1);
    EXPECT_EQ(Utf8Lines(dest), (Entries{"kept"}));
}

TEST_F(ReadIniSectionTest, MissingFileFailsTheLoadWithItsPathAndTheSystemText) {
    TStringList source;
    try {
        source.LoadFromFile(kListPath);
        ADD_FAILURE() << "no EFOpenError";
    } catch (const EFOpenError& e) {
        // The message names the path as passed, with drive C:, not the temporary folder the drive
        // maps to.
        EXPECT_EQ(Utf16ToUtf8(e.Message()),
                  "Cannot open file \"C:\\Resources\\Velkor.ini\". The system cannot find the file specified");
    }
    EXPECT_EQ(source.Count(), 0);
}

} // namespace
