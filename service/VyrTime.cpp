/*
 * Turns the card's top-of-second records into corrections of the Windows system clock.
 * HandleVyrInterrupt receives a notification, ConvertvyrTime unpacks the record into a CVyrTime,
 * and AttemptTimeSet waits for a clock tick, measures how old the record is and has SetTimeUtc
 * slew or step the clock. Conversion must come first, because the later steps read what it left in
 * the object: utcTime, nearMidnight, setSuppressed and the counter stamp. rateLock covers changes
 * to the clock's rate, receivedLock the last received time, and recordsLock the history and
 * statistics that the pipe server copies.
 */
#include "VyrTime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VyrService.h"
#include "Watchdog.h"

namespace {

const WCHAR kTimePrivilege[] = L"SeSystemtimePrivilege";

// With neither a logger of its own nor a global service object the entry is dropped, so callers
// need not check.
void LogEvent(CVyrService* pLogger, WORD wType, DWORD dwID, LPCWSTR pszS1, LPCWSTR pszS2)
{
    if (!pLogger)
        pLogger = pCVyrService;
    if (pLogger)
        pLogger->LogEventX(wType, dwID, pszS1, pszS2, nullptr);
}

} // namespace

void Win32_TZ_To_WCAT_TZ(_WCA_TIME_ZONE_INFORMATION* pDest, const TIME_ZONE_INFORMATION* pSrc)
{
    pDest->Bias = pSrc->Bias;
    pDest->StandardBias = pSrc->StandardBias;
    pDest->DaylightBias = pSrc->DaylightBias;
    // Field by field: the reserved words are left as they are.
    auto copyDate = [](_WCATIME& dest, const SYSTEMTIME& src) {
        dest.wYear = src.wYear;
        dest.wMonth = src.wMonth;
        dest.wDayOfWeek = src.wDayOfWeek;
        dest.wDay = src.wDay;
        dest.wHour = src.wHour;
        dest.wMinute = src.wMinute;
        dest.wSecond = src.wSecond;
        dest.wMilliseconds = src.wMilliseconds;
    };
    copyDate(pDest->StandardDate, pSrc->StandardDate);
    copyDate(pDest->DaylightDate, pSrc->DaylightDate);
}

// The change applies to the whole token, so for a process token it affects every thread that
// relies on that token.
int SetPrivilege(HANDLE hToken, LPCWSTR lpszPrivilege, BOOL bEnablePrivilege)
{
    LUID luid;
    if (!LookupPrivilegeValueW(nullptr, lpszPrivilege, &luid))
        return 0;
    TOKEN_PRIVILEGES tp;
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Luid = luid;
    tp.Privileges[0].Attributes = bEnablePrivilege ? SE_PRIVILEGE_ENABLED : 0;
    if (!AdjustTokenPrivileges(hToken, FALSE, &tp, 16 /* one privilege */, nullptr, nullptr))
        return 0;
    // AdjustTokenPrivileges also reports success when the token does not hold the privilege; only
    // the last error tells, so nothing may come between that call and this test.
    return GetLastError() == ERROR_NOT_ALL_ASSIGNED ? 0 : 1;
}

// Starts with setting suppressed and unconfigured: no correction can happen until
// SetTimeConfiguration has run and a record has then been converted.
CVyrTime::CVyrTime(CDebugOutput* cDebugOutputIn, CVyrService* pLoggerIn)
    : pTzLib(nullptr), receivedTime{}, utcTime{}, localZone{}, stepCountdown(VYR_STEP_COUNTDOWN), notifyKind(0),
      topOfSecondStamp(0), timeValid(0), dateSourceSmpte(0), dateSourceIrig(0), configured(0), nearMidnight(0),
      setSuppressed(1), cDebugOutput(cDebugOutputIn), lastSlewTick(0), slewInForce(false), pLogger(pLoggerIn)
{
    TIME_ZONE_INFORMATION tzi{};
    GetTimeZoneInformation(&tzi);
    Win32_TZ_To_WCAT_TZ(&localZone, &tzi);
    pTzLib = new CTzLib(cDebugOutputIn);
    // A slew left behind by a service that ended without its stop (a crash)
    // must not go on.
    RestoreNominalRate();
}

CVyrTime::~CVyrTime()
{
    delete pTzLib;
}

int CVyrTime::SetTimeConfiguration(const REGISTRY_KEYS* keys, DWORD /*timeCodeTypeIn*/)
{
    configured = 1;
    dateSourceSmpte = static_cast<BYTE>(keys->timeCodeSourceSmpte & 0xFF);
    dateSourceIrig = static_cast<BYTE>(keys->timeCodeSourceIrig & 0xFF);
    return 1;
}

// Fills two times from one record: receivedTime, whose date follows the configured source, for
// reporting, and utcTime, from which the clock is set. A refused record sets setSuppressed, which
// keeps AttemptTimeSet from touching the clock.
WORD CVyrTime::ConvertvyrTime(HMODULE /*hinstLib*/, const void* tcTime, DWORD dwIntStatus)
{
    SYSTEMTIME now;
    GetSystemTime(&now);
    if (!configured) {
        timeValid = 0;
        setSuppressed = 1;
        return 1;
    }
    // Copied out rather than cast, so the caller's bytes need no alignment; tcTime must have at
    // least sizeof record readable bytes.
    _VYR_TIME_REV_A record;
    std::memcpy(&record, tcTime, sizeof record);

    notifyKind = static_cast<WORD>(dwIntStatus);
    VYR_RECEIVED_TIME received;
    received.hour = record.hours;
    received.minute = record.minutes;
    received.second = record.seconds;

    // The system's UTC date is the default, for sources that carry no date of their own.
    received.month = now.wMonth;
    received.day = now.wDay;
    received.year = now.wYear;
    if ((record.timeCodeType & 0xF) == 1) {
        // SMPTE carries a date only in the encodings 8, 12 and 13.
        if (dateSourceSmpte == 8 || dateSourceSmpte == 12 || dateSourceSmpte == 13) {
            received.month = record.month;
            received.day = record.day;
            received.year = record.year;
        }
    } else if (dateSourceIrig == 14) {
        received.month = record.month;
        received.day = record.day;
        received.year = record.year;
    } else if (dateSourceIrig == 15) {
        // Here the year stays that of the system clock; month and day come from the record.
        received.month = record.month;
        received.day = record.day;
    }
    {
        // The stamp and the time change under one lock, so GetReceivedTime cannot pair one
        // record's time with another's stamp.
        std::lock_guard<std::mutex> lock(receivedLock);
        receivedTime = received;
        topOfSecondStamp = record.referenceCount;
    }

    // The clock is set from the record's own date, whatever the source.
    utcTime.wYear = record.year;
    utcTime.wMonth = record.month;
    // A fixed value will do: SetSystemTime ignores the day of the week.
    utcTime.wDayOfWeek = 1;
    utcTime.wDay = record.day;
    utcTime.wHour = record.hours;
    utcTime.wMinute = record.minutes;
    utcTime.wSecond = record.seconds;
    utcTime.wMilliseconds = record.milliseconds;
    utcTime.wReserved = 0;

    _WCATIME local{};
    // The local time serves the midnight test below. If the conversion fails, utcTime and
    // receivedTime already hold the refused record, and setSuppressed is what keeps it off the
    // clock.
    if (!pTzLib->UTCToLocalTime(&utcTime, &localZone, &local)) {
        timeValid = 0;
        setSuppressed = 1;
        return 5;
    }
    // True from 23:59:46 to 00:00:14 local time, both included; 23:59:45 and 00:00:15 are outside.
    nearMidnight = ((local.wHour == 23 && local.wMinute == 59 && local.wSecond > 45) ||
                    (local.wHour == 0 && local.wMinute == 0 && local.wSecond < 15))
                       ? 1
                       : 0;
    timeValid = 1;
    setSuppressed = 0;
    return 0;
}

void CVyrTime::GetReceivedTime(VYR_RECEIVED_TIME* pTime, LONGLONG* pStamp)
{
    std::lock_guard<std::mutex> lock(receivedLock);
    *pTime = receivedTime;
    *pStamp = topOfSecondStamp;
}

// Call it straight after the operation it reports: the error text comes from GetLastError, which
// any call in between could change. The caller holds rateLock once other threads can reach the
// object.
void CVyrTime::ReportRun(CVyrFailureRun& run, BOOL bSucceeded, LPCWSTR what)
{
    const DWORD dwError = bSucceeded ? 0 : GetLastError();
    switch (run.Record(bSucceeded)) {
    case CVyrFailureRun::STARTED: {
        WCHAR text[256];
        std::swprintf(text, 256, L"Clock setting failed: %ls (error %lu).", what, static_cast<unsigned long>(dwError));
        LogEvent(pLogger, EVENTLOG_ERROR_TYPE, 1003, L"!!!SYSTEM ERROR=", text);
        break;
    }
    case CVyrFailureRun::ENDED: {
        WCHAR text[256];
        std::swprintf(text, 256, L"Clock setting works again: %ls.", what);
        LogEvent(pLogger, EVENTLOG_INFORMATION_TYPE, 1003, text, nullptr);
        break;
    }
    case CVyrFailureRun::NONE:
        break;
    }
}

// Needs the time privilege enabled and rateLock held, as SetTimeUtc arranges. Returns 1 even when
// a call fails; failures show in the log.
int CVyrTime::SkewSystemTime(int bIsSystemTimeSlow, DWORD iMsecDifference)
{
    DWORD adjustment = 0;
    DWORD increment = 0;
    BOOL disabled = FALSE;
    if (!GetSystemTimeAdjustment(&adjustment, &increment, &disabled)) {
        ReportRun(adjustmentFailures, FALSE, L"reading the system time adjustment");
        return 1;
    }
    // Computed from the nominal increment, not from the adjustment now in force, so repeated slews
    // do not build on one another.
    const DWORD newAdjustment = VyrSkewAdjustment(increment, bIsSystemTimeSlow, iMsecDifference);
    const BOOL bSet = SetSystemTimeAdjustment(newAdjustment, FALSE);
    ReportRun(adjustmentFailures, bSet, L"setting the system time adjustment");
    // Also reached with a difference of 0 before a step, so the adjustment then counts as in force
    // and is handed back after silence as well.
    if (bSet) {
        lastSlewTick = GetTickCount64();
        slewInForce = true;
    }
    return 1;
}

// FN is skipped when the token cannot be opened, but runs even if the privilege could not be
// enabled; its own call then fails and is reported. Hold rateLock: the token is the process's, and
// another thread disabling the privilege midway would make FN fail.
template <typename Fn> void CVyrTime::WithTimePrivilege(Fn fn)
{
    HANDLE hToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &hToken)) {
        ReportRun(tokenFailures, FALSE, L"opening the process token");
        return;
    }
    ReportRun(tokenFailures, TRUE, L"opening the process token");
    ReportRun(privilegeFailures, SetPrivilege(hToken, kTimePrivilege, TRUE), L"enabling the system time privilege");
    fn();
    SetPrivilege(hToken, kTimePrivilege, FALSE);
    CloseHandle(hToken);
}

void CVyrTime::RestoreNominalRate()
{
    std::lock_guard<std::mutex> lock(rateLock);
    RestoreNominalRateLocked();
}

// For callers that already hold rateLock; std::mutex is not recursive, so calling
// RestoreNominalRate from there would lock twice.
void CVyrTime::RestoreNominalRateLocked()
{
    WithTimePrivilege([this] {
        // Adjustment disabled: the system keeps the clock's rate itself.
        const BOOL bRestored = SetSystemTimeAdjustment(0, TRUE);
        ReportRun(adjustmentFailures, bRestored, L"handing the clock's rate back to the system");
        // After a failure slewInForce stays set, so RestoreRateIfSilent tries again on a later
        // call.
        if (bRestored)
            slewInForce = false;
    });
}

void CVyrTime::RestoreRateIfSilent(ULONGLONG nowTick)
{
    std::lock_guard<std::mutex> lock(rateLock);
    // Measured from the last adjustment that succeeded, not from the last notification: a slew at
    // tick 10000 is handed back from tick 12000 on, and corrections that merely count down do not
    // extend it.
    if (slewInForce && nowTick - lastSlewTick >= VYR_RATE_RESTORE_MS)
        RestoreNominalRateLocked();
}

// MS is the age of the record in utcTime. The target is that record's second plus MS, compared
// with the clock as it reads now. A return of 1 means the token was opened, not that the clock
// calls succeeded.
int CVyrTime::SetTimeUtc(WORD ms)
{
    std::lock_guard<std::mutex> lock(rateLock);
    HANDLE hToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &hToken)) {
        ReportRun(tokenFailures, FALSE, L"opening the process token");
        return 0;
    }
    ReportRun(tokenFailures, TRUE, L"opening the process token");
    ReportRun(privilegeFailures, SetPrivilege(hToken, kTimePrivilege, TRUE), L"enabling the system time privilege");

    SYSTEMTIME now;
    GetSystemTime(&now);
    SYSTEMTIME target;
    target.wYear = utcTime.wYear;
    target.wMonth = utcTime.wMonth;
    target.wDayOfWeek = utcTime.wDayOfWeek;
    target.wDay = utcTime.wDay;
    target.wHour = utcTime.wHour;
    target.wMinute = utcTime.wMinute;
    target.wSecond = utcTime.wSecond;
    // A latency of a second or more carries into the seconds (and the date)
    // rather than leaving an out-of-range millisecond field.
    VyrAddLatency(pTzLib, &target, ms);
    // Keeps the raw latency without any carry: with 1250 ms this field holds 1250, while the
    // target has moved on by a second.
    utcTime.wMilliseconds = ms;

    int bIsSystemTimeSlow = 0;
    DWORD difference = 0;
    // stepCountdown lives in the object because the choice depends on earlier corrections too, not
    // just on the present offset.
    switch (VyrChooseClockAction(now, target, &stepCountdown, &bIsSystemTimeSlow, &difference)) {
    case VYR_CLOCK_SLEW:
        SkewSystemTime(bIsSystemTimeSlow, difference);
        break;
    // The offset was counted towards a step; neither the rate nor the time is changed this time.
    case VYR_CLOCK_COUNTED:
        break;
    case VYR_CLOCK_STEP:
        // Back to the nominal rate before the step.
        SkewSystemTime(0, 0);
        // SetSystemTime takes UTC, which is what the target holds; no zone conversion belongs
        // here.
        ReportRun(setFailures, SetSystemTime(&target), L"setting the system time");
        break;
    }

    SetPrivilege(hToken, kTimePrivilege, FALSE);
    CloseHandle(hToken);
    return 1;
}

namespace {

bool SameFileTime(const FILETIME& a, const FILETIME& b)
{
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

ULONGLONG FileTimeValue(const FILETIME& t)
{
    return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// How long the spin may last at most (ms).
const ULONGLONG kTickWaitLimitMs = 100;
// How early before a predicted tick the sleep ends, in us: at first, at least
// and at most. A high-resolution timer wakes within tens of microseconds; the
// millisecond Sleep (where there is no such timer) late by up to a timer
// period.
const LONGLONG kLeadStartUs = 500;
const LONGLONG kLeadMinUs = 300;
const LONGLONG kLeadMaxUs = 3000;
// How early the plain Sleep aims to end. SleepFor takes off just the part beyond kLeadStartUs,
// since its caller has already subtracted a lead.
const LONGLONG kSleepLeadUs = 2000;
// A clock that moves in steps finer than this is read at once; no sleep.
const ULONGLONG kCoarseTick100ns = 10000;

} // namespace

// INVALID_HANDLE_VALUE marks a timer that could not be created, so there is nothing to close.
CVyrTickWait::~CVyrTickWait()
{
    if (timer && timer != INVALID_HANDLE_VALUE)
        CloseHandle(timer);
}

void CVyrTickWait::SleepFor(LONGLONG counts, LONGLONG frequency)
{
    if (!timer) {
        // Windows 10 1803 and later; older systems refuse the flag.
        timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        if (!timer)
            timer = INVALID_HANDLE_VALUE;
    }
    if (timer != INVALID_HANDLE_VALUE) {
        LARGE_INTEGER due;
        // A negative due time is relative. At 10 MHz, 145000 counts are 14.5 ms and give -145000.
        due.QuadPart = -(counts * 10000000 / frequency); // relative, 100-ns units
        // A due time rounded to 0 would mean an absolute time, so it goes to the Sleep path below
        // instead.
        if (due.QuadPart < 0 && SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
            WaitForSingleObject(timer, static_cast<DWORD>(kTickWaitLimitMs));
            return;
        }
    }
    // Without the timer the sleep ends a timer period late at worst: end it
    // earlier.
    const LONGLONG ms = (counts * 1000 - (kSleepLeadUs - kLeadStartUs) * frequency / 1000) / frequency;
    // 14.5 ms asked for becomes 13 ms: 1.5 ms come off and the rest is cut to whole milliseconds.
    // Below 2.5 ms nothing is slept and the caller spins.
    if (ms > 0)
        Sleep(static_cast<DWORD>(ms));
}

// Returns when the system time changes from the value read on entry, or after roughly 100 ms
// without a change. The first call only spins; it learns lastTick and period, with which later
// calls can sleep through most of the wait.
void CVyrTickWait::Wait()
{
    FILETIME first;
    GetSystemTimeAsFileTime(&first);
    const ULONGLONG giveUp = GetTickCount64() + kTickWaitLimitMs;
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    // At least 1, so that a counter slower than 1 MHz does not turn the leads into 0.
    const LONGLONG perUs = frequency.QuadPart / 1000000 > 0 ? frequency.QuadPart / 1000000 : 1;
    if (lead <= 0)
        lead = kLeadStartUs * perUs;
    if (period > 0 && lastTick > 0 && frequency.QuadPart > 0 && counter.QuadPart >= lastTick) {
        // At 10 MHz with a period of 156250 counts and the last tick 1000000 counts ago, 62500
        // counts of the current period have passed and 93750 remain. Less a lead of 5000, the
        // sleep is 88750 counts, or 8.875 ms.
        const LONGLONG untilTick = period - (counter.QuadPart - lastTick) % period;
        const LONGLONG sleep = untilTick - lead;
        if (sleep > 0 && sleep < static_cast<LONGLONG>(kTickWaitLimitMs) * 1000 * perUs) {
            SleepFor(sleep, frequency.QuadPart);
            FILETIME now;
            GetSystemTimeAsFileTime(&now);
            if (!SameFileTime(now, first)) {
                // Woken after the tick: where it came is not known now, so
                // the next wait spins for it and learns it again, and wakes
                // earlier from then on.
                lastTick = 0;
                // Repeated late wakes take the lead from 500 us to 1000, 2000 and then the limit
                // of 3000.
                lead = lead * 2 < kLeadMaxUs * perUs ? lead * 2 : kLeadMaxUs * perUs;
                return;
            }
            // In time, so the lead shrinks by a sixteenth, for instance from 5000 counts to 4688,
            // to shorten the spin; the floor keeps some margin.
            lead -= lead / 16;
            if (lead < kLeadMinUs * perUs)
                lead = kLeadMinUs * perUs;
        }
    }
    for (;;) {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        if (!SameFileTime(now, first)) {
            QueryPerformanceCounter(&counter);
            const ULONGLONG step = FileTimeValue(now) - FileTimeValue(first);
            // Under 1 ms the clock is too fine to be worth sleeping for; 100 ms or more is a jump,
            // not a tick. A clock set back wraps to a huge unsigned step and lands here too.
            // Period 0 makes the next wait spin.
            if (step < kCoarseTick100ns || step >= kTickWaitLimitMs * 10000) {
                period = 0;
            } else {
                // The step a tick adds is its period within the slew's
                // fraction of a percent; the counter between two ticks seen
                // a whole number of periods apart gives the period itself.
                const LONGLONG stepCounts =
                    static_cast<LONGLONG>(step * static_cast<ULONGLONG>(frequency.QuadPart) / 10000000);
                // With a guess of 156250 and 10000100 counts since the last tick seen, rounding
                // gives 64 ticks and a period of 156251. Averaging over many ticks evens out the
                // delay in noticing each one.
                const LONGLONG guess = period > 0 ? period : stepCounts;
                const LONGLONG since = lastTick > 0 ? counter.QuadPart - lastTick : 0;
                const LONGLONG ticks = guess > 0 ? (since + guess / 2) / guess : 0;
                // The average is taken only if it lies within one percent of the step just seen;
                // otherwise the tick count was probably wrong and the step itself is used.
                period = ticks > 0 && ticks < 1000 && std::llabs(since / ticks - stepCounts) < stepCounts / 100
                             ? since / ticks
                             : stepCounts;
            }
            lastTick = counter.QuadPart;
            return;
        }
        // The clock did not move in time. Forgetting lastTick makes the next wait spin instead of
        // trusting an old prediction.
        if (GetTickCount64() > giveUp) {
            lastTick = 0;
            return;
        }
    }
}

int CVyrService::AttemptTimeSet(CVyrTime* pTime)
{
    if (pTime->notifyKind != VYR_CB_TOP_OF_SECOND)
        return 0;
    // No correction in the 30 seconds around local midnight.
    if (pTime->nearMidnight)
        return 0;

    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    HANDLE hProcess = GetCurrentProcess();
    const DWORD savedPriority = GetPriorityClass(hProcess);

    // Must come before the counter is read, so that the time waited is part of the latency. The
    // priority is raised only afterwards, so the spin does not run at high priority.
    pTime->tickWait.Wait();
    SetPriorityClass(hProcess, HIGH_PRIORITY_CLASS);

    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    LONGLONG ticksPerMs = frequency.QuadPart / 1000;
    if (ticksPerMs <= 0)
        ticksPerMs = 1;
    // The stamp is compared directly with the performance counter; one that lies ahead of it
    // counts as no delay.
    LONGLONG elapsed = counter.QuadPart - pTime->topOfSecondStamp;
    if (elapsed < 0)
        elapsed = 0;
    LONGLONG latencyMs = elapsed / ticksPerMs;
    // Rounds to the nearest millisecond: at 10000 counts per millisecond, 74999 counts give 7 and
    // 75000 give 8.
    if (elapsed % ticksPerMs >= (ticksPerMs + 1) / 2)
        ++latencyMs;
    // Keeps the cast to WORD from wrapping a long delay into a short one.
    if (latencyMs > 0xFFFF)
        latencyMs = 0xFFFF;
    const WORD latency = static_cast<WORD>(latencyMs);

    const bool bSet = pTime->setSuppressed == 0;
    if (bSet) {
        pTime->SetTimeUtc(latency);
        // Taken after the clock has been set, so pipe copies never wait for the clock calls, and
        // released before PushHistory, which takes the same lock itself.
        std::lock_guard<std::mutex> lock(recordsLock);
        ++zidiStatistics.timeSetCount;
    }
    // GetPriorityClass returns 0 on failure; there is then no class to go back to.
    if (savedPriority)
        SetPriorityClass(hProcess, savedPriority);
    if (!bSet)
        return 0;
    PushHistory(pTime, latency);
    return 1;
}

void CVyrService::PushHistory(const CVyrTime* pTime, WORD latency)
{
    SYSTEMTIME corrected;
    // Read before the lock, so that waiting for a pipe copy does not make the recorded time late.
    GetSystemTime(&corrected);
    std::lock_guard<std::mutex> lock(recordsLock);
    TIMESET_HISTORY& h = timesetHistory;
    // Source and destination overlap, hence memmove. Nine entries move down and the tenth, the
    // oldest, drops out.
    std::memmove(&h.sourceTime[1], &h.sourceTime[0], sizeof(h.sourceTime[0]) * (VYR_HISTORY_ENTRIES - 1));
    std::memmove(&h.setTime[1], &h.setTime[0], sizeof(h.setTime[0]) * (VYR_HISTORY_ENTRIES - 1));
    std::memmove(&h.systemTime[1], &h.systemTime[0], sizeof(h.systemTime[0]) * (VYR_HISTORY_ENTRIES - 1));
    if (h.count < VYR_HISTORY_ENTRIES)
        ++h.count;
    _WCATIME source{};
    source.wYear = pTime->receivedTime.year;
    source.wMonth = pTime->receivedTime.month;
    source.wDay = pTime->receivedTime.day;
    source.wHour = pTime->receivedTime.hour;
    source.wMinute = pTime->receivedTime.minute;
    source.wSecond = pTime->receivedTime.second;
    h.sourceTime[0] = source;
    h.setTime[0] = pTime->utcTime;
    // In this entry the milliseconds field holds the measured latency, not the record's own
    // milliseconds.
    h.setTime[0].wMilliseconds = latency;
    h.systemTime[0] = corrected;
}

DWORD WINAPI HandleVyrInterrupt(DWORD dwStatus, void* data, DWORD dataLen)
{
    BYTE buffer[256] = {};
    // At most 255 bytes are taken; a shorter record is followed by zeros, so the casts and copies
    // below stay inside the buffer.
    if (data && dataLen)
        std::memcpy(buffer, data, dataLen < 255 ? dataLen : 255);
    CVyrService* pService = pCVyrService;
    // A notification that comes while the service object or its clock part does not exist is
    // ignored.
    if (!pService || !pService->pCVyrTime)
        return 0;
    CVyrTime* pTime = pService->pCVyrTime;
    ZIDI_STATISTICS& stats = pService->zidiStatistics;

    switch (dwStatus) {
    case VYR_CB_TOP_OF_SECOND: {
        wdVyrInt = 0;
        // exchange reads and clears the warning in one step, so a regain is logged once per
        // warning.
        if (wdVyrIntWarn.exchange(0)) {
            pService->LogEventX(EVENTLOG_INFORMATION_TYPE, 1004, L"!!!Detected time code regain from lost state.",
                                nullptr, nullptr);
        }
        // The correction runs before the statistics are updated, so waiting for recordsLock there
        // adds nothing to the latency. The statistics are updated even when the record was
        // refused.
        if (pTime->ConvertvyrTime(hVyrDllInstanceLib, buffer, VYR_CB_TOP_OF_SECOND) == 0)
            pService->AttemptTimeSet(pTime);
        const _VYR_TIME_REV_A* pRecord = reinterpret_cast<const _VYR_TIME_REV_A*>(buffer);
        std::lock_guard<std::mutex> lock(pService->recordsLock);
        std::memcpy(&stats.timeCodeType, &pRecord->timeCodeType, sizeof stats.timeCodeType);
        std::memcpy(stats.digits, pRecord->digits, sizeof stats.digits);
        break;
    }
    case VYR_CB_LOCK_GAINED: {
        std::lock_guard<std::mutex> lock(pService->recordsLock);
        stats.timeCodeType = 0x8000;
        std::memset(stats.digits, 0, sizeof stats.digits);
        // Affects timeValid alone; whether the clock may be set depends on setSuppressed, which
        // ConvertvyrTime renews with each record.
        pTime->timeValid = 1;
        break;
    }
    case VYR_CB_LOCK_LOST: {
        std::lock_guard<std::mutex> lock(pService->recordsLock);
        pTime->timeValid = 0;
        stats.timeCodeType = 0x8000;
        std::memset(stats.digits, 0, sizeof stats.digits);
        break;
    }
    case VYR_CB_LINK_DOWN:
        // Link changes are only logged; the records and the clock's state stay as they are.
        pService->LogEventX(EVENTLOG_ERROR_TYPE, 1008,
                            L"!!!PCI communication error. Check COM port settings using VYR Zidi Config (VYR Zidi "
                            L"Config.exe)",
                            nullptr, nullptr);
        break;
    case VYR_CB_LINK_UP:
        pService->LogEventX(EVENTLOG_INFORMATION_TYPE, 1008, L"PCI communication okay. ", nullptr, nullptr);
        break;
    default:
        break;
    }
    return 0;
}
