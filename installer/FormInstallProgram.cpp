// Compiled with the Windows-1251 execution character set: every narrow literal below is an
// 8-bit string in the program's code page.
#include "FormInstallProgram.h"

#include <memory>

#include "StringHelpers.h"
#include "inet/WinInet.h"
#include "rtl/CodePage.h"
#include "shell/ShellApi.h"
#include "vcl/FileCtrl.h"

TFormInstallProgram* FormInstallProgram = nullptr;

namespace {

// The maker's site and support address, and those of the second branding.
const AnsiString MakerSiteHost = "www.vksoft.example";
const AnsiString MakerEmail = "velkor@vksoft.example";
const AnsiString KembitSiteHost = "www.kembit.example";
const AnsiString KembitEmail = "support@kembit.example";

constexpr int MaxLogLines = 21600;
// A download reads at most MaxReads blocks: a file larger than 1,024,000,000 bytes is not
// downloaded (it fails like a body cut short), which also keeps the byte count within an Integer.
constexpr DWORD BlockSize = 10240;
constexpr int MaxReads = 100000;

// One rewrite of the memo's whole text through the system code page.
void RewriteMemo(TMemo* Memo, AnsiString Search, AnsiString Replace) {
    Memo->SetText(AnsiToUnicode(ReplaceAll(UnicodeToAnsi(Memo->Text()), Search, Replace)));
}

// Closes an internet handle on every path out of a download, an exception included.
class TInternetHandle {
public:
    explicit TInternetHandle(HINTERNET Handle) : m_handle(Handle) {}
    ~TInternetHandle() { Close(); }
    TInternetHandle(const TInternetHandle&) = delete;
    TInternetHandle& operator=(const TInternetHandle&) = delete;
    HINTERNET Get() const { return m_handle; }
    void Close() {
        if (m_handle)
            InternetCloseHandle(m_handle);
        m_handle = nullptr;
    }

private:
    HINTERNET m_handle;
};

} // namespace

TFormInstallProgram::TFormInstallProgram(TComponent* Owner) : TForm(Owner) {
    ReadForm("TFormInstallProgram",
             {{
                  PublishedField("PanelTop", PanelTop),
                  PublishedField("Label1", Label1),
                  PublishedField("SBOpenPathDest", SBOpenPathDest),
                  PublishedField("EditPathDest", EditPathDest),
                  PublishedField("updates", updates),
                  PublishedField("tandiv", tandiv),
                  PublishedField("CheckBoxRun", CheckBoxRun),
                  PublishedField("MemoInform", MemoInform),
                  PublishedField("StatusBar1", StatusBar1),
                  PublishedField("LabelSite", LabelSite),
              },
              {
                  PublishedMethod("SBOpenPathDestClick", this, &TFormInstallProgram::SBOpenPathDestClick),
                  PublishedMethod("tandivClick", this, &TFormInstallProgram::tandivClick),
                  PublishedMethod("updatesClick", this, &TFormInstallProgram::updatesClick),
                  PublishedMethod("Label1Click", this, &TFormInstallProgram::Label1Click),
                  PublishedMethod("Label1MouseLeave", this, &TFormInstallProgram::Label1MouseLeave),
                  PublishedMethod("Label1MouseMove", this, &TFormInstallProgram::Label1MouseMove),
                  PublishedMethod("LabelSiteClick", this, &TFormInstallProgram::LabelSiteClick),
                  PublishedMethod("EditPathDestChange", this, &TFormInstallProgram::EditPathDestChange),
                  PublishedMethod("FormShow", this, &TFormInstallProgram::FormShow),
              }});
    LastLogTime = 0.0;
    ProgramName = "";
}

TFormInstallProgram::~TFormInstallProgram() = default;

// ---- Log ------------------------------------------------------------------------------------------

void TFormInstallProgram::AddLog(AnsiString Text) {
    if (MemoInform->Lines()->Count() > MaxLogLines)
        MemoInform->Lines()->Clear();
    const TDateTime CurrentTime = Now();
    // The low 32 bits of the interval, read as signed: exact below 2^31 ms.
    const Integer Interval = static_cast<Integer>(static_cast<Cardinal>(MilliSecondsBetween(CurrentTime, LastLogTime)));
    const AnsiString Line = FormatLogTime(CurrentTime) + " (" + IntToStrA(Interval) + ") - " + Text;
    MemoInform->Lines()->Add(AnsiToUnicode(Line));
    LastLogTime = CurrentTime;
}

// ---- Download -------------------------------------------------------------------------------------

// Splits at "\" alone, as the run-time library does: an entry written with "/" does not get its
// folders made, and its download fails when they are missing. Kept so: update lists are written
// with "\".
AnsiString TFormInstallProgram::GetFileDir(AnsiString FileName) {
    AnsiString Dir = ExtractFileDir(FileName);
    if (Dir.size() == 3 && Dir.find('\\') == 2)
        Dir.resize(2);
    return Dir;
}

bool TFormInstallProgram::CheckDir(AnsiString Dir, bool Log) {
    if (DirectoryExists(AnsiToUnicode(Dir)))
        return true;
    ForceDirectories(AnsiToUnicode(Dir));
    if (DirectoryExists(AnsiToUnicode(Dir)))
        return true;
    if (Log)
        AddLog("Не могу создать директорию - " + Dir);
    return false;
}

int TFormInstallProgram::DownloadFile(AnsiString Url, AnsiString LocalFile) {
    if (Url == "")
        return 0;
    if (LocalFile == "")
        return 0;
    TInternetHandle Internet(InternetOpenA("", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    if (!Internet.Get())
        return -2;
    TInternetHandle UrlHandle(
        InternetOpenUrlA(Internet.Get(), Url.c_str(), nullptr, 0,
                         INTERNET_FLAG_RELOAD | INTERNET_FLAG_PASSIVE | INTERNET_FLAG_NO_CACHE_WRITE, 0));
    if (!UrlHandle.Get())
        return -1;
    // Only a success status brings the file. An error status brings an error page, and a
    // redirect that could not be followed (no usable Location) a page of its own; neither is the
    // file. A response without an HTTP status (ftp) has none to check.
    DWORD Status = 0;
    DWORD StatusSize = sizeof(Status);
    if (HttpQueryInfoA(UrlHandle.Get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &Status, &StatusSize,
                       nullptr) &&
        (Status < 200 || Status > 299))
        return -1;

    CheckDir(GetFileDir(LocalFile), true);
    // The body goes to a temporary file beside the local file and replaces it only when it came
    // whole: a failed download never costs a former file its content.
    auto Stream = std::make_unique<TReplacingFileStream>(AnsiToUnicode(LocalFile));
    Byte Buffer[BlockSize];
    Integer Total = 0;
    bool Complete = false;
    for (int Reads = 0;; ++Reads) {
        DWORD Count = 0;
        if (Reads == MaxReads) {
            // The bound is reached: only a body that ends exactly here is whole.
            Complete = InternetReadFile(UrlHandle.Get(), Buffer, 1, &Count) && Count == 0;
            break;
        }
        if (!InternetReadFile(UrlHandle.Get(), Buffer, BlockSize, &Count))
            break;
        if (Count == 0) {
            Complete = true;
            break;
        }
        if (Stream->Write(Buffer, static_cast<Integer>(Count)) != static_cast<Integer>(Count))
            break;
        Total += static_cast<Integer>(Count);
    }
    UrlHandle.Close();
    Complete = Complete && Total > 0 && Stream->Commit();
    Stream.reset();
    Internet.Close();
    return Complete ? Total : 0;
}

// ---- Install run ----------------------------------------------------------------------------------

void TFormInstallProgram::updatesClick(TObject* Sender) {
    MemoInform->Lines()->Clear();
    Application->ProcessMessages();
    const AnsiString InstallDir = UnicodeToAnsi(EditPathDest->Text());
    if (!ForceDirectories(AnsiToUnicode(InstallDir))) {
        AddLog("Не могу создать директорию " + InstallDir);
        return;
    }
    AddLog("Скачиваем файлы...");
    const AnsiString BaseUrl =
        ReplaceAll(UnicodeToAnsi(LabelSite->Caption()), "www.", "http://") + "/Updates/" + ProgramName;
    const AnsiString IniRelativePath = "Resources\\" + ProgramName + ".ini";
    const AnsiString IniFile = InstallDir + "\\" + IniRelativePath;
    int Result = DownloadFile(BaseUrl + "/" + FileUrlPath(IniRelativePath), IniFile);
    if (Result < 1) {
        AddLog("Ошибка при получении файла - " + IniFile);
        return;
    }
    AddLog(IniFile);
    {
        const auto FileList = std::make_unique<TStringList>();
        const auto EntryList = std::make_unique<TStringList>();
        FileList->LoadFromFile(AnsiToUnicode(IniFile));
        ReadIniSection(FileList.get(), EntryList.get(), "UpdateFiles");
        // Fewer than two entries fail the run, even a single entry that names another file: the
        // maker's lists name the update list itself among their entries, so a list of one is taken
        // to name only itself, with nothing to install.
        if (EntryList->Count() - 1 <= 0) {
            AddLog("Ошибка при получении файла - " + IniFile);
            Result = -1;
        } else {
            for (int i = 0; i < EntryList->Count(); ++i) {
                const AnsiString Entry = UnicodeToAnsi(EntryList->Strings(i));
                // The update list names itself (and anything whose name begins with its own, letter
                // case counting); it was downloaded already, so such entries are skipped.
                if (Entry.compare(0, IniRelativePath.size(), IniRelativePath) == 0)
                    continue;
                // A refused entry is never requested and fails the run like a failed download.
                const bool Allowed = EntryMayBeDownloaded(InstallDir, Entry);
                const AnsiString LocalFile = EntryLocalPath(InstallDir, Entry);
                Result = Allowed ? DownloadFile(BaseUrl + "/" + FileUrlPath(Entry), LocalFile) : -1;
                if (Result <= 0) {
                    AddLog("Ошибка при получении файла - " + LocalFile);
                    break;
                }
                AddLog(LocalFile);
                Application->ProcessMessages();
            }
        }
    }
    if (Result <= 0)
        return;

    AddLog("OK");
    AnsiString Target = InstallDir + "\\" + ProgramName + ".exe";
    if (!CheckBoxRun->Checked()) {
        Target = UnicodeToAnsi(EditPathDest->Text());
        tandiv->SetCaption(AnsiToUnicode("Закрыть"));
    }
    ShellExecuteA(Handle(), nullptr, Target.c_str(), nullptr, nullptr, SW_RESTORE);
    if (CheckBoxRun->Checked())
        Close();
    else
        Label1Click(nullptr);
}

// ---- Branding and default install folder ------------------------------------------------------------

void TFormInstallProgram::FormShow(TObject* Sender) {
    RewriteMemo(MemoInform, "Velkor", ProgramName);
    if (ProgramName == "Kembit") {
        LabelSite->SetCaption(AnsiToUnicode(KembitSiteHost));
        RewriteMemo(MemoInform, MakerSiteHost, KembitSiteHost);
        RewriteMemo(MemoInform, MakerEmail, KembitEmail);
        CheckBoxRun->SetChecked(true);
    } else if (ProgramName == "Quib") {
        RewriteMemo(MemoInform, "velkor", "quib");
    }
    EditPathDest->SetText(AnsiToUnicode(DirectoryExists(AnsiToUnicode("D:\\Programs")) ? "D:" : "C:"));
    EditPathDest->SetText(EditPathDest->Text() + AnsiToUnicode("\\Programs\\" + ProgramName));
    LastLogTime = Now();
}

// ---- Install folder controls --------------------------------------------------------------------------

void TFormInstallProgram::EditPathDestChange(TObject* Sender) {
    const AnsiString ProgramFile = UnicodeToAnsi(EditPathDest->Text() + u"\\" + AnsiToUnicode(ProgramName) + u".exe");
    if (FileExists(AnsiToUnicode(ProgramFile))) {
        SetCaption(AnsiToUnicode("Обновление "));
        updates->SetCaption(AnsiToUnicode("Обновить"));
    } else {
        SetCaption(AnsiToUnicode("Установка "));
        updates->SetCaption(AnsiToUnicode("Установить"));
    }
    SetCaption(Caption() + AnsiToUnicode("программы " + ProgramName));
}

void TFormInstallProgram::SBOpenPathDestClick(TObject* Sender) {
    UnicodeString Dir = EditPathDest->Text();
    if (SelectDirectory(AnsiToUnicode("Выберите директорию..."), u"", Dir, sdNewUI, this))
        EditPathDest->SetText(Dir);
}

void TFormInstallProgram::Label1Click(TObject* Sender) {
    const AnsiString Dir = UnicodeToAnsi(EditPathDest->Text());
    if (DirectoryExists(AnsiToUnicode(Dir)))
        ShellExecuteA(Handle(), nullptr, Dir.c_str(), nullptr, nullptr, SW_RESTORE);
}

// ---- Site link, link colours, closing -----------------------------------------------------------------

void TFormInstallProgram::LabelSiteClick(TObject* Sender) {
    const AnsiString Site = UnicodeToAnsi(LabelSite->Caption());
    ShellExecuteA(Handle(), nullptr, Site.c_str(), nullptr, nullptr, SW_RESTORE);
}

void TFormInstallProgram::Label1MouseMove(TObject* Sender, TShiftState Shift, int X, int Y) {
    if (auto* Control = dynamic_cast<TControl*>(Sender))
        Control->Font()->SetColor(clBlue);
}

void TFormInstallProgram::Label1MouseLeave(TObject* Sender) {
    if (auto* Control = dynamic_cast<TControl*>(Sender))
        Control->Font()->SetColor(clNavy);
}

void TFormInstallProgram::tandivClick(TObject* Sender) {
    Close();
}
