// Test-only fault injection for the Linux platform layer: makes chosen
// platform calls fail on demand, so tests reach the system's failure paths.
#pragma once

#include "win32/types.h"

extern "C" {
enum VzFaultPoint {
    VZ_FAULT_CREATE_THREAD = 0,
    VZ_FAULT_CREATE_EVENT = 1,
    VZ_FAULT_CREATE_MUTEX = 2,
    VZ_FAULT_REG_WRITE = 3,
    VZ_FAULT_OPEN_PORT = 4,
    VZ_FAULT_SETUP_COMM = 5,
    // Not a failing call: AdjustTokenPrivileges finds SeSystemtimePrivilege
    // not held (ERROR_NOT_ALL_ASSIGNED; the error given is not used), so that
    // a test can take the right to set the clock even from a root process.
    VZ_FAULT_TIME_PRIVILEGE = 6,
    // CreateNamedPipeW/A.
    VZ_FAULT_CREATE_PIPE = 7,
    // GetDefaultCommConfigW/A, for a port that is there.
    VZ_FAULT_DEFAULT_COMM_CONFIG = 8,
    // ConnectNamedPipe fails at once (returns FALSE with the error given).
    VZ_FAULT_CONNECT_PIPE = 9,
    // RevertToSelf fails and the thread goes on impersonating.
    VZ_FAULT_REVERT_TO_SELF = 10,
    // LookupAccountSidW/A.
    VZ_FAULT_LOOKUP_ACCOUNT = 11,
    VZ_FAULT_COUNT
};

// The next COUNT calls at POINT (after SKIP successful ones) fail with ERROR.
// A COUNT of 0 clears the point. Process-wide; also armed at start-up from the
// environment variable VYRZIDI_FAULTS ("point:error[:count[:skip]],...", with
// the point names thread, event, mutex, regwrite, port, setupcomm, timepriv,
// pipe, commconfig, connectpipe, revert, lookupsid; numbers in decimal or 0x
// hex; COUNT 1 and SKIP 0 when left out) so that a test can arm a child
// process before it loads anything.
void VzInjectFault(VzFaultPoint point, DWORD error, DWORD count, DWORD skip);

// Used inside the layer: true (and SetLastError done) when this call must fail.
BOOL VzFaultHit(VzFaultPoint point);
}
