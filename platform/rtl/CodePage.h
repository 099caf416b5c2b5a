// Conversions between 8-bit strings in the system code page, UTF-16 and UTF-8.
#pragma once

#include <string_view>

#include "rtl/System.h"

// The system ("ANSI") code page: 1251 unless changed. Supported: 1251 (Cyrillic) and 1252 (Western).
unsigned GetACP();
// Test seam: selects the system code page for the whole process. Throws std::invalid_argument
// for a code page the layer does not know.
void SetSystemCodePage(unsigned codePage);

// 8-bit text in the given code page to UTF-16. Never fails: every byte has a character.
UnicodeString AnsiToUnicode(std::string_view text, unsigned codePage = GetACP());
// UTF-16 to 8-bit text in the given code page. A character the code page lacks becomes a similar
// character of the code page where one is known (letters lose their accents), else "?".
AnsiString UnicodeToAnsi(std::u16string_view text, unsigned codePage = GetACP());

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// UTF-8 to UTF-16, lenient: an invalid sequence becomes U+FFFD.
UnicodeString Utf8ToUtf16(std::string_view text);
// UTF-8 to UTF-16, strict: false (and out untouched) on the first invalid sequence, an overlong
// form, a surrogate or a code point above U+10FFFF.
bool Utf8ToUtf16Strict(std::string_view text, UnicodeString& out);

// ASCII-only case folding, for the words of protocols and commands (URL schemes, header names,
// "www.", the verb "open"), whatever the system code page.
char AsciiLower(char c);
// Whether c is one of the letters A-Z and a-z, for bytes and UTF-16 units alike.
bool IsAsciiLetter(char32_t c);
// Whether text begins with prefix, ASCII letters compared without case.
bool StartsWithAsciiIgnoreCase(std::string_view text, std::string_view prefix);

// Case-insensitive comparison of whole strings for the letters of Latin, Latin-1, Cyrillic and Greek.
bool SameTextIgnoreCase(std::u16string_view a, std::u16string_view b);
