// The system time, read from the host clock.
#include <time.h>

#include "internal.h"

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr ULONGLONG kEpochDifference = 116444736000000000ull;

ULONGLONG NowAsFileTime()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<ULONGLONG>(now.tv_sec) * 10000000ull + static_cast<ULONGLONG>(now.tv_nsec) / 100u +
           kEpochDifference;
}

} // namespace

extern "C" {

void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime)
{
    ULONGLONG ft = NowAsFileTime();
    lpSystemTimeAsFileTime->dwLowDateTime = static_cast<DWORD>(ft);
    lpSystemTimeAsFileTime->dwHighDateTime = static_cast<DWORD>(ft >> 32);
}

void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime)
{
    ULONGLONG ft = NowAsFileTime() - kEpochDifference;
    time_t seconds = static_cast<time_t>(ft / 10000000ull);
    tm parts{};
    gmtime_r(&seconds, &parts);
    lpSystemTime->wYear = static_cast<WORD>(parts.tm_year + 1900);
    lpSystemTime->wMonth = static_cast<WORD>(parts.tm_mon + 1);
    lpSystemTime->wDayOfWeek = static_cast<WORD>(parts.tm_wday);
    lpSystemTime->wDay = static_cast<WORD>(parts.tm_mday);
    lpSystemTime->wHour = static_cast<WORD>(parts.tm_hour);
    lpSystemTime->wMinute = static_cast<WORD>(parts.tm_min);
    // A leap second shows as the 59th, as Windows (without leap seconds) has it.
    lpSystemTime->wSecond = static_cast<WORD>(parts.tm_sec > 59 ? 59 : parts.tm_sec);
    lpSystemTime->wMilliseconds = static_cast<WORD>(ft % 10000000ull / 10000u);
}

} // extern "C"
