#include "StringHelpers.h"

#include "rtl/CodePage.h"

AnsiString ReplaceAll(AnsiString Source, AnsiString Search, AnsiString Replace) {
    if (Search.empty()) return Source;
    AnsiString Result;
    Result.reserve(Source.size());
    std::size_t From = 0;
    for (std::size_t At = Source.find(Search); At != AnsiString::npos; At = Source.find(Search, From)) {
        Result.append(Source, From, At - From);
        Result += Replace;
        From = At + Search.size();
    }
    Result.append(Source, From, AnsiString::npos);
    return Result;
}

int ReadIniSection(TStringList* Source, TStringList* Dest, AnsiString Section) {
    Dest->Clear();
    const UnicodeString Header = AnsiToUnicode("[" + Section + "]");
    const int HeaderIndex = Source->IndexOf(Header);
    if (HeaderIndex < 0 || HeaderIndex >= Source->Count() - 1) return 0;
    for (int i = HeaderIndex + 1; i < Source->Count(); ++i) {
        const AnsiString Line = UnicodeToAnsi(Source->Strings(i));
        if (!Line.empty() && Line[0] == '[') break;
        Dest->Add(AnsiToUnicode(Line));
    }
    return Dest->Count();
}

AnsiString FileUrlPath(AnsiString RelativePath) {
    return ReplaceAll(ReplaceAll(ReplaceAll(RelativePath, "%", "%25"), "#", "%23"), "\\", "/");
}

AnsiString FormatLogTime(TDateTime DateTime) {
    return UnicodeToAnsi(FormatDateTime(AnsiToUnicode("yyyy-mm-dd hh·mm·ss"), DateTime));
}
