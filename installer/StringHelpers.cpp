/*
 * Holds the string helpers of the install run: a literal replace-all, reading one section of an
 * INI text held in a string list, turning an update-list entry into a URL path, checking that an
 * entry stays inside the install folder, and forming its local path. The entry check and the local
 * path share one length rule. Because of that rule, an entry refused for length is the one whose
 * path EntryLocalPath cuts short.
 */
#include "StringHelpers.h"

#include <string_view>

#include "rtl/CodePage.h"

namespace {

bool LocalPathTooLong(const AnsiString& InstallDir, const AnsiString& Entry) {
    // The 1 counts the backslash that EntryLocalPath puts between the folder and the entry.
    return InstallDir.size() + 1 + Entry.size() > MaxLocalPath;
}

// Characters that no Windows file name holds. "?" is also what a character outside the system
// code page became, and in a URL it would start a query: such an entry names no file of its own.
bool ForbiddenInFileName(char C) {
    return static_cast<unsigned char>(C) < 32 || std::string_view("<>:\"|?*").find(C) != std::string_view::npos;
}

} // namespace

AnsiString ReplaceAll(AnsiString Source, AnsiString Search, AnsiString Replace) {
    // An empty search would match everywhere without advancing.
    if (Search.empty())
        return Source;
    AnsiString Result;
    Result.reserve(Source.size());
    std::size_t From = 0;
    // Matches are taken left to right without overlap, and replaced text is not searched again:
    // ReplaceAll("aaa", "aa", "b") gives "ba".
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
    // A missing header, or a header on the last line, gives an empty section.
    if (HeaderIndex < 0 || HeaderIndex >= Source->Count() - 1)
        return 0;
    for (int i = HeaderIndex + 1; i < Source->Count(); ++i) {
        const AnsiString Line = UnicodeToAnsi(Source->Strings(i));
        // The section ends at the next line that begins with "["; blank lines are kept as entries.
        if (!Line.empty() && Line[0] == '[')
            break;
        Dest->Add(AnsiToUnicode(Line));
    }
    return Dest->Count();
}

AnsiString FileUrlPath(AnsiString RelativePath) {
    // The "%" is escaped first so that the "%" of "%23" is not escaped again: "a#b%c\d" becomes
    // "a%23b%25c/d".
    return ReplaceAll(ReplaceAll(ReplaceAll(RelativePath, "%", "%25"), "#", "%23"), "\\", "/");
}

bool EntryMayBeDownloaded(const AnsiString& InstallDir, const AnsiString& Entry) {
    if (LocalPathTooLong(InstallDir, Entry))
        return false;
    if (!Entry.empty() && (Entry[0] == '\\' || Entry[0] == '/'))
        return false;
    for (const char C : Entry)
        if (ForbiddenInFileName(C))
            return false;
    std::size_t Start = 0;
    for (;;) {
        // Each component between separators is compared whole: "a\..\b" is refused at its second
        // component, while "..x" passes.
        const std::size_t End = Entry.find_first_of("\\/", Start);
        if (Entry.compare(Start, End == AnsiString::npos ? AnsiString::npos : End - Start, "..") == 0)
            return false;
        if (End == AnsiString::npos)
            return true;
        Start = End + 1;
    }
}

AnsiString EntryLocalPath(const AnsiString& InstallDir, const AnsiString& Entry) {
    if (!LocalPathTooLong(InstallDir, Entry))
        return InstallDir + "\\" + Entry;
    // The path is cut to MaxLocalPath characters, folder first, then marked with "..."; such an
    // entry is refused, so this path only names it in the log.
    AnsiString Path = InstallDir.substr(0, MaxLocalPath);
    if (Path.size() < MaxLocalPath)
        Path += '\\';
    Path.append(Entry, 0, MaxLocalPath - Path.size());
    return Path + "...";
}

AnsiString FormatLogTime(TDateTime DateTime) {
    return UnicodeToAnsi(FormatDateTime(AnsiToUnicode("yyyy-mm-dd hh·mm·ss"), DateTime));
}
