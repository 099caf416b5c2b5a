// The log on the real window: AddLog's lines in the memo, their intervals against the layer's
// settable clock, the line limit and the log clock LastLogTime.
#include <string>
#include <vector>

#include "WindowFixture.h"

namespace guitest {
namespace {

// Every test in this fixture steers the form's AddLog through m_clock and reads the result back
// from the memo, so each interval in the expected lines is the clock distance between two AddLog
// calls.
class LogTest : public WindowTest {
protected:
    // The window as a run finds it: shown (which starts the log clock), the memo cleared.
    void ShowWindowWithEmptyMemo() {
        CreateWindow();
        m_form->MemoInform->Lines()->Clear();
    }
    // The UTF-8 test text goes through UTF-16 and UnicodeToAnsi, so the form receives the 8-bit
    // string its AddLog takes.
    void AddLog(const std::string& utf8) { m_form->AddLog(UnicodeToAnsi(U16(utf8))); }
    std::string LastLine() const {
        const std::vector<std::string> lines = MemoLines();
        // A marker string stands in for an empty memo, so a missing line shows up as a readable
        // mismatch instead of reading past an empty vector.
        return lines.empty() ? "<empty memo>" : lines.back();
    }
    // Fills the memo with count lines "line 0", "line 1"... in one write.
    void FillMemo(int count) {
        UnicodeString text;
        for (int i = 0; i < count; ++i)
            text += u"line " + IntToStr(i) + u"\r\n";
        // SetText fills the memo without calling AddLog, so the line limit is not checked while
        // filling, and even 30000 lines go in with a single write.
        m_form->MemoInform->Lines()->SetText(text);
        // This ASSERT leaves only this helper on failure; the calling test goes on running.
        ASSERT_EQ(m_form->MemoInform->Lines()->Count(), count);
    }

    FakeClock m_clock; // 2015-01-14 09:05:07.250 until a test moves it
};

TEST_F(LogTest, WorkedExampleLineForLine) {
    CreateWindow(); // shown at 2015-01-14 09:05:07.250
    m_form->MemoInform->Lines()->Clear();
    // Shown at 09:05:07.250, so this line's interval is 19.875 − 7.250 = 12.625 s, or 12625 ms;
    // the next is 09:06:02.002 − 09:05:19.875 = 42127 ms.
    m_clock.Set(2015, 1, 14, 9, 5, 19, 875);
    AddLog("Скачиваем файлы...");
    m_clock.Set(2015, 1, 14, 9, 6, 2, 2);
    AddLog("C:\\Programs\\Velkor\\Velkor.exe");
    m_clock.AdvanceMs(2);
    AddLog("OK");
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{
                               "2015-01-14 09·05·19 (12625) - Скачиваем файлы...",
                               "2015-01-14 09·06·02 (42127) - C:\\Programs\\Velkor\\Velkor.exe",
                               "2015-01-14 09·06·02 (2) - OK",
                           }));
    // The raw UTF-16 pins the time separator to U+00B7, the middle dot the UTF-8 rows above also
    // use.
    EXPECT_EQ(m_form->MemoInform->Lines()->Strings(2), u"2015-01-14 09\u00B706\u00B702 (2) - OK");
}

TEST_F(LogTest, IntervalIsTheLow32BitsOfTheAbsoluteDifference) {
    struct Row {
        const char* name;
        int year, month, day, hour, minute, second, ms; // the clock at the previous line
        Int64 gapMs;                                    // how far the clock moves before the line
        const char* line;
    };
    // A negative gap still shows as positive (30000), because the difference is absolute. From
    // 2^31 upward the low 32 bits are read as signed, so exactly 2^31 shows −2147483648, and 2^32
    // wraps to 0.
    const Row rows[] = {
        {"same millisecond", 2015, 1, 14, 9, 5, 7, 250, 0, "2015-01-14 09·05·07 (0) - b"},
        {"one millisecond", 2015, 1, 14, 9, 5, 7, 250, 1, "2015-01-14 09·05·07 (1) - b"},
        {"across a year end", 2015, 12, 31, 23, 59, 59, 999, 1, "2016-01-01 00·00·00 (1) - b"},
        {"clock set back", 2015, 1, 14, 12, 0, 0, 0, -30000, "2015-01-14 11·59·30 (30000) - b"},
        {"2^31 - 1 ms", 2015, 1, 14, 9, 5, 7, 250, 2147483647LL, "2015-02-08 05·36·30 (2147483647) - b"},
        {"exactly 2^31 ms", 2015, 1, 14, 9, 5, 7, 250, 2147483648LL, "2015-02-08 05·36·30 (-2147483648) - b"},
        {"2^31 ms back", 2015, 1, 14, 9, 5, 7, 250, -2147483648LL, "2014-12-20 12·33·43 (-2147483648) - b"},
        {"exactly 2^32 ms", 2015, 1, 14, 9, 5, 7, 250, 4294967296LL, "2015-03-05 02·07·54 (0) - b"},
        {"2^32 + 1 ms", 2015, 1, 14, 9, 5, 7, 250, 4294967297LL, "2015-03-05 02·07·54 (1) - b"},
    };
    ShowWindowWithEmptyMemo();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_clock.Set(row.year, row.month, row.day, row.hour, row.minute, row.second, row.ms);
        AddLog("a");
        m_clock.AdvanceMs(row.gapMs);
        AddLog("b");
        EXPECT_EQ(LastLine(), row.line);
        // LastLogTime moves to the clock with each line, so the next row's "a" measures from here.
        EXPECT_EQ(m_form->LastLogTime, m_clock.Value());
    }
}

TEST_F(LogTest, TextIsTakenUnchanged) {
    struct Row {
        const char* name;
        std::string text;
        std::string line;
    };
    // The form adds only the timestamp, the interval and " - " in front of the text, so any text,
    // even one shaped like a log line, ends up as the tail of the line.
    const std::vector<Row> rows = {
        {"empty text keeps the final blank", "", "2015-01-14 09·05·07 (0) - "},
        {"blanks at both ends stay", "  a  ", "2015-01-14 09·05·07 (0) -   a  "},
        {"looks like a log line itself", "(1) - x", "2015-01-14 09·05·07 (0) - (1) - x"},
        {"Cyrillic", "Не могу создать директорию - D:\\Программы",
         "2015-01-14 09·05·07 (0) - Не могу создать директорию - D:\\Программы"},
    };
    ShowWindowWithEmptyMemo();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AddLog(row.text);
        EXPECT_EQ(LastLine(), row.line);
    }
    EXPECT_EQ(m_form->MemoInform->Lines()->Count(), static_cast<int>(rows.size()));
}

// The line is assembled in 8 bits and reaches the memo through the system code page.
TEST_F(LogTest, LineIsConvertedWithTheSystemCodePage) {
    ShowWindowWithEmptyMemo();
    SetSystemCodePage(1252);
    // The same byte gives a different character under each code page, as the two expected lines
    // show.
    m_form->AddLog("Caf\xE9");
    EXPECT_EQ(LastLine(), "2015-01-14 09·05·07 (0) - Café");
    SetSystemCodePage(1251);
    m_form->AddLog("Caf\xE9");
    EXPECT_EQ(LastLine(), "2015-01-14 09·05·07 (0) - Cafй");
}

TEST_F(LogTest, LineLimitClearsTheWholeMemoAbove21600Lines) {
    struct Row {
        const char* name;
        int linesBefore;
        bool cleared;
    };
    // The limit is checked before the new line is added: 21600 lines stay and become 21601, while
    // 21601 lines are cleared first.
    const Row rows[] = {
        {"21599 lines", 21599, false},
        {"exactly 21600 lines are not cleared", 21600, false},
        {"21601 lines are cleared", 21601, true},
        {"far more lines are cleared", 30000, true},
    };
    ShowWindowWithEmptyMemo();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AddLog("previous");
        FillMemo(row.linesBefore);
        // "previous" set LastLogTime at 09:05:07.250, and the filling does not change it, so the
        // new line shows 09:05:08 with an interval of 1500.
        m_clock.AdvanceMs(1500);
        AddLog("new");
        TStrings* lines = m_form->MemoInform->Lines();
        const std::string newLine = "2015-01-14 09·05·08 (1500) - new";
        if (row.cleared) {
            EXPECT_EQ(MemoLines(), std::vector<std::string>{newLine});
        } else {
            ASSERT_EQ(lines->Count(), row.linesBefore + 1);
            EXPECT_EQ(U8(lines->Strings(0)), "line 0");
            EXPECT_EQ(U8(lines->Strings(row.linesBefore - 1)), "line " + std::to_string(row.linesBefore - 1));
            EXPECT_EQ(U8(lines->Strings(row.linesBefore)), newLine);
        }
        // Setting the clock back makes the next row's "new" line read the same time and interval.
        m_clock.Set(2015, 1, 14, 9, 5, 7, 250);
    }
}

TEST_F(LogTest, LinesGrowTo21601ThenTheNextStartsAnEmptyMemo) {
    ShowWindowWithEmptyMemo();
    FillMemo(21599);
    // 21599 filled lines plus these two reach 21601 without a clear, since each check sees at most
    // 21600.
    AddLog("21600th");
    AddLog("21601st");
    ASSERT_EQ(m_form->MemoInform->Lines()->Count(), 21601);
    EXPECT_EQ(U8(m_form->MemoInform->Lines()->Strings(21600)), "2015-01-14 09·05·07 (0) - 21601st");
    m_clock.AdvanceMs(7);
    // At 21601 lines the check clears the memo before this line, and the interval still counts
    // from "21601st".
    AddLog("first again");
    EXPECT_EQ(MemoLines(), std::vector<std::string>{"2015-01-14 09·05·07 (7) - first again"});
}

TEST_F(LogTest, LogClockRunsFromShowingAndIgnoresClearing) {
    CreateWindow("Velkor", /*show=*/false);
    // Before Show the log clock is zero; showing sets it to the clock's current time.
    EXPECT_EQ(m_form->LastLogTime, 0.0);
    m_clock.AdvanceMs(250);
    m_form->Show();
    const TDateTime shown = m_clock.Value();
    EXPECT_EQ(m_form->LastLogTime, shown);

    // Before the first run the memo holds the information text; a line goes after its last line.
    const std::vector<std::string> information = MemoLines();
    ASSERT_FALSE(information.empty());
    m_clock.AdvanceMs(1000);
    AddLog("one");
    std::vector<std::string> expected = information;
    expected.push_back("2015-01-14 09·05·08 (1000) - one");
    EXPECT_EQ(MemoLines(), expected);
    EXPECT_EQ(m_form->LastLogTime, m_clock.Value());

    // A run clears the memo at its start; the clock keeps the time of the last line.
    const TDateTime lastLine = m_clock.Value();
    // Clearing the memo leaves LastLogTime alone, so "two" counts 60000 ms from "one", at
    // 09:05:08.500 + 60 s = 09:06:08.
    m_form->MemoInform->Lines()->Clear();
    EXPECT_EQ(m_form->LastLogTime, lastLine);
    m_clock.AdvanceMs(60000);
    AddLog("two");
    EXPECT_EQ(MemoLines(), std::vector<std::string>{"2015-01-14 09·06·08 (60000) - two"});
    EXPECT_EQ(m_form->LastLogTime, m_clock.Value());
}

} // namespace
} // namespace guitest
