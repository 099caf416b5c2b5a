// The installer window: picks the install folder, downloads the program's files from the maker's
// site into it, logs every step, then starts the program or opens the folder.
#pragma once

#include "rtl/Classes.h"
#include "rtl/SysUtils.h"
#include "vcl/Buttons.h"
#include "vcl/ComCtrls.h"
#include "vcl/ExtCtrls.h"
#include "vcl/Forms.h"
#include "vcl/StdCtrls.h"

class TFormInstallProgram : public TForm {
public: // Published: filled and bound by the form description, listed in the constructor's table.
    TPanel* PanelTop = nullptr;
    TLabel* Label1 = nullptr; // the link-styled "Каталог установки:" label that opens the install folder
    TSpeedButton* SBOpenPathDest = nullptr;
    TEdit* EditPathDest = nullptr;
    TButton* updates = nullptr; // the install button
    TButton* tandiv = nullptr;  // the cancel button; the close button after a run that opened the folder
    TCheckBox* CheckBoxRun = nullptr;
    TMemo* MemoInform = nullptr;
    TStatusBar* StatusBar1 = nullptr;
    TLabel* LabelSite = nullptr;
    void SBOpenPathDestClick(TObject* Sender);
    void tandivClick(TObject* Sender);
    void updatesClick(TObject* Sender);
    void Label1Click(TObject* Sender);
    void Label1MouseLeave(TObject* Sender);
    void Label1MouseMove(TObject* Sender, TShiftState Shift, int X, int Y);
    void LabelSiteClick(TObject* Sender);
    void EditPathDestChange(TObject* Sender);
    void FormShow(TObject* Sender);

public:
    // The time of the previous log line.
    TDateTime LastLogTime;
    // The product word; the entry point sets it before the window is shown.
    AnsiString ProgramName;

    void AddLog(AnsiString Text);
    AnsiString GetFileDir(AnsiString FileName);
    bool CheckDir(AnsiString Dir, bool Log);
    // Bytes received (> 0); 0 for an empty argument or an incomplete body; -1 when the URL cannot
    // be opened; -2 without an internet handle.
    int DownloadFile(AnsiString Url, AnsiString LocalFile);

    explicit TFormInstallProgram(TComponent* Owner);
    ~TFormInstallProgram() override;
};

// The one installer window; exported from the executable under this name.
extern TFormInstallProgram* FormInstallProgram __asm__("_FormInstallProgram");
