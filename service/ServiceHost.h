// The service's plumbing: the command line's installer hand-over, the
// service host that the service control manager talks to, and its event
// log source. The service's own work is in VyrService.h.
#pragma once

#include <mutex>
#include <string>

#include "DebugOutput.h"
#include "InstallCommand.h"
#include "vyr_platform.h"

#define VYR_EVENT_SOURCE_KEY                                                                                           \
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\VYRPCI Log - Vantrel\\VYRPCI Event - Vantrel"

// How long the stop handler waits for the start-up thread's shutdown
// (milliseconds): the object's construction and the callback registration
// may both still be under way when the stop comes, and the shutdown gives
// the service thread and the watchdog up to 10 s each and open alert boxes
// 2 s.
#define VYR_STOP_WAIT_MS 25000u

class VyrZidiServiceWinService {
public:
    VyrZidiServiceWinService();
    VyrZidiServiceWinService(const VyrZidiServiceWinService&) = delete;
    VyrZidiServiceWinService& operator=(const VyrZidiServiceWinService&) = delete;

    // Hands the service to the dispatcher; returns when it has stopped.
    BOOL Run();

    void OnStart(DWORD argc, LPWSTR* argv);
    void OnStop();
    // The start-up ended without the service running (its entry is
    // written): reports stopped with DWSPECIFICEXITCODE, so that the
    // control manager and whatever watches it see the failure.
    void OnStartupFailed(DWORD dwSpecificExitCode);
    // What the program returns once the dispatcher has: 0, or the
    // service-specific exit code of a failed start-up.
    int ExitCode() const;

    HANDLE eventLog1;
    CDebugOutput* cDebugOutput;
    HANDLE hVyrServiceThreadHandle;

private:
    static void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
    static DWORD WINAPI ControlHandler(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData, LPVOID lpContext);
    // Reports DWSTATE unless the service has already reported stopped;
    // DWSPECIFICEXITCODE nonzero marks a failure.
    void ReportStatus(DWORD dwState, DWORD dwWaitHint, DWORD dwSpecificExitCode = 0);
    void WriteEntry(WORD wType, LPCWSTR text);

    SERVICE_STATUS_HANDLE hStatus;
    // Orders the reports of the dispatcher's thread and the start-up
    // thread's failure report.
    mutable std::mutex statusLock;
    SERVICE_STATUS status;
};

// Creates the event source in the service's custom log unless it exists:
// its message file is this program, which carries the entries' texts.
void VyrCreateEventSource();

// Runs the platform's service installer for this program with ARGV[2...];
// the installer's exit code, or the error code when it could not be run.
int VyrInstallService(int argc, wchar_t** argv);
// The program's entry: no argument runs the service; "-Install" (any case,
// "/" for "-") installs it.
int VyrServiceMain(int argc, wchar_t** argv);
