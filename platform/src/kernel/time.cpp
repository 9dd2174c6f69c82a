// Sleeping, the performance counter and the tick count.
#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include "internal.h"

namespace {

// As on Windows 10: the counter runs at 10 MHz.
constexpr LONGLONG kCounterFrequency = 10000000;

} // namespace

extern "C" {

void WINAPI Sleep(DWORD dwMilliseconds)
{
    if (dwMilliseconds == 0) {
        // Gives the rest of the time slice to another ready thread.
        sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;)
            pause();
    }
    vz::Deadline deadline(dwMilliseconds);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline.At(), nullptr) == EINTR) {
    }
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount)
{
    if (!lpPerformanceCount) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    timespec now = vz::MonotonicNow();
    lpPerformanceCount->QuadPart = static_cast<LONGLONG>(now.tv_sec) * kCounterFrequency + now.tv_nsec / 100;
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency)
{
    if (!lpFrequency) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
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
