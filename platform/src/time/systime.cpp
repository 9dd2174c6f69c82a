// The system time and its adjustment, read from and set on the clock of the
// machine root (time/clock.h), and the conversions between file times and
// calendar times.
#include <time.h>

#include "clock.h"

namespace {

using vz::systime::kEpochDifference;

constexpr ULONGLONG kUnitsPerDay = 864000000000ull;

// Days since 1601-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 584694; // 1601-01-01 is day 584694 from 0000-03-01
}

void CivilFromDays(int64_t days, int& year, int& month, int& day)
{
    int64_t z = days + 584694;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

bool IsLeap(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

void ToSystemTime(ULONGLONG ft, SYSTEMTIME& st)
{
    int64_t days = static_cast<int64_t>(ft / kUnitsPerDay);
    ULONGLONG rest = ft % kUnitsPerDay;
    int y = 0, m = 0, d = 0;
    CivilFromDays(days, y, m, d);
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    st.wDayOfWeek = static_cast<WORD>((days + 1) % 7); // 1601-01-01 was a Monday
    st.wHour = static_cast<WORD>(rest / 36000000000ull);
    st.wMinute = static_cast<WORD>(rest / 600000000ull % 60);
    st.wSecond = static_cast<WORD>(rest / 10000000ull % 60);
    st.wMilliseconds = static_cast<WORD>(rest / 10000ull % 1000);
}

// False when a field is out of range (the day of week is ignored, as on Windows).
bool FromSystemTime(const SYSTEMTIME& st, ULONGLONG& ft)
{
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
        st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
        st.wMilliseconds > 999)
        return false;
    int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay);
    ft = static_cast<ULONGLONG>(days) * kUnitsPerDay +
         ((static_cast<ULONGLONG>(st.wHour) * 60 + st.wMinute) * 60 + st.wSecond) * 10000000ull +
         static_cast<ULONGLONG>(st.wMilliseconds) * 10000ull;
    return true;
}

ULONGLONG NowAsFileTime()
{
    return vz::systime::FileTimeFromUnixNs(vz::systime::CurrentClock()->NowNs());
}

// Setting the clock needs the time privilege enabled in the token, as on
// Windows, and a clock this process may still set.
DWORD CheckMaySet(vz::systime::Clock& clock)
{
    if (!vz::systime::TimePrivilegeEnabled() || !clock.MaySet())
        return ERROR_PRIVILEGE_NOT_HELD;
    return ERROR_SUCCESS;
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
    // The host clock shows a leap second as 23:59:59 again (CLOCK_REALTIME
    // repeats it), as Windows without leap seconds has it.
    ToSystemTime(NowAsFileTime(), *lpSystemTime);
}

void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime)
{
    int64_t local = vz::systime::LocalFromUtcNs(vz::systime::CurrentClock()->NowNs());
    ToSystemTime(vz::systime::FileTimeFromUnixNs(local), *lpSystemTime);
}

BOOL WINAPI SetSystemTime(const SYSTEMTIME* lpSystemTime)
{
    if (!lpSystemTime)
        return vz::Fail(ERROR_NOACCESS, FALSE);
    ULONGLONG ft = 0;
    if (!FromSystemTime(*lpSystemTime, ft))
        return vz::Fail(ERROR_INVALID_PARAMETER, FALSE);
    auto clock = vz::systime::CurrentClock();
    DWORD error = CheckMaySet(*clock);
    if (error == ERROR_SUCCESS)
        error = clock->Step(vz::systime::UnixNsFromFileTime(ft));
    return vz::BoolResult(error);
}

BOOL WINAPI GetSystemTimeAdjustment(PDWORD lpTimeAdjustment, PDWORD lpTimeIncrement, PBOOL lpTimeAdjustmentDisabled)
{
    if (!lpTimeAdjustment || !lpTimeIncrement || !lpTimeAdjustmentDisabled)
        return vz::Fail(ERROR_NOACCESS, FALSE);
    DWORD adjustment = 0, increment = 0;
    BOOL disabled = TRUE;
    DWORD error = vz::systime::CurrentClock()->GetAdjustment(adjustment, increment, disabled);
    if (error != ERROR_SUCCESS)
        return vz::Fail(error, FALSE);
    *lpTimeAdjustment = adjustment;
    *lpTimeIncrement = increment;
    *lpTimeAdjustmentDisabled = disabled;
    return TRUE;
}

BOOL WINAPI SetSystemTimeAdjustment(DWORD dwTimeAdjustment, BOOL bTimeAdjustmentDisabled)
{
    // A clock that does not advance at all is no rate.
    if (!bTimeAdjustmentDisabled && dwTimeAdjustment == 0)
        return vz::Fail(ERROR_INVALID_PARAMETER, FALSE);
    auto clock = vz::systime::CurrentClock();
    DWORD error = CheckMaySet(*clock);
    if (error == ERROR_SUCCESS)
        error = clock->SetAdjustment(dwTimeAdjustment, bTimeAdjustmentDisabled);
    return vz::BoolResult(error);
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime)
{
    if (!lpSystemTime || !lpFileTime)
        return vz::Fail(ERROR_NOACCESS, FALSE);
    ULONGLONG ft = 0;
    if (!FromSystemTime(*lpSystemTime, ft))
        return vz::Fail(ERROR_INVALID_PARAMETER, FALSE);
    lpFileTime->dwLowDateTime = static_cast<DWORD>(ft);
    lpFileTime->dwHighDateTime = static_cast<DWORD>(ft >> 32);
    return TRUE;
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime)
{
    if (!lpFileTime || !lpSystemTime)
        return vz::Fail(ERROR_NOACCESS, FALSE);
    ULONGLONG ft = (static_cast<ULONGLONG>(lpFileTime->dwHighDateTime) << 32) | lpFileTime->dwLowDateTime;
    // Windows takes file times up to 0x7FFFFFFFFFFFFFFF (year 30828).
    if (ft > 0x7FFFFFFFFFFFFFFFull)
        return vz::Fail(ERROR_INVALID_PARAMETER, FALSE);
    ToSystemTime(ft, *lpSystemTime);
    return TRUE;
}

} // extern "C"
