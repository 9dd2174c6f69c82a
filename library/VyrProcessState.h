// The library's state in each process (ordinary process memory).
#pragma once

#include <atomic>
#include <type_traits>

#include "VyrZidi.h"
#include "vyr_platform.h"

class CVyrContext;
struct SerialPortSet;

#define VYR_STATUS_REPORT_SIZE 18
#define VYR_INIT_STATUS_STARTED 0u
#define VYR_INIT_STATUS_NOT_STARTED 255u

#define VYR_LINK_UP 128u
#define VYR_LINK_FAILED 64u

// The last accepted frame report of the card.
struct FRAME_SNAPSHOT {
    BYTE timeCodeStatus; // status byte 0 as it stood when the report arrived
    BYTE frameStatus;    // field 1 of the report
    BYTE data[13];       // fields 3 to 15
};

// One registering thread's callbacks, in the registration list in the order
// of creation. Guarded by the registration lock.
struct CALLBACK_REGISTRATION {
    VYR_CALLBACK function;
    DWORD threadId;
    HANDLE hThread; // a duplicate of the registering thread's handle
    DWORD enabledBits;
    CALLBACK_REGISTRATION* next;
    CALLBACK_REGISTRATION* previous;
    _VYR_TIME_REV_A deliveryBuffer; // what the function receives as data
};

// Fields that one thread writes while others read them (the status, the
// link state, the counter stamps) are accessed through LoadShared and
// StoreShared; the awaited letters only under the request lock.
struct VYR_PROCESS_STATE {
    DWORD initStatus;
    CVyrContext* context;
    DWORD serialThreadId;
    CALLBACK_REGISTRATION* registrations;
    CRITICAL_SECTION registrationLock;
    BOOL registrationLockReady;
    HANDLE hCallbackCountMutex;
    BYTE statusReport[VYR_STATUS_REPORT_SIZE]; // stored and read whole: LoadStatusReport
    DWORD gpsStatus;
    SerialPortSet* ports;
    DWORD linkState;
    DWORD lastReportedLinkState;
    LONGLONG topOfSecondCount;
    LONGLONG frameAlarmCount;
    signed char lastTimeCodeStatus;
    char frameAwait;
    char secondAwait;
    char responseAwait;
    // Receive framing, owned by the serial event thread.
    DWORD rxState;
    DWORD payloadCount;
    char pendingLetter;
    char payload[200];
    char rxBuffer[1024];
    HANDLE hFrameResponseEvent;
    HANDLE hFrameAlarmEvent;
    HANDLE hTopOfSecondStartEvent;
    HANDLE hTopOfSecondDataEvent;
    HANDLE hResponseEvent;
    DWORD topOfSecondThreadId;
    DWORD frameAlarmThreadId;
    SYSTEMTIME cardTime;
    FRAME_SNAPSHOT frameSnapshot;
};

// Well-defined access to a field that another thread writes.
template <class T> T LoadShared(const T& field)
{
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}
template <class T> void StoreShared(T& field, std::type_identity_t<T> value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

// This process's state; initialised at load as the table of initial values says.
extern VYR_PROCESS_STATE g_vyrState;

// Stateless: handed to every configuration object the library makes, as
// its debug-output reference.
class CVyrContext {};

DWORD WINAPI SerialEventThread(LPVOID lpParameter);

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved);
