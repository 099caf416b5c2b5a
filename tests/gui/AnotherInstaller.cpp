// A second installer process for the window tests: the program's window, created as the entry
// point creates it but never shown, does one download or one whole run into drive C:, and the exit
// status tells how it went. The tests start it with exec: a child forked from a test process,
// whose other threads (the update site's, Qt's) may hold a lock of the allocator at that moment,
// can hang at its first allocation.
//
//   AnotherInstaller WAY DRIVE_C download URL LOCAL SIZE   0 when DownloadFile gave SIZE
//   AnotherInstaller WAY DRIVE_C run FOLDER                0 when the run's last log line is "OK"
//
// WAY is "unnamed" (unnamed files where the file system has them) or "named" (the named way
// forced). Texts are UTF-8. The run's shell call and any error box are answered without the
// system.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FormInstallProgram.h"
#include "rtl/Classes.h"
#include "rtl/CodePage.h"
#include "rtl/NativePath.h"
#include "shell/ShellApi.h"
#include "vcl/Forms.h"

namespace {

AnsiString Ansi(const std::string& utf8) {
    return UnicodeToAnsi(Utf8ToUtf16(utf8));
}

int Usage() {
    std::fprintf(stderr, "usage: AnotherInstaller named|unnamed DRIVE_C download URL LOCAL SIZE\n"
                         "       AnotherInstaller named|unnamed DRIVE_C run FOLDER\n");
    return 2;
}

// args: the command line without the program's name.
int Work(const std::vector<std::string>& args) {
    SetReplacingFileStreamUnnamedFiles(args[0] == "unnamed");
    Application->CreateForm(FormInstallProgram);
    FormInstallProgram->ProgramName = "Velkor";
    if (args[2] == "download" && args.size() == 6) {
        const int result = FormInstallProgram->DownloadFile(Ansi(args[3]), Ansi(args[4]));
        return result == std::atoi(args[5].c_str()) ? 0 : 1;
    }
    if (args[2] == "run" && args.size() == 4) {
        FormInstallProgram->EditPathDest->SetText(Utf8ToUtf16(args[3]));
        FormInstallProgram->updatesClick(nullptr);
        TStrings* log = FormInstallProgram->MemoInform->Lines();
        return log->Count() > 0 && Utf16ToUtf8(log->Strings(log->Count() - 1)).ends_with(") - OK") ? 0 : 1;
    }
    return Usage();
}

} // namespace

int main(int argc, char** argv) {
    // Taken before QApplication, which may take options out of argv.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3 || (args[0] != "named" && args[0] != "unnamed"))
        return Usage();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    SetSystemCodePage(1251);
    ResetDriveMappings();
    SetDriveMapping(u'C', args[1]);
    SetDriveMapping(u'D', "");
    SetShellExecuteHook(
        [](const ShellRequest&) { return reinterpret_cast<HINSTANCE>(static_cast<std::intptr_t>(SHELL_EXECUTE_OK)); });
    SetMessageBoxHook([](const TMessageBoxRequest&) { return 1; });
    Application = new TApplication(nullptr);
    const int status = Work(args);
    delete Application;
    Application = nullptr;
    FormInstallProgram = nullptr;
    SetShellExecuteHook(nullptr);
    SetMessageBoxHook({});
    return status;
}
