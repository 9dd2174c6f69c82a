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

// The configuration record of VYR_ApiSetConfiguration and
// VYR_ApiGetConfiguration: 29 unsigned 32-bit words, indexed as below. The
// signed words (the biases) carry their value in two's complement. The
// time zone's names and the seconds and milliseconds of its dates are not
// carried.
#define VYR_CFG_WORDS 29
#define VYR_CFG_DST_ENCODED 0
#define VYR_CFG_FREEWHEEL_DISPLAY 1
#define VYR_CFG_FREEWHEEL_SYNCHRONIZE 2
#define VYR_CFG_TIME_CODE_LOSS_NOTIFY 3
#define VYR_CFG_PCI_COM_PORT 4
#define VYR_CFG_PCI_VIRTUAL_COM_PORT 5
#define VYR_CFG_NMEA_MESSAGES 6
#define VYR_CFG_NMEA_BAUD_RATE 7
#define VYR_CFG_NMEA_DATA_BITS 8
#define VYR_CFG_NMEA_PARITY 9
#define VYR_CFG_NMEA_STOP_BITS 10
#define VYR_CFG_NMEA_COM_PORT 11
#define VYR_CFG_SOURCE_SMPTE 12
#define VYR_CFG_SOURCE_IRIG 13
#define VYR_CFG_BIAS 14
#define VYR_CFG_STANDARD_BIAS 15
#define VYR_CFG_STANDARD_DATE 16 // six words: year, month, day of week, day, hour, minute
#define VYR_CFG_DAYLIGHT_BIAS 22
#define VYR_CFG_DAYLIGHT_DATE 23 // six words, as the standard date's

typedef struct _VYR_API_CONFIGURATION {
    DWORD words[VYR_CFG_WORDS];
} VYR_API_CONFIGURATION;
static_assert(sizeof(_VYR_API_CONFIGURATION) == 116);

// Result bits of VYR_ApiSetConfiguration: the OR of the bits of every word
// that fails its check; nothing is stored or sent then.
#define VYR_CFG_BAD_DST_ENCODED 0x1u
#define VYR_CFG_BAD_FREEWHEEL_DISPLAY 0x2u
#define VYR_CFG_BAD_FREEWHEEL_SYNCHRONIZE 0x4u
#define VYR_CFG_BAD_TIME_CODE_LOSS_NOTIFY 0x8u
#define VYR_CFG_BAD_SOURCE 0x10u
#define VYR_CFG_BAD_BIAS 0x20u
#define VYR_CFG_BAD_STANDARD_BIAS 0x40u
#define VYR_CFG_BAD_STANDARD_YEAR 0x80u // then month 0x100 to minute 0x1000
#define VYR_CFG_BAD_DAYLIGHT_BIAS 0x2000u
#define VYR_CFG_BAD_DAYLIGHT_YEAR 0x4000u // then month 0x8000 to minute 0x80000
#define VYR_CFG_BAD_NMEA 0x100000u
#define VYR_CFG_CHECK_BITS 0x1FFFFFu
// Results outside the check bits, for a record that passed its checks but
// could not be taken: the configuration could not be saved to the registry
// (nothing was sent to the card), or no configuration object could be made
// (neither the registry nor the card was touched).
#define VYR_CFG_NOT_SAVED 0x40000000u
#define VYR_CFG_NO_CONFIGURATION 0x20000000u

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

// Every export, in the order of the export table. Each runs under the
// cross-process apiLock, except where said. A null pointer where an export
// needs one is answered at once, without effect, as each says.

// Fills all 29 words from the stored configuration (missing registry values
// are created with their defaults on the way). When no configuration object
// can be made the record is left as it was. Null: nothing happens.
void WINAPI VYR_ApiGetConfiguration(DWORD* pdwConfiguration);
// Writes 1 through each pointer that is not null: the interface is 1.1.1.
void WINAPI VYR_ApiGetDLLVersion(DWORD* pMajor, DWORD* pMinor, DWORD* pRevision);
// 1 while the card is not ready (status report byte 10 not 0), else 0.
DWORD WINAPI VYR_ApiGetDeviceStatus();
// The card's firmware version from its status report and 0; 1, writing
// nothing, while the card is not ready or when a pointer is null.
// VYR_ApiGetFirmwareVersion is the same function under a second name (one
// address).
DWORD WINAPI VYR_ApiGetDriverVersion(DWORD* pMajor, DWORD* pMinor, DWORD* pRevision);
// Writes 0 (unless the pointer is null); always 1.
DWORD WINAPI VYR_ApiGetFirmwareChecksum(DWORD* pChecksum);
DWORD WINAPI VYR_ApiGetFirmwareVersion(DWORD* pMajor, DWORD* pMinor, DWORD* pRevision);
// Bytes 0 to 9 of the card's last status report. Null: nothing happens.
void WINAPI VYR_ApiGetLockStatus(API_LAST_LOCK_STATUS* pStatus);
// Bit 0 of user bit group 1 of the last SMPTE frame (0 before the first).
DWORD WINAPI VYR_ApiGetTimeCodeGpsStatus();
// By the time code status byte: 0 for 3 or 4 (locked), 1 for 0, 2 for 2,
// 4 for 1 and for 5 and above.
DWORD WINAPI VYR_ApiGetTimeCodeStatus();
// Always 0x8000.
DWORD WINAPI VYR_ApiGetTimeCodeType();
// Asks the card for its current frame and decodes it into PRECORD, whose
// referenceCount is the moment of the call: 0 when the card answered and
// the time code status that came with the frame is 3 or 4, 2 when it
// answered with another status, 3 when it did not answer within 5000 ms
// (PRECORD untouched). Without the card link (another process, or the
// card port not open yet), or with a null PRECORD, it sends nothing and
// answers 3 at once. Takes no lock flag of its own.
DWORD WINAPI VYR_ApiPollTimeCode(_VYR_TIME_REV_A* pRecord);
// Sends "l" under portLock (nothing without the card link); always 1.
DWORD WINAPI VYR_ApiRequestRecalibration();
// Checks the record; when every word passes, stores it in the registry and
// sends it to the card. 0, the check bits, VYR_CFG_NOT_SAVED or
// VYR_CFG_NO_CONFIGURATION (also for a null record, which changes nothing).
DWORD WINAPI VYR_ApiSetConfiguration(const DWORD* pdwConfiguration);
// Sends the card PTIME's date and time ("c", under portLock; the day of the
// week is not sent; nothing without the card link or with a null PTIME);
// always 1.
DWORD WINAPI VYR_ApiSetDateTime(const SYSTEMTIME* pTime);
// Always 1; does nothing else.
DWORD WINAPI VYR_ApiSetFrameRate();
// Does nothing (no lock).
void WINAPI VYR_ApiShutdown();
}

// The exports as a client binds them by name.
typedef DWORD(WINAPI* PFN_VYR_ApiClearEnhanced)();
typedef DWORD(WINAPI* PFN_VYR_ApiDisableCallback)(DWORD);
typedef DWORD(WINAPI* PFN_VYR_ApiEnableCallback)(DWORD, VYR_CALLBACK);
typedef void(WINAPI* PFN_VYR_ApiGetConfiguration)(DWORD*);
typedef DWORD(WINAPI* PFN_VYR_ApiGetDLLInitStatus)();
typedef void(WINAPI* PFN_VYR_ApiGetDLLVersion)(DWORD*, DWORD*, DWORD*);
typedef DWORD(WINAPI* PFN_VYR_ApiGetDeviceStatus)();
typedef DWORD(WINAPI* PFN_VYR_ApiGetDriverVersion)(DWORD*, DWORD*, DWORD*);
typedef DWORD(WINAPI* PFN_VYR_ApiGetFirmwareChecksum)(DWORD*);
typedef DWORD(WINAPI* PFN_VYR_ApiGetFirmwareVersion)(DWORD*, DWORD*, DWORD*);
typedef void(WINAPI* PFN_VYR_ApiGetLockStatus)(API_LAST_LOCK_STATUS*);
typedef DWORD(WINAPI* PFN_VYR_ApiGetTimeCodeGpsStatus)();
typedef DWORD(WINAPI* PFN_VYR_ApiGetTimeCodeStatus)();
typedef DWORD(WINAPI* PFN_VYR_ApiGetTimeCodeType)();
typedef DWORD(WINAPI* PFN_VYR_ApiPollTimeCode)(_VYR_TIME_REV_A*);
typedef DWORD(WINAPI* PFN_VYR_ApiRequestRecalibration)();
typedef DWORD(WINAPI* PFN_VYR_ApiSetConfiguration)(const DWORD*);
typedef DWORD(WINAPI* PFN_VYR_ApiSetDateTime)(const SYSTEMTIME*);
typedef DWORD(WINAPI* PFN_VYR_ApiSetFrameRate)();
typedef void(WINAPI* PFN_VYR_ApiShutdown)();
