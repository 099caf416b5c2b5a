// The install folder controls: the caption rule behind the edit box, the folder dialog behind the
// folder button and the folder label that opens the install folder through the shell.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "WindowFixture.h"

namespace guitest {
namespace {

namespace fs = std::filesystem;

// Windows-1251 bytes of "Программы", written out so that the test does not depend on the
// conversion it checks.
const std::string kProgrammyCp1251 = "\xCF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xFB";

void Touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "MZ";
}

using testsupport::ScopedCurrentFolder;

// One shell request in a readable form; bytes outside ASCII appear as \xNN.
std::string Describe(const ShellRequest& r) {
    auto text = [](const std::optional<std::string>& s) {
        if (!s)
            return std::string("<null>");
        std::string out = "[";
        for (unsigned char c : *s) {
            if (c >= 0x20 && c < 0x7F) {
                out += static_cast<char>(c);
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                out += hex;
            }
        }
        return out + "]";
    };
    std::ostringstream out;
    out << "hwnd=" << r.hwnd << " op=" << text(r.operation) << " file=" << text(r.file)
        << " params=" << text(r.parameters) << " dir=" << text(r.directory) << " show=" << r.showCmd;
    return out.str();
}

class FolderControlsTest : public WindowTest {
protected:
    // Shows the window for the product word and counts every run of the edit box's change handler
    // by wrapping the handler the form description bound.
    void OpenWindow(const std::string& productWord = "Velkor") {
        CreateWindow(productWord);
        TNotifyEvent bound = m_form->EditPathDest->OnChange;
        ASSERT_TRUE(bound);
        m_form->EditPathDest->OnChange = [this, bound](TObject* sender) {
            ++m_changes;
            bound(sender);
        };
    }

    fs::path OnC(const std::string& relative) const { return m_driveC.Path() / relative; }
    QLineEdit* Edit() const { return static_cast<QLineEdit*>(m_form->EditPathDest->Widget()); }
    std::string EditText() const { return U8(m_form->EditPathDest->Text()); }

    // Captions no rule produces, so that a caption the rule writes shows, and one it leaves stays.
    void MarkCaptions() {
        m_form->SetCaption(u"-");
        m_form->updates->SetCaption(u"-");
        m_changes = 0;
    }

    void ExpectCaptions(bool present, const std::string& productWord = "Velkor") {
        const std::string window = (present ? "Обновление программы " : "Установка программы ") + productWord;
        const std::string button = present ? "Обновить" : "Установить";
        EXPECT_EQ(U8(m_form->Caption()), window);
        EXPECT_EQ(m_form->Widget()->windowTitle().toStdString(), window);
        EXPECT_EQ(U8(m_form->updates->Caption()), button);
        EXPECT_EQ(static_cast<QPushButton*>(m_form->updates->Widget())->text().toStdString(), button);
        EXPECT_EQ(U8(m_form->updates->Hint()), "Скачать файлы с сайта");
    }

    void ExpectCaptionsUntouched() {
        EXPECT_EQ(U8(m_form->Caption()), "-");
        EXPECT_EQ(U8(m_form->updates->Caption()), "-");
    }

    int m_changes = 0;
};

// ---- Caption rule ----------------------------------------------------------------------------------------

struct CaptionRow {
    const char* name;
    // Prepares the file system: the folders of drive C: and of the current folder.
    std::function<void(const fs::path& driveC, const fs::path& current)> prepare;
    const char* text; // the install folder as the edit box shows it
    bool present;
    bool typed; // typed key by key into an empty box instead of written at once
};

TEST_F(FolderControlsTest, CaptionsFollowWhetherTheProgramFileIsInTheFolder) {
    OpenWindow();
    testsupport::TempDir currentFolder;
    // The current folder holds the program file itself: a rule that lost the separator before the
    // file name, or resolved an empty folder against the current folder, would find it.
    Touch(currentFolder.Path() / "Velkor.exe");
    ASSERT_FALSE(fs::exists("/Velkor.exe"));
    ScopedCurrentFolder inCurrentFolder(currentFolder.Path());

    const CaptionRow rows[] = {
        {"program file present", [](auto& c, auto&) { Touch(c / "file/Velkor.exe"); }, "C:\\file", true, false},
        {"program file present, typed", [](auto& c, auto&) { Touch(c / "typed/Velkor.exe"); }, "C:\\typed", true, true},
        {"program file absent", [](auto& c, auto&) { Touch(c / "none/Other.exe"); }, "C:\\none", false, false},
        {"folder missing altogether", [](auto&, auto&) {}, "C:\\missing\\deeper", false, false},
        {"another product's file", [](auto& c, auto&) { Touch(c / "kembit/Kembit.exe"); }, "C:\\kembit", false, false},
        {"a folder named Velkor.exe", [](auto& c, auto&) { fs::create_directories(c / "direxe/Velkor.exe"); },
         "C:\\direxe", false, false},
        {"a link to the program file",
         [](auto& c, auto&) {
             Touch(c / "elsewhere/real.exe");
             fs::create_directories(c / "link");
             fs::create_symlink(c / "elsewhere/real.exe", c / "link/Velkor.exe");
         },
         "C:\\link", true, false},
        {"a dangling link, typed",
         [](auto& c, auto&) {
             fs::create_directories(c / "dangling");
             fs::create_symlink(c / "gone.exe", c / "dangling/Velkor.exe");
         },
         "C:\\dangling", false, true},
        {"a link to a folder named Velkor.exe",
         [](auto& c, auto&) {
             fs::create_directories(c / "dirs/Velkor.exe");
             fs::create_directories(c / "linkdir");
             fs::create_directory_symlink(c / "dirs/Velkor.exe", c / "linkdir/Velkor.exe");
         },
         "C:\\linkdir", false, false},
        {"empty box: the native root is tested", [](auto&, auto&) {}, "", false, false},
        {"folder text ending in a separator", [](auto& c, auto&) { Touch(c / "trail/Velkor.exe"); }, "C:\\trail\\",
         true, false},
        {"drive root", [](auto& c, auto&) { Touch(c / "Velkor.exe"); }, "C:\\", true, false},
        {"folder on an unmapped drive", [](auto&, auto&) {}, "D:\\file", false, false},
        {"relative folder", [](auto&, auto& cur) { Touch(cur / "rel/Velkor.exe"); }, "rel", true, false},
        {"relative folder, typed", [](auto&, auto& cur) { Touch(cur / "reltyped/Velkor.exe"); }, "reltyped", true,
         true},
        {"relative folder without the program", [](auto&, auto& cur) { fs::create_directories(cur / "relnone"); },
         "relnone", false, false},
        {"the current folder", [](auto&, auto&) {}, ".", true, false},
        {"Cyrillic folder", [](auto& c, auto&) { Touch(c / "Программы/Velkor/Velkor.exe"); }, "C:\\Программы\\Velkor",
         true, false},
        // A character outside code page 1251 turns into "?" on the way to 8 bits, and a name
        // holding "?" is invalid: the rule finds the program neither in the folder as named nor in
        // a folder that happens to carry the converted name.
        {"character outside the code page, folder as named", [](auto& c, auto&) { Touch(c / "z中/Velkor.exe"); },
         "C:\\z中", false, false},
        {"character outside the code page, folder as converted",
         [](auto& c, auto&) {
             fs::create_directories(c / "q中");
             Touch(c / "q?/Velkor.exe");
         },
         "C:\\q中", false, false},
    };
    for (const CaptionRow& row : rows) {
        SCOPED_TRACE(row.name);
        row.prepare(m_driveC.Path(), currentFolder.Path());
        int expectedChanges = 1;
        if (row.typed) {
            m_form->EditPathDest->SetText(u"");
            MarkCaptions();
            QTest::keyClicks(Edit(), QString::fromUtf8(row.text));
            expectedChanges = static_cast<int>(U16(row.text).size());
        } else {
            m_form->EditPathDest->SetText(u"-");
            MarkCaptions();
            m_form->EditPathDest->SetText(U16(row.text));
        }
        EXPECT_EQ(EditText(), row.text);
        EXPECT_EQ(m_changes, expectedChanges);
        ExpectCaptions(row.present);

        // Writing the text the box already holds runs nothing.
        MarkCaptions();
        m_form->EditPathDest->SetText(U16(row.text));
        EXPECT_EQ(m_changes, 0);
        ExpectCaptionsUntouched();
    }
}

TEST_F(FolderControlsTest, ATextThatDiffersOnlyInCaseIsAChange) {
    OpenWindow();
    Touch(OnC("inst/Velkor.exe"));
    m_form->EditPathDest->SetText(U16(CPath("inst")));
    ExpectCaptions(true);
    MarkCaptions();
    m_form->EditPathDest->SetText(U16(CPath("INST")));
    EXPECT_EQ(m_changes, 1);
    ExpectCaptions(false);
}

TEST_F(FolderControlsTest, EachKeystrokeRunsTheRuleOnceWithTheFileSystemAsItIsThen) {
    OpenWindow();
    Touch(OnC("inst/Velkor.exe"));
    m_form->EditPathDest->SetText(U16(CPath("ins")));
    Edit()->setFocus();
    Edit()->end(false);

    MarkCaptions();
    QTest::keyClick(Edit(), Qt::Key_T);
    EXPECT_EQ(m_changes, 1);
    ExpectCaptions(true);

    // The captions describe the folder at the last change of the text, not the folder now.
    fs::remove(OnC("inst/Velkor.exe"));
    ExpectCaptions(true);

    // A key that moves the caret changes no text and runs nothing.
    MarkCaptions();
    QTest::keyClick(Edit(), Qt::Key_Left);
    EXPECT_EQ(m_changes, 0);
    ExpectCaptionsUntouched();

    Edit()->end(false);
    QTest::keyClick(Edit(), Qt::Key_Backspace);
    EXPECT_EQ(EditText(), CPath("ins"));
    EXPECT_EQ(m_changes, 1);
    ExpectCaptions(false);

    Touch(OnC("inst/Velkor.exe"));
    MarkCaptions();
    QTest::keyClick(Edit(), Qt::Key_T);
    EXPECT_EQ(m_changes, 1);
    ExpectCaptions(true);
}

TEST_F(FolderControlsTest, TheRuleLooksForTheProductWordOfTheWindow) {
    OpenWindow("Kembit");
    Touch(OnC("inst/Velkor.exe"));
    m_form->EditPathDest->SetText(U16(CPath("inst")));
    ExpectCaptions(false, "Kembit");
    Touch(OnC("inst2/Kembit.exe"));
    MarkCaptions();
    m_form->EditPathDest->SetText(U16(CPath("inst2")));
    EXPECT_EQ(m_changes, 1);
    ExpectCaptions(true, "Kembit");
}

// ---- Folder dialog ---------------------------------------------------------------------------------------

struct DialogRow {
    const char* name;
    const char* boxText;     // the box's text when the folder button is clicked
    const char* startFolder; // what the dialog is asked to select
    bool ok;
    const char* choice; // the folder the dialog answers with (handed back only on OK)
    const char* boxAfter;
    bool changed; // the change handler ran once
    bool present; // the captions after a change
};

TEST_F(FolderControlsTest, FolderButtonAsksTheDialogAndWritesWhatItReturns) {
    OpenWindow();
    fs::create_directories(OnC("start"));
    Touch(OnC("chosen/Velkor.exe"));
    Touch(OnC("Программы/Velkor/Velkor.exe"));

    const DialogRow rows[] = {
        {"OK with a folder holding the program", "C:\\start", "C:\\start", true, "C:\\chosen", "C:\\chosen", true,
         true},
        {"OK with a folder without the program", "C:\\chosen", "C:\\chosen", true, "C:\\start", "C:\\start", true,
         false},
        {"OK with the folder the box shows", "C:\\start", "C:\\start", true, "C:\\start", "C:\\start", false, false},
        {"Cancel", "C:\\start", "C:\\start", false, "C:\\chosen", "C:\\start", false, false},
        {"Cancel on a missing start folder", "C:\\missing", "", false, "C:\\chosen", "C:\\missing", false, false},
        {"OK from a missing start folder", "C:\\missing", "", true, "C:\\chosen", "C:\\chosen", true, true},
        {"start folder that is a file", "C:\\chosen\\Velkor.exe", "", false, "C:\\start", "C:\\chosen\\Velkor.exe",
         false, false},
        {"start folder on an unmapped drive", "D:\\start", "", false, "", "D:\\start", false, false},
        {"empty box", "", "", false, "C:\\start", "", false, false},
        {"Cyrillic start folder", "C:\\Программы", "C:\\Программы", true, "C:\\Программы\\Velkor",
         "C:\\Программы\\Velkor", true, true},
    };
    for (const DialogRow& row : rows) {
        SCOPED_TRACE(row.name);
        m_form->EditPathDest->SetText(U16(row.boxText));
        MarkCaptions();
        m_dialogs.clear();
        m_dialogOk = row.ok;
        m_dialogChoice = U16(row.choice);

        QTest::mouseClick(m_form->SBOpenPathDest->Widget(), Qt::LeftButton);

        ASSERT_EQ(m_dialogs.size(), 1u);
        const TSelectDirectoryRequest& request = m_dialogs[0];
        EXPECT_EQ(U8(request.caption), "Выберите директорию...");
        EXPECT_TRUE(request.root.empty());
        EXPECT_EQ(U8(request.startFolder), row.startFolder);
        EXPECT_EQ(request.options, static_cast<TSelectDirExtOpts>(sdNewUI));
        EXPECT_EQ(request.parent, static_cast<TWinControl*>(m_form));

        EXPECT_EQ(EditText(), row.boxAfter);
        EXPECT_EQ(m_changes, row.changed ? 1 : 0);
        if (row.changed)
            ExpectCaptions(row.present);
        else
            ExpectCaptionsUntouched();
        EXPECT_TRUE(m_shellCalls.empty());
    }
}

// ---- Folder label ----------------------------------------------------------------------------------------

struct OpenRow {
    const char* name;
    std::function<void(const fs::path& driveC, const fs::path& current)> prepare;
    const char* text;                  // the box's text
    std::optional<std::string> opened; // the bytes handed to the shell, if anything is opened
};

TEST_F(FolderControlsTest, FolderLabelOpensAnExistingFolderInTheFixedForm) {
    OpenWindow();
    testsupport::TempDir currentFolder;
    ScopedCurrentFolder inCurrentFolder(currentFolder.Path());

    const OpenRow rows[] = {
        {"existing folder", [](auto& c, auto&) { fs::create_directories(c / "inst"); }, "C:\\inst", "C:\\inst"},
        {"folder with a trailing separator", [](auto& c, auto&) { fs::create_directories(c / "inst"); }, "C:\\inst\\",
         "C:\\inst\\"},
        {"drive root", [](auto&, auto&) {}, "C:\\", "C:\\"},
        {"relative folder, handed over as written", [](auto&, auto& cur) { fs::create_directories(cur / "rel"); },
         "rel", "rel"},
        {"a link to a folder",
         [](auto& c, auto&) {
             fs::create_directories(c / "target");
             fs::create_directory_symlink(c / "target", c / "linkdir");
         },
         "C:\\linkdir", "C:\\linkdir"},
        {"Cyrillic folder", [](auto& c, auto&) { fs::create_directories(c / "Программы"); }, "C:\\Программы",
         "C:\\" + kProgrammyCp1251},
        // The converted name "C:\\q?" is invalid, even where a folder of that name exists.
        {"character outside the code page, folder as converted",
         [](auto& c, auto&) {
             fs::create_directories(c / "q中");
             fs::create_directories(c / "q?");
         },
         "C:\\q中", std::nullopt},
        {"character outside the code page, folder as named", [](auto& c, auto&) { fs::create_directories(c / "z中"); },
         "C:\\z中", std::nullopt},
        {"missing folder", [](auto&, auto&) {}, "C:\\missing", std::nullopt},
        {"a file, not a folder", [](auto& c, auto&) { Touch(c / "inst/Velkor.exe"); }, "C:\\inst\\Velkor.exe",
         std::nullopt},
        {"a dangling link", [](auto& c, auto&) { fs::create_directory_symlink(c / "gone", c / "dangling"); },
         "C:\\dangling", std::nullopt},
        {"unmapped drive", [](auto&, auto&) {}, "D:\\", std::nullopt},
        {"empty box", [](auto&, auto&) {}, "", std::nullopt},
    };
    for (const OpenRow& row : rows) {
        SCOPED_TRACE(row.name);
        row.prepare(m_driveC.Path(), currentFolder.Path());
        m_form->EditPathDest->SetText(U16(row.text));
        m_shellCalls.clear();

        QTest::mouseClick(m_form->Label1->Widget(), Qt::LeftButton);

        if (!row.opened) {
            EXPECT_TRUE(m_shellCalls.empty()) << Describe(m_shellCalls.front());
        } else {
            ASSERT_EQ(m_shellCalls.size(), 1u);
            const ShellRequest& call = m_shellCalls[0];
            EXPECT_NE(call.hwnd, nullptr);
            EXPECT_EQ(call.hwnd, m_form->Handle());
            EXPECT_FALSE(call.operation.has_value());
            EXPECT_EQ(call.file, row.opened);
            EXPECT_FALSE(call.parameters.has_value());
            EXPECT_FALSE(call.directory.has_value());
            EXPECT_EQ(call.showCmd, 9); // SW_RESTORE
        }

        // The install run calls the handler with no sender: the same call, or none, as the click.
        std::vector<std::string> byClick;
        for (const ShellRequest& r : m_shellCalls)
            byClick.push_back(Describe(r));
        m_shellCalls.clear();
        m_form->Label1Click(nullptr);
        std::vector<std::string> byCall;
        for (const ShellRequest& r : m_shellCalls)
            byCall.push_back(Describe(r));
        EXPECT_EQ(byCall, byClick);
        EXPECT_TRUE(m_errorBoxes.empty());
    }
}

} // namespace
} // namespace guitest
