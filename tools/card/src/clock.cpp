/*
 * Reads the host clocks and converts between nanoseconds since 1970-01-01 and calendar fields,
 * with no time zone or leap seconds. ToCivil splits off whole days and passes them to
 * CivilFromDays; FromCivil goes the other way through DaysFromCivil. Both day routines count years
 * from 1 March, so a leap day falls at the end of its year.
 */
#include "vz/card/clock.h"

#include <chrono>
#include <ctime>

namespace vz::card {

int64_t HostClock::NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// Steady time has an arbitrary origin, so use it for intervals and don't compare it with NowNs.
int64_t MonoNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool IsLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (era arithmetic, so
// that every year has the same code path).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // January and February belong to the previous March-based year. For 1970-01-01: y 1969, era 4,
    // yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = FloorDiv(y, 400);
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day)
{
    z += 719468;
    const int64_t era = FloorDiv(z, 146097);
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(y + (month <= 2));
}

} // namespace

CivilTime ToCivil(int64_t ns)
{
    CivilTime t;
    // Flooring keeps times before 1970 right: -1 ns gives ms -1, day -1 and 23:59:59.999.
    const int64_t ms = FloorDiv(ns, kNsPerMs);
    const int64_t days = FloorDiv(ms, 86400000);
    int64_t rest = ms - days * 86400000;
    CivilFromDays(days, t.year, t.month, t.day);
    t.hour = static_cast<int>(rest / 3600000);
    rest %= 3600000;
    t.minute = static_cast<int>(rest / 60000);
    rest %= 60000;
    t.second = static_cast<int>(rest / 1000);
    t.millisecond = static_cast<int>(rest % 1000);
    t.dayOfYear = static_cast<int>(days - DaysFromCivil(t.year, 1, 1)) + 1;
    // Sunday is 0. Adding 11 keeps negative days positive: day -1 gives 10 % 7 = 3, Wednesday.
    t.dayOfWeek = static_cast<int>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    return t;
}

int64_t FromCivil(int year, int month, int day, int hour, int minute, int second, int millisecond)
{
    const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const int64_t ms = ((days * 24 + hour) * 60 + minute) * 60000 + static_cast<int64_t>(second) * 1000 + millisecond;
    return ms * kNsPerMs;
}

} // namespace vz::card
