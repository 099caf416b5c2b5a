// Feeds arbitrary bytes to the readers of text files: the decoding and line cutting of
// TStrings::LoadFromFile, and whatever reads the resulting lines further.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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
    for (int i = 0; i < list.Count(); ++i) Require(copy.Strings(i) == list.Strings(i), "Text/SetText changes a line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // The system code page decides how bytes without a byte-order mark read; try both.
    SetSystemCodePage(size % 2 == 0 ? 1251 : 1252);
    CheckLoadFromBytes(bytes);

    // ---- Further readers of file text ------------------------------------------------------------
    // Add one call per reader here, each taking the same bytes (for instance: load them into a
    // TStringList as above and hand the list to the installer's INI section reader).

    return 0;
}
