// The executable's version data: file version 1.1.1.0, product version 1.0.0.0, Russian (0x0419),
// code page 1251. It lives in a section of its own, ".rsrc_version", where tools and tests read it.
#include "VersionInfo.h"

extern "C" __attribute__((used, section(".rsrc_version"))) const TVersionInfo VersionInfo = {
    {'V', 'S', '_', 'V', 'E', 'R', 'S', 'I', 'O', 'N', '_', 'I', 'N', 'F', 'O', '\0'},
    {1, 1, 1, 0},
    {1, 0, 0, 0},
    0x0419,
    1251,
};
