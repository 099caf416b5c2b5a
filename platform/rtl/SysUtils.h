// Exceptions, date-times and file-system routines of the run-time library.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

#include "rtl/System.h"

// ---- Exceptions --------------------------------------------------------------------------------

// Base of the class library's exceptions. Deliberately not a std::exception: the entry point
// tells the two apart.
class Exception : public TObject {
public:
    explicit Exception(UnicodeString message) : m_message(std::move(message)) {}
    // The message is fmt with each "%s" replaced, left to right, by the next argument.
    Exception(std::u16string_view fmt, std::initializer_list<UnicodeString> args);
    Exception(const Exception& other) : TObject(), m_message(other.m_message) {}
    const UnicodeString& Message() const { return m_message; }

private:
    UnicodeString m_message;
};

class EStreamError : public Exception { using Exception::Exception; };
class EFileStreamError : public EStreamError { using EStreamError::EStreamError; };
class EFCreateError : public EFileStreamError { using EFileStreamError::EFileStreamError; };
class EFOpenError : public EFileStreamError { using EFileStreamError::EFileStreamError; };
class EEncodingError : public Exception { using Exception::Exception; };
class EParserError : public Exception { using Exception::Exception; };
class EResNotFound : public Exception { using Exception::Exception; };

class EInOutError : public Exception {
public:
    EInOutError(UnicodeString message, int errorCode) : Exception(std::move(message)), ErrorCode(errorCode) {}
    int ErrorCode;
};

// ---- Numbers ------------------------------------------------------------------------------------

UnicodeString IntToStr(Int64 value);
AnsiString IntToStrA(Int64 value);

// ---- Date and time ------------------------------------------------------------------------------

// Days since 1899-12-30 00:00; the fraction is the time of day.
using TDateTime = double;

constexpr Int64 MSecsPerDay = 86400000;

// The current local time, to the millisecond.
TDateTime Now();
// Test seam: replaces the clock that Now() reads; an empty function restores the system clock.
void SetNowProvider(std::function<TDateTime()> provider);

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond);
// Splits a date-time; the time of day is rounded to the nearest millisecond first, so seconds are
// whole seconds and milliseconds never carry into them.
void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute, int& second,
                    int& millisecond);
// The date-time as a whole number of milliseconds (days times 86400000, to the nearest whole number).
Int64 DateTimeToMilliseconds(TDateTime value);
// The absolute difference of the two date-times in whole milliseconds.
Int64 MilliSecondsBetween(TDateTime now, TDateTime then);

// The class library's date-time formatting for the tokens yyyy, yy, m, mm (minutes after an h
// token), d, dd, h, hh, n, nn, s, ss, z, zzz and quoted literals; every other character is copied.
// Independent of regional settings.
UnicodeString FormatDateTime(std::u16string_view format, TDateTime value);

// ---- Files and folders ---------------------------------------------------------------------------
// Paths are Windows-style ("C:\Programs\Velkor"); rtl/FileSystem.h maps them to native paths.

// The folder test: links followed; unreadable attributes count as missing only for errors 2, 3,
// 21, 53, 67, 123 and 161.
bool DirectoryExists(const UnicodeString& directory, bool followLink = true);
// The file test of the caption rule (see FileSystem.cpp for its cases).
bool FileExists(const UnicodeString& fileName, bool followLink = true);
bool CreateDir(const UnicodeString& directory);
// Creates the folder and every missing parent, outermost first; ignores one trailing separator.
// True when the folder exists at the end. Raises EInOutError "Unable to create directory" (code 3)
// for an empty name.
bool ForceDirectories(const UnicodeString& directory);
bool DeleteFile(const UnicodeString& fileName);
// The run-time library's directory-part rule, on bytes or on UTF-16 units.
AnsiString ExtractFileDir(const AnsiString& fileName);
UnicodeString ExtractFileDir(const UnicodeString& fileName);
// A relative path joined to the current folder; a path with a drive or a leading separator stays.
UnicodeString ExpandFileName(const UnicodeString& fileName);

// The system's text for a Windows error code ("Access is denied" and so on).
UnicodeString SysErrorMessage(DWORD errorCode);
