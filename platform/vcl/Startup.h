// The program's entry point, called by the layer's start-up code with the application object made.
#pragma once

#include "rtl/System.h"

int WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nCmdShow);
