// The performance counter and the tick count.
#include "clock.h"
#include "kernel/internal.h"

namespace {

// As on Windows 10: the counter runs at 10 MHz.
constexpr LONGLONG kCounterFrequency = 10000000;

} // namespace

extern "C" {

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount)
{
    if (!lpPerformanceCount)
        return vz::Fail(ERROR_NOACCESS, FALSE);
    // A simulated clock of the root drives the counter, so that a test that
    // holds and advances true time moves the counter with it.
    int64_t counter = 0;
    if (auto sim = vz::systime::SimulatedClock(); sim && sim->Counter(counter)) {
        lpPerformanceCount->QuadPart = counter;
        return TRUE;
    }
    timespec now = vz::MonotonicNow();
    lpPerformanceCount->QuadPart = static_cast<LONGLONG>(now.tv_sec) * kCounterFrequency + now.tv_nsec / 100;
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency)
{
    if (!lpFrequency)
        return vz::Fail(ERROR_NOACCESS, FALSE);
    lpFrequency->QuadPart = kCounterFrequency;
    return TRUE;
}

ULONGLONG WINAPI GetTickCount64(void)
{
    timespec now = vz::MonotonicNow();
    return static_cast<ULONGLONG>(now.tv_sec) * 1000u + static_cast<ULONGLONG>(now.tv_nsec) / 1000000u;
}

// Wraps after 49.7 days, as on Windows.
DWORD WINAPI GetTickCount(void)
{
    return static_cast<DWORD>(GetTickCount64());
}

} // extern "C"
