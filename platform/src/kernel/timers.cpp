// Waitable timers.
//
// A timer is signalled once its due time has passed. Nothing runs at the due
// time: the state is worked out whenever a wait looks at the timer, and a wait
// that includes an armed timer sleeps no later than its due time, so that the
// waiter wakes at it with the precision of the host's own timers (as a
// high-resolution timer does on Windows).
#include <ctime>

#include "internal.h"
#include "win32/systime.h"

namespace vz {
namespace {

constexpr long long kNanosPerSecond = 1000000000LL;

long long Nanos(const timespec& t)
{
    return static_cast<long long>(t.tv_sec) * kNanosPerSecond + t.tv_nsec;
}

timespec FromNanos(long long ns)
{
    timespec t{};
    t.tv_sec = static_cast<time_t>(ns / kNanosPerSecond);
    t.tv_nsec = static_cast<long>(ns % kNanosPerSecond);
    return t;
}

class WaitableTimer : public Waitable {
public:
    explicit WaitableTimer(bool manualReset) : manualReset_(manualReset) {}
    const char* TypeName() const override { return "WaitableTimer"; }

    bool IsSignalledLocked() override
    {
        if (armed_) {
            const long long now = Nanos(MonotonicNow());
            if (now >= dueNs_) {
                signalled_ = true;
                if (periodNs_ > 0) {
                    // A periodic timer looked at late is signalled once, and
                    // its next due time stays on its schedule.
                    dueNs_ += ((now - dueNs_) / periodNs_ + 1) * periodNs_;
                } else {
                    armed_ = false;
                }
            }
        }
        return signalled_;
    }
    bool ConsumeLocked() override
    {
        // A synchronization timer lets exactly one wait through.
        if (!manualReset_)
            signalled_ = false;
        return false;
    }
    bool WakeAtLocked(timespec& at) override
    {
        if (!armed_)
            return false;
        at = FromNanos(dueNs_);
        return true;
    }

    // DUENS on the monotonic clock; PERIODNS 0 for a single expiry.
    void Set(long long dueNs, long long periodNs)
    {
        WaitLockGuard guard;
        // Setting a timer makes it unsignalled until its new due time.
        signalled_ = false;
        armed_ = true;
        dueNs_ = dueNs;
        periodNs_ = periodNs;
        // Waiters already asleep learn the new due time.
        NotifyWaiters(this);
    }
    void Cancel()
    {
        // The signalled state stays as it is.
        WaitLockGuard guard;
        armed_ = false;
    }

private:
    const bool manualReset_;
    bool signalled_ = false;
    bool armed_ = false;
    long long dueNs_ = 0;
    long long periodNs_ = 0;
};

constexpr DWORD kKnownFlags = CREATE_WAITABLE_TIMER_MANUAL_RESET | CREATE_WAITABLE_TIMER_HIGH_RESOLUTION;

// The due time of SetWaitableTimer on the monotonic clock: negative values
// are relative (100-ns units), positive ones a UTC FILETIME, taken against
// the system time now (a later change of the system time does not move it).
long long DueNanos(LONGLONG due)
{
    const long long now = Nanos(MonotonicNow());
    if (due <= 0)
        return now - due * 100;
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const LONGLONG system = static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return due > system ? now + (due - system) * 100 : now;
}

} // namespace
} // namespace vz

extern "C" {

HANDLE WINAPI CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES lpTimerAttributes, LPCWSTR lpTimerName, DWORD dwFlags,
                                     DWORD dwDesiredAccess)
{
    (void)lpTimerAttributes;
    (void)dwDesiredAccess;
    if (dwFlags & ~vz::kKnownFlags)
        return vz::Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
    // Timers are never shared by name in this layer.
    if (lpTimerName && *lpTimerName)
        return vz::Fail(ERROR_NOT_SUPPORTED, HANDLE{nullptr});
    SetLastError(ERROR_SUCCESS);
    return vz::NewHandle(std::make_shared<vz::WaitableTimer>((dwFlags & CREATE_WAITABLE_TIMER_MANUAL_RESET) != 0));
}

HANDLE WINAPI CreateWaitableTimerW(LPSECURITY_ATTRIBUTES lpTimerAttributes, BOOL bManualReset, LPCWSTR lpTimerName)
{
    return CreateWaitableTimerExW(lpTimerAttributes, lpTimerName, bManualReset ? CREATE_WAITABLE_TIMER_MANUAL_RESET : 0,
                                  TIMER_ALL_ACCESS);
}

BOOL WINAPI SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                             PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID lpArgToCompletionRoutine, BOOL fResume)
{
    (void)lpArgToCompletionRoutine;
    auto timer = vz::LookupHandleAs<vz::WaitableTimer>(hTimer);
    if (!timer)
        return vz::Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!lpDueTime || lPeriod < 0)
        return vz::Fail(ERROR_INVALID_PARAMETER, FALSE);
    // No asynchronous procedure calls in this layer.
    if (pfnCompletionRoutine)
        return vz::Fail(ERROR_NOT_SUPPORTED, FALSE);
    timer->Set(vz::DueNanos(lpDueTime->QuadPart), static_cast<long long>(lPeriod) * 1000000LL);
    // As documented: without a power state to resume from, the call succeeds
    // and says so in the last error.
    SetLastError(fResume ? ERROR_NOT_SUPPORTED : ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI CancelWaitableTimer(HANDLE hTimer)
{
    auto timer = vz::LookupHandleAs<vz::WaitableTimer>(hTimer);
    if (!timer)
        return vz::Fail(ERROR_INVALID_HANDLE, FALSE);
    timer->Cancel();
    return TRUE;
}

} // extern "C"
