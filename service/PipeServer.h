// The pipe server's wire records. Every request and every reply starts with
// a PIPE_CONTROL header; all numbers are little-endian.
#pragma once

#include <cstddef>

#include "TzLib.h"
#include "vyr_platform.h"

#define VYR_PIPE_NAME L"VYRSYNC_PIPE"
// Full access for the local system account and administrators; for
// authenticated users read, FILE_WRITE_DATA (0x2) and FILE_WRITE_ATTRIBUTES
// (0x100, which setting the message read mode needs): not the rest of
// generic write, whose FILE_CREATE_PIPE_INSTANCE would let them serve the
// name.
#define VYR_PIPE_SDDL L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x80000102;;;AU)"
#define VYR_PIPE_IO_BYTES 1024
#define VYR_PIPE_TIMEOUT_MS 5000

// Commands.
#define VYR_PIPE_CMD_HELLO 20
#define VYR_PIPE_CMD_HISTORY 21
#define VYR_PIPE_CMD_CURTIME 22
#define VYR_PIPE_CMD_STATISTICS 23
#define VYR_PIPE_CMD_PING 24
#define VYR_PIPE_CMD_RECALIBRATE 25
#define VYR_PIPE_CMD_SET_CARD_TIME 26
#define VYR_PIPE_CMD_FIRMWARE 27
#define VYR_PIPE_CMD_LOCK_STATUS 28

// Data bytes of a command 26 that the card's set-time command uses.
#define VYR_SETTIME_USED_BYTES 16

// Users whose refused requests are remembered for the rate limit, and how
// long one refusal silences further entries for the same user.
#define VYR_REFUSAL_USERS 256
#define VYR_REFUSAL_QUIET_MS 60000u

#pragma pack(push, 1)
typedef struct _PIPE_CONTROL {
    DWORD command;
    DWORD length; // bytes of data after the header
} PIPE_CONTROL;

typedef struct _VYRSYNC_IPC_CURTIME {
    BYTE state;  // 0 synchronised, 1 fault, 2 clock not yet set
    BYTE reason; // 0 none, 1 no valid time code or no lock, 2 watchdog alarm, 5 not set since start
    BYTE reserved1[2];
    DWORD seconds; // whole seconds since the last record's top of second
    _WCATIME received;
    _WCATIME estimatedUtc;
    SYSTEMTIME estimatedLocal;
    BYTE reserved2[8];
} VYRSYNC_IPC_CURTIME;

typedef struct _VYRSYNC_IPC_SETTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek; // not used
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
    BYTE unused[12];
} VYRSYNC_IPC_SETTIME;

typedef struct _VYR_FIRMWARE_REPLY {
    DWORD major;
    DWORD minor;
    DWORD revision;
} VYR_FIRMWARE_REPLY;
#pragma pack(pop)

static_assert(sizeof(PIPE_CONTROL) == 8);
static_assert(offsetof(PIPE_CONTROL, length) == 4);
static_assert(sizeof(VYRSYNC_IPC_CURTIME) == 68);
static_assert(offsetof(VYRSYNC_IPC_CURTIME, seconds) == 4);
static_assert(offsetof(VYRSYNC_IPC_CURTIME, received) == 8);
static_assert(offsetof(VYRSYNC_IPC_CURTIME, estimatedUtc) == 26);
static_assert(offsetof(VYRSYNC_IPC_CURTIME, estimatedLocal) == 44);
static_assert(offsetof(VYRSYNC_IPC_CURTIME, reserved2) == 60);
static_assert(sizeof(SYSTEMTIME) == 16);
static_assert(sizeof(VYRSYNC_IPC_SETTIME) == 28);
static_assert(offsetof(VYRSYNC_IPC_SETTIME, wMilliseconds) == 14);
static_assert(sizeof(VYR_FIRMWARE_REPLY) == 12);
