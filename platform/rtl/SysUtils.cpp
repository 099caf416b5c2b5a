/*
 * Formats exception messages, turns integers into text, and does the date-time arithmetic of the
 * run-time library. A date-time is a double counting days since 1899-12-30. EncodeDateTime and
 * DecodeDateTime go through a day count relative to 1970-01-01 (DaysFromCivil and CivilFromDays),
 * shifted by kUnixEpochDays, and through whole milliseconds. Now asks the test hook first and
 * falls back to the local system clock. FormatDateTime decodes the value once, then walks the
 * format and writes each token from the decoded fields.
 */
#include "rtl/SysUtils.h"

#include <cmath>
#include <ctime>

#include "rtl/CodePage.h"
#include "rtl/TestHook.h"

// A "%s" with no argument left adds nothing, and extra arguments are ignored. A "%" followed by
// any other character, or at the end of fmt, is copied as it is.
Exception::Exception(std::u16string_view fmt, std::initializer_list<UnicodeString> args) {
    auto next = args.begin();
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] == u'%' && i + 1 < fmt.size() && fmt[i + 1] == u's') {
            if (next != args.end())
                m_message += *next++;
            // Skips the "s", so the loop's own increment moves past the whole token.
            ++i;
        } else {
            m_message += fmt[i];
        }
    }
}

AnsiString IntToStrA(Int64 value) {
    return std::to_string(value);
}

UnicodeString IntToStr(Int64 value) {
    return AnsiToUnicode(IntToStrA(value));
}

// ---- Date and time ------------------------------------------------------------------------------

namespace {

// Days between 1899-12-30 and 1970-01-01.
constexpr Int64 kUnixEpochDays = 25569;

// Proleptic Gregorian calendar, days relative to 1970-01-01 (H. Hinnant's algorithms).
Int64 DaysFromCivil(Int64 y, unsigned m, unsigned d) {
    // January and February count as months 13 and 14 of the previous year, so the leap day falls
    // last in the shifted year. For 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and
    // 584388+135080-719468 gives 0.
    y -= m <= 2;
    // Rounds the era down for negative years, where plain division would round toward zero.
    const Int64 era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<Int64>(doe) - 719468;
}

void CivilFromDays(Int64 z, int& year, int& month, int& day) {
    z += 719468;
    const Int64 era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Removes the leap days within the era before dividing by 365, so day 365 of a leap year stays
    // in that year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const Int64 y = static_cast<Int64>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Months 1 and 2 belong to the civil year after the shifted one.
    year = static_cast<int>(y + (month <= 2));
}

TDateTime SystemNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    // tm_sec can be 60 during a leap second; it is capped at 59 so the time stays inside its
    // minute. Milliseconds are truncated from the nanoseconds, not rounded.
    return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec > 59 ? 59 : local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

TTestHook<TDateTime()> g_nowProvider;

} // namespace

TDateTime Now() {
    const std::function<TDateTime()> provider = g_nowProvider.Get();
    return provider ? provider() : SystemNow();
}

void SetNowProvider(std::function<TDateTime()> provider) {
    g_nowProvider.Set(std::move(provider));
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond) {
    // 1970-01-01 gives 0 + 25569 = 25569.0.
    const Int64 days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + kUnixEpochDays;
    // The fields are not range-checked. For example, hour 12 adds 43200000 ms, which is 0.5 day.
    const Int64 ms = ((static_cast<Int64>(hour) * 60 + minute) * 60 + second) * 1000 + millisecond;
    return static_cast<double>(days) + static_cast<double>(ms) / static_cast<double>(MSecsPerDay);
}

Int64 DateTimeToMilliseconds(TDateTime value) {
    return std::llround(value * static_cast<double>(MSecsPerDay));
}

void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute, int& second,
                    int& millisecond) {
    const Int64 total = DateTimeToMilliseconds(value);
    Int64 days = total / MSecsPerDay;
    // Division truncates toward zero, so a negative total needs a borrow. A total of -1 becomes
    // day -1 and ms 86399999, which decodes as 1899-12-29 23:59:59.999.
    Int64 ms = total % MSecsPerDay;
    if (ms < 0) {
        ms += MSecsPerDay;
        --days;
    }
    CivilFromDays(days - kUnixEpochDays, year, month, day);
    millisecond = static_cast<int>(ms % 1000);
    second = static_cast<int>(ms / 1000 % 60);
    minute = static_cast<int>(ms / 60000 % 60);
    hour = static_cast<int>(ms / 3600000);
}

Int64 MilliSecondsBetween(TDateTime now, TDateTime then) {
    const Int64 diff = DateTimeToMilliseconds(now) - DateTimeToMilliseconds(then);
    return diff < 0 ? -diff : diff;
}

namespace {

void AppendNumber(UnicodeString& out, int value, int width) {
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < width)
        digits.insert(0, width - digits.size(), '0');
    for (char c : digits)
        out += static_cast<char16_t>(c);
}

char16_t Upper(char16_t c) {
    return (c >= u'a' && c <= u'z') ? c - 32 : c;
}

} // namespace

UnicodeString FormatDateTime(std::u16string_view format, TDateTime value) {
    int year, month, day, hour, minute, second, ms;
    DecodeDateTime(value, year, month, day, hour, minute, second, ms);
    UnicodeString out;
    bool afterHour = false; // an "m" token right after an "h" token (literals between) means minutes
    std::size_t i = 0;
    auto runLength = [&](char16_t upper) {
        std::size_t n = 0;
        while (i + n < format.size() && Upper(format[i + n]) == upper)
            ++n;
        return n;
    };
    while (i < format.size()) {
        const char16_t c = format[i];
        const char16_t u = Upper(c);
        // An unterminated quote copies the rest of the format; i then passes the end and the loop
        // stops.
        if (c == u'"' || c == u'\'') {
            std::size_t end = format.find(c, i + 1);
            if (end == std::u16string_view::npos)
                end = format.size();
            out.append(format.substr(i + 1, end - i - 1));
            i = end + 1;
            continue;
        }
        std::size_t n;
        switch (u) {
        case u'Y':
            n = runLength(u);
            // "y" and "yy" both print two digits; three or more "y" print four.
            if (n <= 2)
                AppendNumber(out, year % 100, 2);
            else
                AppendNumber(out, year, 4);
            afterHour = false;
            break;
        case u'M':
            // At most two letters are consumed per token, so "mmm" prints "mm" and then "m". After
            // "hh", the second piece is a month, because the first piece clears afterHour.
            n = std::min<std::size_t>(runLength(u), 2);
            if (afterHour)
                AppendNumber(out, minute, static_cast<int>(n));
            else
                AppendNumber(out, month, static_cast<int>(n));
            afterHour = false;
            break;
        case u'D':
            n = std::min<std::size_t>(runLength(u), 2);
            AppendNumber(out, day, static_cast<int>(n));
            afterHour = false;
            break;
        case u'H':
            n = std::min<std::size_t>(runLength(u), 2);
            AppendNumber(out, hour, static_cast<int>(n));
            afterHour = true;
            break;
        case u'N':
            n = std::min<std::size_t>(runLength(u), 2);
            AppendNumber(out, minute, static_cast<int>(n));
            afterHour = false;
            break;
        case u'S':
            n = std::min<std::size_t>(runLength(u), 2);
            AppendNumber(out, second, static_cast<int>(n));
            afterHour = false;
            break;
        case u'Z':
            // A run shorter than three is consumed one "z" at a time, so "zz" prints the
            // milliseconds twice, each unpadded.
            n = runLength(u) >= 3 ? 3 : 1;
            AppendNumber(out, ms, static_cast<int>(n));
            afterHour = false;
            break;
        default:
            out += c;
            n = 1;
            break;
        }
        i += n;
    }
    return out;
}
