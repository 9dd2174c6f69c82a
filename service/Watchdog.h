// The watchdog: counts the seconds since the last top-of-second
// notification and, after three minutes of silence, warns the event log and
// the console operator.
#pragma once

#include <atomic>

#include "vyr_platform.h"

// Seconds since the last top-of-second notification; reset by every one.
extern std::atomic<DWORD> wdVyrInt;
// The alarm flag: set by the watchdog, cleared by the next notification.
extern std::atomic<DWORD> wdVyrIntWarn;

// Ticks of silence that are still no alarm; the next one raises it.
#define VYR_WATCHDOG_SILENT_TICKS 180u

// The watchdog's tick, 1000 ms. Test seam: in-process tests shorten it so
// that the 181 ticks of an alarm take a fraction of a second; the count of
// ticks and everything else stay as they are. 0 restores 1000 ms. Takes
// effect at the next tick.
void VyrSetWatchdogTickMs(DWORD ms);
DWORD VyrWatchdogTickMs();
// The tick, counted from the watchdog's start, that raised the last alarm
// (0: none yet).
DWORD VyrWatchdogAlarmTick();

// Thread functions; VYRSERVICE is the CVyrService. The watchdog runs until
// its exit event (hWaitEvents[11]) is signalled or the process ends; the
// alert thread shows one message box and ends when the operator dismisses
// it.
DWORD WINAPI WatchdogThread(LPVOID vyrService);
DWORD WINAPI TimeErrMsgBoxThread(LPVOID vyrService);
