/*
 * Converts between calendar dates and a 32-bit count of seconds from 1980-01-01, and derives local
 * time from a zone record. UTCToLocalTime uses the rest: it turns the UTC date into seconds, gets
 * both daylight saving changes from BuildDSTSwitchTime as UTC seconds, applies the biases and
 * turns the result back into a date. Biases are added and subtracted as unsigned numbers, where a
 * negative one wraps round to the right result. Day numbers count a leap day every fourth year,
 * which holds until 2100.
 */
#include "TzLib.h"

// Entry 0 lets the month number serve as the index. In the second table entry m - 1 holds the days
// before month m.
const WORD _daysMonthEachNonLeapYear[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const WORD _daysMonthElapsedNonLeapYear[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

namespace {

bool IsLeapYear(DWORD year)
{
    if (year % 100 == 0)
        return year % 400 == 0;
    return year % 4 == 0;
}

// 1980-01-01 (day 0) was a Tuesday.
WORD DayOfWeek(DWORD days)
{
    // Gives 1 for Monday to 7 for Sunday, and 7 is then folded to 0. Day 0 gives 1 % 7 + 1 = 2,
    // Tuesday; day 5 gives 7, so 6 January 1980 is a Sunday.
    DWORD dow = ((days + 1) % 7) + 1;
    if (dow > 6)
        dow -= 7;
    return static_cast<WORD>(dow);
}

} // namespace

CTzLib::CTzLib(CDebugOutput* cDebugOutputIn) : cDebugOutput(cDebugOutputIn) {}

CTzLib::~CTzLib() = default;

WORD CTzLib::GetDaysInMonth(WORD month, WORD year)
{
    if (month == 2)
        return static_cast<WORD>(28 + (IsLeapYear(year) ? 1 : 0));
    // Keeps the index inside the table; month 0 reads entry 0 and gives 0 as well.
    if (month > 12)
        return 0;
    return _daysMonthEachNonLeapYear[month];
}

DWORD CTzLib::GetDaysSince1980(const _WCATIME* t, WORD includeDay)
{
    if (t->wMonth < 1 || t->wMonth > 12)
        return 0xFFFFFFFFu;
    const DWORD y = static_cast<DWORD>(t->wYear) - 1980u;
    // y / 4 + 1 counts the leap days from 1980 through the year itself; January and February give
    // back the one still ahead of them. March 1980 is 59 + 0 + 0 + 1 = 60, and January 1984 is 0 +
    // 1460 + 1 + 1 - 1 = 1461.
    DWORD days = _daysMonthElapsedNonLeapYear[t->wMonth - 1] + 365u * y + y / 4u + 1u;
    if (IsLeapYear(t->wYear) && t->wMonth <= 2)
        days -= 1;
    if (includeDay)
        days += t->wDay;
    return days;
}

DWORD CTzLib::GetSecondsSince1980(const _WCATIME* t)
{
    DWORD secs = 0;
    if (t->wMonth != 0 && t->wDay != 0 && t->wYear != 0) {
        const DWORD days = GetDaysSince1980(t, 1);
        if (days == 0xFFFFFFFFu)
            return 0xFFFFFFFFu;
        // With the day included, 1980-01-01 counts as 1, hence the - 1.
        secs = (days - 1u) * 86400u;
    }
    return secs + (static_cast<DWORD>(t->wHour) * 60u + t->wMinute) * 60u + t->wSecond;
}

void CTzLib::GetTimeDateFromSecondsSince1980(DWORD secs, _WCATIME* t)
{
    const DWORD days = secs / 86400u;
    const DWORD rest = secs - days * 86400u;
    t->wDayOfWeek = DayOfWeek(days);
    if (days == 0) {
        t->wYear = 1980;
        t->wMonth = 1;
        t->wDay = 1;
    } else {
        DWORD a = 1;
        DWORD b = 1;
        if (days > 366) {
            // Both count leap days but step at different points: b on the last day of a leap year,
            // which keeps day 366 in its year, and a on the first. Day 1826, 31 December 1984: b =
            // 2, year = 1824 / 365 + 1980 = 1984, a = 2, day of year = 1827 + 1 - 1460 - 2 = 366.
            b = (days - 365u) / 1461u + 1u;
            a = days / 1461u + 1u;
        }
        const DWORD year = (days - b) / 365u + 1980u;
        DWORD dayOfYear;
        if (year == 1980)
            dayOfYear = days + 1u;
        else
            dayOfYear = days + 1u + (IsLeapYear(year) ? 1u : 0u) - 365u * (year - 1980u) - a;
        WORD month = 1;
        while (month < 12 && dayOfYear > GetDaysInMonth(month, static_cast<WORD>(year))) {
            dayOfYear -= GetDaysInMonth(month, static_cast<WORD>(year));
            ++month;
        }
        t->wYear = static_cast<WORD>(year);
        t->wMonth = month;
        t->wDay = static_cast<WORD>(dayOfYear);
    }
    t->wHour = static_cast<WORD>(rest / 3600u);
    t->wMinute = static_cast<WORD>((rest % 3600u) / 60u);
    t->wSecond = static_cast<WORD>(rest % 60u);
    t->wReserved = 0;
}

DWORD CTzLib::BuildDSTSwitchTime(WORD bIsDaylighSwitch, const _WCA_TIME_ZONE_INFORMATION* tz,
                                 const _WCATIME* currentUtcTime)
{
    const _WCATIME& daylight = tz->DaylightDate;
    const _WCATIME& standard = tz->StandardDate;
    if (daylight.wMonth == 0 || standard.wMonth == 0)
        return 0;

    const WORD y = currentUtcTime->wYear;
    const WORD m = currentUtcTime->wMonth;
    WORD daylightYear = y;
    WORD standardYear = y;
    // With changes in October and April, February 2024 gets October 2023 to April 2024, while May
    // and November 2024 get October 2024 to April 2025.
    if (daylight.wMonth >= standard.wMonth) {
        // Daylight saving time spans the new year.
        if (m < 6 && m > standard.wMonth) {
            standardYear = static_cast<WORD>(y + 1);
        } else if (m < 6) {
            daylightYear = static_cast<WORD>(y - 1);
        } else {
            standardYear = static_cast<WORD>(y + 1);
        }
    }

    const _WCATIME& rule = bIsDaylighSwitch ? daylight : standard;
    _WCATIME when{};
    when.wYear = bIsDaylighSwitch ? daylightYear : standardYear;
    // Before the first counted second (a southern zone's daylight time that
    // began in 1979): 0, which a conversion reads as "in force from the
    // start".
    if (when.wYear < 1980)
        return 0;
    when.wMonth = rule.wMonth;
    when.wHour = rule.wHour;
    when.wMinute = rule.wMinute;
    when.wSecond = rule.wSecond;
    when.wMilliseconds = rule.wMilliseconds;

    if (rule.wYear != 0) {
        when.wDay = rule.wDay;
    } else {
        when.wDay = 1;
        // Day number of the first of the month; day D is FIRST + D - 1.
        const DWORD first = GetDaysSince1980(&when, 0);
        const WORD length = GetDaysInMonth(when.wMonth, when.wYear);
        WORD found = 0;
        // Week 5 means the last such weekday, so the search runs back from the month's end. For
        // the last Sunday of March 2024 the first is day 16131 and the 31st day 16161; 16162 % 7 +
        // 1 = 7 folds to 0, a match.
        if (rule.wDay == 5) {
            for (WORD d = length; d >= 1 && !found; --d)
                if (DayOfWeek(first + d - 1u) == rule.wDayOfWeek)
                    found = d;
        } else if (rule.wDay >= 1 && rule.wDay <= 4) {
            WORD seen = 0;
            for (WORD d = 1; d <= length && !found; ++d)
                if (DayOfWeek(first + d - 1u) == rule.wDayOfWeek && ++seen == rule.wDay)
                    found = d;
        }
        // Reached with nothing found when the week is outside 1 to 5 or the weekday above 6.
        if (!found)
            return 0;
        when.wDay = found;
    }

    // The change to daylight time is stated in standard time, the change
    // back in daylight time.
    DWORD secs = GetSecondsSince1980(&when) + static_cast<DWORD>(tz->Bias * 60);
    // With both biases at -60, a change at 02:00 in March and one back at 03:00 in October each
    // fall at 01:00 UTC.
    if (!bIsDaylighSwitch)
        secs += static_cast<DWORD>(tz->DaylightBias * 60);
    return secs;
}

WORD CTzLib::UTCToLocalTime(const _WCATIME* utc, const _WCA_TIME_ZONE_INFORMATION* tz, _WCATIME* local)
{
    // A year before 1980 would wrap the unsigned year difference. A leap second written as 60 is
    // rejected too.
    if (utc->wHour > 23 || utc->wMinute > 59 || utc->wSecond > 59 || utc->wMonth < 1 || utc->wMonth > 12 ||
        utc->wDay < 1 || utc->wDay > 31 || utc->wYear < 1980)
        return 0;
    // Copied here because the conversion back from seconds leaves milliseconds alone.
    local->wMilliseconds = utc->wMilliseconds;
    const DWORD u = GetSecondsSince1980(utc);
    DWORD l = u - static_cast<DWORD>(tz->Bias * 60);
    if (tz->DaylightDate.wMonth != 0 && tz->StandardDate.wMonth != 0) {
        const DWORD start = BuildDSTSwitchTime(1, tz, utc);
        const DWORD end = BuildDSTSwitchTime(0, tz, utc);
        // The second of the change back already counts as standard time. Subtracting a bias of -60
        // moves the clock an hour forward.
        if (start <= u && u < end)
            l -= static_cast<DWORD>(tz->DaylightBias * 60);
    }
    GetTimeDateFromSecondsSince1980(l, local);
    return 1;
}

void CTzLib::Win32ToWCATimeConvert(_WCATIME* pDest, const SYSTEMTIME* pSrc)
{
    pDest->wYear = pSrc->wYear;
    pDest->wMonth = pSrc->wMonth;
    pDest->wDayOfWeek = pSrc->wDayOfWeek;
    pDest->wDay = pSrc->wDay;
    pDest->wHour = pSrc->wHour;
    pDest->wMinute = pSrc->wMinute;
    pDest->wSecond = pSrc->wSecond;
    pDest->wMilliseconds = pSrc->wMilliseconds;
    // SYSTEMTIME has no ninth word to copy, so it is cleared here.
    pDest->wReserved = 0;
}
