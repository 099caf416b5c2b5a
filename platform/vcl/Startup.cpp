// The layer's start-up code: makes the Qt application and the application object, then calls the
// program's WinMain.
#include <QApplication>
#include <csignal>
#include <string>

#include "vcl/Forms.h"
#include "vcl/Startup.h"

namespace {
int g_moduleMarker;
}

int main(int argc, char** argv) {
    // A write beyond the file-size limit then fails like a write to a full disk, which the
    // program handles, instead of ending the process with its files half written.
    std::signal(SIGXFSZ, SIG_IGN);
    QApplication qtApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    Application = new TApplication(nullptr);
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            commandLine += ' ';
        commandLine += argv[i];
    }
    const int result = WinMain(static_cast<HINSTANCE>(&g_moduleMarker), nullptr, commandLine.data(), SW_SHOWNORMAL);
    delete Application;
    return result;
}
