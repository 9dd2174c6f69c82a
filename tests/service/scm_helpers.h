// The Windows service under the platform's own control manager: what the
// suites that install and start it share.
#pragma once

#include <string>

#include "vyr_platform.h"

namespace scm {

inline const wchar_t kServiceName[] = L"VyrZidi_x64";

inline std::wstring ExeFolder()
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, n);
    return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

inline DWORD RunAndWait(std::wstring commandLine)
{
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return GetLastError() | 0x80000000u;
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

// The service's state once it is WANTED, or the last state seen when
// TIMEOUTMS passed first.
inline DWORD WaitForState(SC_HANDLE service, DWORD wanted, DWORD timeoutMs)
{
    SERVICE_STATUS_PROCESS status{};
    const ULONGLONG until = GetTickCount64() + timeoutMs;
    for (;;) {
        DWORD needed = 0;
        if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                                  &needed))
            return 0;
        if (status.dwCurrentState == wanted || GetTickCount64() > until)
            return status.dwCurrentState;
        Sleep(200);
    }
}

// Leaves no service of an earlier run behind.
inline void RemoveService(SC_HANDLE manager)
{
    SC_HANDLE old = OpenServiceW(manager, kServiceName, SERVICE_ALL_ACCESS);
    if (!old)
        return;
    SERVICE_STATUS status{};
    ControlService(old, SERVICE_CONTROL_STOP, &status);
    WaitForState(old, SERVICE_STOPPED, 30000);
    DeleteService(old);
    CloseServiceHandle(old);
}

} // namespace scm
