// The service's calendar and time zone rules: seconds and days since
// 1980-01-01, Windows daylight saving transitions, UTC to local time. It
// uses no platform zone conversion; the zone comes in as a record.
#pragma once

#include <cstddef>

#include "vyr_platform.h"

class CDebugOutput;

#pragma pack(push, 2)
// Nine 16-bit words; travels inside pipe replies.
typedef struct _WCATIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek; // 0 Sunday to 6 Saturday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
    WORD wReserved; // always written as 0 here
} WCATIME;

// The platform's zone record with _WCATIME dates. The names are 16-bit
// code units on both builds and are not filled by the service.
typedef struct _WCA_TIME_ZONE_INFORMATION {
    LONG Bias; // UTC = local standard time + Bias (minutes)
    WORD StandardName[32];
    _WCATIME StandardDate; // month 0: no daylight saving time
    LONG StandardBias;
    WORD DaylightName[32];
    _WCATIME DaylightDate;
    LONG DaylightBias;
} WCA_TIME_ZONE_INFORMATION;
#pragma pack(pop)

static_assert(sizeof(_WCATIME) == 18);
static_assert(offsetof(_WCATIME, wReserved) == 16);
static_assert(offsetof(_WCA_TIME_ZONE_INFORMATION, StandardDate) == 68);
static_assert(offsetof(_WCA_TIME_ZONE_INFORMATION, StandardBias) == 86);
static_assert(offsetof(_WCA_TIME_ZONE_INFORMATION, DaylightDate) == 154);
static_assert(offsetof(_WCA_TIME_ZONE_INFORMATION, DaylightBias) == 172);
static_assert(sizeof(_WCA_TIME_ZONE_INFORMATION) == 176);

extern const WORD _daysMonthEachNonLeapYear[13];
extern const WORD _daysMonthElapsedNonLeapYear[13];

// Stateless apart from the debug output; one instance may serve several
// threads. Exact for 1980-01-01 through 2099-12-31.
class CTzLib {
public:
    explicit CTzLib(CDebugOutput* cDebugOutputIn);
    ~CTzLib();
    CTzLib(const CTzLib&) = delete;
    CTzLib& operator=(const CTzLib&) = delete;

    WORD GetDaysInMonth(WORD month, WORD year);
    // Day number of the first of T's month (1980-01-01 is day 0), plus T's
    // day when INCLUDEDAY is set; 0xFFFFFFFF for a month outside 1 to 12.
    DWORD GetDaysSince1980(const _WCATIME* t, WORD includeDay);
    // Milliseconds are not counted; a date with a zero field counts as none.
    DWORD GetSecondsSince1980(const _WCATIME* t);
    // Date, weekday and time of day; milliseconds are left as they were.
    void GetTimeDateFromSecondsSince1980(DWORD secs, _WCATIME* t);
    // The UTC seconds of the change to daylight time (flag set) or back to
    // standard time, for the year of CURRENTUTCTIME; 0 when there is none
    // or it falls before 1980.
    DWORD BuildDSTSwitchTime(WORD bIsDaylighSwitch, const _WCA_TIME_ZONE_INFORMATION* tz,
                             const _WCATIME* currentUtcTime);
    // 1 converted; 0 rejected (LOCAL untouched).
    WORD UTCToLocalTime(const _WCATIME* utc, const _WCA_TIME_ZONE_INFORMATION* tz, _WCATIME* local);
    void Win32ToWCATimeConvert(_WCATIME* pDest, const SYSTEMTIME* pSrc);

private:
    CDebugOutput* cDebugOutput;
};
