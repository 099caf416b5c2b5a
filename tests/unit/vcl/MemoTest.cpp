// The memo's lines: lines added after the last one are held and written to the document together,
// and nothing can tell: the lines count and read at once, the document holds them before the
// window can show it or take input, a clear drops them, and lines written together leave the memo
// as lines written one by one (laid out, scrolled, with the same scroll range) would. A view that
// goes before its memo takes the held lines with it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QWidget>
#include <string>
#include <vector>

#include "rtl/SysUtils.h"
#include "vcl/ExtCtrls.h"
#include "vcl/StdCtrls.h"

namespace {

QPlainTextEdit* Edit(TMemo& memo) {
    return static_cast<QPlainTextEdit*>(memo.Widget());
}

// The memo shown as a window of its own, with both scroll bars, as the installer's log is.
void Show(TMemo& memo) {
    memo.SetScrollBars(ssBoth);
    memo.Widget()->resize(320, 160);
    memo.Widget()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(memo.Widget()));
}

// The document's text as its lines, read from Qt rather than through the memo's lines.
std::vector<std::string> DocumentLines(TMemo& memo) {
    std::vector<std::string> lines;
    for (QTextBlock b = Edit(memo)->document()->firstBlock(); b.isValid(); b = b.next())
        lines.push_back(b.text().toStdString());
    return lines;
}

// A line short enough for one row, or long enough to wrap into several.
UnicodeString Line(int i) {
    return i % 7 == 3 ? UnicodeString(400, u'w') + u" " + IntToStr(i) : u"line " + IntToStr(i);
}

TEST(MemoTest, AddedLinesCountAndReadAtOnce) {
    TMemo memo(nullptr);
    Show(memo);
    TStrings* lines = memo.Lines();
    lines->Clear();
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(lines->Add(Line(i)), i);
        ASSERT_EQ(lines->Count(), i + 1);
    }
    EXPECT_EQ(lines->Strings(49), Line(49));
    lines->Add(u"a");
    lines->Add(u"b");
    EXPECT_EQ(lines->Count(), 52);
    EXPECT_EQ(lines->Text().substr(lines->Text().size() - 6), u"a\r\nb\r\n");
    lines->Add(u"c");
    lines->Insert(1, u"inserted");
    lines->Add(u"d");
    lines->Delete(0);
    EXPECT_EQ(lines->Count(), 54);
    EXPECT_EQ(lines->Strings(0), u"inserted");
    EXPECT_EQ(lines->Strings(52), u"c");
    EXPECT_EQ(lines->Strings(53), u"d");
}

TEST(MemoTest, AClearDropsTheLinesAddedBeforeIt) {
    TMemo memo(nullptr);
    Show(memo);
    TStrings* lines = memo.Lines();
    lines->SetText(u"kept\r\n");
    lines->Add(u"x");
    lines->Add(u"y");
    lines->Clear();
    EXPECT_EQ(lines->Count(), 0);
    QApplication::processEvents();
    EXPECT_EQ(Edit(memo)->toPlainText(), QString());
    lines->Add(u"z");
    QApplication::processEvents();
    EXPECT_EQ(DocumentLines(memo), (std::vector<std::string>{"z", ""}));
}

TEST(MemoTest, TheWindowFindsEveryAddedLineInTheDocument) {
    TMemo memo(nullptr);
    Show(memo);
    TStrings* lines = memo.Lines();
    lines->Clear();
    QApplication::processEvents();
    // The repaint that the added lines ask for.
    lines->Add(u"one");
    lines->Add(u"two");
    QApplication::processEvents();
    EXPECT_EQ(DocumentLines(memo), (std::vector<std::string>{"one", "two", ""}));
    // Input: typed text goes after the lines added before it, where the caret went.
    lines->Add(u"three");
    QTest::keyClicks(Edit(memo), "typed");
    EXPECT_EQ(DocumentLines(memo), (std::vector<std::string>{"one", "two", "three", "typed"}));
    // A line added after a last line without its line break goes on a line of its own.
    lines->Add(u"four");
    EXPECT_EQ(lines->Count(), 5);
    QApplication::processEvents();
    EXPECT_EQ(DocumentLines(memo), (std::vector<std::string>{"one", "two", "three", "typed", "four", ""}));
}

TEST(MemoTest, LinesWrittenTogetherLeaveTheMemoAsLinesWrittenOneByOne) {
    TMemo byOne(nullptr);
    TMemo together(nullptr);
    Show(byOne);
    Show(together);
    for (TMemo* memo : {&byOne, &together}) {
        memo->Lines()->Clear();
        QApplication::processEvents();
    }
    for (int i = 0; i < 200; ++i) {
        byOne.Lines()->Add(Line(i));
        QApplication::processEvents();
    }
    // Any event would write the held lines: none comes until all are added.
    for (int i = 0; i < 200; ++i)
        together.Lines()->Add(Line(i));
    QApplication::processEvents();

    QPlainTextEdit* a = Edit(byOne);
    QPlainTextEdit* b = Edit(together);
    ASSERT_EQ(a->toPlainText(), b->toPlainText());
    // Every line laid out: the wrapped ones count all their rows, in the document and in the
    // scroll range.
    EXPECT_GT(a->document()->lineCount(), a->document()->blockCount());
    EXPECT_EQ(b->document()->lineCount(), a->document()->lineCount());
    for (QTextBlock x = a->document()->firstBlock(), y = b->document()->firstBlock(); x.isValid() && y.isValid();
         x = x.next(), y = y.next())
        ASSERT_EQ(y.lineCount(), x.lineCount()) << "block " << x.blockNumber();
    EXPECT_EQ(b->verticalScrollBar()->minimum(), a->verticalScrollBar()->minimum());
    EXPECT_EQ(b->verticalScrollBar()->maximum(), a->verticalScrollBar()->maximum());
    EXPECT_EQ(b->verticalScrollBar()->pageStep(), a->verticalScrollBar()->pageStep());
    EXPECT_EQ(b->horizontalScrollBar()->maximum(), a->horizontalScrollBar()->maximum());
    // Scrolled as far, with the caret after the last line.
    EXPECT_EQ(b->verticalScrollBar()->value(), a->verticalScrollBar()->value());
    EXPECT_EQ(b->cursorForPosition(QPoint(0, 0)).position(), a->cursorForPosition(QPoint(0, 0)).position());
    EXPECT_EQ(b->textCursor().position(), b->document()->characterCount() - 1);
    EXPECT_EQ(b->textCursor().position(), a->textCursor().position());
}

TEST(MemoTest, AViewThatGoesFirstTakesTheHeldLinesWithIt) {
    // A memo that its panel does not own: the panel's window takes the memo's view with it.
    auto* panel = new TPanel(nullptr);
    TMemo memo(nullptr);
    memo.SetParent(panel);
    panel->Widget()->resize(320, 160);
    panel->Widget()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel->Widget()));
    memo.Lines()->Add(u"held");
    delete panel;
    EXPECT_EQ(memo.Widget(), nullptr);
    // The next events find no view to write into.
    QWidget other;
    other.show();
    QApplication::processEvents();
    QTest::keyClick(&other, Qt::Key_A);
}

} // namespace
