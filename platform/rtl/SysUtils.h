// Exceptions, numbers and date-times of the run-time library. Its file and folder routines are
// declared in rtl/FileSystem.h; this header includes it, so that code written against the class
// library finds them here as it would there.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

#include "rtl/FileSystem.h"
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

class EStreamError : public Exception {
    using Exception::Exception;
};
class EFileStreamError : public EStreamError {
    using EStreamError::EStreamError;
};
class EFCreateError : public EFileStreamError {
    using EFileStreamError::EFileStreamError;
};
class EFOpenError : public EFileStreamError {
    using EFileStreamError::EFileStreamError;
};
class EEncodingError : public Exception {
    using Exception::Exception;
};
class EParserError : public Exception {
    using Exception::Exception;
};
class EResNotFound : public Exception {
    using Exception::Exception;
};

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
