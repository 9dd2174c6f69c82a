// Named pipes and client identity: not yet served; every call fails with
// ERROR_CALL_NOT_IMPLEMENTED so that callers link and see a clean failure.
#include "kobject.h"
#include "win32/pipe.h"

namespace {
// Sets the thread's last error and returns FALSE in one expression, so a BOOL stub can simply
// return this call's result.
BOOL NotYet()
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}
} // namespace

extern "C" {

HANDLE WINAPI CreateNamedPipeW(LPCWSTR, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, LPSECURITY_ATTRIBUTES)
{
    // Called only for the last error; its FALSE result is dropped because this function returns a
    // HANDLE.
    NotYet();
    // CreateNamedPipe reports failure as INVALID_HANDLE_VALUE, not null, so a caller making the
    // usual comparison would take a null here for a real pipe.
    return INVALID_HANDLE_VALUE;
}
HANDLE WINAPI CreateNamedPipeA(LPCSTR, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, LPSECURITY_ATTRIBUTES)
{
    NotYet();
    return INVALID_HANDLE_VALUE;
}
// The error is not ERROR_IO_PENDING, so an overlapped caller must not wait: the OVERLAPPED is
// never touched and its event is not signalled.
BOOL WINAPI ConnectNamedPipe(HANDLE, LPOVERLAPPED) { return NotYet(); }
BOOL WINAPI DisconnectNamedPipe(HANDLE) { return NotYet(); }
BOOL WINAPI WaitNamedPipeW(LPCWSTR, DWORD) { return NotYet(); }
BOOL WINAPI WaitNamedPipeA(LPCSTR, DWORD) { return NotYet(); }
BOOL WINAPI SetNamedPipeHandleState(HANDLE, LPDWORD, LPDWORD, LPDWORD) { return NotYet(); }
BOOL WINAPI PeekNamedPipe(HANDLE, LPVOID, DWORD, LPDWORD, LPDWORD, LPDWORD) { return NotYet(); }
BOOL WINAPI TransactNamedPipe(HANDLE, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) { return NotYet(); }
BOOL WINAPI GetNamedPipeInfo(HANDLE, LPDWORD, LPDWORD, LPDWORD, LPDWORD) { return NotYet(); }

// The PSID* output is left unwritten, so callers must check the result before using the pointer.
BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY, BYTE, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                                     DWORD, PSID*)
{
    return NotYet();
}
// Null is FreeSid's success value; the argument is ignored and the last error stays as it was.
PVOID WINAPI FreeSid(PSID) { return nullptr; }
BOOL WINAPI CreateWellKnownSid(WELL_KNOWN_SID_TYPE, PSID, PSID, DWORD*) { return NotYet(); }
BOOL WINAPI IsValidSid(PSID) { return NotYet(); }
// Returns 0 without going through NotYet(), so the last error keeps its earlier value.
DWORD WINAPI GetLengthSid(PSID) { return 0; }
// FALSE also means "not equal"; only the last error tells the two apart.
BOOL WINAPI EqualSid(PSID, PSID) { return NotYet(); }
BOOL WINAPI ConvertSidToStringSidW(PSID, LPWSTR*) { return NotYet(); }
BOOL WINAPI ConvertSidToStringSidA(PSID, LPSTR*) { return NotYet(); }
BOOL WINAPI LookupAccountSidW(LPCWSTR, PSID, LPWSTR, LPDWORD, LPWSTR, LPDWORD, PSID_NAME_USE) { return NotYet(); }
BOOL WINAPI LookupAccountSidA(LPCSTR, PSID, LPSTR, LPDWORD, LPSTR, LPDWORD, PSID_NAME_USE) { return NotYet(); }

BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR, DWORD) { return NotYet(); }
BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR, BOOL, PACL, BOOL) { return NotYet(); }
BOOL WINAPI InitializeAcl(PACL, DWORD, DWORD) { return NotYet(); }
BOOL WINAPI AddAccessAllowedAce(PACL, DWORD, DWORD, PSID) { return NotYet(); }

BOOL WINAPI ImpersonateNamedPipeClient(HANDLE) { return NotYet(); }
BOOL WINAPI RevertToSelf(void) { return NotYet(); }
BOOL WINAPI OpenThreadToken(HANDLE, DWORD, BOOL, PHANDLE) { return NotYet(); }
// The required length is not written, so the usual size query with a null buffer yields no size,
// and the error is not ERROR_INSUFFICIENT_BUFFER.
BOOL WINAPI GetTokenInformation(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD) { return NotYet(); }
BOOL WINAPI CheckTokenMembership(HANDLE, PSID, PBOOL) { return NotYet(); }

} // extern "C"
