// The installer's string helpers.
#pragma once

#include "rtl/Classes.h"
#include "rtl/SysUtils.h"

// Source with every occurrence of Search replaced by Replace, scanning once from left to right:
// inserted text is never searched again. Exact byte comparison; an empty Search changes nothing.
AnsiString ReplaceAll(AnsiString Source, AnsiString Search, AnsiString Replace);

// Copies the lines of the INI section Section of Source into Dest (emptied first) and returns
// their number. The section begins behind the first line equal to "[Section]" ignoring letter case
// and ends before the next non-empty line whose first byte is "["; every line between is an entry.
int ReadIniSection(TStringList* Source, TStringList* Dest, AnsiString Section);

// A relative file path as the path part of its URL: "\" becomes "/", and "%" and "#", ordinary
// characters of a file name that a URL would read as an escape or the start of a fragment, travel
// as "%25" and "%23", so that the URL names exactly that file. Nothing else is escaped here.
AnsiString FileUrlPath(AnsiString RelativePath);

// The longest local path built for an entry of the update list, in bytes. Past it an entry is
// refused before any path or URL is built from it, so that what a server sends never makes a
// request, a log line or an error message grow with it.
constexpr std::size_t MaxLocalPath = 4096;

// Entries of the update list come from the network. One may be downloaded only when its local
// path is at most MaxLocalPath bytes, it stays inside the install folder (it neither begins with
// a separator nor holds a ".." component between separators of either kind; a drive would need a
// ":") and it holds no character that a Windows file name cannot (< > : " | ? * or a byte below
// 32).
bool EntryMayBeDownloaded(const AnsiString& InstallDir, const AnsiString& Entry);

// An entry's local path, the file its download writes and its log line names: InstallDir, "\" and
// the entry, or, when longer than MaxLocalPath (the entry is then refused), its first MaxLocalPath
// bytes and "...".
AnsiString EntryLocalPath(const AnsiString& InstallDir, const AnsiString& Entry);

// The log's time stamp "yyyy-mm-dd hh·mm·ss", whatever the regional settings.
AnsiString FormatLogTime(TDateTime DateTime);
