// The class library's file and folder routines. Paths are Windows-style ("C:\Programs\Velkor");
// rtl/NativePath.h tells how the layer maps them to native ones.
#pragma once

#include "rtl/System.h"

// The folder test: links followed; unreadable attributes count as missing only for errors 2, 3,
// 21, 53, 67, 123 and 161.
bool DirectoryExists(const UnicodeString& directory, bool followLink = true);
// The file test: true for anything that exists and is not a folder; a link counts when its target
// is no folder and, with followLink, can be opened. Where the attributes cannot be read, a search
// of the folder for the name decides.
bool FileExists(const UnicodeString& fileName, bool followLink = true);
bool CreateDir(const UnicodeString& directory);
// Creates the folder and every missing parent, outermost first; ignores one trailing separator.
// True when the folder exists at the end. Raises EInOutError "Unable to create directory" (code 3)
// for an empty name.
bool ForceDirectories(const UnicodeString& directory);
// The run-time library's directory-part rule, on bytes or on UTF-16 units.
AnsiString ExtractFileDir(const AnsiString& fileName);
UnicodeString ExtractFileDir(const UnicodeString& fileName);
// A relative path joined to the current folder; a path with a drive or a leading separator stays.
UnicodeString ExpandFileName(const UnicodeString& fileName);

// The system's text for a Windows error code ("Access is denied" and so on).
UnicodeString SysErrorMessage(DWORD errorCode);
