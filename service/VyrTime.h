// Clock setting: each top-of-second record is checked, the latency since
// the top of second measured, and the system clock slewed through the time
// adjustment or, after a large offset has lasted four seconds, stepped.
#pragma once

#include <atomic>
#include <mutex>

#include "ClockRules.h"
#include "DebugOutput.h"
#include "RegistryKeys.h"
#include "TzLib.h"
#include "VyrZidi.h"
#include "vyr_platform.h"

// The record's time of day and its date from the configured source.
typedef struct _VYR_RECEIVED_TIME {
    WORD hour;
    WORD minute;
    WORD second;
    WORD month;
    WORD day;
    WORD year;
} VYR_RECEIVED_TIME;

// Silence after which the clock's own rate is handed back (milliseconds).
#define VYR_RATE_RESTORE_MS 2000u

class CVyrService;

// Waits for the system clock's next tick, so that a set lands early in a
// tick. A coarse clock's ticks come at a steady period, so the wait sleeps
// until shortly before the tick that the last ones seen predict and spins
// only the last stretch. Bounded: a clock that does not tick (held, or
// stopped) must not hold the caller. One thread at a time.
class CVyrTickWait {
public:
    CVyrTickWait() = default;
    ~CVyrTickWait();
    CVyrTickWait(const CVyrTickWait&) = delete;
    CVyrTickWait& operator=(const CVyrTickWait&) = delete;

    void Wait();

private:
    // Sleeps for COUNTS of the performance counter (FREQUENCY a second),
    // on a high-resolution timer where the system has one.
    void SleepFor(LONGLONG counts, LONGLONG frequency);

    // Performance counter when the clock was last seen to move, and the
    // counts between its ticks; 0: not known.
    LONGLONG lastTick = 0;
    LONGLONG period = 0;
    // How early before the predicted tick the sleep ends (counter counts):
    // longer after a wake that came too late, shorter after each in time.
    LONGLONG lead = 0;
    // The high-resolution timer; null until the first sleep, and
    // INVALID_HANDLE_VALUE where the system has none (Sleep is used).
    HANDLE timer = nullptr;
};

class CVyrTime {
public:
    // PLOGGER writes its entries (the service object that is building it,
    // so that what fails in this construction is logged too); null: the
    // service object of pCVyrService.
    explicit CVyrTime(CDebugOutput* cDebugOutputIn, CVyrService* pLogger = nullptr);
    ~CVyrTime();
    CVyrTime(const CVyrTime&) = delete;
    CVyrTime& operator=(const CVyrTime&) = delete;

    int SetTimeConfiguration(const REGISTRY_KEYS* keys, DWORD timeCodeTypeIn);
    // 0 converted, 1 not configured, 5 invalid time.
    WORD ConvertvyrTime(HMODULE hinstLib, const void* tcTime, DWORD dwIntStatus);
    // 0 when the process token cannot be opened, else 1.
    int SetTimeUtc(WORD ms);
    int SkewSystemTime(int bIsSystemTimeSlow, DWORD iMsecDifference);

    // The received time and the top-of-second stamp of one and the same
    // record, as the delivery thread last wrote them.
    void GetReceivedTime(VYR_RECEIVED_TIME* pTime, LONGLONG* pStamp);

    // Hands the clock's rate back to the system (adjustment disabled), so
    // that no slew outlives the notifications that called for it.
    void RestoreNominalRate();
    // Restores the rate when a slew is in force and no notification has
    // come for VYR_RATE_RESTORE_MS; NOWTICK is GetTickCount64().
    void RestoreRateIfSilent(ULONGLONG nowTick);

    CTzLib* pTzLib;
    VYR_RECEIVED_TIME receivedTime;
    _WCATIME utcTime;
    _WCA_TIME_ZONE_INFORMATION localZone;
    WORD stepCountdown;
    WORD notifyKind;
    LONGLONG topOfSecondStamp;
    std::atomic<DWORD> timeValid;
    BYTE dateSourceSmpte;
    BYTE dateSourceIrig;
    DWORD configured;
    DWORD nearMidnight;
    DWORD setSuppressed;
    CDebugOutput* cDebugOutput;
    // The delivery thread's wait before each correction.
    CVyrTickWait tickWait;

    // Runs of failed clock operations, each reported once as it starts and
    // once as it ends (under rateLock). The adjustment's run counts its
    // hand-back to the system too.
    CVyrFailureRun tokenFailures;
    CVyrFailureRun privilegeFailures;
    CVyrFailureRun adjustmentFailures;
    CVyrFailureRun setFailures;
    // GetTickCount64 of the last slew, and whether one is in force; written
    // by the delivery thread, read by the service thread.
    std::atomic<ULONGLONG> lastSlewTick;
    std::atomic<bool> slewInForce;

private:
    CVyrService* pLogger;
    // Keeps receivedTime and topOfSecondStamp together for the pipe server.
    std::mutex receivedLock;
    // Orders the delivery thread's corrections and the service thread's
    // hand-back of the rate, so that a silent spell ending just then cannot
    // undo a fresh slew, and guards the failure runs both count.
    std::mutex rateLock;
    void RestoreNominalRateLocked();
    // Runs FN (which sets or restores the adjustment) with the time privilege
    // enabled.
    template <typename Fn> void WithTimePrivilege(Fn fn);
    void ReportRun(CVyrFailureRun& run, BOOL bSucceeded, LPCWSTR what);
};

// 1 unless the privilege could not be looked up or adjusted, or was not
// assigned.
int SetPrivilege(HANDLE hToken, LPCWSTR lpszPrivilege, BOOL bEnablePrivilege);
void Win32_TZ_To_WCAT_TZ(_WCA_TIME_ZONE_INFORMATION* pDest, const TIME_ZONE_INFORMATION* pSrc);
