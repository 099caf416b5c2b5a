// The layer's own side of the file routines: how a Windows-style path becomes a native one, and how
// a system error becomes a Windows error code. For the layers only; the program works with the
// class library's routines of rtl/FileSystem.h.
#pragma once

#include <string>
#include <string_view>

#include "rtl/System.h"

// Maps a Windows-style path to a native UTF-8 path:
// - "\" and "/" both separate; each becomes one "/" (a run of them stays a run);
// - "X:" maps to the folder of the drive table (drive C: is $HOME unless mapped otherwise; other
//   drives exist only when mapped); "X:name" is relative to that folder;
// - a path that begins with a separator is a native absolute path; anything else is relative to
//   the current folder;
// - every name loses its trailing dots and blanks, as Windows drops them from the last name
//   ("a.exe. " is "a.exe", "Data.\a" is "Data\a", "a.. \b" is "a\b"), unless it is "." or ".."
//   or made of dots alone. Windows drops only one dot from a name that a separator follows; one
//   reading for every name keeps the folder that CreateDir makes for "C:\a.." the folder that
//   "C:\a..\b" is written into;
// - but a name that this would shorten and that exists on disk as written (by lstat, in the folder
//   its path maps to) is kept as written: a folder "Velkor." or "My Apps " that Linux holds is the
//   one made, written into and opened, never a sibling "Velkor" or "My Apps". Only such a name is
//   looked up; an ordinary path costs no call.
// Returns false with a Windows error code when the path cannot be mapped: ERROR_PATH_NOT_FOUND for
// an unmapped drive, ERROR_INVALID_NAME for a path that holds a character no Windows name can hold:
// a control character or < > " | ? *, anywhere, or a ":" other than that of a drive prefix in a
// path that does not begin with a separator. A native absolute path has no drive, so a ":" is an
// ordinary character there ("/run/user/1000/gvfs/smb-share:server=host,share=data").
bool MapPath(const UnicodeString& windowsPath, std::string& nativePath, DWORD& errorCode);

// Test seam and configuration: maps a drive letter to a native folder; an empty folder unmaps it.
// At start-up the environment variables INSTALLER_DRIVE_C ... INSTALLER_DRIVE_Z fill the table.
void SetDriveMapping(char16_t driveLetter, const std::string& nativeFolder);
// Back to the start-up table (environment, and C: as the home folder).
void ResetDriveMappings();

// "\" or "/": both separate the names of a Windows-style path.
bool IsPathSeparator(char16_t c);
// Whether path begins with a drive prefix: an ASCII letter and ":".
bool HasDrivePrefix(std::u16string_view path);

// A native path split at its last "/": the folder that holds the name ("." for a bare name, "/"
// for a name in the root) and the name itself ("" when the path ends in "/").
struct TNativePathParts {
    std::string folder;
    std::string name;
};
TNativePathParts SplitNativePath(const std::string& nativePath);

// errno to the Windows error code the layer reports.
DWORD WinErrorFromErrno(int errnoValue);

// Further Windows error codes that WinErrorFromErrno can produce.
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;

// WinErrorFromErrno for a call on nativePath: ENOENT becomes ERROR_PATH_NOT_FOUND when the folder
// that should hold the path is missing, as Windows reports it.
DWORD WinErrorFromErrnoForPath(int errnoValue, const std::string& nativePath);

// The folder test's decision for a path whose attributes cannot be read: true (missing) for
// errors 2, 3, 21, 53, 67, 123 and 161; any other error means something is there.
bool IsPathMissingError(DWORD errorCode);
