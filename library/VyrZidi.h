// The card access library VyrZidi_x64 as a client program sees it: the
// records that cross its interface, the callback type and its event codes,
// and the exports. Every layout here is a format between the library and
// programs built apart from it, so each is fixed by static_assert.
#pragma once

#include <cstddef>

#include "vyr_platform.h"

#pragma pack(push, 4)
// The time record: 44 bytes, little endian, no padding between fields.
typedef struct _VYR_TIME_REV_A {
    DWORD timeCodeType;      // 1 SMPTE, 2 IRIG-B frame type 5, 3 IRIG-B frame type 4
    BYTE digits[16];         // the frame's time data, 4 bits a digit
    LONGLONG referenceCount; // performance counter value of the moment the record refers to
    WORD hours;
    WORD minutes;
    WORD seconds;
    WORD milliseconds;
    WORD month;
    WORD day;
    WORD year;
    BYTE valid;
    BYTE reserved;
} VYR_TIME_REV_A;
#pragma pack(pop)

static_assert(sizeof(_VYR_TIME_REV_A) == 44);
static_assert(offsetof(_VYR_TIME_REV_A, timeCodeType) == 0);
static_assert(offsetof(_VYR_TIME_REV_A, digits) == 4);
static_assert(offsetof(_VYR_TIME_REV_A, referenceCount) == 20);
static_assert(offsetof(_VYR_TIME_REV_A, hours) == 28);
static_assert(offsetof(_VYR_TIME_REV_A, minutes) == 30);
static_assert(offsetof(_VYR_TIME_REV_A, seconds) == 32);
static_assert(offsetof(_VYR_TIME_REV_A, milliseconds) == 34);
static_assert(offsetof(_VYR_TIME_REV_A, month) == 36);
static_assert(offsetof(_VYR_TIME_REV_A, day) == 38);
static_assert(offsetof(_VYR_TIME_REV_A, year) == 40);
static_assert(offsetof(_VYR_TIME_REV_A, valid) == 42);

// Bytes 0 to 9 of the card's last status report; byte 0 is the time code
// status, 3 or 4 meaning locked.
typedef struct _API_LAST_LOCK_STATUS {
    BYTE status[10];
} API_LAST_LOCK_STATUS;
static_assert(sizeof(_API_LAST_LOCK_STATUS) == 10);

// The client's callback, called on the library's delivery threads.
typedef DWORD(WINAPI* VYR_CALLBACK)(DWORD dwStatus, void* data, DWORD dataLen);

#define VYR_CB_HALF_MINUTE 0x01u
#define VYR_CB_LOCK_GAINED 0x02u
#define VYR_CB_LOCK_LOST 0x04u
#define VYR_CB_FRAME_ALARM 0x08u
#define VYR_CB_FRAME_ALARM_EX 0x10u
#define VYR_CB_TOP_OF_SECOND 0x20u
#define VYR_CB_LINK_DOWN 0x40u
#define VYR_CB_LINK_UP 0x80u
// The bits a client can enable; 0x40 and 0x80 come with 0x20.
#define VYR_CB_ENABLE_MASK 0x3Fu
// VYR_ApiDisableCallback: no registration, or none of the bits enabled.
#define VYR_CB_NOT_REGISTERED 0x80000000u

extern "C" {
// 0: the owner start-up succeeded in this process; 255: not started, failed,
// or this process is not the library's owner.
DWORD WINAPI VYR_ApiGetDLLInitStatus();

// Registrations belong to the calling thread (found by its id); callbacks run
// on the library's delivery threads, one at a time, never on that thread.
//
// Enables BITS (of VYR_CB_ENABLE_MASK; other bits are ignored) for the
// calling thread: its enabled bits after the call, or 0 when one of them was
// already enabled (nothing changes then). With BITS 0: the current bits.
// FUNCTION becomes the thread's function while it has no bits enabled; later
// calls keep the first one.
// - A null FUNCTION is never stored and so never called: where it would
//   become the thread's function (no registration yet, or one without bits)
//   the result is 0 and nothing is registered or changed. Where the thread
//   already has bits and a function, it is ignored as any second function is.
// - When the registration cannot be made (no memory, or the thread's handle
//   cannot be duplicated) the result is 0 and nothing is registered.
// - A registration outlives its thread: it keeps its deliveries until it is
//   disabled or the library is unloaded from the process. Deliveries never
//   run on the registering thread, so its end does not stop them, and a
//   client that registered from a short-lived thread keeps its events. The
//   library holds the thread's handle, so no later thread gets its id and
//   none can take the registration over; as only that thread could disable
//   it, register from a thread that lives as long as the registration.
DWORD WINAPI VYR_ApiEnableCallback(DWORD bits, VYR_CALLBACK function);
// Disables BITS for the calling thread: the remaining bits, 0 when none
// remain (the registration is removed), VYR_CB_NOT_REGISTERED when the
// thread has no registration or none of BITS was enabled.
DWORD WINAPI VYR_ApiDisableCallback(DWORD bits);
// Disables 0x08, 0x10 and 0x20 for the calling thread, each on its own;
// always 1.
DWORD WINAPI VYR_ApiClearEnhanced();
}
