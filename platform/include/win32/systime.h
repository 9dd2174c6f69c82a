// System time, its adjustment, the performance counter, tick counts, time
// zone information and the token privileges that guard setting the clock:
// the Win32 subset the system calls, for the Linux build.
#pragma once

#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- performance counter and tick counts ----------------------------------
BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
// The count is 32 bits of milliseconds and wraps to zero after about 49.7 days. Subtract two
// readings as DWORDs to get the elapsed time: 5 - 0xFFFFFFFB gives 10 across the wrap, while
// comparing the readings directly would go wrong there.
DWORD WINAPI GetTickCount(void);
ULONGLONG WINAPI GetTickCount64(void);

// ---- system time ----------------------------------------------------------
typedef BOOL* PBOOL;
void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);
void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
BOOL WINAPI SetSystemTime(const SYSTEMTIME* lpSystemTime);
BOOL WINAPI GetSystemTimeAdjustment(PDWORD lpTimeAdjustment, PDWORD lpTimeIncrement, PBOOL lpTimeAdjustmentDisabled);
BOOL WINAPI SetSystemTimeAdjustment(DWORD dwTimeAdjustment, BOOL bTimeAdjustmentDisabled);
BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);

// ---- time zone ------------------------------------------------------------
#define TIME_ZONE_ID_UNKNOWN 0u
#define TIME_ZONE_ID_STANDARD 1u
#define TIME_ZONE_ID_DAYLIGHT 2u
// All bits set, as the DWORD return type has no negative values; a test such as "result < 0" would
// not catch it.
#define TIME_ZONE_ID_INVALID 0xFFFFFFFFu
DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation);

// ---- token privileges -----------------------------------------------------
#ifndef ERROR_NO_TOKEN
#define ERROR_NO_TOKEN 1008L
#endif
#ifndef ERROR_NO_SUCH_PRIVILEGE
#define ERROR_NO_SUCH_PRIVILEGE 1313L
#endif
#ifndef RPC_S_SERVER_UNAVAILABLE
#define RPC_S_SERVER_UNAVAILABLE 1722L
#endif

// Two 32-bit halves instead of one 64-bit member keep the alignment at 4, which the 12-byte record
// below depends on.
typedef struct _LUID {
    DWORD LowPart;
    LONG HighPart;
} LUID, *PLUID;

typedef struct _LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
} LUID_AND_ATTRIBUTES, *PLUID_AND_ATTRIBUTES;
// 8 bytes of LUID plus 4 of attributes. With 8-byte alignment the record would be padded to 16,
// and the elements of the array below would shift.
static_assert(sizeof(LUID_AND_ATTRIBUTES) == 12);

// The array is declared with one element but stands for PrivilegeCount of them. A caller with more
// has to allocate the room itself: 4 + 12 * n bytes, so 40 for three privileges.
#define ANYSIZE_ARRAY 1
typedef struct _TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[ANYSIZE_ARRAY];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;
static_assert(sizeof(TOKEN_PRIVILEGES) == 16);

#define TOKEN_ASSIGN_PRIMARY 0x0001u
#define TOKEN_DUPLICATE 0x0002u
#define TOKEN_IMPERSONATE 0x0004u
#define TOKEN_QUERY 0x0008u
#define TOKEN_QUERY_SOURCE 0x0010u
#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define TOKEN_ADJUST_GROUPS 0x0040u
#define TOKEN_ADJUST_DEFAULT 0x0080u
#define TOKEN_ADJUST_SESSIONID 0x0100u
// The standard rights 0x000F0000 together with the nine token rights above, whose bits add up to
// 0x1FF.
#define TOKEN_ALL_ACCESS 0x000F01FFu

#define SE_PRIVILEGE_ENABLED_BY_DEFAULT 0x00000001u
#define SE_PRIVILEGE_ENABLED 0x00000002u
#define SE_PRIVILEGE_REMOVED 0x00000004u
#define SE_PRIVILEGE_USED_FOR_ACCESS 0x80000000u

// TEXT makes these names wide under UNICODE and narrow otherwise, so they go with
// LookupPrivilegeValueW in the first case and with LookupPrivilegeValueA in the second.
#define SE_SYSTEMTIME_NAME TEXT("SeSystemtimePrivilege")
#define SE_TIME_ZONE_NAME TEXT("SeTimeZonePrivilege")
#define SE_INC_BASE_PRIORITY_NAME TEXT("SeIncreaseBasePriorityPrivilege")
#define SE_SHUTDOWN_NAME TEXT("SeShutdownPrivilege")

BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid);
BOOL WINAPI LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid);
BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                  DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength);

#ifdef __cplusplus
}
#endif
