/*
 * Connects the process to the service control manager and hands the actual work to a start-up
 * thread. With no argument, VyrServiceMain builds the host object and Run blocks in the
 * dispatcher, which calls ServiceMain; that registers the control handler and starts the thread
 * through OnStart. Status reports from the dispatcher's side and from the start-up thread meet in
 * ReportStatus, which serialises them with statusLock. A failed start-up travels back through
 * pfnVyrStartupFailed and ends up as the process's exit code. The install option instead runs
 * sc.exe and passes on its result.
 */
#include "ServiceHost.h"

#include <cwctype>
#include <vector>

#include "VyrService.h"

namespace {

// Set by Run before the dispatcher starts, because neither ServiceMain nor the failure hook
// receives an object pointer.
VyrZidiServiceWinService* pTheService = nullptr;

bool EqualsIgnoringCase(const wchar_t* a, const wchar_t* b)
{
    for (; *a && *b; ++a, ++b)
        if (std::towlower(static_cast<wint_t>(*a)) != std::towlower(static_cast<wint_t>(*b)))
            return false;
    // The loop ends at the shorter string's end, so only two terminators count as equal: "-Inst"
    // against "-Install" compares a terminator with 'a' and fails.
    return *a == *b;
}

} // namespace

void VyrCreateEventSource()
{
    HKEY hKey = nullptr;
    // An existing key is left exactly as it is, including its message file path.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, VYR_EVENT_SOURCE_KEY, 0, KEY_READ, &hKey) == ERROR_SUCCESS) {
        RegCloseKey(hKey);
        return;
    }
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, VYR_EVENT_SOURCE_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                        nullptr, &hKey, nullptr) != ERROR_SUCCESS)
        return;
    WCHAR path[MAX_PATH] = {};
    const DWORD len = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A length of MAX_PATH means a truncated path, which is not stored. The size is in bytes and
    // includes the terminator: 10 characters of 2 bytes give 22.
    if (len > 0 && len < MAX_PATH)
        RegSetValueExW(hKey, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(path),
                       (len + 1) * sizeof(WCHAR));
    const DWORD dwTypes = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    RegSetValueExW(hKey, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwTypes), sizeof dwTypes);
    RegCloseKey(hKey);
}

VyrZidiServiceWinService::VyrZidiServiceWinService()
    : eventLog1(nullptr), cDebugOutput(nullptr), hVyrServiceThreadHandle(nullptr), hStatus(nullptr), status{}
{
    // The registry key comes first, so that the source opened next already has its message file.
    VyrCreateEventSource();
    eventLog1 = RegisterEventSourceW(nullptr, VYR_EVENT_SOURCE);
    WriteEntry(EVENTLOG_INFORMATION_TYPE, L"VYR service Initialized");
}

void VyrZidiServiceWinService::WriteEntry(WORD wType, LPCWSTR text)
{
    if (!eventLog1)
        return;
    LPCWSTR strings[1] = {text};
    ReportEventW(eventLog1, wType, 0, 5000, nullptr, 1, 0, strings, nullptr);
}

BOOL VyrZidiServiceWinService::Run()
{
    pTheService = this;
    WCHAR name[] = VYR_SERVICE_NAME;
    SERVICE_TABLE_ENTRYW table[] = {{name, &VyrZidiServiceWinService::ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table);
}

void WINAPI VyrZidiServiceWinService::ServiceMain(DWORD argc, LPWSTR* argv)
{
    VyrZidiServiceWinService* self = pTheService;
    self->hStatus = RegisterServiceCtrlHandlerExW(VYR_SERVICE_NAME, &VyrZidiServiceWinService::ControlHandler, self);
    if (!self->hStatus)
        return;
    {
        std::lock_guard<std::mutex> lock(self->statusLock);
        self->status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    }
    self->OnStart(argc, argv);
    // The start-up thread may have failed and reported stopped by now; ReportStatus then drops
    // this running report.
    if (self->hVyrServiceThreadHandle)
        self->ReportStatus(SERVICE_RUNNING, 0);
    else
        self->OnStartupFailed(VYR_EXIT_STARTUP_FAILED);
}

void VyrZidiServiceWinService::ReportStatus(DWORD dwState, DWORD dwWaitHint, DWORD dwSpecificExitCode)
{
    std::lock_guard<std::mutex> lock(statusLock);
    // Stopped is final: the dispatcher returns on it.
    if (status.dwCurrentState == SERVICE_STOPPED)
        return;
    status.dwCurrentState = dwState;
    // Pending and stopped states accept no controls, so a second stop is not delivered while the
    // first is being handled.
    status.dwControlsAccepted = dwState == SERVICE_RUNNING || dwState == SERVICE_PAUSED
                                    ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN
                                    : 0;
    status.dwWin32ExitCode = dwSpecificExitCode ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    status.dwServiceSpecificExitCode = dwSpecificExitCode;
    // A report with a wait hint advances the checkpoint and one without resets it: a stop from
    // running reports 1, then 0 once stopped.
    status.dwCheckPoint = dwWaitHint ? status.dwCheckPoint + 1 : 0;
    status.dwWaitHint = dwWaitHint;
    SetServiceStatus(hStatus, &status);
}

void VyrZidiServiceWinService::OnStartupFailed(DWORD dwSpecificExitCode)
{
    ReportStatus(SERVICE_STOPPED, 0, dwSpecificExitCode);
}

int VyrZidiServiceWinService::ExitCode() const
{
    std::lock_guard<std::mutex> lock(statusLock);
    return status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? static_cast<int>(status.dwServiceSpecificExitCode)
                                                                  : 0;
}

DWORD WINAPI VyrZidiServiceWinService::ControlHandler(DWORD dwControl, DWORD /*dwEventType*/, LPVOID /*lpEventData*/,
                                                      LPVOID lpContext)
{
    VyrZidiServiceWinService* self = static_cast<VyrZidiServiceWinService*>(lpContext);
    switch (dwControl) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        // The hint is 25000 + 5000 = 30000 ms, longer than OnStop's own wait, so the manager's
        // patience outlasts it.
        self->ReportStatus(SERVICE_STOP_PENDING, VYR_STOP_WAIT_MS + 5000);
        self->OnStop();
        self->ReportStatus(SERVICE_STOPPED, 0);
        return NO_ERROR;
    case SERVICE_CONTROL_PAUSE:
        // Only the reported state changes; the service's threads go on.
        self->ReportStatus(SERVICE_PAUSED, 0);
        return NO_ERROR;
    case SERVICE_CONTROL_CONTINUE:
        self->ReportStatus(SERVICE_RUNNING, 0);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        // The service accepts no custom control codes.
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void VyrZidiServiceWinService::OnStart(DWORD /*argc*/, LPWSTR* /*argv*/)
{
    WriteEntry(EVENTLOG_INFORMATION_TYPE, L"Start VYR service");
    // This and the hook below must be set before the thread exists: it takes the first as its
    // parameter and may call the second before CreateThread returns here.
    cDebugOutput = new CDebugOutput();
    // A start-up that fails reports it through the host.
    pfnVyrStartupFailed = [](DWORD dwSpecificExitCode) {
        if (pTheService)
            pTheService->OnStartupFailed(dwSpecificExitCode);
    };
    hVyrServiceThreadHandle = CreateThread(nullptr, 0, CVyrServiceThreadStartup, cDebugOutput, 0, nullptr);
    if (!hVyrServiceThreadHandle)
        WriteEntry(EVENTLOG_ERROR_TYPE, L" VYR Service thread create failure.");
}

void VyrZidiServiceWinService::OnStop()
{
    // The start-up thread shuts down (callbacks disabled, service thread
    // ended, clock rate handed back) before the object goes; stopped is
    // reported only after that, or after a bounded wait.
    VyrRequestServiceStop();
    if (hVyrServiceThreadHandle)
        WaitForSingleObject(hVyrServiceThreadHandle, VYR_STOP_WAIT_MS);
}

int VyrInstallService(int argc, wchar_t** argv)
{
    WCHAR self[MAX_PATH] = {};
    DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
    // A truncated path may leave no last error; the fallback code keeps the failure from being
    // returned as 0, which would read as success.
    if (len == 0 || len >= MAX_PATH)
        return static_cast<int>(GetLastError() ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
    WCHAR system[MAX_PATH] = {};
    len = GetSystemDirectoryW(system, MAX_PATH);
    if (len == 0 || len >= MAX_PATH)
        return static_cast<int>(GetLastError() ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
    // The full path keeps the search path from deciding which sc.exe runs.
    const std::wstring installer = std::wstring(system) + L"\\sc.exe";
    // Skips the program name and the option: with argc 4, two arguments are passed on.
    std::wstring line = VyrInstallCommandLine(installer, self, argc > 2 ? argc - 2 : 0, argv + 2);
    // CreateProcessW may write to its command line, so it gets a writable, terminated copy.
    std::vector<WCHAR> mutableLine(line.begin(), line.end());
    mutableLine.push_back(L'\0');

    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // No shell: the installer runs with exactly this command line.
    if (!CreateProcessW(installer.c_str(), mutableLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return static_cast<int>(GetLastError());
    WaitForSingleObject(pi.hProcess, INFINITE);
    // Stays 1, a failure, if the exit code cannot be read. The wait above must come first, or the
    // code would be STILL_ACTIVE.
    DWORD dwExitCode = 1;
    GetExitCodeProcess(pi.hProcess, &dwExitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(dwExitCode);
}

int VyrServiceMain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        // Never deleted, since a start-up thread that outlasts the bounded stop wait can still
        // reach it through pTheService.
        VyrZidiServiceWinService* service = new VyrZidiServiceWinService();
        service->Run();
        // Nonzero after a failed start-up, so that a manager that watches
        // the process rather than the reported status (systemd) sees it.
        return service->ExitCode();
    }
    // Rewrites the argument in place, so "/install" is compared as "-install".
    if (argv[1][0] == L'/')
        argv[1][0] = L'-';
    if (EqualsIgnoringCase(argv[1], L"-Install"))
        return VyrInstallService(argc, argv);
    // Any other first argument does nothing: the service is not started and the result is 0.
    return 0;
}
