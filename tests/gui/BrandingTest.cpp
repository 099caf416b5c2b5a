// What showing the window does: the branding of the information text, the default install folder
// and the start of the log clock.
#include <fstream>

#include "WindowFixture.h"

namespace guitest {
namespace {

using testsupport::PrintTo;

namespace fs = std::filesystem;

class BrandingTest : public WindowTest {
protected:
    // Creates the window, records every run of the folder change handler, then shows it.
    void ShowWindow(const std::string& word) {
        CreateWindow(word, /*show=*/false);
        TNotifyEvent handler = m_form->EditPathDest->OnChange;
        m_form->EditPathDest->OnChange = [this, handler](TObject* sender) {
            m_changes.push_back(U8(m_form->EditPathDest->Text()));
            handler(sender);
        };
        m_form->Show();
    }
    std::vector<std::string> m_changes;
};

struct BrandRow {
    const char* name;
    const char* word;
    const char* line5;
    const char* line6;
    const char* line7;
    const char* line8;
    const char* line13;
    const char* site;
    bool checked;
};

class ProductWordTest : public BrandingTest, public ::testing::WithParamInterface<BrandRow> {};

const std::vector<BrandRow> kBrandRows = {
    {"Velkor", "Velkor", "Программа Velkor распространяется бесплатно.",
     "После установки запустите Velkor.exe из каталога установки.", "www.vksoft.example", "velkor@vksoft.example",
     "www.vksoft.example.", "www.vksoft.example", false},
    {"Kembit", "Kembit", "Программа Kembit распространяется бесплатно.",
     "После установки запустите Kembit.exe из каталога установки.", "www.kembit.example", "support@kembit.example",
     "www.kembit.example.", "www.kembit.example", true},
    {"Quib", "Quib", "Программа Quib распространяется бесплатно.",
     "После установки запустите Quib.exe из каталога установки.", "www.vksoft.example", "quib@vksoft.example",
     "www.vksoft.example.", "www.vksoft.example", false},
    {"kembit in lower case", "kembit", "Программа kembit распространяется бесплатно.",
     "После установки запустите kembit.exe из каталога установки.", "www.vksoft.example", "velkor@vksoft.example",
     "www.vksoft.example.", "www.vksoft.example", false},
    {"Quib with a trailing blank", "Quib ", "Программа Quib  распространяется бесплатно.",
     "После установки запустите Quib .exe из каталога установки.", "www.vksoft.example", "velkor@vksoft.example",
     "www.vksoft.example.", "www.vksoft.example", false},
    {"Quibb", "Quibb", "Программа Quibb распространяется бесплатно.",
     "После установки запустите Quibb.exe из каталога установки.", "www.vksoft.example", "velkor@vksoft.example",
     "www.vksoft.example.", "www.vksoft.example", false},
};

TEST_P(ProductWordTest, EachProductWordAndItsNearMisses) {
    const char* l7 = "Обновление и поддержка программы находятся на сайте ";
    const char* l8 = "Все вопросы и пожелания отправляйте по почте ";
    const char* l13 = "     Номера интернет-кошельков можно найти на сайте ";
    auto cat = [](const char* a, const char* b) { return std::string(a) + b; };
    const BrandRow& row = GetParam();
    FakeClock clock;
    clock.Set(2020, 3, 4, 5, 6, 7, 890);
    ShowWindow(row.word);
    const auto lines = MemoLines();
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[4], row.line5);
    EXPECT_EQ(lines[5], row.line6);
    EXPECT_EQ(lines[6], cat(l7, row.line7));
    EXPECT_EQ(lines[7], cat(l8, row.line8));
    EXPECT_EQ(lines[12], cat(l13, row.line13));
    EXPECT_EQ(lines[14], "С уважением, VKSoft."); // the maker's name is never rebranded
    EXPECT_EQ(lines[0], "Выберите каталог установки и нажмите кнопку \"Установить\".");
    EXPECT_EQ(U8(m_form->LabelSite->Caption()), row.site);
    EXPECT_EQ(m_form->CheckBoxRun->Checked(), row.checked);
    const std::string folder = std::string("C:\\Programs\\") + row.word;
    EXPECT_EQ(U8(m_form->EditPathDest->Text()), folder);
    EXPECT_EQ(m_changes, (std::vector<std::string>{"C:", folder}));
    EXPECT_EQ(U8(m_form->Caption()), std::string("Установка программы ") + row.word);
    EXPECT_EQ(m_form->LastLogTime, clock.Value());
}

INSTANTIATE_TEST_SUITE_P(Branding, ProductWordTest, ::testing::ValuesIn(kBrandRows), testsupport::RowName());

struct DriveDRow {
    const char* name;
    std::function<void(const fs::path& d)> prepare; // null: drive D: unmapped
    const char* expected;
};

class DriveDTest : public BrandingTest, public ::testing::WithParamInterface<DriveDRow> {};

const std::vector<DriveDRow> kDriveDRows = {
    {"folder", [](const fs::path& d) { fs::create_directories(d / "Programs"); }, "D:\\Programs\\Velkor"},
    {"link to a folder",
     [](const fs::path& d) {
         fs::create_directories(d / "Real");
         fs::create_directory_symlink(d / "Real", d / "Programs");
     },
     "D:\\Programs\\Velkor"},
    {"file", [](const fs::path& d) { std::ofstream(d / "Programs") << "x"; }, "C:\\Programs\\Velkor"},
    {"missing", [](const fs::path&) {}, "C:\\Programs\\Velkor"},
    {"dangling link", [](const fs::path& d) { fs::create_directory_symlink(d / "Gone", d / "Programs"); },
     "C:\\Programs\\Velkor"},
    {"no drive D:", nullptr, "C:\\Programs\\Velkor"},
};

TEST_P(DriveDTest, DriveDChosenOnlyWhenItsProgramsFolderExists) {
    const DriveDRow& row = GetParam();
    testsupport::TempDir driveD;
    if (row.prepare) {
        SetDriveMapping(u'D', driveD.Path().string());
        row.prepare(driveD.Path());
    }
    ShowWindow("Velkor");
    EXPECT_EQ(U8(m_form->EditPathDest->Text()), row.expected);
    EXPECT_EQ(m_changes.size(), 2u);
    EXPECT_EQ(m_changes.front(), std::string(row.expected, 2));
    // Showing the window creates no folder.
    EXPECT_FALSE(fs::exists(m_driveC.Path() / "Programs"));
    EXPECT_FALSE(fs::exists(driveD.Path() / "Programs" / "Velkor"));
}

INSTANTIATE_TEST_SUITE_P(Branding, DriveDTest, ::testing::ValuesIn(kDriveDRows), testsupport::RowName());

TEST_F(BrandingTest, ExistingInstallationShowsTheUpdateCaptions) {
    fs::create_directories(m_driveC.Path() / "Programs" / "Velkor");
    std::ofstream(m_driveC.Path() / "Programs" / "Velkor" / "Velkor.exe") << "MZ";
    ShowWindow("Velkor");
    EXPECT_EQ(U8(m_form->Caption()), "Обновление программы Velkor");
    EXPECT_EQ(U8(m_form->updates->Caption()), "Обновить");
}

TEST_F(BrandingTest, CodePageWithoutCyrillicLosesTheLettersInEachRewrite) {
    SetSystemCodePage(1252);
    ShowWindow("Velkor");
    const auto lines = MemoLines();
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[4], "????????? Velkor ???????????????? ?????????.");
    // Two literals, so that no compiler reads "??-" as a trigraph.
    EXPECT_EQ(lines[9], "P.S. ???? ?? ????????, ??? ??? ????????? ????"
                        "-?? ?????,");
    // The program's own Windows-1251 literals read in the other code page.
    EXPECT_EQ(U8(m_form->Caption()), "Óñòàíîâêà ïðîãðàììû Velkor");
    EXPECT_EQ(U8(m_form->EditPathDest->Text()), "C:\\Programs\\Velkor");
}

} // namespace
} // namespace guitest
