// The service's calendar and zone rules: the stated cases as tables, and
// every day from 1980 to 2099 against the C library's calendar and its POSIX
// zone rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "TzLib.h"
#include "records_fixture.h"

namespace {

using namespace svct;

// The C library counts years from 1900 and months from 0, hence the two offsets. WHAT names the
// instant in the failure message.
void ExpectSameTime(const _WCATIME& t, const std::tm& tm, const std::string& what)
{
    EXPECT_EQ(t.wYear, tm.tm_year + 1900) << what;
    EXPECT_EQ(t.wMonth, tm.tm_mon + 1) << what;
    EXPECT_EQ(t.wDay, tm.tm_mday) << what;
    EXPECT_EQ(t.wDayOfWeek, tm.tm_wday) << what;
    EXPECT_EQ(t.wHour, tm.tm_hour) << what;
    EXPECT_EQ(t.wMinute, tm.tm_min) << what;
    EXPECT_EQ(t.wSecond, tm.tm_sec) << what;
    EXPECT_EQ(t.wReserved, 0) << what;
}

// Sets the zone of the whole process for the life of the object, then puts back what was there, so
// that later tests don't run under a zone left behind.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz)
    {
        const char* old = std::getenv("TZ");
        // An unset TZ and an empty one mean different things to the C library, so the difference
        // is kept for the destructor.
        hadOld_ = old != nullptr;
        // Copied, because the setenv below may invalidate the pointer getenv returned.
        if (old)
            old_ = old;
        setenv("TZ", tz, 1);
        // localtime_r need not look at TZ again by itself, so the C library is told after each
        // change.
        tzset();
    }
    ~ScopedTz()
    {
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // A copy would restore TZ a second time, perhaps while another zone is in use.
    ScopedTz(const ScopedTz&) = delete;
    ScopedTz& operator=(const ScopedTz&) = delete;

private:
    bool hadOld_ = false;
    std::string old_;
};

TEST(TzLibCalendar, DaysInMonth)
{
    CTzLib lib(nullptr);
    struct Case {
        WORD month, year, days;
    } cases[] = {{2, 2000, 29}, {2, 1900, 28}, {2, 2024, 29},  {2, 2023, 28}, {2, 2100, 28},
                 {1, 2023, 31}, {4, 2023, 30}, {12, 1980, 31}, {9, 1999, 30}};
    for (const Case& c : cases)
        EXPECT_EQ(lib.GetDaysInMonth(c.month, c.year), c.days) << c.month << "/" << c.year;
}

TEST(TzLibCalendar, SecondsAndDaysOfStatedDates)
{
    CTzLib lib(nullptr);
    struct Case {
        _WCATIME t;
        DWORD seconds;
    } cases[] = {
        {Wca(1980, 1, 1), 0},
        {Wca(1980, 1, 2), 86400},
        {Wca(0, 0, 0, 1, 2, 3), 3723}, // no date: the time of day alone
        {Wca(2021, 0, 5, 0, 0, 7), 7}, // a zero month counts as no date
        {Wca(1980, 1, 1, 23, 59, 59), 86399},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lib.GetSecondsSince1980(&c.t), c.seconds) << c.t.wYear << "-" << c.t.wMonth << "-" << c.t.wDay;

    const _WCATIME badMonth = Wca(2021, 13, 1);
    EXPECT_EQ(lib.GetSecondsSince1980(&badMonth), 0xFFFFFFFFu);
    EXPECT_EQ(lib.GetDaysSince1980(&badMonth, 1), 0xFFFFFFFFu);
    const _WCATIME first = Wca(1980, 1, 1);
    EXPECT_EQ(lib.GetDaysSince1980(&first, 0), 0u);
    EXPECT_EQ(lib.GetDaysSince1980(&first, 1), 1u);
}

TEST(TzLibCalendar, StatedCountsConvertBack)
{
    CTzLib lib(nullptr);
    struct Case {
        DWORD seconds;
        WORD year, month, day, dayOfWeek;
    } cases[] = {{0, 1980, 1, 1, 2}, {86400 * 5, 1980, 1, 6, 0}};
    for (const Case& c : cases) {
        _WCATIME t{};
        t.wMilliseconds = 123;
        lib.GetTimeDateFromSecondsSince1980(c.seconds, &t);
        EXPECT_EQ(t.wYear, c.year);
        EXPECT_EQ(t.wMonth, c.month);
        EXPECT_EQ(t.wDay, c.day);
        EXPECT_EQ(t.wDayOfWeek, c.dayOfWeek);
        EXPECT_EQ(t.wMilliseconds, 123) << "milliseconds are left as they were";
    }
    const _WCATIME dates[] = {Wca(1984, 2, 29),
                              Wca(1984, 3, 1),
                              Wca(1984, 12, 31),
                              Wca(1985, 1, 1),
                              Wca(2000, 2, 29),
                              Wca(2000, 3, 1),
                              Wca(2099, 12, 31, 23, 59, 59)};
    for (const _WCATIME& d : dates) {
        _WCATIME back{};
        lib.GetTimeDateFromSecondsSince1980(lib.GetSecondsSince1980(&d), &back);
        EXPECT_EQ(back.wYear, d.wYear);
        EXPECT_EQ(back.wMonth, d.wMonth);
        EXPECT_EQ(back.wDay, d.wDay);
        EXPECT_EQ(back.wSecond, d.wSecond);
    }
}

// Every day of the exact range, each at a different time of day, both ways.
TEST(TzLibCalendar, EveryDayAgreesWithTheCLibrary)
{
    CTzLib lib(nullptr);
    const DWORD last = Since1980(2099, 12, 31);
    int failures = 0;
    for (DWORD day = 0; day * 86400u <= last && failures < 10; ++day) {
        const DWORD secs = day * 86400u + (day * 7919u) % 86400u;
        const time_t unix = UtcSeconds(1980, 1, 1) + secs;
        std::tm tm{};
        gmtime_r(&unix, &tm);

        _WCATIME t{};
        lib.GetTimeDateFromSecondsSince1980(secs, &t);
        const std::string what = "day " + std::to_string(day);
        ExpectSameTime(t, tm, what);
        EXPECT_EQ(lib.GetSecondsSince1980(&t), secs) << what;
        EXPECT_EQ(lib.GetDaysInMonth(t.wMonth, t.wYear) >= t.wDay, true) << what;
        if (::testing::Test::HasFailure())
            ++failures;
    }
}

TEST(TzLibRules, StatedTransitions)
{
    CTzLib lib(nullptr);
    const _WCA_TIME_ZONE_INFORMATION us = Zone(300, -60, Rule(3, 2, 0, 2), Rule(11, 1, 0, 2));
    const _WCATIME in2021 = Wca(2021, 7, 1);
    // The first argument is 1 for the change to daylight time and 0 for the change back. Each
    // rule's hour is local time before the change: 02:00 with bias 300 is 07:00 UTC in March, and
    // 02:00 with bias 240 is 06:00 UTC in November.
    EXPECT_EQ(lib.BuildDSTSwitchTime(1, &us, &in2021), Since1980(2021, 3, 14, 7));
    EXPECT_EQ(lib.BuildDSTSwitchTime(0, &us, &in2021), Since1980(2021, 11, 7, 6));

    // Daylight time across the new year: the change back is searched in
    // the next year.
    const _WCA_TIME_ZONE_INFORMATION south = Zone(180, -60, Rule(10, 1, 0, 0), Rule(4, 1, 0, 0));
    // November lies inside the daylight time that began on 4 October. Midnight is 03:00 UTC under
    // the standard bias of 180 and 02:00 UTC under the daylight bias of 120.
    const _WCATIME nov2020 = Wca(2020, 11, 15);
    EXPECT_EQ(lib.BuildDSTSwitchTime(1, &south, &nov2020), Since1980(2020, 10, 4, 3));
    EXPECT_EQ(lib.BuildDSTSwitchTime(0, &south, &nov2020), Since1980(2021, 4, 4, 2));

    // An absolute date (the rule's year set): its day, in the chosen year.
    _WCA_TIME_ZONE_INFORMATION fixed = us;
    // The 1999 only marks the date as absolute; the year of the result comes from in2021. The hour
    // is again standard time, so 02:00 becomes 07:00 UTC.
    fixed.DaylightDate = Wca(1999, 4, 20, 2);
    EXPECT_EQ(lib.BuildDSTSwitchTime(1, &fixed, &in2021), Since1980(2021, 4, 20, 7));

    // A result of 0 means there is no switch. The rules are needed as a pair: without a standard
    // rule, even the change to daylight time is not found.
    struct NoSwitch {
        const char* what;
        _WCA_TIME_ZONE_INFORMATION tz;
    } none[] = {
        {"no daylight rule", Zone(300, -60, _WCATIME{}, Rule(11, 1, 0, 2))},
        {"no standard rule", Zone(300, -60, Rule(3, 2, 0, 2), _WCATIME{})},
        {"occurrence 0", Zone(300, -60, Rule(3, 0, 0, 2), Rule(11, 1, 0, 2))},
        {"occurrence 6", Zone(300, -60, Rule(3, 6, 0, 2), Rule(11, 1, 0, 2))},
        {"weekday 7", Zone(300, -60, Rule(3, 2, 7, 2), Rule(11, 1, 0, 2))},
    };
    for (const NoSwitch& c : none)
        EXPECT_EQ(lib.BuildDSTSwitchTime(1, &c.tz, &in2021), 0u) << c.what;
}

TEST(TzLibRules, RejectedTimesLeaveLocalUntouched)
{
    CTzLib lib(nullptr);
    const _WCA_TIME_ZONE_INFORMATION us = Zone(300, -60, Rule(3, 2, 0, 2), Rule(11, 1, 0, 2));
    const _WCATIME rejected[] = {Wca(2021, 5, 1, 24),       Wca(2021, 13, 1), Wca(2021, 0, 1),
                                 Wca(2021, 5, 0),           Wca(2021, 5, 32), Wca(2021, 5, 1, 0, 60),
                                 Wca(2021, 5, 1, 0, 0, 60), Wca(1979, 12, 31)};
    for (const _WCATIME& utc : rejected) {
        _WCATIME local = Wca(1111, 11, 11, 11, 11, 11);
        EXPECT_EQ(lib.UTCToLocalTime(&utc, &us, &local), 0);
        EXPECT_EQ(local.wYear, 1111);
        EXPECT_EQ(local.wSecond, 11);
    }
    // The day is not compared with the month's length.
    const _WCATIME feb31 = Wca(2021, 2, 31, 12);
    _WCATIME local{};
    EXPECT_EQ(lib.UTCToLocalTime(&feb31, &us, &local), 1);
    EXPECT_EQ(local.wMonth, 3);
    EXPECT_EQ(local.wDay, 3);
}

// UTCToLocalTime against localtime_r under the equivalent POSIX rules, on
// a grid of instants over the whole range and at every transition.
struct ZoneCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    // Must state the same rules as tz, since the C library's answer under this string is the
    // expected one. Its offset is positive west of Greenwich, like Bias, but in hours: EST5 goes
    // with 300.
    const char* posix;
    _WCA_TIME_ZONE_INFORMATION tz;
};

class TzLibLocalTime : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(TzLibLocalTime, AgreesWithPosixRules)
{
    const ZoneCase& zc = GetParam();
    ScopedTz scoped(zc.posix);
    CTzLib lib(nullptr);
    const time_t epoch = UtcSeconds(1980, 1, 1);
    int failures = 0;
    auto check = [&](DWORD u) {
        _WCATIME utc{};
        lib.GetTimeDateFromSecondsSince1980(u, &utc);
        utc.wMilliseconds = 250;
        _WCATIME local{};
        if (lib.UTCToLocalTime(&utc, &zc.tz, &local) != 1) {
            ADD_FAILURE() << "rejected " << u;
            ++failures;
            return;
        }
        const time_t unix = epoch + u;
        std::tm tm{};
        localtime_r(&unix, &tm);
        const int before = ::testing::Test::HasFailure() ? 1 : 0;
        ExpectSameTime(local, tm, std::string(zc.name) + " at " + std::to_string(u));
        EXPECT_EQ(local.wMilliseconds, 250);
        if (!before && ::testing::Test::HasFailure())
            ++failures;
    };
    // Local times inside the exact range, whatever the zone's offset.
    const DWORD first = Since1980(1980, 1, 2);
    const DWORD last = Since1980(2099, 12, 30, 23, 59, 59);
    // Every 5 hours and 7 minutes: each hour of the day and each weekday
    // comes round.
    for (DWORD u = first; u <= last && failures < 10; u += 5 * 3600 + 7 * 60)
        check(u);
    // Each transition and the seconds either side of it.
    const bool hasDaylightTime = zc.tz.DaylightDate.wMonth != 0;
    for (WORD year = 1980; hasDaylightTime && year <= 2099 && failures < 10; ++year) {
        for (WORD month : {WORD(1), WORD(7)}) {
            const _WCATIME current = Wca(year, month, 15);
            for (WORD daylight : {WORD(1), WORD(0)}) {
                const DWORD at = lib.BuildDSTSwitchTime(daylight, &zc.tz, &current);
                if (at == 0 && year == 1980)
                    continue; // daylight time that began in 1979
                ASSERT_NE(at, 0u);
                for (DWORD u : {at - 3601, at - 1, at, at + 1, at + 3599})
                    if (u >= first && u <= last)
                        check(u);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, TzLibLocalTime,
                         ::testing::Values(ZoneCase{"US", "EST5EDT,M3.2.0/2,M11.1.0/2",
                                                    Zone(300, -60, Rule(3, 2, 0, 2), Rule(11, 1, 0, 2))},
                                           ZoneCase{"South", "<-03>3<-02>,M10.1.0/0,M2.3.0/0",
                                                    Zone(180, -60, Rule(10, 1, 0, 0), Rule(2, 3, 0, 0))},
                                           ZoneCase{"Europe", "CET-1CEST,M3.5.0/2,M10.5.0/3",
                                                    Zone(-60, -60, Rule(3, 5, 0, 2), Rule(10, 5, 0, 3))},
                                           ZoneCase{"India", "IST-5:30", Zone(-330, 0, _WCATIME{}, _WCATIME{})}),
                         [](const ::testing::TestParamInfo<ZoneCase>& param) { return std::string(param.param.name); });

} // namespace
