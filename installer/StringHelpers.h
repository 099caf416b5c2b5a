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

// The log's time stamp "yyyy-mm-dd hh·mm·ss", whatever the regional settings.
AnsiString FormatLogTime(TDateTime DateTime);
