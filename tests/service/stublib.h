// The test controls of the stand-in library (found with GetProcAddress in
// the service's binding of it).
#pragma once

#include "vyr_platform.h"

extern "C" {
void VzStubSetInitStatus(DWORD status);
// 0: every registration fails.
void VzStubSetEnableResult(DWORD result);
DWORD VzStubEnabledBits();
// Calls the registered callback as the library's delivery thread does, when
// DWSTATUS is enabled; 1 when it was called.
DWORD VzStubDeliver(DWORD dwStatus, void* data, DWORD dataLen);
// The first byte of the lock status the library reports (the other nine are
// 1 to 9).
void VzStubSetLockStatus(BYTE first);
// Calls of VYR_ApiRequestRecalibration and VYR_ApiSetDateTime so far (the
// last date and time into PLAST when not null).
DWORD VzStubRecalibrations();
DWORD VzStubLockStatusCalls();
DWORD VzStubSetTimeCalls(SYSTEMTIME* pLast);
// Calls into the library made by a thread that held a thread token (acted
// as someone else) at the time.
DWORD VzStubCallsUnderAToken();
}

typedef void (*PFN_VzStubSetInitStatus)(DWORD);
typedef void (*PFN_VzStubSetEnableResult)(DWORD);
typedef DWORD (*PFN_VzStubEnabledBits)();
typedef DWORD (*PFN_VzStubDeliver)(DWORD, void*, DWORD);
typedef void (*PFN_VzStubSetLockStatus)(BYTE);
typedef DWORD (*PFN_VzStubRecalibrations)();
typedef DWORD (*PFN_VzStubLockStatusCalls)();
typedef DWORD (*PFN_VzStubSetTimeCalls)(SYSTEMTIME*);
typedef DWORD (*PFN_VzStubCallsUnderAToken)();
