#include "Watchdog.h"

#include "VyrService.h"

std::atomic<DWORD> wdVyrInt{0};
std::atomic<DWORD> wdVyrIntWarn{0};

namespace {

std::atomic<DWORD> tickMs{1000};
// Ticks since the watchdog started, and the tick that raised the last alarm.
std::atomic<DWORD> ticks{0};
std::atomic<DWORD> alarmTick{0};

const WCHAR kAlertCaption[] = L"TIME SYNCHRONIZATION FAILURE";
const WCHAR kAlertText[] =
    L"VyrZidi has not received a time notification from time code reader card for more than three minutes.\r\n"
    L"A permanent time synchronization failure may have occured.\r\n"
    L"Consult the VyrZidi software manual troubleshooting section to address this problem.";

} // namespace

void VyrSetWatchdogTickMs(DWORD ms)
{
    tickMs = ms ? ms : 1000;
}

DWORD VyrWatchdogTickMs()
{
    return tickMs;
}

DWORD VyrWatchdogAlarmTick()
{
    return alarmTick;
}

DWORD WINAPI WatchdogThread(LPVOID vyrService)
{
    CVyrService* pService = static_cast<CVyrService*>(vyrService);
    ++allThreadsCount;
    wdVyrInt = 0;
    wdVyrIntWarn = 0;
    ticks = 0;
    alarmTick = 0;
    while (!allThreadsTerminate) {
        if (WaitForSingleObject(pService->hWaitEvents[VYR_EVENT_WATCHDOG_EXIT], tickMs) != WAIT_TIMEOUT) {
            allThreadsTerminate = 1;
            break;
        }
        ++ticks;
        // The delivery thread may reset the count between the two steps; at
        // worst the alarm comes a tick later.
        if (++wdVyrInt <= VYR_WATCHDOG_SILENT_TICKS)
            continue;
        wdVyrInt = 0;
        if (wdVyrIntWarn || !pService->srMyKeys.timeCodeLossNotify)
            continue;
        pService->LogEventX(EVENTLOG_WARNING_TYPE, 1004,
                            L"!!!Time synchronization failure (time code lost or hardware failure).", nullptr, nullptr);
        {
            std::lock_guard<std::mutex> lock(pService->recordsLock);
            ++pService->zidiStatistics.watchdogAlarms;
        }
        alarmTick = ticks.load();
        wdVyrIntWarn = 1;
        // Its own thread: the box must not hold the count. Counted before it
        // exists, so that a stop coming now keeps the object the box's thread
        // will log through. The handle is not kept, and a box that cannot be
        // shown is no reason to stop.
        ++allThreadsCount;
        HANDLE hAlert = CreateThread(nullptr, 0, TimeErrMsgBoxThread, pService, 0, nullptr);
        if (hAlert)
            CloseHandle(hAlert);
        else
            --allThreadsCount;
    }
    --allThreadsCount;
    return 0;
}

DWORD WINAPI TimeErrMsgBoxThread(LPVOID vyrService)
{
    CVyrService* pService = static_cast<CVyrService*>(vyrService);
    // Counted by the watchdog that started this thread.
    // A service has no desktop of its own: the notification flag puts the
    // box on the interactive user's.
    MessageBoxExW(nullptr, kAlertText, kAlertCaption, MB_OK | MB_ICONEXCLAMATION | MB_SERVICE_NOTIFICATION,
                  MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT));
    pService->LogEventX(EVENTLOG_INFORMATION_TYPE, 1004,
                        L"!!!Time synchronization failure warning dialog box dismissed by console operator.", nullptr,
                        nullptr);
    --allThreadsCount;
    return 0;
}
