// The installer window as the benchmarks use it: made the way the entry point makes it, shown on
// the offscreen platform, with its first messages processed.
#pragma once

#include "FormInstallProgram.h"

// Needs the QApplication to exist already. Selects code page 1251 and returns the window, which
// the application object owns.
TFormInstallProgram* ShowBenchWindow();
