// The two labels as links (the site link and the colours under the mouse), the cancel button that
// ends the program, and the shell open of the folder label and the site label through the real
// shell layer.
#include <QPalette>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "WindowFixture.h"

namespace guitest {
namespace {

namespace fs = std::filesystem;

using testsupport::ScopedCurrentFolder;

void ExpectFixedForm(const ShellRequest& call, HWND window, const std::string& file) {
    EXPECT_NE(call.hwnd, nullptr);
    EXPECT_EQ(call.hwnd, window);
    EXPECT_FALSE(call.operation.has_value());
    EXPECT_EQ(call.file, file);
    EXPECT_FALSE(call.parameters.has_value());
    EXPECT_FALSE(call.directory.has_value());
    EXPECT_EQ(call.showCmd, 9); // SW_RESTORE
}

// ---- Site link -------------------------------------------------------------------------------------------

struct Branding {
    const char* productWord;
    const char* siteHost;
};

void PrintTo(const Branding& b, std::ostream* out) {
    *out << b.productWord << " / " << b.siteHost;
}

class SiteLinkTest : public WindowTest, public ::testing::WithParamInterface<Branding> {};

TEST_P(SiteLinkTest, ClickOpensTheSiteTheLabelShows) {
    CreateWindow(GetParam().productWord);
    EXPECT_EQ(U8(m_form->LabelSite->Caption()), GetParam().siteHost);
    const std::vector<std::string> memoBefore = MemoLines();
    QTest::mouseClick(m_form->LabelSite->Widget(), Qt::LeftButton);
    ASSERT_EQ(m_shellCalls.size(), 1u);
    ExpectFixedForm(m_shellCalls[0], m_form->Handle(), GetParam().siteHost);
    EXPECT_EQ(MemoLines(), memoBefore);
    EXPECT_TRUE(m_errorBoxes.empty());
}

INSTANTIATE_TEST_SUITE_P(LinksAndClosing, SiteLinkTest,
                         ::testing::Values(Branding{"Velkor", "www.vksoft.example"},
                                           Branding{"Kembit", "www.kembit.example"}),
                         [](const auto& info) { return std::string(info.param.productWord); });

using LinksAndClosingTest = WindowTest;

TEST_F(LinksAndClosingTest, SiteLinkHandsTheCaptionOverUnchanged) {
    CreateWindow();
    struct Row {
        const char* name;
        const char* caption;
        std::string bytes; // what reaches the shell
    };
    const Row rows[] = {
        {"blanks and a path kept", " www.vksoft.example/a b ", " www.vksoft.example/a b "},
        {"no scheme added to a bare host", "vksoft.example", "vksoft.example"},
        // "сайт" in Windows-1251.
        {"Cyrillic host", "www.сайт.example", "www.\xF1\xE0\xE9\xF2.example"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_form->LabelSite->SetCaption(U16(row.caption));
        m_shellCalls.clear();
        QTest::mouseClick(m_form->LabelSite->Widget(), Qt::LeftButton);
        ASSERT_EQ(m_shellCalls.size(), 1u);
        ExpectFixedForm(m_shellCalls[0], m_form->Handle(), row.bytes);
    }
    // The handler reads the site label, whoever the sender is; an empty caption goes as an empty
    // string. (An empty label has no area a click could land on.)
    m_form->LabelSite->SetCaption(u"");
    m_shellCalls.clear();
    m_form->LabelSiteClick(m_form->Label1);
    ASSERT_EQ(m_shellCalls.size(), 1u);
    ExpectFixedForm(m_shellCalls[0], m_form->Handle(), "");
}

// ---- Link colours ----------------------------------------------------------------------------------------

class LinksAndClosingColours : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        CreateWindow();
        QApplication::setActiveWindow(m_form->Widget());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_form->Widget()));
    }

    // Moves the mouse over a control's widget; the offscreen platform turns the cursor move into
    // the enter, leave and move events a real mouse gives.
    void MoveOver(TControl* control, QPoint at = QPoint()) { QTest::mouseMove(control->Widget(), at); }

    void ExpectColour(TControl* label, TColor colour, QColor drawn) {
        EXPECT_EQ(label->Font()->Color(), colour) << U8(label->Name());
        EXPECT_EQ(label->Widget()->palette().color(QPalette::WindowText), drawn) << U8(label->Name());
    }

    const QColor kBlue{0, 0, 255};
    const QColor kNavy{0, 0, 128};
    const QColor kWindowText = QApplication::palette().color(QPalette::WindowText);
};

TEST_F(LinksAndClosingColours, LabelsTurnBlueUnderTheMouseAndNavyWhenItLeaves) {
    TLabel* folder = m_form->Label1;
    TLabel* site = m_form->LabelSite;
    ExpectColour(folder, clWindowText, kWindowText);
    ExpectColour(site, clWindowText, kWindowText);

    {
        SCOPED_TRACE("over the folder label");
        MoveOver(folder);
        ExpectColour(folder, clBlue, kBlue);
        ExpectColour(site, clWindowText, kWindowText);
        EXPECT_EQ(clBlue, 0xFF0000);
    }
    {
        SCOPED_TRACE("moving within the folder label");
        MoveOver(folder, QPoint(1, 1));
        ExpectColour(folder, clBlue, kBlue);
    }
    {
        SCOPED_TRACE("off the labels");
        MoveOver(m_form->MemoInform);
        ExpectColour(folder, clNavy, kNavy);
        ExpectColour(site, clWindowText, kWindowText);
        EXPECT_EQ(clNavy, 0x800000);
    }
    {
        SCOPED_TRACE("over the navy folder label again");
        MoveOver(folder);
        ExpectColour(folder, clBlue, kBlue);
    }
    {
        SCOPED_TRACE("straight from the folder label onto the site label");
        MoveOver(site);
        ExpectColour(folder, clNavy, kNavy);
        ExpectColour(site, clBlue, kBlue);
    }
    {
        SCOPED_TRACE("off the labels once more");
        MoveOver(m_form->EditPathDest);
        ExpectColour(folder, clNavy, kNavy);
        ExpectColour(site, clNavy, kNavy);
    }
    // Only the labels are links: the controls the mouse crossed keep their colours.
    for (TControl* other :
         std::initializer_list<TControl*>{m_form->MemoInform, m_form->EditPathDest, m_form->PanelTop, m_form->updates})
        EXPECT_EQ(other->Font()->Color(), clWindowText) << U8(other->Name());
}

// ---- Closing ---------------------------------------------------------------------------------------------

// Application->Run(), ended after a generous deadline when the window fails to end it, so that a
// window that does not close fails the test instead of hanging it.
void RunUntilClosed() {
    bool deadlinePassed = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        deadlinePassed = true;
        Application->Terminate();
    });
    watchdog.start(std::chrono::seconds(30));
    Application->Run();
    EXPECT_FALSE(deadlinePassed) << "the window did not end the program";
}

class CancelButtonTest : public WindowTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CancelButtonTest, EndsTheProgram) {
    CreateWindow("Velkor", /*show=*/false);
    std::string captionClicked;
    QTimer::singleShot(0, [&] {
        if (std::string(GetParam()) != "Отмена")
            m_form->tandiv->SetCaption(U16(GetParam()));
        captionClicked = U8(m_form->tandiv->Caption());
        QTest::mouseClick(m_form->tandiv->Widget(), Qt::LeftButton);
        EXPECT_TRUE(m_form->Widget()->isVisible()) << "the window stays until the handler has returned";
    });
    RunUntilClosed();
    EXPECT_EQ(captionClicked, GetParam());
    EXPECT_TRUE(Application->Terminated());
    EXPECT_TRUE(m_errorBoxes.empty());
}

INSTANTIATE_TEST_SUITE_P(LinksAndClosing, CancelButtonTest, ::testing::Values("Отмена", "Закрыть"),
                         [](const auto& info) { return std::string(info.index == 0 ? "AsLoaded" : "AfterARun"); });

TEST_F(LinksAndClosingTest, CancelDuringARunLetsTheRunCompleteThenEndsTheProgram) {
    // A run of two files, which processes pending messages at its start and after each file.
    testsupport::LocalUpdateSite site;
    site.WriteFile("Updates/Velkor/Resources/Velkor.ini", "[UpdateFiles]\r\nVelkor.exe\r\nReadme.txt\r\n");
    site.WriteFile("Updates/Velkor/Velkor.exe", "program");
    site.WriteFile("Updates/Velkor/Readme.txt", "readme");
    m_env.Set("http_proxy", site.Site().Origin());
    CreateWindow("Velkor", /*show=*/false);

    TNotifyEvent cancel = m_form->tandiv->OnClick;
    ASSERT_TRUE(cancel);
    int linesAtCancel = -1;
    std::size_t requestsAtCancel = 0;
    m_form->tandiv->OnClick = [&, cancel](TObject* sender) {
        linesAtCancel = static_cast<int>(MemoLines().size());
        requestsAtCancel = site.Site().RequestCount();
        cancel(sender);
    };
    bool visibleAfterRun = false;
    std::vector<std::string> logAfterRun;
    QTimer::singleShot(0, [&] {
        // Pending when the run processes messages for the first time.
        QTimer::singleShot(0, [&] { QTest::mouseClick(m_form->tandiv->Widget(), Qt::LeftButton); });
        QTest::mouseClick(m_form->updates->Widget(), Qt::LeftButton);
        visibleAfterRun = m_form->Widget()->isVisible();
        logAfterRun = LogTexts();
    });
    RunUntilClosed();

    EXPECT_EQ(linesAtCancel, 0) << "the cancel button is pressed at the start of the run";
    EXPECT_EQ(requestsAtCancel, 0u);
    EXPECT_EQ(logAfterRun,
              (std::vector<std::string>{"Скачиваем файлы...", "C:\\Programs\\Velkor\\Resources\\Velkor.ini",
                                        "C:\\Programs\\Velkor\\Velkor.exe", "C:\\Programs\\Velkor\\Readme.txt", "OK"}));
    EXPECT_EQ(site.Site().RequestCount(), 3u);
    EXPECT_TRUE(fs::exists(m_driveC.Path() / "Programs/Velkor/Readme.txt"));
    // The run's end step: the folder is opened, by the run and by the folder label's handler.
    EXPECT_EQ(ShellFiles(), (std::vector<std::string>{"C:\\Programs\\Velkor", "C:\\Programs\\Velkor"}));
    EXPECT_TRUE(visibleAfterRun);
    EXPECT_TRUE(Application->Terminated());
    EXPECT_TRUE(m_errorBoxes.empty());
}

// ---- Through the real shell ------------------------------------------------------------------------------

// Hands ShellExecuteA to the real shell layer, with a recording xdg-open first on PATH.
class LinksAndClosingRealShell : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        m_xdgOpen.emplace(m_env);
    }

    // The arguments of the one call xdg-open recorded, waiting for the detached process to write them.
    std::vector<std::string> TakeRecordedCall() {
        const std::vector<std::vector<std::string>> calls = m_xdgOpen->TakeCalls(1);
        if (calls.size() != 1) {
            ADD_FAILURE() << "xdg-open was called " << calls.size() << " times";
            return {};
        }
        return calls.front();
    }

    std::optional<RecordingXdgOpen> m_xdgOpen;
};

TEST_F(LinksAndClosingRealShell, FolderLabelHandsTheNativeFolderToXdgOpenAsOneArgument) {
    CreateWindow();
    testsupport::TempDir currentFolder;
    ScopedCurrentFolder inCurrentFolder(currentFolder.Path());
    fs::create_directories("rel");
    // Names that read like web addresses, but exist here as folders: the shell opens the folder.
    fs::create_directories("www.vksoft.example");
    const fs::path currentNative = fs::current_path();

    struct Row {
        const char* name;
        std::string folder; // below drive C:, or relative to the current folder
        std::string text;
        fs::path expected;
    };
    const std::string odd = "a b ;x 'y' $(z) & `w`";
    const Row rows[] = {
        {"plain folder", "inst", "C:\\inst", m_driveC.Path() / "inst"},
        {"blanks, quotes, a semicolon and an ampersand", odd, "C:\\" + odd, m_driveC.Path() / odd},
        {"Cyrillic folder", "Программы", "C:\\Программы", m_driveC.Path() / "Программы"},
        {"relative folder", "", "rel", currentNative / "rel"},
        {"folder named like a web host", "", "www.vksoft.example", currentNative / "www.vksoft.example"},
        {"folder below drive C: named like a web host", "www.example.org", "C:\\www.example.org",
         m_driveC.Path() / "www.example.org"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.folder.empty())
            fs::create_directories(m_driveC.Path() / row.folder);
        m_form->EditPathDest->SetText(U16(row.text));
        QTest::mouseClick(m_form->Label1->Widget(), Qt::LeftButton);
        EXPECT_EQ(TakeRecordedCall(), (std::vector<std::string>{row.expected.string()}));
    }
    EXPECT_TRUE(m_shellCalls.empty());
}

TEST_F(LinksAndClosingRealShell, SiteLabelHandsTheWebAddressToXdgOpen) {
    CreateWindow();
    QTest::mouseClick(m_form->LabelSite->Widget(), Qt::LeftButton);
    EXPECT_EQ(TakeRecordedCall(), (std::vector<std::string>{"http://www.vksoft.example"}));
    EXPECT_TRUE(m_shellCalls.empty());
}

// The site link reaches the site whatever the current folder holds: a program or a document that
// bears the site's name there is neither started nor opened.
TEST_F(LinksAndClosingRealShell, SiteLabelOpensTheSiteOverAFileOfItsNameInTheCurrentFolder) {
    testsupport::TempDir currentFolder;
    ScopedCurrentFolder inCurrentFolder(currentFolder.Path());
    const fs::path started = currentFolder.Path() / "started";
    struct Row {
        const char* name;
        fs::perms mode;
    };
    const Row rows[] = {
        {"a program", fs::perms::owner_all},
        {"a document", fs::perms::owner_read | fs::perms::owner_write},
    };
    CreateWindow();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path decoy = currentFolder.Path() / "www.vksoft.example";
        std::ofstream(decoy) << "#!/bin/sh\ntouch '" << started.string() << "'\n";
        fs::permissions(decoy, row.mode);
        QTest::mouseClick(m_form->LabelSite->Widget(), Qt::LeftButton);
        EXPECT_EQ(TakeRecordedCall(), (std::vector<std::string>{"http://www.vksoft.example"}));
        EXPECT_FALSE(fs::exists(started));
        fs::remove(decoy);
    }
    EXPECT_TRUE(m_shellCalls.empty());
}

} // namespace
} // namespace guitest
