/*
 * Turns clock offsets into corrections without touching the clock itself. VyrChooseClockAction
 * sorts an offset into slew, wait or step, and a slew's direction and size have the form
 * VyrSkewAdjustment takes. VyrAddLatency shifts a target time by whole seconds and milliseconds.
 * The caller keeps the countdown between calls.
 */
#include "ClockRules.h"

DWORD VyrSkewAdjustment(DWORD increment, int bIsSystemTimeSlow, DWORD iMsecDifference)
{
    // Milliseconds per clock interrupt, at least 16 (64 interrupts a second
    // give 15).
    const DWORD interruptsPerSecond = increment ? 10000000u / increment : 0u;
    // An increment of 156250 gives 64 interrupts and 15 ms, raised to 16; an offset of 100 ms then
    // triples it to a step of 48.
    DWORD base = interruptsPerSecond ? 1000u / interruptsPerSecond : 0u;
    if (base < 16)
        base = 16;
    DWORD step = base;
    if (iMsecDifference > 200)
        step = base * 5;
    else if (iMsecDifference > 50)
        step = base * 3;
    else if (iMsecDifference > 25)
        step = base * 2;
    if (iMsecDifference == 0)
        return increment;
    return bIsSystemTimeSlow ? increment - step : increment + step;
}

namespace {

DWORD MillisecondsOfDay(const SYSTEMTIME& t)
{
    return ((static_cast<DWORD>(t.wHour) * 60u + t.wMinute) * 60u + t.wSecond) * 1000u + t.wMilliseconds;
}

} // namespace

VYR_CLOCK_ACTION VyrChooseClockAction(const SYSTEMTIME& now, const SYSTEMTIME& target, WORD* pStepCountdown,
                                      int* pbIsSystemTimeSlow, DWORD* pDifference)
{
    // Only times of day are compared below, so the dates must match first.
    if (now.wYear == target.wYear && now.wMonth == target.wMonth && now.wDay == target.wDay) {
        const DWORD nowMs = MillisecondsOfDay(now);
        const DWORD targetMs = MillisecondsOfDay(target);
        const int bAhead = nowMs >= targetMs;
        const DWORD difference = bAhead ? nowMs - targetMs : targetMs - nowMs;
        if (difference <= VYR_SLEW_LIMIT_MS) {
            *pStepCountdown = VYR_STEP_COUNTDOWN;
            *pbIsSystemTimeSlow = bAhead;
            *pDifference = difference;
            return VYR_CLOCK_SLEW;
        }
    }
    // From 3, three calls return COUNTED and the fourth steps; neither outcome writes the
    // direction or difference.
    if (*pStepCountdown > 0) {
        --*pStepCountdown;
        return VYR_CLOCK_COUNTED;
    }
    *pStepCountdown = VYR_STEP_COUNTDOWN;
    return VYR_CLOCK_STEP;
}

void VyrAddLatency(CTzLib* pTzLib, SYSTEMTIME* pTarget, DWORD latencyMs)
{
    pTarget->wMilliseconds = static_cast<WORD>(latencyMs % 1000u);
    const DWORD carry = latencyMs / 1000u;
    if (carry == 0)
        return;
    _WCATIME t{};
    pTzLib->Win32ToWCATimeConvert(&t, pTarget);
    const DWORD secs = pTzLib->GetSecondsSince1980(&t);
    // The conversion failed: the date and time stay as they were, with the new milliseconds
    // already in place.
    if (secs == 0xFFFFFFFFu)
        return;
    pTzLib->GetTimeDateFromSecondsSince1980(secs + carry, &t);
    pTarget->wYear = t.wYear;
    pTarget->wMonth = t.wMonth;
    pTarget->wDayOfWeek = t.wDayOfWeek;
    pTarget->wDay = t.wDay;
    pTarget->wHour = t.wHour;
    pTarget->wMinute = t.wMinute;
    pTarget->wSecond = t.wSecond;
}
