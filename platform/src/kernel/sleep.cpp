// Sleeping.
#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include "internal.h"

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

} // extern "C"
