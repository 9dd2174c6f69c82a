// Linux: the configuration and the service belong to the machine's
// administrator, and a desktop starts programs as the user. Say so once,
// at start-up, rather than only through the registry's errors.
#include "RightsNotice.h"

#include "VYRZidiConfigDlg.h"

#include <string>

namespace {

// Asks for the rights that creating and changing the configuration key
// needs, on its parent, which every machine has. Nothing changes that the
// start-up would not make anyway (a fresh machine's registry).
bool CanWriteConfiguration()
{
    HKEY hKey = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, nullptr, 0, KEY_CREATE_SUB_KEY | KEY_SET_VALUE, nullptr,
                        &hKey, nullptr) != ERROR_SUCCESS)
        return false;
    RegCloseKey(hKey);
    return true;
}

// Opens the service as Apply does. Only a refusal counts: a machine without
// the service has nothing to restart.
bool CanControlService()
{
    SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (hManager == nullptr)
        return GetLastError() != ERROR_ACCESS_DENIED;
    bool bAllowed = true;
    for (const wchar_t* pszName : {L"" VZ_SERVICE_NAME_X64, L"" VZ_SERVICE_NAME_X86}) {
        SC_HANDLE hService = OpenServiceW(hManager, pszName, SERVICE_ALL_ACCESS);
        if (hService != nullptr) {
            CloseServiceHandle(hService);
            break;
        }
        if (GetLastError() == ERROR_ACCESS_DENIED) {
            bAllowed = false;
            break;
        }
    }
    CloseServiceHandle(hManager);
    return bAllowed;
}

std::string ProgramPath()
{
    char szPath[4096] = {};
    DWORD n = GetModuleFileNameA(nullptr, szPath, sizeof szPath);
    return n > 0 && n < sizeof szPath ? std::string(szPath, n) : std::string("VYR Zidi Config");
}

} // namespace

void ShowRightsNoticeIfNeeded()
{
    if (CanWriteConfiguration() && CanControlService())
        return;
    const std::string text =
        "VYR Zidi Config is running without administrator rights. It cannot store settings or restart the time "
        "synchronization service, so changes made now are not kept.\n\n"
        "To change settings, start it with administrator rights: from the desktop menu entry \"VYR Zidi Config\", "
        "or with the command\n    pkexec \"" +
        ProgramPath() + "\"";
    // No owner: the main dialog does not exist yet.
    MessageBoxA(nullptr, text.c_str(), "VYR Zidi Config", MB_OK | MB_ICONWARNING);
}
