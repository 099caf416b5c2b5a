// The install run on the real window against the local update site, reached as the proxy.
#include <sys/wait.h>

#include <QDialogButtonBox>
#include <QFileSystemModel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "WindowFixture.h"
#include "inet/WinInet.h"
#include "rtl/Classes.h"

namespace guitest {
namespace {

using testsupport::PrintTo;

namespace fs = std::filesystem;
using testsupport::ReadFileBytes;

constexpr const char* kList = "Updates/Velkor/Resources/Velkor.ini";
const std::string kFailure = "Ошибка при получении файла - ";

// How the update list's text is written: in the system code page, or in UTF-8 behind its mark.
enum class ListText { CodePage, Utf8 };

class InstallRunTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        m_env.Set("http_proxy", m_site.Site().Origin());
        m_env.Set("no_proxy", "");
        InternetSetLayerTimeouts(2000, 2000);
        m_site.Site().ClearRequests();
        m_site.Site().ClearFaults();
    }

    void TearDown() override {
        InternetSetLayerTimeouts(60000, 60000);
        WindowTest::TearDown();
    }

    // Publishes an update list whose [UpdateFiles] section holds entries, and the files given.
    void Publish(const std::vector<std::string>& entries, const std::map<std::string, std::string>& files = {},
                 ListText text = ListText::CodePage) {
        std::string list = text == ListText::Utf8 ? "\xEF\xBB\xBF" : "";
        list += "[Info]\r\nName=Velkor\r\n[UpdateFiles]\r\n";
        for (const auto& e : entries)
            list += e + "\r\n";
        m_site.WriteFile(kList, list);
        for (const auto& [path, content] : files)
            m_site.WriteFile("Updates/Velkor/" + path, content);
    }

    // Publishes a list naming "Readme.txt", then entry, then "Velkor.exe"; both files are on the site.
    void PublishAround(const std::string& entry, ListText text = ListText::CodePage) {
        Publish({"Readme.txt", entry, "Velkor.exe"}, {{"Readme.txt", "r"}, {"Velkor.exe", "x"}}, text);
    }

    // After a run over PublishAround's list in which the entry was refused: the log ends in the
    // error line naming loggedPath, "Readme.txt" alone was installed, nothing else was left
    // anywhere on drive C:, and the site was asked for nothing after "Readme.txt".
    void ExpectRefused(const std::string& loggedPath) {
        EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Скачиваем файлы...", kIni, CPath("Programs/Velkor/Readme.txt"),
                                                        kFailure + loggedPath}));
        EXPECT_EQ(ReadFileBytes(InstallFolder() / "Readme.txt"), "r");
        EXPECT_EQ(EverythingBelow(m_driveC.Path()), kOnlyReadmeInstalled);
        EXPECT_EQ(RequestedPaths(), (std::vector<std::string>{"/" + std::string(kList), "/Updates/Velkor/Readme.txt"}));
        EXPECT_TRUE(m_shellCalls.empty());
        EXPECT_TRUE(m_errorBoxes.empty());
    }

    std::size_t RequestCountFor(const std::string& path) {
        const auto requests = m_site.Site().Requests();
        return std::count_if(requests.begin(), requests.end(), [&](const auto& r) { return r.path == path; });
    }

    std::vector<std::string> RequestedPaths() {
        std::vector<std::string> paths;
        for (const auto& r : m_site.Site().Requests())
            paths.push_back(r.path);
        return paths;
    }

    void Install() { QTest::mouseClick(m_form->updates->Widget(), Qt::LeftButton); }

    fs::path InstallFolder() const { return m_driveC.Path() / "Programs" / "Velkor"; }

    // Every regular file below folder, relative, with "/" separators.
    static std::vector<std::string> FilesBelow(const fs::path& folder) {
        std::vector<std::string> files;
        if (!fs::exists(folder))
            return files;
        for (const auto& e : fs::recursive_directory_iterator(folder))
            if (e.is_regular_file())
                files.push_back(fs::relative(e.path(), folder).generic_string());
        std::sort(files.begin(), files.end());
        return files;
    }

    // Everything below folder, files and folders, hidden names included: relative, with "/"
    // separators, each folder ending in "/".
    static std::vector<std::string> EverythingBelow(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(folder))
            names.push_back(fs::relative(e.path(), folder).generic_string() + (e.is_directory() ? "/" : ""));
        std::sort(names.begin(), names.end());
        return names;
    }

    // Runs action at the n-th time the window processes messages from now (1: the next time).
    static void AtMessagePass(int n, std::function<void()> action) {
        auto* timer = new QTimer;
        auto count = std::make_shared<int>(0);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, count, n, action] {
            if (++*count < n)
                return;
            timer->stop();
            timer->deleteLater();
            action();
        });
        timer->start(0);
    }

    bool CloseRequested() {
        Application->ProcessMessages();
        return Application->Terminated();
    }

    const std::string kIni = CPath("Programs/Velkor/Resources/Velkor.ini");
    const std::vector<std::string> kOnlyReadmeInstalled = {"Programs/", "Programs/Velkor/",
                                                           "Programs/Velkor/Readme.txt", "Programs/Velkor/Resources/",
                                                           "Programs/Velkor/Resources/Velkor.ini"};
    testsupport::LocalUpdateSite m_site;
};

// ---- The ways a run ends --------------------------------------------------------------------------

struct EndingRow {
    const char* name;
    std::vector<std::string> entries; // empty: no update list on the site
    bool publishList;
    bool checked;
    std::vector<std::string> log; // "{ini}" and "{dir}" stand for the list's and the folder's paths
    std::vector<std::string> files;
    std::vector<std::string> shell;
    const char* cancelCaption;
    bool closes;
};

std::string Expand(std::string text, const std::string& ini, const std::string& dir) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{ini}", ini}, {"{dir}", dir}}) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
            text.replace(at, key.size(), value);
    }
    return text;
}

class RunEndingTest : public InstallRunTest, public ::testing::WithParamInterface<EndingRow> {};

const std::vector<EndingRow> kEndingRows = {
    {"list not downloaded",
     {},
     false,
     false,
     {"Скачиваем файлы...", "Ошибка при получении файла - {ini}"},
     {},
     {},
     "Отмена",
     false},
    {"fewer than two entries",
     {"Velkor.exe"},
     true,
     false,
     {"Скачиваем файлы...", "{ini}", "Ошибка при получении файла - {ini}"},
     {"Resources/Velkor.ini"},
     {},
     "Отмена",
     false},
    {"an empty section",
     {},
     true,
     false,
     {"Скачиваем файлы...", "{ini}", "Ошибка при получении файла - {ini}"},
     {"Resources/Velkor.ini"},
     {},
     "Отмена",
     false},
    {"an entry not downloaded",
     {"Readme.txt", "Missing.txt", "Velkor.exe"},
     true,
     false,
     {"Скачиваем файлы...", "{ini}", "{dir}\\Readme.txt", "Ошибка при получении файла - {dir}\\Missing.txt"},
     {"Readme.txt", "Resources/Velkor.ini"},
     {},
     "Отмена",
     false},
    {"success, box unchecked",
     {"Resources\\Velkor.ini", "Velkor.exe", "Readme.txt", "Data\\words.txt"},
     true,
     false,
     {"Скачиваем файлы...", "{ini}", "{dir}\\Velkor.exe", "{dir}\\Readme.txt", "{dir}\\Data\\words.txt", "OK"},
     {"Data/words.txt", "Readme.txt", "Resources/Velkor.ini", "Velkor.exe"},
     {"{dir}", "{dir}"},
     "Закрыть",
     false},
    {"success, box checked",
     {"Velkor.exe", "Readme.txt"},
     true,
     true,
     {"Скачиваем файлы...", "{ini}", "{dir}\\Velkor.exe", "{dir}\\Readme.txt", "OK"},
     {"Readme.txt", "Resources/Velkor.ini", "Velkor.exe"},
     {"{dir}\\Velkor.exe"},
     "Отмена",
     true},
};

TEST_P(RunEndingTest, EachWayARunEnds) {
    const std::map<std::string, std::string> files = {{"Velkor.exe", std::string("MZ\0\x90 binary", 10)},
                                                      {"Readme.txt", "read me\r\n"},
                                                      {"Data/words.txt", "alpha\n"}};
    const EndingRow& row = GetParam();
    if (row.publishList)
        Publish(row.entries, files);
    CreateWindow();
    const std::string dir = U8(m_form->EditPathDest->Text());
    ASSERT_EQ(dir, CPath("Programs/Velkor"));
    m_form->CheckBoxRun->SetChecked(row.checked);
    Install();
    std::vector<std::string> log;
    for (const auto& line : row.log)
        log.push_back(Expand(line, kIni, dir));
    EXPECT_EQ(LogTexts(), log);
    EXPECT_EQ(FilesBelow(InstallFolder()), row.files);
    for (const auto& f : row.files) {
        if (f != "Resources/Velkor.ini") {
            EXPECT_EQ(ReadFileBytes(InstallFolder() / f), files.at(f)) << f;
        }
    }
    std::vector<std::string> shell;
    for (const auto& s : row.shell)
        shell.push_back(Expand(s, kIni, dir));
    EXPECT_EQ(ShellFiles(), shell);
    for (const ShellRequest& r : m_shellCalls) {
        EXPECT_EQ(r.hwnd, m_form->Handle());
        EXPECT_FALSE(r.operation.has_value());
        EXPECT_FALSE(r.parameters.has_value());
        EXPECT_FALSE(r.directory.has_value());
        EXPECT_EQ(r.showCmd, SW_RESTORE);
    }
    EXPECT_EQ(U8(m_form->tandiv->Caption()), row.cancelCaption);
    EXPECT_EQ(CloseRequested(), row.closes);
    EXPECT_TRUE(m_errorBoxes.empty());
    // The captions follow only changes of the folder text, not the run.
    EXPECT_EQ(U8(m_form->Caption()), "Установка программы Velkor");
}

INSTANTIATE_TEST_SUITE_P(InstallRun, RunEndingTest, ::testing::ValuesIn(kEndingRows), testsupport::RowName());

TEST_F(InstallRunTest, FolderThatCannotBeCreatedIsLoggedAlone) {
    Publish({"Velkor.exe", "Readme.txt"}, {{"Velkor.exe", "x"}, {"Readme.txt", "y"}});
    CreateWindow();
    std::ofstream(m_driveC.Path() / "file") << "a file where a folder should be";
    m_form->EditPathDest->SetText(U16(CPath("file/Velkor")));
    Install();
    EXPECT_EQ(LogTexts(), std::vector<std::string>{"Не могу создать директорию " + CPath("file/Velkor")});
    EXPECT_EQ(m_site.Site().RequestCount(), 0u);
    EXPECT_TRUE(m_shellCalls.empty());
}

TEST_F(InstallRunTest, EmptyFolderRaisesIntoTheErrorBox) {
    CreateWindow();
    m_form->EditPathDest->SetText(u"");
    Install();
    EXPECT_TRUE(MemoLines().empty());
    ASSERT_EQ(m_errorBoxes.size(), 1u);
    EXPECT_EQ(U8(m_errorBoxes[0].text), "Unable to create directory");
    EXPECT_EQ(m_site.Site().RequestCount(), 0u);
}

TEST_F(InstallRunTest, RequestsGoToTheSiteOfTheLabelThroughTheProxy) {
    Publish({"Velkor.exe", "Data\\Sub Folder\\a b.txt"}, {{"Velkor.exe", "x"}, {"Data/Sub Folder/a b.txt", "y"}});
    CreateWindow();
    Install();
    const auto requests = m_site.Site().Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "http://vksoft.example/Updates/Velkor/Resources/Velkor.ini");
    EXPECT_EQ(requests[1].target, "http://vksoft.example/Updates/Velkor/Velkor.exe");
    EXPECT_EQ(requests[2].target, "http://vksoft.example/Updates/Velkor/Data/Sub%20Folder/a%20b.txt");
    EXPECT_EQ(LogTexts().back(), "OK");
}

// ---- Entries --------------------------------------------------------------------------------------

TEST_F(InstallRunTest, EntriesAreTakenWhole) {
    Publish({"resources\\velkor.ini", " lead.txt", "Data/slash.txt", "Resources\\Velkor.ini.bak"},
            {{"resources/velkor.ini", "lower"}, {" lead.txt", "blank"}, {"Data/slash.txt", "slash"}});
    CreateWindow();
    // The folder part of a local path is what precedes its last "\\", so a "/" entry's own folder
    // is made by nobody: here it is there already.
    fs::create_directories(InstallFolder() / "Data");
    Install();
    EXPECT_TRUE(m_errorBoxes.empty());
    const std::string dir = CPath("Programs/Velkor");
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Скачиваем файлы...", kIni, dir + "\\resources\\velkor.ini",
                                                    dir + "\\ lead.txt", dir + "\\Data/slash.txt", "OK"}));
    EXPECT_EQ(ReadFileBytes(InstallFolder() / "resources" / "velkor.ini"), "lower");
    EXPECT_EQ(ReadFileBytes(InstallFolder() / " lead.txt"), "blank");
    EXPECT_EQ(ReadFileBytes(InstallFolder() / "Data" / "slash.txt"), "slash");
}

TEST_F(InstallRunTest, AllEntriesSkippedStillSucceeds) {
    Publish({"Resources\\Velkor.ini", "Resources\\Velkor.ini.old"});
    CreateWindow();
    Install();
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Скачиваем файлы...", kIni, "OK"}));
    EXPECT_EQ(ShellFiles(), (std::vector<std::string>{CPath("Programs/Velkor"), CPath("Programs/Velkor")}));
    EXPECT_EQ(m_site.Site().RequestCount(), 1u);
}

struct EndingEntryRow {
    const char* name;
    std::string entry;
    std::string logged;
};

class EndingEntryTest : public InstallRunTest, public ::testing::WithParamInterface<EndingEntryRow> {
public:
    static std::vector<EndingEntryRow> Rows() {
        return {{"empty line", "", CPath("Programs/Velkor") + "\\"},
                {"zero bytes", "Empty.dat", CPath("Programs/Velkor/Empty.dat")}};
    }
};

TEST_P(EndingEntryTest, EmptyEntryAndZeroByteEntryEndTheRun) {
    const EndingEntryRow& row = GetParam();
    Publish({"Velkor.exe", row.entry, "Readme.txt"}, {{"Velkor.exe", "x"}, {"Empty.dat", ""}, {"Readme.txt", "r"}});
    CreateWindow();
    Install();
    EXPECT_EQ(LogTexts().back(), "Ошибка при получении файла - " + row.logged);
    EXPECT_FALSE(fs::exists(InstallFolder() / "Readme.txt"));
    EXPECT_TRUE(m_shellCalls.empty());
    EXPECT_TRUE(m_errorBoxes.empty());
}

INSTANTIATE_TEST_SUITE_P(InstallRun, EndingEntryTest, ::testing::ValuesIn(EndingEntryTest::Rows()),
                         testsupport::RowName());

struct LeavingRow {
    const char* name;
    const char* entry;
    const char* request; // the path the site would be asked for
    const char* landing; // where the file would be written, below drive C:
};

class LeavingEntryTest : public InstallRunTest, public ::testing::WithParamInterface<LeavingRow> {};

// Were an entry let through, the site would answer it, and the file would be written outside the
// install folder (or, for a rooted entry, where the folder's path and the entry meet). The folders
// "a" and "etc" are there, so that a path through them can be opened; the current folder is an
// empty one of its own, which a native relative path could reach.
TEST_P(LeavingEntryTest, EntriesThatLeaveTheInstallFolderAreRefused) {
    const LeavingRow& row = GetParam();
    PublishAround(row.entry);
    m_site.Site().SetFault(row.request, testsupport::Fault::Status(200, "outside"));
    fs::create_directories(InstallFolder() / "a");
    fs::create_directories(InstallFolder() / "etc");
    testsupport::TempDir current;
    testsupport::ScopedCurrentFolder inCurrent(current.Path());
    CreateWindow();
    Install();
    const fs::path landing = m_driveC.Path() / row.landing;
    EXPECT_FALSE(fs::is_regular_file(landing)) << landing;
    EXPECT_TRUE(fs::is_empty(current.Path()));
    EXPECT_EQ(RequestCountFor(row.request), 0u);
    std::error_code notEmpty; // the listing below shows what was left in them
    fs::remove(InstallFolder() / "a", notEmpty);
    fs::remove(InstallFolder() / "etc", notEmpty);
    ExpectRefused(CPath("Programs/Velkor") + "\\" + row.entry);
}

INSTANTIATE_TEST_SUITE_P(
    InstallRun, LeavingEntryTest,
    ::testing::Values(LeavingRow{"ParentBackslash", "..\\x", "/Updates/x", "Programs/x"},
                      LeavingRow{"UpTwiceBackslash", "a\\..\\..\\x", "/Updates/x", "Programs/x"},
                      LeavingRow{"RootedSlash", "/etc/x", "/Updates/Velkor//etc/x", "Programs/Velkor/etc/x"},
                      LeavingRow{"RootedBackslash", "\\x", "/Updates/Velkor//x", "Programs/Velkor/x"},
                      LeavingRow{"DrivePrefix", "C:\\x", "/Updates/Velkor/C:/x", "Programs/Velkor/C:/x"},
                      LeavingRow{"UpTwiceSlash", "a/../../x", "/Updates/x", "Programs/x"},
                      // The install folder's parent and the folder itself, which no file can replace.
                      LeavingRow{"ParentAlone", "..", "/Updates/", "Programs"},
                      LeavingRow{"UpOnceToTheFolder", "a\\..", "/Updates/Velkor/", "Programs/Velkor"}),
    testsupport::RowName());

struct UnholdableRow {
    const char* name;
    std::string entry; // as the list holds it
    ListText text;
    std::string read; // the entry as the program reads it, UTF-8
};

class UnholdableEntryTest : public InstallRunTest, public ::testing::WithParamInterface<UnholdableRow> {};

const std::vector<UnholdableRow> kUnholdableRows = {
    {"less-than", "a<b.txt", ListText::CodePage, "a<b.txt"},
    {"greater-than", "a>b.txt", ListText::CodePage, "a>b.txt"},
    {"colon inside", "Data\\a:b.txt", ListText::CodePage, "Data\\a:b.txt"},
    {"quote", "a\"b.txt", ListText::CodePage, "a\"b.txt"},
    {"bar", "a|b.txt", ListText::CodePage, "a|b.txt"},
    {"question mark", "a?b.txt", ListText::CodePage, "a?b.txt"},
    {"star", "a*.txt", ListText::CodePage, "a*.txt"},
    {"tab", "a\tb.txt", ListText::CodePage, "a\tb.txt"},
    {"control character 1",
     "a\x01"
     "b.txt",
     ListText::CodePage,
     "a\x01"
     "b.txt"},
    {"control character 31", "Data\\\x1f", ListText::CodePage, "Data\\\x1f"},
    {"outside the code page", "日本.txt", ListText::Utf8, "??.txt"},
};

TEST_P(UnholdableEntryTest, EntriesThatNoWindowsFileNameCanHoldAreRefused) {
    const UnholdableRow& row = GetParam();
    PublishAround(row.entry, row.text);
    // The site answers wherever a request for the entry would land ("?" starts the query),
    // so that only the refusal keeps the entry from being installed.
    std::string path = "/Updates/Velkor/" + row.read;
    path = path.substr(0, path.find('?'));
    for (char& c : path)
        if (c == '\\')
            c = '/';
    m_site.Site().SetFault(path, testsupport::Fault::Status(200, "served"));
    CreateWindow();
    Install();
    ExpectRefused(CPath("Programs/Velkor") + "\\" + row.read);
}

INSTANTIATE_TEST_SUITE_P(InstallRun, UnholdableEntryTest, ::testing::ValuesIn(kUnholdableRows), testsupport::RowName());

// A letter pattern of n bytes, so that a cut one byte off shows in the last letter.
std::string Letters(std::size_t n) {
    std::string text(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

std::string Repeat(const std::string& unit, std::size_t n) {
    std::string text;
    text.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i)
        text += unit;
    return text;
}

TEST_F(InstallRunTest, OverLongEntryIsRefusedUnreadWithAShortLogLine) {
    const std::string entry = "Data\\" + Letters(50u << 20) + ".txt";
    PublishAround(entry);
    CreateWindow();
    Install();
    const std::string localPath = CPath("Programs/Velkor") + "\\" + entry;
    ExpectRefused(localPath.substr(0, 4096) + "...");
    // The list came whole, so the entry was refused for its own length.
    const std::string list = ReadFileBytes(InstallFolder() / "Resources" / "Velkor.ini");
    EXPECT_EQ(list.size(), fs::file_size(m_site.Root() / kList));
    EXPECT_TRUE(list == ReadFileBytes(m_site.Root() / kList));
}

struct LocalPathRow {
    const char* name;
    std::string entry; // in the system code page
    std::string read;  // the same, UTF-8
    bool requested;
    std::string logged; // refused: what the error line keeps of the entry, UTF-8
};

class LocalPathLengthTest : public InstallRunTest, public ::testing::WithParamInterface<LocalPathRow> {
public:
    static std::vector<LocalPathRow> Rows() {
        const std::size_t room =
            4096 - CPath("Programs/Velkor").size() - 1; // entry bytes that make a local path of 4096
        return {
            {"4096 bytes", Letters(room), Letters(room), true, ""},
            {"4097 bytes", Letters(room + 1), Letters(room + 1), false, Letters(room)},
            // Counted in the system code page, one byte a letter, not in UTF-8 (two bytes a letter).
            {"4096 bytes, Cyrillic", std::string(room, '\xDF'), Repeat("Я", room), true, ""},
            {"4097 bytes, Cyrillic", std::string(room + 1, '\xDF'), Repeat("Я", room + 1), false, Repeat("Я", room)},
        };
    }
};

TEST_P(LocalPathLengthTest, LocalPathsUpTo4096BytesAreRequested) {
    const std::string dir = CPath("Programs/Velkor");
    const LocalPathRow& row = GetParam();
    PublishAround(row.entry);
    const std::string path = "/Updates/Velkor/" + row.read;
    m_site.Site().SetFault(path, testsupport::Fault::Status(200, "served"));
    CreateWindow();
    Install();
    if (!row.requested) {
        ExpectRefused(dir + "\\" + row.logged + "...");
        return;
    }
    // Requested and received; no system takes a file name that long, and the error names the
    // whole local path.
    EXPECT_EQ(RequestedPaths(),
              (std::vector<std::string>{"/" + std::string(kList), "/Updates/Velkor/Readme.txt", path}));
    EXPECT_EQ(m_errorBoxes.size(), 1u);
    if (!m_errorBoxes.empty()) {
        EXPECT_EQ(U8(m_errorBoxes[0].text),
                  "Cannot create file \"" + dir + "\\" + row.read +
                      "\". The filename, directory name, or volume label syntax is incorrect");
    }
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Скачиваем файлы...", kIni, dir + "\\Readme.txt"}));
    EXPECT_EQ(EverythingBelow(m_driveC.Path()), kOnlyReadmeInstalled);
}

INSTANTIATE_TEST_SUITE_P(InstallRun, LocalPathLengthTest, ::testing::ValuesIn(LocalPathLengthTest::Rows()),
                         testsupport::RowName());

TEST_F(InstallRunTest, FolderEndingInASeparatorDoublesIt) {
    Publish({"Velkor.exe", "Readme.txt"}, {{"Velkor.exe", "x"}, {"Readme.txt", "r"}});
    CreateWindow();
    m_form->EditPathDest->SetText(U16(CPath("Programs/Velkor") + "\\"));
    m_form->CheckBoxRun->SetChecked(true);
    Install();
    const std::string dir = CPath("Programs/Velkor") + "\\";
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Скачиваем файлы...", dir + "\\Resources\\Velkor.ini",
                                                    dir + "\\Velkor.exe", dir + "\\Readme.txt", "OK"}));
    EXPECT_EQ(ShellFiles(), std::vector<std::string>{dir + "\\Velkor.exe"});
    EXPECT_EQ(ReadFileBytes(InstallFolder() / "Readme.txt"), "r");
}

TEST_F(InstallRunTest, SiteCaptionWithTwoOrNoWww) {
    CreateWindow();
    m_form->LabelSite->SetCaption(u"www.vksoft.example/www.mirror");
    Install();
    auto requests = m_site.Site().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "http://vksoft.example/http://mirror/Updates/Velkor/Resources/Velkor.ini");

    // Without "www." no scheme is added, and a URL without one cannot be opened.
    m_site.Site().ClearRequests();
    m_form->LabelSite->SetCaption(u"vksoft.example");
    Install();
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Скачиваем файлы...", "Ошибка при получении файла - " + kIni}));
    EXPECT_EQ(m_site.Site().RequestCount(), 0u);
}

// ---- What the user does during a run ------------------------------------------------------------------

class CheckBoxReadingTest : public InstallRunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CheckBoxReadingTest, CheckBoxIsReadTwiceAtTheEnd) {
    Publish({"Velkor.exe", "Readme.txt"}, {{"Velkor.exe", "x"}, {"Readme.txt", "r"}});
    const bool startChecked = GetParam();
    CreateWindow();
    m_form->CheckBoxRun->SetChecked(startChecked);
    // The shell is called between the two readings; the user flips the box just then.
    SetShellExecuteHook([this](const ShellRequest& request) {
        m_shellCalls.push_back(request);
        m_form->CheckBoxRun->SetChecked(!m_form->CheckBoxRun->Checked());
        return reinterpret_cast<HINSTANCE>(static_cast<std::intptr_t>(SHELL_EXECUTE_OK));
    });
    Install();
    const std::string dir = CPath("Programs/Velkor");
    if (!startChecked) {
        // First reading: the folder, "Закрыть"; second: the window closes, no folder label click.
        EXPECT_EQ(ShellFiles(), std::vector<std::string>{dir});
        EXPECT_EQ(U8(m_form->tandiv->Caption()), "Закрыть");
        EXPECT_TRUE(CloseRequested());
    } else {
        // First reading: the program file; second: the folder label's click opens the folder.
        EXPECT_EQ(ShellFiles(), (std::vector<std::string>{dir + "\\Velkor.exe", dir}));
        EXPECT_EQ(U8(m_form->tandiv->Caption()), "Отмена");
        EXPECT_FALSE(CloseRequested());
    }
}

INSTANTIATE_TEST_SUITE_P(InstallRun, CheckBoxReadingTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "StartChecked" : "StartUnchecked";
                         });

struct FolderChangeRow {
    const char* name;
    const char* folder; // typed during the run, below drive C:
    bool exists;
    std::vector<std::string> shell; // below drive C:
};

class FolderChangeTest : public InstallRunTest, public ::testing::WithParamInterface<FolderChangeRow> {};

TEST_P(FolderChangeTest, FolderChangedDuringTheRun) {
    const FolderChangeRow& row = GetParam();
    Publish({"Readme.txt", "Velkor.exe"}, {{"Readme.txt", "r"}, {"Velkor.exe", "x"}});
    CreateWindow();
    if (row.exists)
        fs::create_directories(m_driveC.Path() / row.folder);
    // Typed while the run processes messages after its first entry (the first pass is at its start).
    bool typed = false;
    AtMessagePass(2, [&] {
        m_form->EditPathDest->SetText(U16(CPath(row.folder)));
        typed = true;
    });
    Install();
    ASSERT_TRUE(typed);
    EXPECT_TRUE(fs::exists(InstallFolder() / "Velkor.exe"));
    EXPECT_FALSE(fs::exists(m_driveC.Path() / row.folder / "Velkor.exe"));
    std::vector<std::string> shell;
    for (const std::string& folder : row.shell)
        shell.push_back(CPath(folder));
    EXPECT_EQ(ShellFiles(), shell);
}

// The end step opens what the box shows now, and the folder label opens it again; a new folder
// that does not exist is handed to the shell once only.
INSTANTIATE_TEST_SUITE_P(InstallRun, FolderChangeTest,
                         ::testing::Values(FolderChangeRow{"existing folder", "Other", true, {"Other", "Other"}},
                                           FolderChangeRow{"missing folder", "Nowhere", false, {"Nowhere"}}),
                         testsupport::RowName());

TEST_F(InstallRunTest, CloseDuringTheRunWaitsForItsEnd) {
    Publish({"Readme.txt", "Velkor.exe"}, {{"Readme.txt", "r"}, {"Velkor.exe", "x"}});
    CreateWindow();
    QTimer::singleShot(0, [&] { QTest::mouseClick(m_form->tandiv->Widget(), Qt::LeftButton); });
    Install();
    EXPECT_EQ(LogTexts().back(), "OK");
    EXPECT_TRUE(fs::exists(InstallFolder() / "Velkor.exe"));
    EXPECT_EQ(ShellFiles().size(), 2u);
    EXPECT_TRUE(Application->Terminated());
    EXPECT_TRUE(m_form->Widget()->isVisible());
}

TEST_F(InstallRunTest, SecondPressRunsANestedRunToItsEndFirst) {
    Publish({"Readme.txt", "Velkor.exe"}, {{"Readme.txt", "r"}, {"Velkor.exe", "x"}});
    CreateWindow();
    FakeClock clock;
    m_form->LastLogTime = clock.Value();
    int presses = 0;
    // The press reaches the window while the first run processes messages at its start.
    QTimer::singleShot(0, [&] {
        ++presses;
        clock.AdvanceMs(5);
        QTest::mouseClick(m_form->updates->Widget(), Qt::LeftButton);
    });
    clock.AdvanceMs(1000);
    Install();
    ASSERT_EQ(presses, 1);
    const std::string dir = CPath("Programs/Velkor");
    const std::vector<std::string> one = {"Скачиваем файлы...", kIni, dir + "\\Readme.txt", dir + "\\Velkor.exe", "OK"};
    std::vector<std::string> both = one;
    both.insert(both.end(), one.begin(), one.end());
    EXPECT_EQ(LogTexts(), both);
    EXPECT_EQ(ShellFiles().size(), 4u);
    // One log clock for both runs: the outer run's first line counts from the nested run's last.
    const auto lines = MemoLines();
    EXPECT_NE(lines[0].find(" (1005) - "), std::string::npos) << lines[0];
    EXPECT_NE(lines[5].find(" (0) - "), std::string::npos) << lines[5];
}

TEST_F(InstallRunTest, ExceptionFromADownloadEndsTheRunInTheErrorBox) {
    Publish({"Readme.txt", "Data", "Velkor.exe"},
            {{"Readme.txt", "r"}, {"Data", "a file on the site"}, {"Velkor.exe", "x"}});
    CreateWindow();
    fs::create_directories(InstallFolder() / "Data");
    Install();
    ASSERT_EQ(m_errorBoxes.size(), 1u);
    EXPECT_EQ(U8(m_errorBoxes[0].text),
              "Cannot create file \"" + CPath("Programs/Velkor/Data") + "\". Access is denied");
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Скачиваем файлы...", kIni, CPath("Programs/Velkor/Readme.txt")}));
    EXPECT_FALSE(fs::exists(InstallFolder() / "Velkor.exe"));
    EXPECT_TRUE(m_shellCalls.empty());
    EXPECT_FALSE(CloseRequested());
}

TEST_F(InstallRunTest, BrokenUpdateListEndsTheRunInTheErrorBox) {
    m_site.WriteFile(kList, "\xEF\xBB\xBF[UpdateFiles]\r\nVelkor.exe\r\n\xC3\x28\r\n");
    CreateWindow();
    Install();
    ASSERT_EQ(m_errorBoxes.size(), 1u);
    EXPECT_EQ(U8(m_errorBoxes[0].text),
              "No mapping for the Unicode character exists in the target multi-byte code page");
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Скачиваем файлы...", kIni}));
}

TEST_F(InstallRunTest, ASecondRunClearsTheFirstRunsLogButKeepsClose) {
    Publish({"Readme.txt", "Velkor.exe"}, {{"Readme.txt", "r"}, {"Velkor.exe", "x"}});
    CreateWindow();
    Install();
    ASSERT_EQ(U8(m_form->tandiv->Caption()), "Закрыть");
    fs::remove(m_site.Root() / kList);
    Install();
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Скачиваем файлы...", "Ошибка при получении файла - " + kIni}));
    EXPECT_EQ(U8(m_form->tandiv->Caption()), "Закрыть");
    // The failed second run kept the files of the first.
    EXPECT_EQ(ReadFileBytes(InstallFolder() / "Readme.txt"), "r");
}

// ---- Names as the platform reads them ---------------------------------------------------------------

// "#" and "%" are ordinary characters of a file name: the URL built from the entry names that very
// file, where a URL read as written would fetch "Data/C" or "xA.txt".
TEST_F(InstallRunTest, HashAndPercentInAnEntryFetchThatVeryFile) {
    Publish({"Data\\C# Notes.txt", "x%41.txt", "100%.txt", "Velkor.exe"}, {{"Data/C# Notes.txt", "notes"},
                                                                           {"x%41.txt", "percent"},
                                                                           {"100%.txt", "full"},
                                                                           {"Velkor.exe", "program"},
                                                                           {"Data/C", "wrong file"},
                                                                           {"xA.txt", "wrong file"}});
    CreateWindow();
    Install();
    const std::string dir = CPath("Programs/Velkor");
    EXPECT_EQ(LogTexts(),
              (std::vector<std::string>{"Скачиваем файлы...", kIni, dir + "\\Data\\C# Notes.txt", dir + "\\x%41.txt",
                                        dir + "\\100%.txt", dir + "\\Velkor.exe", "OK"}));
    EXPECT_EQ(ReadFileBytes(InstallFolder() / "Data" / "C# Notes.txt"), "notes");
    EXPECT_EQ(ReadFileBytes(InstallFolder() / "x%41.txt"), "percent");
    EXPECT_EQ(ReadFileBytes(InstallFolder() / "100%.txt"), "full");
    EXPECT_EQ(ReadFileBytes(InstallFolder() / "Velkor.exe"), "program");
    EXPECT_EQ(EverythingBelow(InstallFolder()),
              (std::vector<std::string>{"100%.txt", "Data/", "Data/C# Notes.txt", "Resources/", "Resources/Velkor.ini",
                                        "Velkor.exe", "x%41.txt"}));
    EXPECT_EQ(RequestedPaths(), (std::vector<std::string>{"/" + std::string(kList), "/Updates/Velkor/Data/C# Notes.txt",
                                                          "/Updates/Velkor/x%41.txt", "/Updates/Velkor/100%.txt",
                                                          "/Updates/Velkor/Velkor.exe"}));
    // On the wire: the escapes of the entry's own characters, the layer's "%20" for the blank.
    const auto requests = m_site.Site().Requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_TRUE(requests[1].target.ends_with("/Updates/Velkor/Data/C%23%20Notes.txt")) << requests[1].target;
    EXPECT_TRUE(requests[2].target.ends_with("/Updates/Velkor/x%2541.txt")) << requests[2].target;
    EXPECT_TRUE(requests[3].target.ends_with("/Updates/Velkor/100%25.txt")) << requests[3].target;
}

// An install folder whose name no Windows folder can hold, be it letters that the system code page
// lacks (they arrive as "?") or a forbidden character, cannot be made: the run logs that alone.
TEST_F(InstallRunTest, InstallFolderThatNoWindowsNameCanHoldIsNotMade) {
    Publish({"Velkor.exe", "Readme.txt"}, {{"Velkor.exe", "x"}, {"Readme.txt", "y"}});
    CreateWindow();
    struct Row {
        const char* name;
        std::string typed;
        std::string logged;
    };
    const Row rows[] = {
        {"letters outside the code page", "C:\\Λήψεις\\Velkor", "C:\\??????\\Velkor"},
        {"a forbidden character", "C:\\Programs|x\\Velkor", "C:\\Programs|x\\Velkor"},
        {"a colon inside", "C:\\a:b\\Velkor", "C:\\a:b\\Velkor"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_site.Site().ClearRequests();
        m_form->EditPathDest->SetText(U16(row.typed));
        Install();
        EXPECT_EQ(LogTexts(), std::vector<std::string>{"Не могу создать директорию " + row.logged});
        EXPECT_EQ(m_site.Site().RequestCount(), 0u);
        EXPECT_TRUE(fs::is_empty(m_driveC.Path())) << EverythingBelow(m_driveC.Path()).front();
    }
    EXPECT_TRUE(m_shellCalls.empty());
    EXPECT_TRUE(m_errorBoxes.empty());
}

// Windows drops the dots and blanks that end a file name: an entry "Velkor.exe " updates the
// program itself instead of making a second file beside it. The URL keeps the entry as written.
TEST_F(InstallRunTest, TrailingDotsAndBlanksOfAnEntryNameTheSameFile) {
    Publish({"Velkor.exe ", "Readme.txt.", "Data\\words.txt . "},
            {{"Velkor.exe ", "new program"}, {"Readme.txt.", "new readme"}, {"Data/words.txt . ", "words"}});
    fs::create_directories(InstallFolder());
    std::ofstream(InstallFolder() / "Velkor.exe") << "old program";
    CreateWindow();
    Install();
    const std::string dir = CPath("Programs/Velkor");
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Скачиваем файлы...", kIni, dir + "\\Velkor.exe ",
                                                    dir + "\\Readme.txt.", dir + "\\Data\\words.txt . ", "OK"}));
    EXPECT_EQ(ReadFileBytes(InstallFolder() / "Velkor.exe"), "new program");
    EXPECT_EQ(ReadFileBytes(InstallFolder() / "Readme.txt"), "new readme");
    EXPECT_EQ(ReadFileBytes(InstallFolder() / "Data" / "words.txt"), "words");
    EXPECT_EQ(EverythingBelow(InstallFolder()),
              (std::vector<std::string>{"Data/", "Data/words.txt", "Readme.txt", "Resources/", "Resources/Velkor.ini",
                                        "Velkor.exe"}));
    EXPECT_EQ(RequestedPaths(),
              (std::vector<std::string>{"/" + std::string(kList), "/Updates/Velkor/Velkor.exe ",
                                        "/Updates/Velkor/Readme.txt.", "/Updates/Velkor/Data/words.txt . "}));
}

// ---- Answers that are not the file ------------------------------------------------------------------

struct NotTheFileRow {
    const char* name;
    std::string head; // the site's answer for the program file, then bodyBytes of it
    std::uint64_t bodyBytes;
};

constexpr std::size_t kProgramSize = 307217;

class NotTheFileTest : public InstallRunTest, public ::testing::WithParamInterface<NotTheFileRow> {
public:
    static std::vector<NotTheFileRow> Rows() {
        const std::string size = std::to_string(kProgramSize);
        return {
            // The run asks for no range, so the first 1000 bytes are all a partial answer brings.
            {"partial answer to a request without a range",
             "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-999/" + size +
                 "\r\nContent-Length: 1000\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n",
             1000},
            // curl would take the last length and stop after 10 bytes.
            {"two different lengths",
             "HTTP/1.1 200 OK\r\nContent-Length: " + size +
                 "\r\nContent-Length: 10\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n",
             kProgramSize},
        };
    }
};

// The program file, second in the list, is answered with something other than itself: the run
// ends at it with the error line, its former copy keeps its content and the file before it stays
// installed; nothing else is left, not even a hidden copy, and nothing reaches the shell.
TEST_P(NotTheFileTest, AnswerThatIsNotTheFileEndsTheRunAndKeepsTheFormerFile) {
    const NotTheFileRow& row = GetParam();
    const std::string program = Letters(kProgramSize);
    Publish({"Readme.txt", "Velkor.exe", "Data\\words.txt"},
            {{"Readme.txt", "read me\r\n"}, {"Velkor.exe", program}, {"Data/words.txt", "alpha\n"}});
    m_site.Site().SetFault("/Updates/Velkor/Velkor.exe", testsupport::Fault::Raw(row.head, row.bodyBytes));
    fs::create_directories(InstallFolder());
    const std::string former = std::string("MZ former program\0\x90", 19);
    testsupport::WriteFileBytes(InstallFolder() / "Velkor.exe", former);
    CreateWindow();
    m_form->CheckBoxRun->SetChecked(true);
    Install();
    const std::string dir = CPath("Programs/Velkor");
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Скачиваем файлы...", kIni, dir + "\\Readme.txt",
                                                    kFailure + dir + "\\Velkor.exe"}));
    EXPECT_TRUE(ReadFileBytes(InstallFolder() / "Velkor.exe") == former);
    EXPECT_EQ(ReadFileBytes(InstallFolder() / "Readme.txt"), "read me\r\n");
    EXPECT_TRUE(ReadFileBytes(InstallFolder() / "Resources" / "Velkor.ini") == ReadFileBytes(m_site.Root() / kList));
    EXPECT_EQ(EverythingBelow(m_driveC.Path()),
              (std::vector<std::string>{"Programs/", "Programs/Velkor/", "Programs/Velkor/Readme.txt",
                                        "Programs/Velkor/Resources/", "Programs/Velkor/Resources/Velkor.ini",
                                        "Programs/Velkor/Velkor.exe"}));
    EXPECT_EQ(RequestedPaths(), (std::vector<std::string>{"/" + std::string(kList), "/Updates/Velkor/Readme.txt",
                                                          "/Updates/Velkor/Velkor.exe"}));
    EXPECT_TRUE(m_shellCalls.empty());
    EXPECT_TRUE(m_errorBoxes.empty());
    EXPECT_EQ(U8(m_form->tandiv->Caption()), "Отмена");
    EXPECT_FALSE(CloseRequested());
}

INSTANTIATE_TEST_SUITE_P(InstallRun, NotTheFileTest, ::testing::ValuesIn(NotTheFileTest::Rows()),
                         testsupport::RowName());

// ---- Names that end in a dot or a blank, and colons in native paths ----

// The native folder that the shell layer opens for a request the window made.
std::string OpenedFolder(const ShellRequest& request) {
    if (!request.file)
        return "<null>";
    const ShellAction action = ResolveShellTarget(*request.file);
    if (action.kind != ShellActionKind::OpenWithXdg || action.argv.size() != 2)
        return "<not a folder opened by xdg-open>";
    return action.argv[1];
}

struct DotEntryRow {
    const char* name;
    std::vector<std::string> entries;
    std::vector<std::string> existing;                      // folders in the install folder beforehand
    std::vector<std::pair<std::string, std::string>> files; // installed: where, and the bytes
    std::vector<std::string> tree; // the install folder afterwards, as EverythingBelow lists it
};

class EntryFolderEndingInADotTest : public InstallRunTest, public ::testing::WithParamInterface<DotEntryRow> {};

// The folder "Data." or "Data.." of an entry is "Data", as Windows reads "Data.": the folder made
// for the entry is the one its file is written into, and an entry "Data\..." shares it. A folder "Data." that the
// install folder already holds is that folder, and no "Data" is made beside it.
TEST_P(EntryFolderEndingInADotTest, TheFolderMadeIsTheFolderWrittenInto) {
    const DotEntryRow& row = GetParam();
    Publish(row.entries, {{"Data./notes.txt", "notes\r\n"},
                          {"Data../notes.txt", "notes\r\n"},
                          {"Data/words.txt", "words"},
                          {"Velkor.exe", std::string("MZ\0\x90", 4)}});
    for (const std::string& folder : row.existing)
        fs::create_directories(InstallFolder() / folder);
    CreateWindow();
    m_form->CheckBoxRun->SetChecked(false);
    Install();
    const std::string dir = CPath("Programs/Velkor");
    std::vector<std::string> log = {"Скачиваем файлы...", kIni};
    for (const std::string& entry : row.entries)
        log.push_back(dir + "\\" + entry);
    log.push_back("OK");
    EXPECT_EQ(LogTexts(), log);
    for (const auto& [file, bytes] : row.files)
        EXPECT_EQ(ReadFileBytes(InstallFolder() / file), bytes) << file;
    std::vector<std::string> everything = {"Programs/", "Programs/Velkor/"};
    for (const std::string& name : row.tree)
        everything.push_back("Programs/Velkor/" + name);
    EXPECT_EQ(EverythingBelow(m_driveC.Path()), everything);
    EXPECT_TRUE(m_errorBoxes.empty());
    ASSERT_EQ(ShellFiles(), (std::vector<std::string>{dir, dir}));
    for (const ShellRequest& request : m_shellCalls)
        EXPECT_EQ(OpenedFolder(request), InstallFolder().string());
}

INSTANTIATE_TEST_SUITE_P(
    InstallRun, EntryFolderEndingInADotTest,
    ::testing::Values(
        DotEntryRow{"made by the run, shared with an entry without the dot",
                    {"Data.\\notes.txt", "Data\\words.txt", "Velkor.exe"},
                    {},
                    {{"Data/notes.txt", "notes\r\n"}, {"Data/words.txt", "words"}, {"Velkor.exe", {"MZ\0\x90", 4}}},
                    {"Data/", "Data/notes.txt", "Data/words.txt", "Resources/", "Resources/Velkor.ini", "Velkor.exe"}},
        DotEntryRow{"two dots, made by the run",
                    {"Data..\\notes.txt", "Velkor.exe"},
                    {},
                    {{"Data/notes.txt", "notes\r\n"}, {"Velkor.exe", {"MZ\0\x90", 4}}},
                    {"Data/", "Data/notes.txt", "Resources/", "Resources/Velkor.ini", "Velkor.exe"}},
        DotEntryRow{"there as written",
                    {"Data.\\notes.txt", "Velkor.exe"},
                    {"Data."},
                    {{"Data./notes.txt", "notes\r\n"}, {"Velkor.exe", {"MZ\0\x90", 4}}},
                    {"Data./", "Data./notes.txt", "Resources/", "Resources/Velkor.ini", "Velkor.exe"}}),
    testsupport::RowName());

struct DotFolderRow {
    const char* name;
    std::string typed;                 // the install folder, below drive C:
    std::vector<std::string> existing; // folders below drive C: beforehand
    std::string folder;                // the native folder installed into and opened, below drive C:
};

class InstallFolderEndingInADotOrABlankTest : public InstallRunTest,
                                              public ::testing::WithParamInterface<DotFolderRow> {};

// A typed folder "Velkor." is "Velkor", as on Windows, and so are "Velkor.." and "My Apps " for
// "My Apps": the files go where the folder was made. A folder that exists as written, which
// Linux can hold and the folder dialog offers, is that folder. Either way the run makes, fills
// and opens one folder, and leaves no sibling.
TEST_P(InstallFolderEndingInADotOrABlankTest, OneFolderIsMadeFilledAndOpened) {
    const DotFolderRow& row = GetParam();
    Publish({"Velkor.exe", "Data\\words.txt"}, {{"Velkor.exe", "program"}, {"Data/words.txt", "words\n"}});
    for (const std::string& folder : row.existing)
        fs::create_directories(m_driveC.Path() / folder);
    CreateWindow();
    const std::string dir = CPath(row.typed);
    m_form->EditPathDest->SetText(U16(dir));
    m_form->CheckBoxRun->SetChecked(false);
    Install();
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Скачиваем файлы...", dir + "\\Resources\\Velkor.ini",
                                                    dir + "\\Velkor.exe", dir + "\\Data\\words.txt", "OK"}));
    const fs::path folder = m_driveC.Path() / row.folder;
    EXPECT_EQ(ReadFileBytes(folder / "Velkor.exe"), "program");
    EXPECT_EQ(ReadFileBytes(folder / "Data" / "words.txt"), "words\n");
    std::vector<std::string> expected = {"Programs/"};
    for (const std::string& existing : row.existing)
        expected.push_back(existing + "/");
    for (const char* name : {"/", "/Data/", "/Data/words.txt", "/Resources/", "/Resources/Velkor.ini", "/Velkor.exe"})
        expected.push_back(row.folder + name);
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(EverythingBelow(m_driveC.Path()), expected);
    EXPECT_TRUE(m_errorBoxes.empty());
    // The end of the run opens the folder, and the folder label's handler opens it again.
    ASSERT_EQ(ShellFiles(), (std::vector<std::string>{dir, dir}));
    for (const ShellRequest& request : m_shellCalls)
        EXPECT_EQ(OpenedFolder(request), folder.string());
    EXPECT_EQ(U8(m_form->tandiv->Caption()), "Закрыть");
}

INSTANTIATE_TEST_SUITE_P(
    InstallRun, InstallFolderEndingInADotOrABlankTest,
    ::testing::Values(DotFolderRow{"typed with a dot, made by the run", "Programs/Velkor.", {}, "Programs/Velkor"},
                      DotFolderRow{"typed with two dots, made by the run", "Programs/Velkor..", {}, "Programs/Velkor"},
                      DotFolderRow{"typed with a blank, made by the run", "Programs/My Apps ", {}, "Programs/My Apps"},
                      DotFolderRow{"there with a dot", "Programs/Velkor.", {"Programs/Velkor."}, "Programs/Velkor."},
                      DotFolderRow{
                          "there with a blank", "Programs/My Apps ", {"Programs/My Apps "}, "Programs/My Apps "},
                      DotFolderRow{"there with a dot beside the folder without it",
                                   "Programs/Velkor.",
                                   {"Programs/Velkor", "Programs/Velkor."},
                                   "Programs/Velkor."}),
    testsupport::RowName());

// Hands ShellExecuteA to the real shell layer, with a recording xdg-open first on PATH.
class InstallRunRealShellTest : public InstallRunTest {
protected:
    void SetUp() override {
        InstallRunTest::SetUp();
        m_xdgOpen.emplace(m_env);
    }

    std::optional<RecordingXdgOpen> m_xdgOpen;
};

// A share the desktop mounted has a ":" in its name. Chosen in the folder dialog, it comes back as
// a native absolute path, where a ":" is an ordinary character: the run installs into it, and the
// folder label opens it.
TEST_F(InstallRunRealShellTest, FolderWithAColonChosenInTheDialogIsInstalledIntoAndOpened) {
    Publish({"Velkor.exe", "Data\\words.txt"}, {{"Velkor.exe", "program"}, {"Data/words.txt", "words\n"}});
    testsupport::TempDir mounts;
    const fs::path share = mounts.Path() / "gvfs" / "smb-share:server=host,share=data";
    fs::create_directories(share);
    CreateWindow();
    m_dialogOk = true;
    m_dialogChoice = U16(share.string());
    QTest::mouseClick(m_form->SBOpenPathDest->Widget(), Qt::LeftButton);
    ASSERT_EQ(m_dialogs.size(), 1u);
    const std::string dir = U8(m_form->EditPathDest->Text());
    ASSERT_EQ(dir, share.string());
    m_form->CheckBoxRun->SetChecked(false);

    Install();
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Скачиваем файлы...", dir + "\\Resources\\Velkor.ini",
                                                    dir + "\\Velkor.exe", dir + "\\Data\\words.txt", "OK"}));
    EXPECT_EQ(ReadFileBytes(share / "Velkor.exe"), "program");
    EXPECT_EQ(ReadFileBytes(share / "Data" / "words.txt"), "words\n");
    const std::string s = "gvfs/smb-share:server=host,share=data/";
    EXPECT_EQ(EverythingBelow(mounts.Path()),
              (std::vector<std::string>{"gvfs/", s, s + "Data/", s + "Data/words.txt", s + "Resources/",
                                        s + "Resources/Velkor.ini", s + "Velkor.exe"}));
    EXPECT_TRUE(fs::is_empty(m_driveC.Path()));
    EXPECT_TRUE(m_errorBoxes.empty());
    // The end of the run and the folder label's handler each hand the folder to xdg-open.
    const std::vector<std::string> opened = {share.string()};
    EXPECT_EQ(m_xdgOpen->TakeCalls(2), (std::vector<std::vector<std::string>>{opened, opened}));

    QTest::mouseClick(m_form->Label1->Widget(), Qt::LeftButton);
    EXPECT_EQ(m_xdgOpen->TakeCalls(1), std::vector<std::vector<std::string>>{opened});
    EXPECT_TRUE(m_shellCalls.empty());
}

// What the real folder dialog returns names the very folder chosen: below a drive in the drive's
// form, unless a name there holds a ":", which a drive path refuses; then as a native absolute
// path.
TEST_F(InstallRunTest, RealFolderDialogReturnsAPathThatNamesTheFolderChosen) {
    testsupport::TempDir outside;
    struct Row {
        const char* name;
        fs::path folder;
        std::string returned;
    };
    const Row rows[] = {
        {"below drive C:", m_driveC.Path() / "gvfs" / "plain", CPath("gvfs/plain")},
        {"a colon below drive C:", m_driveC.Path() / "gvfs" / "smb-share:server=host,share=data",
         (m_driveC.Path() / "gvfs" / "smb-share:server=host,share=data").string()},
        {"a colon outside every drive", outside.Path() / "smb-share:server=host,share=data",
         (outside.Path() / "smb-share:server=host,share=data").string()},
        {"a dot below drive C:, beside the folder without it", m_driveC.Path() / "Programs" / "Velkor.",
         CPath("Programs/Velkor.")},
        {"a blank below drive C:", m_driveC.Path() / "Programs" / "My Apps ", CPath("Programs/My Apps ")},
    };
    fs::create_directories(m_driveC.Path() / "Programs" / "Velkor");
    CreateWindow();
    SetSelectDirectoryHook({});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::create_directories(row.folder);
        // The user picks the folder in the dialog's tree and presses OK.
        m_form->EditPathDest->SetText(u"");
        bool answered = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QWidget* dialog = QApplication::activeModalWidget();
            if (dialog == nullptr)
                return;
            poll.stop();
            auto* tree = dialog->findChild<QTreeView*>();
            auto* model = tree ? qobject_cast<QFileSystemModel*>(tree->model()) : nullptr;
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            if (model == nullptr || buttons == nullptr) {
                dialog->close();
                return;
            }
            tree->setCurrentIndex(model->index(QString::fromStdString(row.folder.string())));
            buttons->button(QDialogButtonBox::Ok)->click();
            answered = true;
        });
        poll.start(10);
        QTest::mouseClick(m_form->SBOpenPathDest->Widget(), Qt::LeftButton);
        ASSERT_TRUE(answered);
        const UnicodeString returned = m_form->EditPathDest->Text();
        EXPECT_EQ(U8(returned), row.returned);
        std::string native;
        DWORD code = ERROR_SUCCESS;
        EXPECT_TRUE(MapPath(returned, native, code)) << code;
        EXPECT_EQ(native, row.folder.string());
    }
}

// ---- Files named like hidden copies, and copies of live downloads ----

// What the install folder holds when the run starts.
enum class Beforehand {
    Nothing,
    FormerInstall,      // both files, with former contents
    RunOfAnotherProcess // whatever a whole run of another installer process left
};

struct HiddenNameRow {
    std::string name;
    Beforehand before;
    std::string notesEntry; // how the update list names Data\notes.txt
    bool unnamed;
};

class HiddenCopyNameTest : public InstallRunTest, public ::testing::WithParamInterface<HiddenNameRow> {};

std::vector<HiddenNameRow> HiddenNameRows() {
    const struct {
        const char* name;
        Beforehand before;
        const char* notesEntry;
    } cases[] = {
        {"into an empty folder", Beforehand::Nothing, "Data\\notes.txt"},
        {"over a former install", Beforehand::FormerInstall, "Data\\notes.txt"},
        {"after a run of another process", Beforehand::RunOfAnotherProcess, "Data\\notes.txt"},
        // The folder of notes.txt is spelt "Data\\": a second spelling of a folder that the run
        // has already written into.
        {"over a former install, the folder spelt twice", Beforehand::FormerInstall, "Data\\\\notes.txt"},
    };
    std::vector<HiddenNameRow> rows;
    for (const auto& c : cases)
        for (const bool unnamed : {true, false})
            rows.push_back({std::string(c.name) + (unnamed ? ", unnamed file" : ", named file forced"), c.before,
                            c.notesEntry, unnamed});
    return rows;
}

// An update list may name a file whose name has the form of a hidden copy. It is a file of the
// program like any other: installing the file it belongs to next must not take it for a copy that
// a killed download left, whatever the folder held before and however the list spells the folder.
TEST_P(HiddenCopyNameTest, FileNamedLikeAHiddenCopyStaysInstalled) {
    const HiddenNameRow& row = GetParam();
    if (row.unnamed && !testsupport::UnnamedFilesWorkIn(m_driveC.Path()))
        GTEST_SKIP() << "the temporary folder's file system has no unnamed files";
    const ScopedReplacingWay replacingWay(row.unnamed);
    const std::string hiddenEntry = "Data\\.notes.txt.part-Ab3dE5gH";
    const std::string hiddenBody = "a file of the program, named like a hidden copy\n";
    const std::string notesBody = "the notes\n";
    const std::string dir = CPath("Programs/Velkor");
    const std::vector<std::string> log = {"Скачиваем файлы...", kIni, dir + "\\" + hiddenEntry,
                                          dir + "\\" + row.notesEntry, "OK"};
    auto publish = [&](const std::string& version) {
        Publish({hiddenEntry, row.notesEntry},
                {{"Data/.notes.txt.part-Ab3dE5gH", version + hiddenBody}, {"Data/notes.txt", version + notesBody}});
    };

    switch (row.before) {
    case Beforehand::Nothing:
        break;
    case Beforehand::FormerInstall:
        testsupport::WriteFileBytes(InstallFolder() / "Data" / ".notes.txt.part-Ab3dE5gH", "former hidden-named\n");
        testsupport::WriteFileBytes(InstallFolder() / "Data" / "notes.txt", "former notes\n");
        break;
    case Beforehand::RunOfAnotherProcess: {
        publish("first run: ");
        ChildProcess firstRun(StartAnotherInstaller(row.unnamed, {"run", dir}));
        ASSERT_TRUE(firstRun.Started());
        const int status = firstRun.Wait();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first run did not end as expected";
        ASSERT_EQ(ReadFileBytes(InstallFolder() / "Data" / ".notes.txt.part-Ab3dE5gH"), "first run: " + hiddenBody);
        ASSERT_EQ(ReadFileBytes(InstallFolder() / "Data" / "notes.txt"), "first run: " + notesBody);
        m_site.Site().ClearRequests();
        break;
    }
    }
    publish("");

    CreateWindow();
    Install();

    EXPECT_EQ(LogTexts(), log);
    EXPECT_EQ(ReadFileBytes(InstallFolder() / "Data" / ".notes.txt.part-Ab3dE5gH"), hiddenBody);
    EXPECT_EQ(ReadFileBytes(InstallFolder() / "Data" / "notes.txt"), notesBody);
    EXPECT_EQ(
        EverythingBelow(m_driveC.Path()),
        (std::vector<std::string>{"Programs/", "Programs/Velkor/", "Programs/Velkor/Data/",
                                  "Programs/Velkor/Data/.notes.txt.part-Ab3dE5gH", "Programs/Velkor/Data/notes.txt",
                                  "Programs/Velkor/Resources/", "Programs/Velkor/Resources/Velkor.ini"}));
    std::string notesPath = "/Updates/Velkor/" + row.notesEntry;
    std::replace(notesPath.begin(), notesPath.end(), '\\', '/');
    EXPECT_EQ(RequestedPaths(), (std::vector<std::string>{"/" + std::string(kList),
                                                          "/Updates/Velkor/Data/.notes.txt.part-Ab3dE5gH", notesPath}));
    EXPECT_TRUE(m_errorBoxes.empty());
}

INSTANTIATE_TEST_SUITE_P(InstallRun, HiddenCopyNameTest, ::testing::ValuesIn(HiddenNameRows()), testsupport::RowName());

} // namespace
} // namespace guitest
