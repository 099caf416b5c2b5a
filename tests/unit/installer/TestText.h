// Test texts are written as UTF-8; the installer's helpers take 8-bit strings in the system code
// page, so every literal passes through this one conversion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rtl/Classes.h"
#include "rtl/CodePage.h"

namespace helpertest {

// UTF-8 text as an 8-bit string in the system code page.
inline AnsiString A(std::string_view utf8) {
    return UnicodeToAnsi(Utf8ToUtf16(utf8));
}
// An 8-bit string of the system code page as UTF-8, for readable failure messages.
inline std::string U8(const AnsiString& ansi) {
    return Utf16ToUtf8(AnsiToUnicode(ansi));
}

inline std::vector<std::string> Utf8Lines(const TStrings& strings) {
    std::vector<std::string> lines;
    for (int i = 0; i < strings.Count(); ++i)
        lines.push_back(Utf16ToUtf8(strings.Strings(i)));
    return lines;
}

} // namespace helpertest
