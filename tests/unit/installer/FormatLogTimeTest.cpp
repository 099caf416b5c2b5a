// FormatLogTime: the log's 19-character time stamp with middle dots, whatever the process locale.
#include <gtest/gtest.h>

#include <clocale>
#include <ctime>
#include <string>
#include <vector>

#include "StringHelpers.h"
#include "TestSupport.h"
#include "TestText.h"

namespace {

// Checks that FormatLogTime turns an EncodeDateTime value into the fixed stamp year-month-day
// hour·minute·second, dropping the milliseconds, using one shared table of rows. SetUp fixes the
// system code page at 1251 before each test so the separator bytes convert to the expected UTF-8,
// and the locale test reruns the same rows under several locales and time zones.
struct StampRow {
    const char* name;
    int year, month, day, hour, minute, second, ms;
    const char* expected; // UTF-8
};

const std::vector<StampRow>& StampRows() {
    static const std::vector<StampRow> rows = {
        {"leading zeros everywhere", 2015, 1, 4, 7, 3, 9, 0, "2015-01-04 07·03·09"},
        {"month and minutes told apart", 2015, 3, 4, 5, 6, 7, 8, "2015-03-04 05·06·07"},
        {"milliseconds never carry into the seconds", 2015, 12, 31, 23, 59, 59, 999, "2015-12-31 23·59·59"},
        {"half a second is dropped, not rounded", 2015, 1, 14, 9, 5, 7, 500, "2015-01-14 09·05·07"},
        {"24-hour clock in the afternoon", 2015, 10, 31, 13, 45, 30, 1, "2015-10-31 13·45·30"},
        {"midnight", 2015, 1, 14, 0, 0, 0, 0, "2015-01-14 00·00·00"},
        {"leap day", 2016, 2, 29, 12, 0, 0, 0, "2016-02-29 12·00·00"},
    };
    return rows;
}

class FormatLogTimeTest : public ::testing::Test {
protected:
    void SetUp() override { SetSystemCodePage(1251); }
};

TEST_F(FormatLogTimeTest, WritesEveryFieldToItsFullWidth) {
    for (const StampRow& row : StampRows()) {
        SCOPED_TRACE(row.name);
        const AnsiString stamp =
            FormatLogTime(EncodeDateTime(row.year, row.month, row.day, row.hour, row.minute, row.second, row.ms));
        EXPECT_EQ(helpertest::U8(stamp), row.expected);
    }
}

TEST_F(FormatLogTimeTest, TheStartValueOfTheLogClock) {
    EXPECT_EQ(helpertest::U8(FormatLogTime(0.0)), "1899-12-30 00·00·00");
}

TEST_F(FormatLogTimeTest, MiddleDotsAreByteB7OfTheCodePage) {
    const AnsiString stamp = FormatLogTime(EncodeDateTime(2015, 1, 14, 9, 5, 19, 875));
    ASSERT_EQ(stamp.size(), 19u);
    EXPECT_EQ(stamp[13], '\xB7');
    EXPECT_EQ(stamp[16], '\xB7');
    // The literal is split after each \xB7 because a hex escape takes every hex digit that
    // follows, so \xB705 would be read as a single escape.
    EXPECT_EQ(stamp, AnsiString("2015-01-14 09\xB7"
                                "05\xB7"
                                "19"));
}

// The stamp must not follow the user's regional settings (separators, 12-hour clock, month names)
// or time zone. Locales that this system lacks still set the environment the C library reads.
TEST_F(FormatLogTimeTest, IndependentOfLocaleAndTimeZone) {
    struct Setting {
        const char* locale;
        const char* timeZone;
    };
    const Setting settings[] = {
        {"C.UTF-8", "UTC"},
        {"en_US.UTF-8", "America/Los_Angeles"},
        {"ru_RU.UTF-8", "Europe/Moscow"},
        {"de_DE.UTF-8", "Asia/Kathmandu"},
        {"ar_SA.UTF-8", "Pacific/Chatham"},
    };
    // The old locale name is copied into a std::string because the pointer setlocale returns may
    // be overwritten by the next call.
    const std::string savedLocale = std::setlocale(LC_ALL, nullptr);
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.locale);
        testsupport::ScopedEnv env;
        env.Set("LANG", setting.locale);
        env.Set("LC_ALL", setting.locale);
        env.Set("LC_TIME", setting.locale);
        env.Set("TZ", setting.timeZone);
        // tzset makes the C library read the TZ just set, and the empty name passed to setlocale
        // then takes the locale from the environment; applied is only printed on failure.
        tzset();
        const bool applied = std::setlocale(LC_ALL, "") != nullptr;
        for (const StampRow& row : StampRows()) {
            SCOPED_TRACE(row.name);
            const AnsiString stamp =
                FormatLogTime(EncodeDateTime(row.year, row.month, row.day, row.hour, row.minute, row.second, row.ms));
            EXPECT_EQ(helpertest::U8(stamp), row.expected) << "locale applied: " << applied;
        }
        std::setlocale(LC_ALL, savedLocale.c_str());
    }
    // Runs after the last env object of the loop is gone, so the time zone is read again from the
    // environment as it then stands.
    tzset();
}

} // namespace
