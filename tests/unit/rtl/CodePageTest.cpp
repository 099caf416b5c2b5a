// The code-page conversions: bytes to UTF-16 per code page, UTF-16 to bytes with a similar
// character for one the code page lacks, and letter case ignored beyond ASCII.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtl/CodePage.h"

namespace {

using namespace std::string_literals;

// One case: the bytes are read in the given code page and must give exactly this UTF-16 text. The
// name labels a failing row through SCOPED_TRACE.
struct ToUnicodeRow {
    const char* name;
    unsigned codePage;
    std::string bytes;
    std::u16string text;
};

// The same high bytes are read under 1251 and under 1252 and give different letters. A byte a code
// page leaves undefined must come out as the C1 control of the same value, so no byte is dropped
// or replaced and the output has one character per input byte.
TEST(CodePageTest, AnsiToUnicodeReadsEachByteOfItsCodePage) {
    const std::vector<ToUnicodeRow> rows = {
        {"ASCII stays", 1251, "Velkor 1.0\r\n", u"Velkor 1.0\r\n"},
        {"NUL is a character", 1252, "a\0b"s, u"a\0b"s},
        {"Cyrillic capitals and small letters", 1251, "\xC0\xDF\xE0\xFF", u"АЯая"},
        {"Yo", 1251, "\xA8\xB8", u"Ёё"},
        {"Cyrillic letters of other languages", 1251, "\x80\x81\xA1\xA2\xB2\xB3\xAA\xBA\xA5\xB4", u"ЂЃЎўІіЄєҐґ"},
        {"signs of 1251", 1251, "\x88\xB9\x85\x96\x97", u"€№…–—"},
        {"the undefined byte of 1251 is its C1 control", 1251, "\x98", u"\u0098"},
        {"the same bytes in 1252 are Western letters", 1252, "\xC0\xDF\xE0\xFF", u"Àßàÿ"},
        {"signs and letters of 1252", 1252, "\x80\x8A\x8C\x9E\x9F", u"€ŠŒžŸ"},
        {"undefined bytes of 1252 are their C1 controls", 1252, "\x81\x8D\x8F\x90\x9D",
         u"\u0081\u008D\u008F\u0090\u009D"},
    };
    // EXPECT_EQ rather than an assertion, so one failing row still lets the later rows report.
    for (const ToUnicodeRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The code page comes from the row, so both 1251 and 1252 are exercised in one run.
        EXPECT_EQ(AnsiToUnicode(row.bytes, row.codePage), row.text);
    }
}

// The reverse case: UTF-16 text in, the bytes of the given code page out.
struct ToAnsiRow {
    const char* name;
    unsigned codePage;
    std::u16string text;
    std::string bytes;
};

// The rows pin the fallback order. A character the code page holds keeps its own byte. Failing
// that, an accented Latin-1 or Latin Extended-A letter becomes its base letter. Anything else
// becomes one "?". A surrogate pair counts as one character, so "a\U0001F600b" gives the three
// bytes "a?b". Each unpaired surrogate also counts as one, so a, high surrogate, b, low surrogate
// gives "a?b?".
TEST(CodePageTest, UnicodeToAnsiGivesASimilarCharacterOrAQuestionMark) {
    const std::vector<ToAnsiRow> rows = {
        {"ASCII stays", 1252, u"Velkor.exe", "Velkor.exe"},
        {"NUL stays", 1251, u"a\0b"s, "a\0b"s},
        {"Cyrillic in 1251", 1251, u"Файл Ёё", "\xD4\xE0\xE9\xEB \xA8\xB8"},
        {"Cyrillic is not in 1252", 1252, u"Файл", "????"},
        {"Latin-1 letters are in 1252", 1252, u"éÀßÿ", "\xE9\xC0\xDF\xFF"},
        {"accented Latin-1 letters lose their accents in 1251", 1251, u"ÀÁÂÃÄÅÇÈÑÒÝàéñöüýÿ", "AAAAAACENOYaenouyy"},
        {"Latin-1 letters without a base letter", 1251, u"ÆÐØÞßæðøþ", "?????????"},
        {"Latin-1 signs without a similar letter", 1251, u"×÷¿", "???"},
        {"Latin Extended-A letters lose their accents in both", 1252, u"ĀăĆčĎĘğĩİĶĹľŃňŌőŔřŚţŨůŴŷŹż",
         "AaCcDEgiIKLlNnOoRrStUuWyZz"},
        {"the same letters in 1251", 1251, u"ĀăĆčĎĘğĩİĶĹľŃňŌőŔřŚţŨůŴŷŹż", "AaCcDEgiIKLlNnOoRrStUuWyZz"},
        {"Latin Extended-A letters without a base letter", 1251, u"ĐđĦħıĲĳĸŁłŉŊŋŒœſ", "????????????????"},
        {"letters of 1252 keep their own byte there", 1252, u"ŠšŽžŸŒœ", "\x8A\x9A\x8E\x9E\x9F\x8C\x9C"},
        {"and become their base letter in 1251", 1251, u"ŠšŽžŸ", "SsZzY"},
        {"signs in one code page only", 1251, u"№€ƒ", "\xB9\x88?"},
        {"signs in the other", 1252, u"№€ƒ", "?\x80\x83"},
        {"Greek is in neither", 1252, u"Ωπ", "??"},
        {"beyond Latin Extended-A nothing is similar", 1252, u"ƀǍ", "??"},
        {"a surrogate pair is one character", 1251, u"a\U0001F600b", "a?b"},
        {"an unpaired surrogate is one character", 1251, u"a\xD800\x62\xDC00"s, "a?b?"},
    };
    for (const ToAnsiRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(UnicodeToAnsi(row.text, row.codePage), row.bytes);
    }
}

// Two texts and whether they must compare equal with letter case ignored.
struct CaseRow {
    const char* name;
    std::u16string a;
    std::u16string b;
    bool same;
};

// Folding covers ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic. The rows also pin pairs
// that must stay apart: ß and ÿ, ſ and s, ĸ and ķ, dotted and dotless I, capital and final sigma,
// and the unassigned U+03A2. In Latin Extended-A the capital sits on an even code point in some
// ranges and on an odd one in others, so those ranges get separate rows. "Ĺ" against "ĸ" shows a
// capital never folds onto the pair before it.
TEST(CodePageTest, SameTextIgnoreCaseFoldsTheLettersOfEachScript) {
    const std::vector<CaseRow> rows = {
        {"ASCII", u"UpdateFiles", u"UPDATEFILES", true},
        {"ASCII neighbours of the letters are no letters", u"@[\\]^", u"`{|}~", false},
        {"different lengths", u"ab", u"abc", false},
        {"different letters", u"abc", u"abd", false},
        {"Latin-1 letters", u"ÀÉÎÕÜÝÞÐ", u"àéîõüýþð", true},
        {"the multiplication sign is not a letter", u"×", u"÷", false},
        {"sharp s has no capital here", u"ß", u"ÿ", false},
        {"Y with diaeresis is outside Latin-1's capitals", u"Ÿ", u"ÿ", true},
        {"Latin Extended-A, even capitals", u"ĀĂĄĆĈĊČĎĐĒĖĘĚĜĞĠĢĤĦĨĪĬĮĲĴĶ", u"āăąćĉċčďđēėęěĝğġģĥħĩīĭįĳĵķ", true},
        {"Latin Extended-A, odd capitals", u"ĹĻĽĿŁŃŅŇ", u"ĺļľŀłńņň", true},
        {"Latin Extended-A, even capitals again", u"ŊŌŎŐŒŔŖŘŚŜŞŠŢŤŦŨŪŬŮŰŲŴŶ", u"ŋōŏőœŕŗřśŝşšţťŧũūŭůűųŵŷ", true},
        {"Latin Extended-A, odd capitals again", u"ŹŻŽ", u"źżž", true},
        {"dotted and dotless I fold to nothing else", u"İı", u"iI", false},
        {"dotted I and dotless i", u"İ", u"ı", false},
        {"kra is no capital of k with cedilla", u"ķ", u"ĸ", false},
        {"long s is no s", u"ſ", u"s", false},
        {"a capital does not fold to the next pair", u"Ĺ", u"ĸ", false},
        {"Greek", u"ΑΒΓΔΩΪΫ", u"αβγδωϊϋ", true},
        {"capital sigma is not final sigma", u"Σ", u"ς", false},
        {"the unassigned code point before capital sigma is no capital of final sigma", u"\u03A2", u"ς", false},
        {"Cyrillic", u"ПРОГРАММА", u"программа", true},
        {"Cyrillic with Yo and Serbian letters", u"ЁЂЉЏ", u"ёђљџ", true},
        {"no folding across scripts", u"A", u"А", false},
    };
    // Each row is checked in both argument orders, so folding applied to only one side would pass
    // one order and fail the other.
    for (const CaseRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SameTextIgnoreCase(row.a, row.b), row.same);
        EXPECT_EQ(SameTextIgnoreCase(row.b, row.a), row.same);
    }
}

} // namespace

namespace {

// Protocol words compare without case for ASCII letters only: a byte of the system code page
// never folds onto an ASCII letter.
TEST(CodePageTest, StartsWithAsciiIgnoreCaseFoldsAsciiLettersOnly) {
    // StartsWithAsciiIgnoreCase folds only A to Z. "[ww." against "{ww." shows that signs
    // differing by the case bit stay unequal. An empty prefix always matches.
    const struct {
        const char* name;
        std::string text;
        std::string prefix;
        bool expected;
    } rows[] = {
        {"same case", "www.example", "www.", true},
        {"other case", "WwW.example", "www.", true},
        {"prefix in capitals", "http/1.1 200", "HTTP/", true},
        {"whole text", "open", "open", true},
        {"empty prefix", "x", "", true},
        {"text shorter than the prefix", "ww", "www.", false},
        {"another letter", "wwx.example", "www.", false},
        {"digits and signs stay apart", "[ww.", "{ww.", false},
        {"Cyrillic capital is no Latin letter", "\xC2", "\xE2", false},
        {"bytes past ASCII compare as they are", "\xE2x", "\xE2", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(StartsWithAsciiIgnoreCase(row.text, row.prefix), row.expected);
    }
    // AsciiLower changes only 'A' to 'Z'. '@' and '[' are the codes just below and above that
    // range, and '\xC0' stays as it is even though a code page may hold a capital letter there.
    EXPECT_EQ(AsciiLower('Q'), 'q');
    EXPECT_EQ(AsciiLower('@'), '@');
    EXPECT_EQ(AsciiLower('['), '[');
    EXPECT_EQ(AsciiLower('\xC0'), '\xC0');
}

} // namespace
