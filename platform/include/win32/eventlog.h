// The event log, for the Linux build.
//
// A source belongs to the log under whose key it is registered,
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source>; a source
// registered nowhere writes to "Application", as on Windows. Each entry goes
// to syslog (the source as ident, facility LOG_DAEMON, "<id>: <strings>")
// and, as one JSON line, to <root>/var/log/vyrzidi/events.jsonl:
// {"time","log","source","type","id","category","strings","computer","pid"}
// (vz/eventlog.h reads it back). "id" is the event ID's low 16 bits, the
// number Event Viewer shows; nonzero high bits add "qualifiers".
#pragma once

#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Entry types.
#define EVENTLOG_SUCCESS 0x0000u
#define EVENTLOG_ERROR_TYPE 0x0001u
#define EVENTLOG_WARNING_TYPE 0x0002u
#define EVENTLOG_INFORMATION_TYPE 0x0004u
#define EVENTLOG_AUDIT_SUCCESS 0x0008u
#define EVENTLOG_AUDIT_FAILURE 0x0010u

HANDLE WINAPI RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
HANDLE WINAPI RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName);
BOOL WINAPI DeregisterEventSource(HANDLE hEventLog);
BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                         WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData);
BOOL WINAPI ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                         WORD wNumStrings, DWORD dwDataSize, LPCSTR* lpStrings, LPVOID lpRawData);

#ifdef __cplusplus
}
#endif
