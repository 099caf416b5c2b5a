/*
 * Creates the application and the installer form, sets the form's program name, shows it and
 * processes its first messages before returning it.
 */
#include "BenchWindow.h"

#include "rtl/CodePage.h"

TFormInstallProgram* ShowBenchWindow() {
    SetSystemCodePage(1251);
    Application = new TApplication(nullptr);
    Application->CreateForm(FormInstallProgram);
    FormInstallProgram->ProgramName = "Velkor";
    FormInstallProgram->Show();
    Application->ProcessMessages();
    return FormInstallProgram;
}
