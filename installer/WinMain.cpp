/*
 * Starts the installer: creates the main form, names the program before the message loop runs, and
 * shows any escaping exception instead of ending the process.
 */
#include "FormInstallProgram.h"
#include "vcl/Startup.h"

int WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    try {
        Application->Initialize();
        Application->MainFormOnTaskBar = true;
        Application->CreateForm(FormInstallProgram);
        FormInstallProgram->ProgramName = "Velkor";
        Application->Run();
    } catch (Exception& exception) {
        Application->ShowException(&exception);
    } catch (...) {
        // An exception of unknown type carries no text, so an empty message is shown.
        const Exception exception(u"");
        Application->ShowException(&exception);
    }
    return 0;
}
