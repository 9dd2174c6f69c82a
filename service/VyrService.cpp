#include "VyrService.h"

#include <cstring>
#include <cwchar>

#include "SoftwareConfig.h"
#include "Watchdog.h"

CVyrService* pCVyrService = nullptr;
HMODULE hVyrDllInstanceLib = nullptr;
CTzLib* pCVyrZidiTzLib = nullptr;
std::atomic<DWORD> allThreadsCount{0};
std::atomic<DWORD> allThreadsTerminate{0};
volatile DWORD dwShutdownIsCompleted = 0;
void (*pfnVyrStartupFailed)(DWORD dwSpecificExitCode) = nullptr;

namespace {

// The load-failure text: one paragraph for the event log, three lines for
// the message box.
const WCHAR kLoadFailureLong[] =
    L"Error starting service, unable to load VyrZidi_x64.dll. The library and the service need the Microsoft "
    L"Visual C++ 2015-2022 Redistributable (x64) and the Universal C Runtime (Windows 10 or an update for older "
    L"Windows) on this computer. Please verify that VyrZidi_x64 lies in the same folder as the service's "
    L"executable file .";
const WCHAR kLoadFailureShort[] =
    L"Error starting service, unable to load VyrZidi_x64.dll.\r\n The library and the service need the Microsoft "
    L"Visual C++ 2015-2022 Redistributable (x64) and the Universal C Runtime (Windows 10 or an update for older "
    L"Windows) on this computer.\r\n Please verify that VyrZidi_x64 lies in the same folder as the service's "
    L"executable file";

const WCHAR kRunError[] = L"!!!Run VYR Service error. ";
const WCHAR kSystemError[] = L"!!!SYSTEM ERROR=";

// A stop that comes before the service object has its events is left here
// for the start-up thread; once they exist, the stop handler signals them.
// The handles are never closed while the process runs, so signalling them
// is safe even after the object has gone.
volatile LONG stopRequested = 0;
// Service exit, watchdog exit, start-up stop: written by the start-up
// thread, read by whichever thread asks for the stop.
std::atomic<HANDLE> hPublishedStopEvents[3] = {};

// How long the shutdown waits for the service thread and the watchdog,
// each, and for open alert boxes (milliseconds).
const DWORD kServiceThreadExitWait = 10000;
const int kAlertThreadExitWait = 2000;

void SignalStopEvents()
{
    for (const std::atomic<HANDLE>& published : hPublishedStopEvents)
        if (HANDLE h = published.load())
            SetEvent(h);
}

bool StopRequested()
{
    return InterlockedCompareExchange(&stopRequested, 0, 0) != 0;
}

} // namespace

void VyrRequestServiceStop()
{
    // The exchange orders the request before the handles are read; the
    // start-up thread publishes the handles before it reads the request.
    InterlockedExchange(&stopRequested, 1);
    SignalStopEvents();
}

HMODULE VyrLoadLibraryBesideService()
{
    WCHAR path[MAX_PATH + 32];
    const DWORD len = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (len == 0 || len >= MAX_PATH)
        return nullptr;
    WCHAR* slash = std::wcsrchr(path, L'\\');
    WCHAR* other = std::wcsrchr(path, L'/');
    if (!slash || (other && other > slash))
        slash = other;
    WCHAR* name = slash ? slash + 1 : path;
    std::wcscpy(name, VYR_LIBRARY_FILE);
    return LoadLibraryW(path);
}

DWORD VYR_ApiGetDLLInitStatusDynamic(HMODULE hinstLib)
{
    auto fn = VyrLibraryEntry<PFN_VYR_ApiGetDLLInitStatus>(hinstLib, "VYR_ApiGetDLLInitStatus");
    return fn ? fn() : 0;
}

DWORD VYR_ApiDisableCallbackDynamic(HMODULE hinstLib, DWORD cbToRemove)
{
    auto fn = VyrLibraryEntry<PFN_VYR_ApiDisableCallback>(hinstLib, "VYR_ApiDisableCallback");
    return fn ? fn(cbToRemove) : 0;
}

void VYR_ApiGetFirmwareVersionDynamic(HMODULE hinstLib, DWORD* pMajor, DWORD* pMinor, DWORD* pRevision)
{
    auto fn = VyrLibraryEntry<PFN_VYR_ApiGetFirmwareVersion>(hinstLib, "VYR_ApiGetFirmwareVersion");
    if (fn)
        fn(pMajor, pMinor, pRevision);
}

CVyrService::CVyrService(CDebugOutput* cDebugOutputIn_)
    : hWaitEvents{}, pipeInstances{}, timesetHistory{}, zidiStatistics{}, firmwareMajor(0), firmwareMinor(0),
      firmwareRevision(0), pCVyrTime(nullptr), srMyKeys{}, lastTimeCode{}, cDebugOutputIn(cDebugOutputIn_),
      hEventSource(nullptr), pipeRetryTick{}, pipeResume{}, pipeDataBytes{}, pipeActivityTick{},
      bPipeFailureLogged(false), pPipeSecurity(nullptr), pPipeRefusals(nullptr), hServiceThread(nullptr),
      hWatchdogThread(nullptr)
{
    hEventSource = RegisterEventSourceW(nullptr, VYR_EVENT_SOURCE);

    allThreadsTerminate = 0;
    allThreadsCount = 0;
    std::memset(&timesetHistory, 0, sizeof timesetHistory);
    std::memset(&zidiStatistics, 0, sizeof zidiStatistics);

    hVyrDllInstanceLib = VyrLoadLibraryBesideService();
    if (hVyrDllInstanceLib) {
        // The library's own start-up runs before its status is asked.
        Sleep(4000);
    } else {
        LogEventX(EVENTLOG_ERROR_TYPE, 1000, kRunError, kLoadFailureLong, nullptr);
        // A service has no desktop: the notification flag puts the box in
        // front of the operator all the same.
        MessageBoxW(nullptr, kLoadFailureShort, L"Error starting service",
                    MB_OK | MB_ICONEXCLAMATION | MB_SERVICE_NOTIFICATION);
    }

    GetSystemTime(&zidiStatistics.serviceStarted);

    // One per process: a second service object (never made by the service
    // itself) shares the first one's.
    if (!pCVyrZidiTzLib)
        pCVyrZidiTzLib = new CTzLib(cDebugOutputIn);
    pCVyrTime = new CVyrTime(cDebugOutputIn, this);
}

CVyrService::~CVyrService()
{
    delete pCVyrZidiTzLib;
    pCVyrZidiTzLib = nullptr;
    delete pCVyrTime;
    pCVyrTime = nullptr;
    ClosePipeInstances();
    // The library stays loaded: its delivery threads may still be on their
    // way out of a call into it, and the process's end unloads it.
}

void CVyrService::OnStop() {}

int CVyrService::OnUserControl(DWORD /*dwOpcode*/)
{
    return 0;
}

void CVyrService::LogEventX(WORD wType, DWORD dwID, LPCWSTR pszS1, LPCWSTR pszS2, LPCWSTR pszS3)
{
    if (!hEventSource)
        return;
    static_assert(sizeof(WCHAR) * 1024 * 3 < 64 * 1024, "buffers fit the stack");
    WCHAR buffers[3][1024];
    LPCWSTR strings[3];
    WORD count = 0;
    for (LPCWSTR s : {pszS1, pszS2, pszS3}) {
        if (!s)
            break;
        std::wcsncpy(buffers[count], s, 1023);
        buffers[count][1023] = L'\0';
        strings[count] = buffers[count];
        ++count;
    }
    ReportEventW(hEventSource, wType, 0, dwID, nullptr, count, 0, count ? strings : nullptr, nullptr);
}

int CVyrService::OnInit()
{
    pCVyrService = this;

    // The stop and exit events first, so that a stop request reaches this
    // thread whatever step it comes in.
    for (int i = VYR_EVENT_SERVICE_EXIT; i < VYR_WAIT_EVENTS; ++i)
        hWaitEvents[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    hPublishedStopEvents[0] = hWaitEvents[VYR_EVENT_SERVICE_EXIT];
    hPublishedStopEvents[1] = hWaitEvents[VYR_EVENT_WATCHDOG_EXIT];
    hPublishedStopEvents[2] = hWaitEvents[VYR_EVENT_STARTUP_STOP];
    if (StopRequested())
        SignalStopEvents();

    CSoftwareConfig* pConfig = new CSoftwareConfig(cDebugOutputIn);
    if (!pConfig->LoadConfigFromRegistry()) {
        delete pConfig;
        LogEventX(EVENTLOG_ERROR_TYPE, 1001, L"!!!Service configuration information missing from registry.", nullptr,
                  nullptr);
        return 0;
    }
    srMyKeys = pConfig->srMyKeys;
    delete pConfig;

    // What each library status means for the start-up: its entry, and
    // whether the start-up goes on.
    struct StatusEntry {
        WORD wType;
        LPCWSTR pszS1;
        LPCWSTR pszS2;
        bool bGoesOn;
    };
    const WCHAR kInitFailed[] = L"!!!VYR DLL failed to initialize.";
    const StatusEntry kStatusEntries[] = {
        {EVENTLOG_INFORMATION_TYPE, L"VYR dll init okay", nullptr, true},
        {EVENTLOG_ERROR_TYPE, kInitFailed, L"Invalid status returned.", false},
        {EVENTLOG_INFORMATION_TYPE, L"Lock lost status returned.", nullptr, true},
        {EVENTLOG_ERROR_TYPE, kInitFailed, L"Driver Fail status returned.", false},
        {EVENTLOG_INFORMATION_TYPE, L"Calibration status returned.", nullptr, true},
    };
    const StatusEntry kUnknownStatus = {EVENTLOG_ERROR_TYPE, kInitFailed, L"Unknown status returned.", false};
    const DWORD dwStatus = VYR_ApiGetDLLInitStatusDynamic(hVyrDllInstanceLib);
    const StatusEntry& entry = dwStatus < 5 ? kStatusEntries[dwStatus] : kUnknownStatus;
    LogEventX(entry.wType, 1002, entry.pszS1, entry.pszS2, nullptr);
    if (!entry.bGoesOn)
        return 0;

    VYR_ApiGetFirmwareVersionDynamic(hVyrDllInstanceLib, &firmwareMajor, &firmwareMinor, &firmwareRevision);

    HANDLE hToken = nullptr;
    BOOL bPrivileged = OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &hToken);
    if (bPrivileged) {
        bPrivileged = SetPrivilege(hToken, L"SeSystemtimePrivilege", TRUE);
        CloseHandle(hToken);
    }
    if (!bPrivileged) {
        LogEventX(EVENTLOG_ERROR_TYPE, 1003, kSystemError, L"insufficient privileges to execute service", nullptr);
        return 0;
    }

    // A pipe that cannot be made now is logged and made later by the
    // service thread; the clock is kept all the same.
    SetUpPipeInstances();

    for (int i = 0; i <= VYR_EVENT_SERVICE_EXIT; ++i) {
        if (!hWaitEvents[i]) {
            LogEventX(EVENTLOG_ERROR_TYPE, 1003, kSystemError, L"!!!Creation of an event handle failed.", nullptr);
            return 0;
        }
    }

    auto getTimeCodeType = VyrLibraryEntry<PFN_VYR_ApiGetTimeCodeType>("VYR_ApiGetTimeCodeType");
    pCVyrTime->SetTimeConfiguration(&srMyKeys, getTimeCodeType ? getTimeCodeType() : 0);

    auto pollTimeCode = VyrLibraryEntry<PFN_VYR_ApiPollTimeCode>("VYR_ApiPollTimeCode");
    if (pollTimeCode && pollTimeCode(&lastTimeCode) != 0)
        LogEventX(EVENTLOG_WARNING_TYPE, 1004, L"!!!No time code detected at time of initialization.", nullptr,
                  nullptr);

    hWatchdogThread = CreateThread(nullptr, 0, WatchdogThread, this, 0, nullptr);
    if (!hWatchdogThread) {
        LogEventX(EVENTLOG_ERROR_TYPE, 1007, L"!!!Watchdog error. ", L" Watchdog init failure.", nullptr);
        return 0;
    }

    hServiceThread = CreateThread(nullptr, 0, RunVyrServiceThread, this, 0, nullptr);
    if (!hServiceThread) {
        LogEventX(EVENTLOG_ERROR_TYPE, 1007, kRunError, L" Run VYR Service init failure.", nullptr);
        return 0;
    }

    // From this thread, which stays alive: the library keys registrations
    // by the registering thread.
    const DWORD kEvents[] = {VYR_CB_TOP_OF_SECOND, VYR_CB_LOCK_GAINED, VYR_CB_LOCK_LOST};
    for (int attempt = 0; attempt < 5; ++attempt) {
        DWORD results[3] = {};
        for (int i = 0; i < 3; ++i) {
            if (i)
                Sleep(100);
            auto enable = VyrLibraryEntry<PFN_VYR_ApiEnableCallback>("VYR_ApiEnableCallback");
            results[i] = enable ? enable(kEvents[i], HandleVyrInterrupt) : 0;
        }
        if (results[0] && results[1] && results[2])
            return 1;
        for (DWORD dwEvent : kEvents) {
            Sleep(100);
            VYR_ApiDisableCallbackDynamic(hVyrDllInstanceLib, dwEvent);
        }
        Sleep(100);
    }
    // Without notifications the service runs on; the watchdog reports the
    // silence.
    return 1;
}

DWORD WINAPI RunVyrServiceThread(LPVOID vyrService)
{
    CVyrService* pService = static_cast<CVyrService*>(vyrService);
    for (;;) {
        // Dead pipe instances are offered anew when their pause runs out.
        DWORD dwTimeout = pService->RetryDeadPipeInstances(GetTickCount64());
        if (dwTimeout > 1500)
            dwTimeout = 1500;
        const DWORD dwWait =
            WaitForMultipleObjects(VYR_EVENT_SERVICE_EXIT + 1, pService->hWaitEvents, FALSE, dwTimeout);
        // A slew must not outlast the notifications that called for it.
        pService->pCVyrTime->RestoreRateIfSilent(GetTickCount64());
        if (dwWait == WAIT_TIMEOUT)
            continue;
        if (dwWait == WAIT_OBJECT_0 + VYR_EVENT_SERVICE_EXIT)
            return 0;
        if (dwWait < WAIT_OBJECT_0 + VYR_PIPE_INSTANCES) {
            pService->HandleAsyncPipeEvent(dwWait - WAIT_OBJECT_0);
            pService->ServeSignalledPipeInstances(dwWait - WAIT_OBJECT_0);
            continue;
        }
        const DWORD dwError = GetLastError();
        WCHAR text[512] = {};
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwError,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, 512, nullptr);
        pService->LogEventX(EVENTLOG_ERROR_TYPE, 1002,
                            L"!!!Asynchronous multiple event wait failed with the following error: ", text, nullptr);
        // A wait that fails cannot see the exit event: the stop is looked
        // for on its own.
        if (WaitForSingleObject(pService->hWaitEvents[VYR_EVENT_SERVICE_EXIT], 0) == WAIT_OBJECT_0)
            return 0;
        // A wait that keeps failing must not spin writing an entry a pass.
        Sleep(1000);
    }
}

int VyrEndServiceObject(CVyrService* pService)
{
    bool bThreadsGone = true;
    // Each thread is asked to end and given a bounded time; the events are
    // signalled again here for a service object ended without a stop.
    const struct {
        HANDLE hThread;
        int exitEvent;
    } threads[] = {
        {pService->hServiceThread, VYR_EVENT_SERVICE_EXIT},
        {pService->hWatchdogThread, VYR_EVENT_WATCHDOG_EXIT},
    };
    for (const auto& t : threads) {
        if (!t.hThread)
            continue;
        if (pService->hWaitEvents[t.exitEvent])
            SetEvent(pService->hWaitEvents[t.exitEvent]);
        if (WaitForSingleObject(t.hThread, kServiceThreadExitWait) != WAIT_OBJECT_0)
            bThreadsGone = false;
    }
    // An alert box the operator has not dismissed yet keeps its thread,
    // which writes to this object once the box goes.
    for (int waited = 0; allThreadsCount != 0 && waited < kAlertThreadExitWait; waited += 50)
        Sleep(50);
    if (allThreadsCount != 0)
        bThreadsGone = false;
    // The clock's own rate back: no slew outlives the service.
    pService->pCVyrTime->RestoreNominalRate();
    // A thread that did not end keeps its object; the process's end takes
    // both.
    if (!bThreadsGone)
        return 0;
    if (pCVyrService == pService)
        pCVyrService = nullptr;
    delete pService;
    return 1;
}

DWORD WINAPI CVyrServiceThreadStartup(LPVOID cDebugOutputIn)
{
    CVyrService* pService = new CVyrService(static_cast<CDebugOutput*>(cDebugOutputIn));
    pCVyrService = pService;

    const int bInit = pService->OnInit();
    if (!bInit)
        pService->LogEventX(EVENTLOG_ERROR_TYPE, 1000, kRunError, L"VYR Service initialization failed!!!", nullptr);
    else
        pService->LogEventX(EVENTLOG_INFORMATION_TYPE, 1000, L"VYR Service initialization successful", nullptr,
                            nullptr);
    // What the start-up read and let go (the registry, the time zone
    // tables) need not stay resident for the years the service runs.
    HeapCompact(GetProcessHeap(), 0);

    if (bInit) {
        while (!StopRequested() &&
               WaitForSingleObject(pService->hWaitEvents[VYR_EVENT_STARTUP_STOP], 30000) == WAIT_TIMEOUT) {
        }
    }

    // Shutdown. Disabling returns only after a callback in progress has
    // ended, so nothing below is freed under the delivery thread.
    if (hVyrDllInstanceLib) {
        VYR_ApiDisableCallbackDynamic(hVyrDllInstanceLib, VYR_CB_TOP_OF_SECOND);
        VYR_ApiDisableCallbackDynamic(hVyrDllInstanceLib, VYR_CB_LOCK_GAINED);
        VYR_ApiDisableCallbackDynamic(hVyrDllInstanceLib, VYR_CB_LOCK_LOST);
    }
    Sleep(50);
    VyrEndServiceObject(pService);
    dwShutdownIsCompleted = 1;
    // The request is served: a later start in this process starts afresh.
    for (std::atomic<HANDLE>& published : hPublishedStopEvents)
        published = nullptr;
    InterlockedExchange(&stopRequested, 0);
    // Nothing sets the clock now: the service must not go on looking as if
    // it ran.
    if (!bInit && pfnVyrStartupFailed)
        pfnVyrStartupFailed(VYR_EXIT_STARTUP_FAILED);
    return 0;
}
