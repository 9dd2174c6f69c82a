// The small record builders of the service's tests: dates and times as the
// platform's, the service's and the simulated clock's records take them.
#pragma once

#include <cstdint>
#include <ctime>

#include "TzLib.h"
#include "vyr_platform.h"

namespace svct {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;

// Seconds since 1970 of a UTC date and time, by the C library's calendar
// (the reference the service's own calendar is checked against).
inline time_t UtcSeconds(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
#ifdef _WIN32
    return _mkgmtime(&tm);
#else
    return timegm(&tm);
#endif
}

// Nanoseconds since 1970 of a UTC date and time.
inline int64_t UtcNs(int year, int month, int day, int hour, int minute, int second, int ms = 0)
{
    return static_cast<int64_t>(UtcSeconds(year, month, day, hour, minute, second)) * kNsPerSecond + ms * kNsPerMs;
}

// Seconds since 1980-01-01 of a UTC date and time.
inline DWORD Since1980(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    return static_cast<DWORD>(UtcSeconds(year, month, day, hour, minute, second) - UtcSeconds(1980, 1, 1));
}

inline SYSTEMTIME St(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD ms)
{
    SYSTEMTIME t{};
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    t.wMilliseconds = ms;
    return t;
}

inline _WCATIME Wca(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0)
{
    _WCATIME t{};
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    return t;
}

// A rule "the N-th WEEKDAY of MONTH at HOUR:MINUTE" (N 5: the last).
inline _WCATIME Rule(WORD month, WORD occurrence, WORD weekday, WORD hour, WORD minute = 0)
{
    _WCATIME t{};
    t.wMonth = month;
    t.wDay = occurrence;
    t.wDayOfWeek = weekday;
    t.wHour = hour;
    t.wMinute = minute;
    return t;
}

inline _WCA_TIME_ZONE_INFORMATION Zone(LONG bias, LONG daylightBias, _WCATIME daylight, _WCATIME standard)
{
    _WCA_TIME_ZONE_INFORMATION tz{};
    tz.Bias = bias;
    tz.DaylightBias = daylightBias;
    tz.DaylightDate = daylight;
    tz.StandardDate = standard;
    return tz;
}

} // namespace svct
