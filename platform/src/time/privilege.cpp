// The process token and its privileges, as far as the clock needs them.
//
// The token has the privileges of the platform: SeSystemtimePrivilege is
// held when the process could set the clock of its machine root (the host
// clock: CAP_SYS_TIME in the permitted set; a simulated clock: the record is
// writable), and, as in a Windows token, present but disabled until
// AdjustTokenPrivileges enables it. The enabled state is the process's, as
// the primary token is shared by all its handles.
#include <atomic>
#include <cstring>

#include "clock.h"

namespace vz::systime {
namespace {

std::atomic<bool> g_timePrivilegeEnabled{false};

struct Privilege {
    const char16_t* name;
    DWORD luid; // the values Windows gives its well-known privileges
};
const Privilege kPrivileges[] = {
    {u"SeCreateTokenPrivilege", 2},
    {u"SeLockMemoryPrivilege", 4},
    {u"SeIncreaseQuotaPrivilege", 5},
    {u"SeTcbPrivilege", 7},
    {u"SeSecurityPrivilege", 8},
    {u"SeTakeOwnershipPrivilege", 9},
    {u"SeLoadDriverPrivilege", 10},
    {u"SeSystemProfilePrivilege", 11},
    {u"SeSystemtimePrivilege", 12},
    {u"SeProfileSingleProcessPrivilege", 13},
    {u"SeIncreaseBasePriorityPrivilege", 14},
    {u"SeCreatePagefilePrivilege", 15},
    {u"SeBackupPrivilege", 17},
    {u"SeRestorePrivilege", 18},
    {u"SeShutdownPrivilege", 19},
    {u"SeDebugPrivilege", 20},
    {u"SeAuditPrivilege", 21},
    {u"SeSystemEnvironmentPrivilege", 22},
    {u"SeChangeNotifyPrivilege", 23},
    {u"SeUndockPrivilege", 25},
    {u"SeManageVolumePrivilege", 28},
    {u"SeImpersonatePrivilege", 29},
    {u"SeCreateGlobalPrivilege", 30},
    {u"SeIncreaseWorkingSetPrivilege", 33},
    {u"SeTimeZonePrivilege", 34},
    {u"SeCreateSymbolicLinkPrivilege", 35},
};
constexpr DWORD kSystemtimeLuid = 12;

bool EqualsIgnoreCase(const wchar_t* a, const char16_t* b)
{
    for (; *a && *b; ++a, ++b) {
        wchar_t x = *a, y = static_cast<wchar_t>(*b);
        if (x >= L'A' && x <= L'Z')
            x = static_cast<wchar_t>(x - L'A' + L'a');
        if (y >= L'A' && y <= L'Z')
            y = static_cast<wchar_t>(y - L'A' + L'a');
        if (x != y)
            return false;
    }
    return *a == 0 && *b == 0;
}

class TokenObject : public KObject {
public:
    explicit TokenObject(DWORD grantedAccess) : access(grantedAccess) {}
    const char* TypeName() const override { return "Token"; }
    const DWORD access;
};

// Whether the token holds the privilege at all (and so may enable it).
bool Holds(DWORD luid)
{
    if (luid == kSystemtimeLuid) {
        DWORD error = ERROR_SUCCESS;
        // A test takes the right from a process (even one running as root).
        if (FaultHit(VZ_FAULT_TIME_PRIVILEGE, &error))
            return false;
        return CurrentClock()->MaySet();
    }
    // Of the rest, a process here holds only what every Windows user has.
    return luid == 23; // SeChangeNotifyPrivilege
}

} // namespace

bool TimePrivilegeEnabled()
{
    return g_timePrivilegeEnabled.load();
}

} // namespace vz::systime

extern "C" {

BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle)
{
    if (!TokenHandle)
        return vz::Fail(ERROR_NOACCESS, FALSE);
    // This process's own token only, through its pseudo handle.
    if (ProcessHandle != GetCurrentProcess())
        return vz::Fail(ERROR_INVALID_HANDLE, FALSE);
    DWORD access = DesiredAccess & GENERIC_ALL ? TOKEN_ALL_ACCESS : DesiredAccess;
    HANDLE handle = vz::InsertHandle(std::make_shared<vz::systime::TokenObject>(access));
    if (!handle)
        return vz::Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    *TokenHandle = handle;
    return TRUE;
}

BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid)
{
    if (!lpName || !lpLuid)
        return vz::Fail(ERROR_NOACCESS, FALSE);
    // Only the local system has a privilege database here.
    if (lpSystemName && *lpSystemName)
        return vz::Fail(RPC_S_SERVER_UNAVAILABLE, FALSE);
    for (const auto& privilege : vz::systime::kPrivileges) {
        if (vz::systime::EqualsIgnoreCase(lpName, privilege.name)) {
            lpLuid->LowPart = privilege.luid;
            lpLuid->HighPart = 0;
            return TRUE;
        }
    }
    return vz::Fail(ERROR_NO_SUCH_PRIVILEGE, FALSE);
}

BOOL WINAPI LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid)
{
    vz::WideArg system(lpSystemName), name(lpName);
    return LookupPrivilegeValueW(system.Get(), name.Get(), lpLuid);
}

BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                  DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength)
{
    auto token = vz::LookupHandleAs<vz::systime::TokenObject>(TokenHandle);
    if (!token)
        return vz::Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!(token->access & TOKEN_ADJUST_PRIVILEGES) || (PreviousState && !(token->access & TOKEN_QUERY)))
        return vz::Fail(ERROR_ACCESS_DENIED, FALSE);
    if (!DisableAllPrivileges && !NewState)
        return vz::Fail(ERROR_INVALID_PARAMETER, FALSE);

    // Only the time privilege has a state that can change here.
    bool enabledBefore = vz::systime::g_timePrivilegeEnabled.load();
    bool enable = enabledBefore;
    bool touched = false;
    bool allAssigned = true;
    if (DisableAllPrivileges) {
        enable = false;
        touched = enabledBefore;
    } else {
        for (DWORD i = 0; i < NewState->PrivilegeCount; ++i) {
            const LUID_AND_ATTRIBUTES& entry = NewState->Privileges[i];
            DWORD luid = entry.Luid.HighPart == 0 ? entry.Luid.LowPart : 0;
            if (!vz::systime::Holds(luid)) {
                allAssigned = false;
                // A privilege the token does not hold is not enabled either.
                if (luid == vz::systime::kSystemtimeLuid) {
                    touched = touched || enabledBefore;
                    enable = false;
                }
                continue;
            }
            if (luid != vz::systime::kSystemtimeLuid)
                continue;
            bool want = (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0;
            touched = touched || want != enabledBefore;
            enable = want;
        }
    }
    if (PreviousState) {
        // The previous state of each privilege that changed.
        DWORD needed = touched ? sizeof(TOKEN_PRIVILEGES) : sizeof(DWORD);
        if (ReturnLength)
            *ReturnLength = needed;
        if (BufferLength < needed)
            return vz::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
        PreviousState->PrivilegeCount = touched ? 1 : 0;
        if (touched) {
            PreviousState->Privileges[0].Luid = LUID{vz::systime::kSystemtimeLuid, 0};
            PreviousState->Privileges[0].Attributes = enabledBefore ? SE_PRIVILEGE_ENABLED : 0;
        }
    }
    vz::systime::g_timePrivilegeEnabled.store(enable);
    // Success either way; the last error says whether every privilege asked for was held.
    SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

} // extern "C"
