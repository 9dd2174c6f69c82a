// The service control manager's calls: handles, access and arguments; the
// services themselves are a backend's (backend.h).
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <cwctype>

#include "backend.h"
#include "core/handle_table.h"
#include "kobject.h"
#include "win32/service.h"

namespace vz {
namespace {

// Translates the Win32 service calls into operations on a backend. OpenSCManagerW picks the
// backend and stores it behind a manager handle; OpenServiceW and CreateServiceW take that handle
// and issue service handles that share the backend and carry the service's name and granted
// rights. Calls on a service look its handle up, and those that change it test the stored rights
// before passing the name on. All handles live in one process-wide table, where a flag tells the
// two kinds apart. Backends answer Win32 error codes, which become the return value and last error
// here.
struct ScObject {
    // LookupSc compares this, so a service handle given where a manager is expected is refused as
    // invalid, and the reverse.
    bool manager = false;
    // In the backend's own spelling, and left empty in a manager handle.
    std::string name; // a service's
    // Fixed when the handle is made; later calls test these bits and do not ask the backend about
    // access again.
    DWORD access = 0;
    // Shared with the manager handle the service was opened through, so closing the manager first
    // leaves the service handle usable.
    std::shared_ptr<ServiceBackend> backend;
};

HandleTable<SC_HANDLE, ScObject>& ScHandles()
{
    // Never destroyed: handles may be closed from static destructors.
    static auto* table = new HandleTable<SC_HANDLE, ScObject>(0x5C000000u);
    return *table;
}

// Gives null both for an unknown handle and for one of the wrong kind; callers answer
// ERROR_INVALID_HANDLE to either. The returned pointer keeps the object alive for the whole call,
// even if another thread closes the handle meanwhile.
std::shared_ptr<ScObject> LookupSc(SC_HANDLE handle, bool manager)
{
    auto object = ScHandles().Lookup(handle);
    return object && object->manager == manager ? object : nullptr;
}

// Where systemd runs the machine, and the root is the machine's own.
bool UnderSystemd()
{
    struct stat st{};
    // The directory exists only while systemd is the running init. With any root other than "/"
    // the records are used, even on a systemd machine.
    return RootDir() == "/" && stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// Windows service names: up to 256 characters, no slash or backslash.
bool ValidName(LPCWSTR name)
{
    // Null is accepted here and counts as invalid, so CreateServiceW need not test for it
    // separately.
    if (!name || !*name)
        return false;
    std::size_t n = std::wcslen(name);
    if (n > 256)
        return false;
    for (const wchar_t* p = name; *p; ++p) {
        if (*p == L'/' || *p == L'\\' || *p < 0x20)
            return false;
    }
    // Neither name holds a slash, but the record backend uses a service's name as a directory
    // name, where these two would mean the services directory itself or its parent.
    return std::string(Narrow(name)) != "." && std::string(Narrow(name)) != "..";
}

// Rights that change a service, as opposed to reading it.
constexpr DWORD kControlRights = SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                                 SERVICE_USER_DEFINED_CONTROL | DELETE | WRITE_DAC | WRITE_OWNER;

// Expands GENERIC_ALL into the specific rights, because later checks test single bits such as
// SERVICE_START and would not find them in the generic one. A mask without it is stored as given.
DWORD Granted(DWORD desired)
{
    return desired & GENERIC_ALL ? SERVICE_ALL_ACCESS : desired;
}

// Cuts the longer status down to the older structure by leaving out the process id and flags. The
// values are positional, so they must stay in SERVICE_STATUS's field order.
SERVICE_STATUS Plain(const SERVICE_STATUS_PROCESS& s)
{
    return SERVICE_STATUS{s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                          s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint};
}

} // namespace
} // namespace vz

extern "C" {

// A null, empty, "." or "localhost" machine name means this machine; the comparison is exact, so
// "LOCALHOST" is turned away.
SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess)
{
    // This machine only: another's manager is out of reach.
    if (lpMachineName && *lpMachineName && std::wcscmp(lpMachineName, L".") != 0 &&
        std::wcscmp(lpMachineName, L"localhost") != 0)
        return vz::Fail(RPC_S_SERVER_UNAVAILABLE, SC_HANDLE{});
    // Null stands for the active database, the only one there is.
    if (lpDatabaseName && std::wcscmp(lpDatabaseName, SERVICES_ACTIVE_DATABASEW) != 0)
        return vz::Fail(ERROR_DATABASE_DOES_NOT_EXIST, SC_HANDLE{});
    auto object = std::make_shared<vz::ScObject>();
    object->manager = true;
    // Read again by CreateServiceW, which needs SC_MANAGER_CREATE_SERVICE among these bits.
    object->access = dwDesiredAccess & GENERIC_ALL ? SC_MANAGER_ALL_ACCESS : dwDesiredAccess;
    object->backend = vz::UnderSystemd() ? vz::MakeSystemdBackend() : vz::MakeRecordBackend();
    return vz::ScHandles().Insert(std::move(object));
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess)
{
    auto manager = vz::LookupSc(hSCManager, true);
    if (!manager)
        return vz::Fail(ERROR_INVALID_HANDLE, SC_HANDLE{});
    if (!lpServiceName)
        return vz::Fail(ERROR_INVALID_ADDRESS, SC_HANDLE{});
    if (!vz::ValidName(lpServiceName))
        return vz::Fail(ERROR_INVALID_NAME, SC_HANDLE{});
    std::string name;
    // The answer may differ in case from what was asked: opening "MYSVC" can yield "MySvc". The
    // handle keeps the latter, since the backend's other operations take the name as it is stored.
    if (DWORD error = manager->backend->Find(vz::Narrow(lpServiceName), name))
        return vz::Fail(error, SC_HANDLE{});
    DWORD access = vz::Granted(dwDesiredAccess);
    // Only rights that change the service need the backend's consent. A request for
    // SERVICE_QUERY_STATUS alone skips this check, so other accounts can still watch a service.
    if (access & vz::kControlRights) {
        if (DWORD error = manager->backend->CheckControlAccess(name))
            return vz::Fail(error, SC_HANDLE{});
    }
    auto object = std::make_shared<vz::ScObject>();
    object->name = name;
    object->access = access;
    object->backend = manager->backend;
    return vz::ScHandles().Insert(std::move(object));
}

SC_HANDLE WINAPI CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                                DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                                LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                                LPCWSTR lpDependencies, LPCWSTR lpServiceStartName, LPCWSTR lpPassword)
{
    (void)lpLoadOrderGroup;
    (void)lpDependencies;
    (void)lpPassword;
    auto manager = vz::LookupSc(hSCManager, true);
    if (!manager)
        return vz::Fail(ERROR_INVALID_HANDLE, SC_HANDLE{});
    if (!(manager->access & SC_MANAGER_CREATE_SERVICE))
        return vz::Fail(ERROR_ACCESS_DENIED, SC_HANDLE{});
    if (!vz::ValidName(lpServiceName))
        return vz::Fail(ERROR_INVALID_NAME, SC_HANDLE{});
    // A service of its own process, started by the manager; nothing else
    // runs on this platform.
    DWORD type = dwServiceType & ~DWORD{SERVICE_INTERACTIVE_PROCESS};
    // The interactive flag was masked off for this comparison only; config.type below keeps it.
    // Start types before SERVICE_AUTO_START belong to drivers, and a tag pointer is refused
    // because no tag could be returned through it.
    if (type != SERVICE_WIN32_OWN_PROCESS || !lpBinaryPathName || !*lpBinaryPathName || lpdwTagId ||
        dwStartType < SERVICE_AUTO_START || dwStartType > SERVICE_DISABLED || dwErrorControl > SERVICE_ERROR_CRITICAL)
        return vz::Fail(ERROR_INVALID_PARAMETER, SC_HANDLE{});
    // The account is the creator's: a record belongs to whoever made it.
    if (lpServiceStartName && *lpServiceStartName && std::wcscmp(lpServiceStartName, L"LocalSystem") != 0)
        return vz::Fail(ERROR_INVALID_SERVICE_ACCOUNT, SC_HANDLE{});
    vz::ServiceConfig config;
    config.name = vz::Narrow(lpServiceName);
    config.displayName = lpDisplayName && *lpDisplayName ? vz::Narrow(lpDisplayName) : config.name;
    config.type = dwServiceType;
    config.startType = dwStartType;
    config.errorControl = dwErrorControl;
    config.binaryPathName = vz::Narrow(lpBinaryPathName);
    // No handle is made unless the backend has stored the service, so a failure leaves nothing to
    // close.
    if (DWORD error = manager->backend->Create(config))
        return vz::Fail(error, SC_HANDLE{});
    auto object = std::make_shared<vz::ScObject>();
    object->name = config.name;
    // No CheckControlAccess here: the caller has just created the service and gets the rights it
    // asked for.
    object->access = vz::Granted(dwDesiredAccess);
    object->backend = manager->backend;
    return vz::ScHandles().Insert(std::move(object));
}

BOOL WINAPI DeleteService(SC_HANDLE hService)
{
    auto service = vz::LookupSc(hService, false);
    if (!service)
        return vz::Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!(service->access & DELETE))
        return vz::Fail(ERROR_ACCESS_DENIED, FALSE);
    // Success may mean just marked for deletion if the service still runs. The handle stays in the
    // table either way until CloseServiceHandle.
    return vz::BoolResult(service->backend->Delete(service->name));
}

BOOL WINAPI StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors)
{
    auto service = vz::LookupSc(hService, false);
    if (!service)
        return vz::Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!(service->access & SERVICE_START))
        return vz::Fail(ERROR_ACCESS_DENIED, FALSE);
    std::vector<std::string> args;
    // With a count of zero the array is not looked at and may be null; otherwise a null array or
    // element fails the call before anything is started.
    for (DWORD i = 0; i < dwNumServiceArgs; ++i) {
        if (!lpServiceArgVectors || !lpServiceArgVectors[i])
            return vz::Fail(ERROR_INVALID_PARAMETER, FALSE);
        args.push_back(vz::Narrow(lpServiceArgVectors[i]));
    }
    return vz::BoolResult(service->backend->Start(service->name, args));
}

BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus)
{
    auto service = vz::LookupSc(hService, false);
    if (!service)
        return vz::Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!lpServiceStatus)
        return vz::Fail(ERROR_INVALID_ADDRESS, FALSE);
    DWORD needed = 0;
    // Finds the one right this control needs. SERVICE_CONTROL_SHUTDOWN has no case and lies below
    // 128, so a caller cannot send it; 128 to 255 are the service's own controls.
    switch (dwControl) {
    case SERVICE_CONTROL_STOP:
        needed = SERVICE_STOP;
        break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE:
        needed = SERVICE_PAUSE_CONTINUE;
        break;
    case SERVICE_CONTROL_INTERROGATE:
        needed = SERVICE_INTERROGATE;
        break;
    default:
        if (dwControl < 128 || dwControl > 255)
            return vz::Fail(ERROR_INVALID_PARAMETER, FALSE);
        needed = SERVICE_USER_DEFINED_CONTROL;
        break;
    }
    if (!(service->access & needed))
        return vz::Fail(ERROR_ACCESS_DENIED, FALSE);
    SERVICE_STATUS_PROCESS status{};
    // Checks against the service's current state, such as whether it accepts a stop, are left to
    // the backend.
    DWORD error = service->backend->Control(service->name, dwControl, status);
    // The status is filled in whenever the service could be reached.
    if (error == ERROR_SUCCESS || error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL || error == ERROR_SERVICE_NOT_ACTIVE ||
        error == ERROR_INVALID_SERVICE_CONTROL)
        *lpServiceStatus = vz::Plain(status);
    return vz::BoolResult(error);
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus)
{
    auto service = vz::LookupSc(hService, false);
    if (!service)
        return vz::Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!lpServiceStatus)
        return vz::Fail(ERROR_INVALID_ADDRESS, FALSE);
    SERVICE_STATUS_PROCESS status{};
    if (DWORD error = service->backend->Query(service->name, status))
        return vz::Fail(error, FALSE);
    *lpServiceStatus = vz::Plain(status);
    return TRUE;
}

BOOL WINAPI QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                                 LPDWORD pcbBytesNeeded)
{
    auto service = vz::LookupSc(hService, false);
    if (!service)
        return vz::Fail(ERROR_INVALID_HANDLE, FALSE);
    if (InfoLevel != SC_STATUS_PROCESS_INFO)
        return vz::Fail(ERROR_INVALID_LEVEL, FALSE);
    if (!pcbBytesNeeded)
        return vz::Fail(ERROR_INVALID_ADDRESS, FALSE);
    *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    // The size is already written by now, so a caller may pass a null buffer first, read the size
    // from the failure and call again.
    if (!lpBuffer || cbBufSize < sizeof(SERVICE_STATUS_PROCESS))
        return vz::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    SERVICE_STATUS_PROCESS status{};
    if (DWORD error = service->backend->Query(service->name, status))
        return vz::Fail(error, FALSE);
    // Copied as bytes, since the caller's buffer need not be aligned for the structure. A failed
    // query has returned before this and leaves the buffer untouched.
    std::memcpy(lpBuffer, &status, sizeof status);
    return TRUE;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject)
{
    // Takes both kinds of handle. Calls still running on the object hold their own reference and
    // finish normally.
    if (!vz::ScHandles().Remove(hSCObject))
        return vz::Fail(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
}

} // extern "C"
