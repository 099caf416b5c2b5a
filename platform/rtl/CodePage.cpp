/*
 * Converts text between the 8-bit code pages 1251 and 1252, UTF-16 and UTF-8, and compares text
 * without case. Each code page is a 128-entry table for bytes 0x80-0xFF. On first use, Tables()
 * derives from it a reverse table indexed by UTF-16 unit, kept for the process, so both directions
 * cost one lookup per unit. The process-wide code page lives in an atomic that SetSystemCodePage
 * changes only after Tables() has accepted the value. Both UTF-8 decoders use DecodeUtf8: the
 * lenient one puts U+FFFD for a bad byte and goes on, the strict one gives up.
 */
#include "rtl/CodePage.h"

#include <array>
#include <atomic>
#include <stdexcept>
#include <string>

namespace {

using HighHalf = std::array<char16_t, 128>;

// Bytes 0x80-0xFF. Bytes the code page leaves undefined map to the C1 control of the same value,
// as Windows' own conversion of these code pages does.
constexpr HighHalf kCp1251 = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, 0x0410,
    0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D,
    0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A,
    0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444,
    0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

constexpr HighHalf kCp1252 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152,
    0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122,
    0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, 0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6,
    0x00A7, 0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF, 0x00B0, 0x00B1, 0x00B2, 0x00B3,
    0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF, 0x00C0,
    0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD,
    0x00CE, 0x00CF, 0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7, 0x00D8, 0x00D9, 0x00DA,
    0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4,
    0x00F5, 0x00F6, 0x00F7, 0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};

// The base letter of each Latin letter U+00C0-U+017F that has one ('?' where none).
constexpr std::string_view kLatinBase =
    "AAAAAA?CEEEEIIII?NOOOOO??UUUUY??aaaaaa?ceeeeiiii?nooooo??uuuuy?yAaAaAaCcCcCcCcDd??EeEeEeEeEeGgGgGgGgHh??"
    "IiIiIiIiI???JjKk?LlLlLl????NnNnNn???OoOoOo??RrRrRrSsSsSsSsTtTt??UuUuUuUuUuUuWwYyYZzZzZz?";

// Both directions of one code page. fromUnicode is indexed by a UTF-16 unit and holds its byte.
// Byte 0 doubles as the absent mark, so U+0000 is handled apart by UnicodeToAnsi.
struct CodePageTables {
    const HighHalf* toUnicode;
    std::array<unsigned char, 0x10000> fromUnicode{}; // 0 = not in the code page
};

// ASCII bytes 1-0x7F are filled first, so a high-half entry below 0x80 cannot take over an ASCII
// byte. A high unit already in the table keeps its first byte, so when two bytes decode to one
// unit, encoding gives the lower byte.
CodePageTables MakeTables(const HighHalf& high) {
    CodePageTables t{&high};
    for (unsigned b = 1; b < 0x80; ++b)
        t.fromUnicode[b] = static_cast<unsigned char>(b);
    for (unsigned i = 0; i < 128; ++i) {
        auto& slot = t.fromUnicode[high[i]];
        if (slot == 0)
            slot = static_cast<unsigned char>(0x80 + i);
    }
    return t;
}

// Each table is built at the first call and shared afterwards. Any other code page throws before
// anything is converted.
const CodePageTables& Tables(unsigned codePage) {
    static const CodePageTables cp1251 = MakeTables(kCp1251);
    static const CodePageTables cp1252 = MakeTables(kCp1252);
    switch (codePage) {
    case 1251:
        return cp1251;
    case 1252:
        return cp1252;
    default:
        throw std::invalid_argument("code page " + std::to_string(codePage) + " is not supported");
    }
}

std::atomic<unsigned> g_systemCodePage{1251};

// Maps an upper-case letter to lower case and leaves every other unit alone. Examples: U+00C4 ->
// U+00E4, U+0410 -> U+0430, U+0401 -> U+0451 (+80), U+0100 -> U+0101 (c | 1), U+0139 -> U+013A,
// U+0178 -> U+00FF.
char16_t FoldCase(char16_t c) {
    if (c >= u'A' && c <= u'Z')
        return c + 32;
    if (c < 0x80)
        return c;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7))
        return c + 32;
    if (c >= 0x0410 && c <= 0x042F)
        return c + 32;
    if (c >= 0x0400 && c <= 0x040F)
        return c + 80;
    if (c >= 0x0391 && c <= 0x03AB && c != 0x03A2)
        return c + 32;
    // U+0130, U+0131, U+0138 and U+0149 break the pairing and stay unfolded.
    if (c >= 0x0100 && c <= 0x017F && c != 0x0130 && c != 0x0131 && c != 0x0138 && c != 0x0149) {
        // Latin Extended-A pairs: even/odd from U+0100 to U+0137 and U+014A to U+0177, odd/even between.
        if ((c <= 0x0137 || (c >= 0x014A && c <= 0x0177)))
            return c | 1;
        if ((c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017E))
            return (c & 1) ? c + 1 : c;
    }
    if (c == 0x0178)
        return 0xFF;
    return c;
}

} // namespace

unsigned GetACP() {
    return g_systemCodePage.load(std::memory_order_relaxed);
}

// Validates first, so an unknown code page throws and the current one stays in force.
void SetSystemCodePage(unsigned codePage) {
    Tables(codePage); // throws for an unknown code page
    g_systemCodePage.store(codePage, std::memory_order_relaxed);
}

UnicodeString AnsiToUnicode(std::string_view text, unsigned codePage) {
    const HighHalf& high = *Tables(codePage).toUnicode;
    UnicodeString out;
    // One unit per byte, so out is sized once. Byte b of 0x80 or more takes high[b - 0x80], e.g.
    // byte 0xC8 takes high[0x48].
    out.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        out[i] = b < 0x80 ? char16_t(b) : high[b - 0x80];
    }
    return out;
}

// At most one byte is written per unit, so text.size() bounds the output and n trims it at the
// end. A surrogate pair yields one byte for two units.
AnsiString UnicodeToAnsi(std::u16string_view text, unsigned codePage) {
    const CodePageTables& t = Tables(codePage);
    AnsiString out;
    out.resize(text.size());
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        // Copied through here because fromUnicode uses 0 for absent; otherwise a NUL would become
        // '?'.
        if (c == 0) {
            out[n++] = '\0';
            continue;
        }
        unsigned char b = t.fromUnicode[c];
        // Used only for a unit in U+00C0-U+017F that has no byte. The unit reads kLatinBase[c -
        // 0xC0], e.g. U+0100 reads index 0x40, and '?' there means no base letter.
        if (b == 0 && c >= 0xC0 && c < 0x180) {
            char base = kLatinBase[c - 0xC0];
            if (base != '?')
                b = static_cast<unsigned char>(base);
        }
        if (b == 0) {
            b = '?';
            // A surrogate pair is one character: one default character for both halves.
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
                ++i;
        }
        out[n++] = static_cast<char>(b);
    }
    out.resize(n);
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 2 + 4);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98 80. A lone
        // half becomes U+FFFD, written as EF BF BD.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when it is invalid.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& cp) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    char32_t min;
    // The lead byte fixes the length and the smallest code point that length may carry. A
    // continuation byte (10xxxxxx) or F8-FF as a lead is invalid.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else
        return 0;
    // A sequence cut off by the end is invalid, and no byte past the end is read.
    if (i + len > text.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms by the minimum (C0 80 gives 0), encoded surrogates (ED A0 80) and
    // values past U+10FFFF (F4 90 80 80).
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// 0x1F600 - 0x10000 = 0xF600 gives D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
void AppendUtf16(UnicodeString& out, char32_t cp) {
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}

} // namespace

UnicodeString Utf8ToUtf16(std::string_view text) {
    UnicodeString out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        std::size_t len = DecodeUtf8(text, i, cp);
        // Advances one byte per failure, so a trailing cut sequence E2 82 becomes two U+FFFD.
        if (len == 0) {
            out += char16_t(0xFFFD);
            ++i;
        } else {
            AppendUtf16(out, cp);
            i += len;
        }
    }
    return out;
}

bool Utf8ToUtf16Strict(std::string_view text, UnicodeString& out) {
    UnicodeString result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        std::size_t len = DecodeUtf8(text, i, cp);
        if (len == 0)
            return false;
        AppendUtf16(result, cp);
        i += len;
    }
    // out is assigned only after the last byte has decoded, so a failure leaves it as it was.
    out = std::move(result);
    return true;
}

// Lengths are in UTF-16 units. Equal units skip FoldCase.
bool SameTextIgnoreCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && FoldCase(a[i]) != FoldCase(b[i]))
            return false;
    return true;
}

char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsAsciiLetter(char32_t c) {
    return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

// Only A-Z fold, so bytes of 0x80 and above must match exactly. An empty prefix always matches.
bool StartsWithAsciiIgnoreCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (AsciiLower(text[i]) != AsciiLower(prefix[i]))
            return false;
    return true;
}
