/*
 * Declares the version record with C linkage, so its symbol name stays unmangled.
 */
#pragma once

#include <cstdint>

struct TVersionInfo {
    char signature[16];
    std::uint16_t fileVersion[4];
    std::uint16_t productVersion[4];
    std::uint16_t language;
    std::uint16_t codePage;
};

extern "C" const TVersionInfo VersionInfo;
