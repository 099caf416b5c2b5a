// Feeds arbitrary bytes to the readers of text files: the decoding and line cutting of
// TStrings::LoadFromFile, and the installer's reader of an INI section on the resulting lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "StringHelpers.h"
#include "rtl/Classes.h"
#include "rtl/CodePage.h"
#include "rtl/SysUtils.h"

namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Decoding either succeeds with lines free of breaks and NULs that survive a round trip through
// Text/SetText, or raises EEncodingError and leaves the list as it was.
void CheckLoadFromBytes(const std::string& bytes) {
    TStringList list;
    list.Add(u"sentinel");
    try {
        list.LoadFromBytes(bytes);
    } catch (const EEncodingError&) {
        Require(bytes.starts_with("\xEF\xBB\xBF"), "encoding error without a UTF-8 byte-order mark");
        Require(list.Count() == 1 && list.Strings(0) == u"sentinel", "list changed by a failed load");
        return;
    }
    for (int i = 0; i < list.Count(); ++i) {
        const UnicodeString line = list.Strings(i);
        Require(line.find_first_of(std::u16string_view(u"\r\n\0", 3)) == UnicodeString::npos,
                "line holds a break or a NUL");
    }
    TStringList copy;
    copy.SetText(list.Text());
    Require(copy.Count() == list.Count(), "Text/SetText changes the line count");
    for (int i = 0; i < list.Count(); ++i)
        Require(copy.Strings(i) == list.Strings(i), "Text/SetText changes a line");
}

// The section name comes from the input: either the bytes behind a length byte (the file is what
// follows them), or the text between the first "[" and "]" of the file, so that the header is
// often present.
void SplitNameAndFile(const std::string& input, AnsiString& name, std::string& file) {
    if (input.empty())
        return;
    const auto first = static_cast<unsigned char>(input[0]);
    if (first & 1) {
        file = input;
        const std::size_t open = input.find('[');
        const std::size_t close = open == std::string::npos ? open : input.find(']', open);
        if (close != std::string::npos)
            name = input.substr(open + 1, close - open - 1);
        return;
    }
    const std::size_t length = std::min<std::size_t>((first >> 1) % 24, input.size() - 1);
    name = input.substr(1, length);
    file = input.substr(1 + length);
}

// ReadIniSection on the loaded lines: the destination is emptied first and ends holding, in
// order, the lines behind the first header up to the first line whose 8-bit form begins with "[",
// each passed through the code page; the source is left alone.
void CheckReadIniSection(const std::string& input) {
    AnsiString name;
    std::string file;
    SplitNameAndFile(input, name, file);
    TStringList source;
    try {
        source.LoadFromBytes(file);
    } catch (const EEncodingError&) {
        return;
    }
    std::vector<UnicodeString> before;
    for (int i = 0; i < source.Count(); ++i)
        before.push_back(source.Strings(i));

    TStringList dest;
    dest.Add(u"stale");
    const int result = ReadIniSection(&source, &dest, name);

    Require(result == dest.Count(), "result differs from the destination's count");
    Require(source.Count() == static_cast<int>(before.size()), "source count changed");
    for (int i = 0; i < source.Count(); ++i)
        Require(source.Strings(i) == before[i], "source line changed");

    const UnicodeString header = AnsiToUnicode("[" + name + "]");
    int h = -1;
    for (int i = 0; i < source.Count() && h < 0; ++i)
        if (SameTextIgnoreCase(source.Strings(i), header))
            h = i;
    if (h < 0) {
        Require(result == 0, "entries without a header");
        return;
    }
    for (int k = 0; k < result; ++k) {
        const int line = h + 1 + k;
        Require(line < source.Count(), "more entries than lines behind the header");
        const AnsiString ansi = UnicodeToAnsi(source.Strings(line));
        Require(ansi.empty() || ansi[0] != '[', "an entry begins with [");
        Require(UnicodeToAnsi(dest.Strings(k)).empty() || UnicodeToAnsi(dest.Strings(k))[0] != '[',
                "an entry's 8-bit form begins with [");
        Require(dest.Strings(k) == AnsiToUnicode(ansi), "an entry is not the line behind the previous one");
    }
    // The section ends at the end of the text or at a line beginning with "[".
    const int next = h + 1 + result;
    if (next < source.Count()) {
        const AnsiString ansi = UnicodeToAnsi(source.Strings(next));
        Require(!ansi.empty() && ansi[0] == '[', "the section stopped before a line that does not end it");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // The system code page decides how bytes without a byte-order mark read; try both.
    SetSystemCodePage(size % 2 == 0 ? 1251 : 1252);
    CheckLoadFromBytes(bytes);

    // ---- Further readers of file text ------------------------------------------------------------
    CheckReadIniSection(bytes);

    return 0;
}
