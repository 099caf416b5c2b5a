// The window as loaded from its description: controls, fonts, hints, focus, layout, closing and
// the entry point.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTest>
#include <QTextCursor>
#include <QTimer>
#include <QToolButton>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "VersionInfo.h"
#include "WindowFixture.h"
#include "vcl/FormReader.h"
#include "vcl/Startup.h"

namespace guitest {
namespace {

using testsupport::PrintTo;

using LayoutTest = WindowTest;

// One expected control: its name, parent, designed place and size, caption and font; a negative
// left, width or height means that value is not compared.
struct ControlRow {
    const char* name;
    const char* parent;
    int left, top, width, height; // width < 0: the label sizes itself to its caption
    const char* text;
    const char* fontName;
    int fontHeight;
    TFontStyles fontStyle;
    TColor fontColor;
};

TEST_F(LayoutTest, EveryControlAsTheDescriptionPlacesIt) {
    CreateWindow("Velkor", /*show=*/false);
    // SBOpenPathDest's left is not compared because the button is anchored to the right edge;
    // MemoInform's caption is skipped by giving nullptr.
    const ControlRow rows[] = {
        {"Label1", "PanelTop", 16, 12, -1, -1, "Каталог установки:", "Tahoma", -11, 0, clWindowText},
        {"SBOpenPathDest", "PanelTop", -1, 9, 32, 21, "", "Tahoma", -11, 0, clWindowText},
        {"LabelSite", "PanelTop", 16, 38, -1, -1, "www.vksoft.example", "Tahoma", -11, fsBold, clWindowText},
        {"EditPathDest", "PanelTop", 124, 9, 320, 21, "EditPathDest", "Tahoma", -11, 0, clWindowText},
        {"updates", "PanelTop", 491, 9, 70, 21, "Установить", "Tahoma", -11, 0, clWindowText},
        {"tandiv", "PanelTop", 565, 9, 70, 21, "Отмена", "Tahoma", -11, 0, clWindowText},
        {"CheckBoxRun", "PanelTop", 417, 36, 217, 14, "Запустить программу после установки", "MS Sans Serif", -11, 0,
         clBlack},
        {"MemoInform", "FormInstallProgram", 0, 57, -1, -1, nullptr, "Courier New", -12, 0, clWindowText},
    };
    for (const ControlRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The cast gives null when the name is missing or belongs to a component that is not a
        // control, and the row then fails here.
        auto* control = dynamic_cast<TControl*>(m_form->FindComponent(U16(row.name)));
        ASSERT_NE(control, nullptr);
        ASSERT_NE(control->Parent(), nullptr);
        EXPECT_EQ(U8(control->Parent()->Name()), row.parent);
        if (row.left >= 0) {
            EXPECT_EQ(control->Left(), row.left);
        }
        EXPECT_EQ(control->Top(), row.top);
        if (row.width >= 0) {
            EXPECT_EQ(control->Width(), row.width);
        }
        if (row.height >= 0) {
            EXPECT_EQ(control->Height(), row.height);
        }
        // A label given no size must take its widget's size hint.
        if (row.width < 0 && row.height < 0 && dynamic_cast<TLabel*>(control)) {
            EXPECT_EQ(control->Width(), control->Widget()->sizeHint().width());
            EXPECT_EQ(control->Height(), control->Widget()->sizeHint().height());
        }
        // The widget's geometry must follow the control's Left, Top, Width and Height.
        EXPECT_EQ(control->Widget()->geometry(),
                  QRect(control->Left(), control->Top(), control->Width(), control->Height()));
        if (row.text) {
            EXPECT_EQ(U8(control->Caption()), row.text);
        }
        EXPECT_EQ(U8(control->Font()->Name()), row.fontName);
        EXPECT_EQ(control->Font()->Height(), row.fontHeight);
        EXPECT_EQ(control->Font()->Style(), row.fontStyle);
        EXPECT_EQ(control->Font()->Color(), row.fontColor);
        // The font height is stored as a negative pixel size, so a height of -11 must give a
        // widget font of 11 pixels.
        EXPECT_EQ(control->Widget()->font().pixelSize(), -row.fontHeight);
        EXPECT_EQ(control->Widget()->font().bold(), (row.fontStyle & fsBold) != 0);
    }
    // The published fields hold the controls of the same name.
    EXPECT_EQ(m_form->PanelTop, m_form->FindComponent(u"PanelTop"));
    EXPECT_EQ(m_form->StatusBar1, m_form->FindComponent(u"StatusBar1"));
    EXPECT_EQ(m_form->MemoInform->Font()->Charset(), RUSSIAN_CHARSET);
    EXPECT_EQ(m_form->MemoInform->ScrollBars(), ssBoth);
    EXPECT_TRUE(m_form->MemoInform->WordWrap());
    EXPECT_EQ(m_form->PanelTop->BevelInner(), bvLowered);
    EXPECT_EQ(m_form->PanelTop->BevelOuter(), bvRaised);
    EXPECT_EQ(m_form->PanelTop->Height(), 57);
    EXPECT_EQ(m_form->PanelTop->Align(), alTop);
    EXPECT_EQ(m_form->MemoInform->Align(), alClient);
    EXPECT_EQ(m_form->StatusBar1->Align(), alBottom);
    EXPECT_EQ(m_form->StatusBar1->Height(), 19);
    EXPECT_EQ(m_form->SBOpenPathDest->Anchors(), akTop | akRight);
    EXPECT_EQ(m_form->Label1->Cursor(), crHandPoint);
    EXPECT_EQ(m_form->LabelSite->Cursor(), crHandPoint);
    EXPECT_EQ(m_form->Label1->Widget()->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(U8(m_form->Caption()), "FormInstallProgram");
    EXPECT_EQ(m_form->Position(), poScreenCenter);
    EXPECT_EQ(m_form->Font()->Name(), u"Tahoma");
    // Not shown yet, since CreateWindow was asked not to show it.
    EXPECT_FALSE(m_form->Widget()->isVisible());
    // No log line has been written yet.
    EXPECT_EQ(m_form->LastLogTime, 0.0);
    EXPECT_EQ(m_form->ProgramName, "Velkor"); // written by the test as the entry point does
}

TEST_F(LayoutTest, ClientAreaAndConstraints) {
    CreateWindow("Velkor", false);
    QWidget* window = m_form->Widget();
    // The form's limit of 660 by 380 for the whole window, less the frame of the platform it was
    // designed on (16 by 39), bounds the client area from the moment the description is read, so
    // the window manager has it before the window maps.
    EXPECT_EQ(window->minimumSize(), QSize(644, 341));
    // Before showing, the window already has exactly its minimum size.
    EXPECT_EQ(window->size(), QSize(644, 341));
    EXPECT_EQ(m_form->PanelTop->Width(), 644);
    // The memo fills what is left between the 57-pixel panel and the 19-pixel status bar: 341 - 57
    // - 19 = 265 pixels high.
    EXPECT_EQ(m_form->MemoInform->Widget()->geometry(), QRect(0, 57, 644, 341 - 57 - 19));
    m_form->Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(window->size(), QSize(644, 341));
    EXPECT_EQ(window->minimumSize(), QSize(644, 341));
    // Showing must not change the size, and the top panel spans the full width.
    EXPECT_EQ(m_form->PanelTop->Width(), window->width());
    // Centred on the screen: there is no frame on this platform, so the client area is.
    const QRect area = window->screen()->availableGeometry();
    // Twice the left margin plus the window width minus the available width is zero when both
    // margins are equal; for example, an area 1024 wide with a 644-wide window at x = 190 gives
    // 380 + 644 - 1024 = 0, and the tolerance of 1 allows for an odd leftover.
    EXPECT_LE(std::abs(2 * (window->frameGeometry().x() - area.x()) + window->frameGeometry().width() - area.width()),
              1);
    EXPECT_LE(std::abs(2 * (window->frameGeometry().y() - area.y()) + window->frameGeometry().height() - area.height()),
              1);
}

TEST_F(LayoutTest, NoControlOverlapsAnotherAtTheOpeningSize) {
    CreateWindow();
    ASSERT_EQ(m_form->Widget()->size(), QSize(644, 341));
    // Checked for both containers: the form's direct controls and those on the top panel.
    for (TWinControl* parent : std::initializer_list<TWinControl*>{m_form, m_form->PanelTop}) {
        for (int i = 0; i < parent->ControlCount(); ++i) {
            TControl* a = parent->Controls(i);
            // Each control must lie wholly inside its parent, and no two siblings may intersect,
            // with each pair taken once.
            EXPECT_TRUE(parent->Widget()->rect().contains(a->Widget()->geometry())) << U8(a->Name());
            for (int j = i + 1; j < parent->ControlCount(); ++j) {
                TControl* b = parent->Controls(j);
                EXPECT_FALSE(a->Widget()->geometry().intersects(b->Widget()->geometry()))
                    << U8(a->Name()) << " and " << U8(b->Name());
            }
        }
    }
    // The folder button sits between the edit box and the install button, as designed.
    EXPECT_EQ(m_form->SBOpenPathDest->Left(), 452);
}

TEST_F(LayoutTest, TheMemosTextAreaIsTheWindowColour) {
    CreateWindow();
    QWidget* window = m_form->Widget();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    auto* memo = static_cast<QPlainTextEdit*>(m_form->MemoInform->Widget());
    const QColor base = memo->palette().color(QPalette::Base);
    // The palette's base colour for the text area must be white.
    EXPECT_EQ(base.name().toStdString(), "#ffffff");
    // What the screen shows: the window's backing store, after its pending repaints.
    QApplication::processEvents();
    const QImage shown = window->screen()->grabWindow(window->winId()).toImage();
    // A grab of any other size would mean the test is not reading the window's own pixels.
    ASSERT_EQ(shown.size(), window->size() * shown.devicePixelRatio());
    // The text area's right margin, which no text reaches, over its whole height, and the empty
    // area below the last line.
    const QRect text(memo->viewport()->mapTo(window, QPoint(0, 0)), memo->viewport()->size());
    QTextCursor end(memo->document());
    end.movePosition(QTextCursor::End);
    // The last line must end above the bottom row sampled below, so those samples fall on empty
    // area rather than text.
    ASSERT_LT(memo->cursorRect(end).bottom(), text.height() - 3);
    std::vector<QPoint> points;
    // Samples every third pixel down the column just inside the right edge, then every 40 pixels
    // along the row two above the bottom.
    for (int y = text.top(); y <= text.bottom(); y += 3)
        points.emplace_back(text.right() - 1, y);
    for (int x = text.left() + 8; x < text.right(); x += 40)
        points.emplace_back(x, text.bottom() - 2);
    // Mismatches are collected as "x,y: colour" so that a failure lists every off-colour point at
    // once.
    std::vector<std::string> otherColours;
    for (QPoint p : points)
        if (shown.pixelColor(p) != base)
            otherColours.push_back(std::to_string(p.x()) + "," + std::to_string(p.y()) + ": " +
                                   shown.pixelColor(p).name().toStdString());
    EXPECT_EQ(otherColours, std::vector<std::string>{}) << "of " << points.size() << " points";
}

TEST_F(LayoutTest, HintsOnlyOverTheFolderLabelTheSiteLabelAndTheInstallButton) {
    CreateWindow("Velkor", false);
    std::vector<std::string> withHints;
    // Walks every component; the cast skips those that are not controls.
    for (int i = 0; i < m_form->ComponentCount(); ++i) {
        auto* control = dynamic_cast<TControl*>(m_form->Components(i));
        // A control counts as having a hint only when the hint is both shown and non-empty; its
        // widget's tooltip must then equal it, and every other control must have no tooltip.
        if (control && control->EffectiveShowHint() && !control->Hint().empty()) {
            withHints.push_back(U8(control->Name()));
            EXPECT_EQ(control->Widget()->toolTip().toStdString(), U8(control->Hint()));
        } else if (control) {
            EXPECT_TRUE(control->Widget()->toolTip().isEmpty()) << U8(control->Name());
        }
    }
    // The names come in the order of the form's components.
    EXPECT_EQ(withHints, (std::vector<std::string>{"Label1", "LabelSite", "updates"}));
    EXPECT_EQ(U8(m_form->Label1->Hint()), "Открыть каталог");
    EXPECT_EQ(U8(m_form->LabelSite->Hint()), "Перейти на сайт разработчика");
    EXPECT_EQ(U8(m_form->updates->Hint()), "Скачать файлы с сайта");
}

TEST_F(LayoutTest, FocusStartsInTheEditBoxAndTabFollowsTheTabOrder) {
    CreateWindow();
    QWidget* window = m_form->Widget();
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    std::vector<std::string> order;
    // Six presses of Tab visit five controls and come back to the first, which shows that the
    // order wraps round.
    for (int i = 0; i < 6; ++i) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        std::string name;
        // Maps the focused widget back to its control's name; a widget with no matching control
        // leaves the name empty, which then fails the comparison.
        for (int c = 0; c < m_form->ComponentCount(); ++c)
            if (auto* control = dynamic_cast<TControl*>(m_form->Components(c)); control && control->Widget() == focus)
                name = U8(control->Name());
        order.push_back(name);
        QTest::keyClick(focus, Qt::Key_Tab);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"EditPathDest", "updates", "tandiv", "CheckBoxRun", "MemoInform",
                                               "EditPathDest"}));
}

TEST_F(LayoutTest, EnterAndEscapePressNeitherButton) {
    CreateWindow();
    int presses = 0;
    // Both buttons count into one counter, so a press of either by any key shows up.
    m_form->updates->OnClick = [&](TObject*) { ++presses; };
    m_form->tandiv->OnClick = [&](TObject*) { ++presses; };
    QApplication::setActiveWindow(m_form->Widget());
    // Tried from both the edit box and the check box, with Return, keypad Enter and Escape each.
    for (TWinControl* focus : std::initializer_list<TWinControl*>{m_form->EditPathDest, m_form->CheckBoxRun}) {
        focus->SetFocus();
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape})
            QTest::keyClick(focus->Widget(), key);
    }
    // Lets any queued click or close run before counting.
    Application->ProcessMessages();
    EXPECT_EQ(presses, 0);
    // Escape must not end the program either.
    EXPECT_FALSE(Application->Terminated());
}

TEST_F(LayoutTest, InitialStateOfCheckBoxMemoAndStatusBar) {
    CreateWindow();
    EXPECT_FALSE(m_form->CheckBoxRun->Checked());
    EXPECT_FALSE(m_form->MemoInform->ReadOnly());
    const std::vector<std::string> expected = {
        "Выберите каталог установки и нажмите кнопку \"Установить\".",
        "Данный установщик только скачивает необходимые файлы в указанную папку.",
        "Перед запуском программы можно проверить все скачанные файлы на вирусы.",
        "",
        "Программа Velkor распространяется бесплатно.",
        "После установки запустите Velkor.exe из каталога установки.",
        "Обновление и поддержка программы находятся на сайте www.vksoft.example",
        "Все вопросы и пожелания отправляйте по почте velkor@vksoft.example",
        "",
        "P.S. Если Вы считаете, что эта программа чего-то стоит,",
        "     или хотите поддержать ее дальнейшее развитие,",
        "     то Вы можете перечислить любую сумму автору программы минуя посредников.",
        "     Номера интернет-кошельков можно найти на сайте www.vksoft.example.",
        "",
        "С уважением, VKSoft.",
    };
    EXPECT_EQ(MemoLines(), expected);
    // The memo accepts typing.
    auto* memo = static_cast<QPlainTextEdit*>(m_form->MemoInform->Widget());
    // Moves to the end so the typed text is appended there and must become the last line.
    memo->moveCursor(QTextCursor::End);
    QTest::keyClicks(memo, "typed");
    EXPECT_EQ(MemoLines().back(), "typed");
    // One status panel, 500 wide and empty, with a size grip.
    ASSERT_EQ(m_form->StatusBar1->PanelCount(), 1);
    EXPECT_EQ(m_form->StatusBar1->PanelWidth(0), 500);
    EXPECT_TRUE(m_form->StatusBar1->PanelText(0).empty());
    EXPECT_TRUE(m_form->StatusBar1->SizeGrip());
}

TEST_F(LayoutTest, EnlargingMovesOnlyTheFolderButtonAndGrowsTheMemo) {
    CreateWindow();
    QWidget* window = m_form->Widget();
    // The folder button's distance from the panel's right edge at the opening size: 644 - 452 =
    // 192.
    const int rightGap = m_form->PanelTop->Width() - m_form->SBOpenPathDest->Left();
    std::vector<QRect> fixedBefore;
    for (TControl* c : std::initializer_list<TControl*>{m_form->Label1, m_form->LabelSite, m_form->EditPathDest,
                                                        m_form->updates, m_form->tandiv, m_form->CheckBoxRun})
        fixedBefore.push_back(c->Widget()->geometry());

    // The last size is smaller than the one before it, so shrinking is checked as well as growing.
    for (QSize size : {QSize(1000, 700), QSize(1280, 1024), QSize(700, 400)}) {
        SCOPED_TRACE(size.width());
        window->resize(size);
        EXPECT_EQ(m_form->PanelTop->Widget()->geometry(), QRect(0, 0, size.width(), 57));
        // The memo takes all the extra width and height, while the panel and the status bar keep
        // their heights.
        EXPECT_EQ(m_form->MemoInform->Widget()->geometry(), QRect(0, 57, size.width(), size.height() - 57 - 19));
        EXPECT_EQ(m_form->StatusBar1->Widget()->geometry(), QRect(0, size.height() - 19, size.width(), 19));
        // The right-anchored folder button keeps its 192-pixel gap; every other panel control
        // keeps its place and size.
        EXPECT_EQ(m_form->PanelTop->Width() - m_form->SBOpenPathDest->Left(), rightGap);
        std::size_t i = 0;
        for (TControl* c : std::initializer_list<TControl*>{m_form->Label1, m_form->LabelSite, m_form->EditPathDest,
                                                            m_form->updates, m_form->tandiv, m_form->CheckBoxRun})
            EXPECT_EQ(c->Widget()->geometry(), fixedBefore[i++]) << U8(c->Name());
    }
    // It never gets smaller than its designed client area.
    window->resize(100, 100);
    // A resize below the minimum is held at 644 by 341, which brings the folder button back to
    // 452.
    EXPECT_EQ(window->size(), QSize(644, 341));
    EXPECT_EQ(m_form->SBOpenPathDest->Left(), 452);
}

TEST_F(LayoutTest, WindowIconHoldsTheFourSizes) {
    // Initialize sets the application's window icon; each of the four square sizes must be among
    // its available sizes.
    Application->Initialize();
    const QList<QSize> sizes = QApplication::windowIcon().availableSizes();
    for (int px : {16, 24, 32, 48})
        EXPECT_TRUE(sizes.contains(QSize(px, px))) << px;
}

TEST_F(LayoutTest, CloseEndsRunOnlyAfterTheHandlerReturnsAndLeavesTheWindowUp) {
    CreateWindow("Velkor", false);
    bool stillVisibleAfterClose = false;
    bool terminatedInsideHandler = false;
    // A zero timer fires only once Run has started the event loop, so the close happens inside a
    // running program.
    QTimer::singleShot(0, [&] {
        DispatchEvent([&] {
            m_form->Close();
            Application->ProcessMessages();
            // Terminated is already true inside the handler, yet the window is still visible, and
            // Run returns only afterwards.
            terminatedInsideHandler = Application->Terminated();
            stillVisibleAfterClose = m_form->Widget()->isVisible();
        });
    });
    Application->Run();
    EXPECT_TRUE(terminatedInsideHandler);
    EXPECT_TRUE(stillVisibleAfterClose);
    EXPECT_TRUE(m_form->Widget()->isVisible()); // the window goes with the application
}

TEST_F(LayoutTest, CloseBoxTakesTheSameRoad) {
    CreateWindow("Velkor", false);
    // Closing the widget itself, as the title bar's close box does, must end Run in the same way.
    QTimer::singleShot(0, [&] { m_form->Widget()->close(); });
    Application->Run();
    EXPECT_TRUE(Application->Terminated());
    EXPECT_TRUE(m_form->Widget()->isVisible());
}

struct CaptionRow {
    const char* name;
    const char* caption;
};

// Runs the same test once for each caption row.
class CancelCaptionTest : public LayoutTest, public ::testing::WithParamInterface<CaptionRow> {};

TEST_P(CancelCaptionTest, CancelButtonClosesTheWindowWhateverItsCaption) {
    CreateWindow("Velkor", false);
    // Changing the caption must not change what the button does.
    m_form->tandiv->SetCaption(U16(GetParam().caption));
    // Clicked inside the running loop; the test can pass only if Run returns with the application
    // terminated.
    QTimer::singleShot(0, [&] { QTest::mouseClick(m_form->tandiv->Widget(), Qt::LeftButton); });
    Application->Run();
    EXPECT_TRUE(Application->Terminated());
}

INSTANTIATE_TEST_SUITE_P(Layout, CancelCaptionTest,
                         ::testing::Values(CaptionRow{"Cancel", "Отмена"}, CaptionRow{"Close", "Закрыть"}),
                         testsupport::RowName());

// ---- The entry point ---------------------------------------------------------------------------------

TEST_F(LayoutTest, WinMainRunsUntilTheWindowClosesAndReturnsZero) {
    // The timer fires inside WinMain's event loop, after it has created and shown the form, so
    // these checks see the state WinMain set up.
    QTimer::singleShot(0, [] {
        ASSERT_NE(FormInstallProgram, nullptr);
        EXPECT_EQ(FormInstallProgram->ProgramName, "Velkor");
        EXPECT_TRUE(FormInstallProgram->Widget()->isVisible());
        EXPECT_TRUE(Application->MainFormOnTaskBar);
        EXPECT_EQ(Application->MainForm(), FormInstallProgram);
        // FormShow ran before the window became visible.
        EXPECT_EQ(FormInstallProgram->Caption(), Utf8ToUtf16("Установка программы Velkor"));
        // Clicking the cancel button ends WinMain's loop; without it the test would not return.
        QTest::mouseClick(FormInstallProgram->tandiv->Widget(), Qt::LeftButton);
    });
    EXPECT_EQ(WinMain(nullptr, nullptr, nullptr, SW_SHOWNORMAL), 0);
    EXPECT_TRUE(m_errorBoxes.empty());
}

TEST_F(LayoutTest, AnExceptionWhileTheWindowIsCreatedGoesToTheErrorBox) {
    SetResourceOverride("TFORMINSTALLPROGRAM", "object FormInstallProgram: TFormInstallProgram\n  Width = oops\nend\n");
    EXPECT_EQ(WinMain(nullptr, nullptr, nullptr, SW_SHOWNORMAL), 0);
    ASSERT_EQ(m_errorBoxes.size(), 1u);
    EXPECT_EQ(U8(m_errorBoxes[0].text),
              "Line 2: property TFormInstallProgram.Width: an integer expected, found an identifier");
    EXPECT_TRUE(m_errorBoxes[0].errorIcon);
    EXPECT_EQ(m_errorBoxes[0].caption, Application->Title());
    // The failed creation leaves no form behind.
    EXPECT_EQ(FormInstallProgram, nullptr);
}

TEST_F(LayoutTest, AMissingFormResourceIsShownByName) {
    SetResourceAbsent("TFORMINSTALLPROGRAM");
    std::string ignored;
    // Confirms that the resource really is absent before WinMain looks for it.
    ASSERT_FALSE(FindResourceData("TFORMINSTALLPROGRAM", ignored));
    EXPECT_EQ(WinMain(nullptr, nullptr, nullptr, SW_SHOWNORMAL), 0);
    ASSERT_EQ(m_errorBoxes.size(), 1u);
    EXPECT_EQ(U8(m_errorBoxes[0].text), "Resource TFORMINSTALLPROGRAM not found");
    EXPECT_TRUE(m_errorBoxes[0].errorIcon);
    EXPECT_EQ(FormInstallProgram, nullptr);
}

TEST_F(LayoutTest, AnyOtherExceptionGivesAnEmptyErrorBox) {
    // The factory throws an int rather than an exception object, which must give an error box with
    // no text.
    RegisterClass("TThrowsOnCreate", [](TComponent*) -> TComponent* { throw 42; });
    SetResourceOverride("TFORMINSTALLPROGRAM", "object FormInstallProgram: TFormInstallProgram\n"
                                               "  object Bad: TThrowsOnCreate\n  end\nend\n");
    EXPECT_EQ(WinMain(nullptr, nullptr, nullptr, SW_SHOWNORMAL), 0);
    ASSERT_EQ(m_errorBoxes.size(), 1u);
    EXPECT_TRUE(m_errorBoxes[0].text.empty());
    EXPECT_TRUE(m_errorBoxes[0].errorIcon);
}

TEST_F(LayoutTest, AnExceptionInAHandlerIsShownAndTheWindowStays) {
    CreateWindow();
    m_form->OnShow = nullptr;
    m_form->MemoInform->OnClick = [](TObject*) { throw EFCreateError(u"boom"); };
    // After the error box the program runs on with its window up.
    bool visibleAfterTheBox = false;
    // Starts true so that if the timer lambda never ran, the expectation at the end fails.
    bool runEndedByTheBox = true;
    QTimer::singleShot(0, [&] {
        DispatchEvent([&] { m_form->MemoInform->OnClick(m_form->MemoInform); });
        Application->ProcessMessages();
        // The global must still point at the same form, and that form must still be visible.
        visibleAfterTheBox = FormInstallProgram == m_form && m_form->Widget()->isVisible();
        runEndedByTheBox = Application->Terminated();
        // Ends the run loop so the test can finish.
        m_form->Close();
    });
    Application->Run();
    ASSERT_EQ(m_errorBoxes.size(), 1u);
    EXPECT_EQ(U8(m_errorBoxes[0].text), "boom");
    EXPECT_TRUE(visibleAfterTheBox);
    EXPECT_FALSE(runEndedByTheBox);
}

// The version data is the program's section ".rsrc_version", as objcopy (binutils) extracts it.
TEST(VersionData, InTheProgramsVersionSection) {
    testsupport::TempDir folder;
    const std::filesystem::path section = folder.Path() / "rsrc_version.bin";
    // Copies only the .rsrc_version section of the built installer into a raw file; std::system
    // returns 0 when objcopy succeeded.
    const std::string command = std::string("objcopy -O binary --only-section=.rsrc_version '") +
                                INSTALLER_PROGRAM_PATH + "' '" + section.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(section, std::ios::binary);
    ASSERT_TRUE(file) << section;
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    TVersionInfo info;
    // The section must be exactly one TVersionInfo, so it can be copied into the struct byte for
    // byte.
    ASSERT_EQ(bytes.size(), sizeof info);
    // The first 16 bytes are the signature including its terminating NUL.
    EXPECT_EQ(bytes.substr(0, 16), std::string("VS_VERSION_INFO\0", 16));
    std::memcpy(&info, bytes.data(), sizeof info);
    EXPECT_EQ(std::vector<int>(info.fileVersion, info.fileVersion + 4), (std::vector<int>{1, 1, 1, 0}));
    EXPECT_EQ(std::vector<int>(info.productVersion, info.productVersion + 4), (std::vector<int>{1, 0, 0, 0}));
    EXPECT_EQ(info.language, 0x0419);
    EXPECT_EQ(info.codePage, 1251);
}

} // namespace
} // namespace guitest
