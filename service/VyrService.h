// The service object and what it shares with the clock setting: the records
// the pipe server reports, the run-time binding of the card access library,
// the event log writer, the start-up thread and the service thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "DebugOutput.h"
#include "PipeServer.h"
#include "RegistryKeys.h"
#include "TzLib.h"
#include "VyrTime.h"
#include "VyrZidi.h"
#include "vyr_platform.h"

#define VYR_EVENT_SOURCE L"VYRPCI Event - Vantrel"
#define VYR_EVENT_LOG L"VYRPCI Log - Vantrel"
#define VYR_LIBRARY_FILE L"VyrZidi_x64.dll"

#define VYR_PIPE_INSTANCES 10
#define VYR_PIPE_BUFFER_BYTES 2048
// Indices into hWaitEvents after the pipe instances' events.
#define VYR_EVENT_SERVICE_EXIT 10
#define VYR_EVENT_WATCHDOG_EXIT 11
#define VYR_EVENT_STARTUP_STOP 12
#define VYR_WAIT_EVENTS 13

#define VYR_HISTORY_ENTRIES 10

#pragma pack(push, 1)
// Entry 0 is the newest.
typedef struct _TIMESET_HISTORY {
    DWORD count; // valid entries, 0 to 10
    _WCATIME sourceTime[VYR_HISTORY_ENTRIES];
    _WCATIME setTime[VYR_HISTORY_ENTRIES];
    SYSTEMTIME systemTime[VYR_HISTORY_ENTRIES];
} TIMESET_HISTORY;

typedef struct _ZIDI_STATISTICS {
    SYSTEMTIME serviceStarted;
    DWORD timeSetCount;
    DWORD reserved1;
    DWORD watchdogAlarms;
    DWORD reserved2;
    DWORD timeCodeType;
    BYTE digits[16];
    BYTE reserved3[16];
} ZIDI_STATISTICS;
#pragma pack(pop)

static_assert(sizeof(_TIMESET_HISTORY) == 524);
static_assert(offsetof(_TIMESET_HISTORY, sourceTime) == 4);
static_assert(offsetof(_TIMESET_HISTORY, setTime) == 184);
static_assert(offsetof(_TIMESET_HISTORY, systemTime) == 364);
static_assert(sizeof(_ZIDI_STATISTICS) == 68);
static_assert(offsetof(_ZIDI_STATISTICS, timeSetCount) == 16);
static_assert(offsetof(_ZIDI_STATISTICS, watchdogAlarms) == 24);
static_assert(offsetof(_ZIDI_STATISTICS, timeCodeType) == 32);
static_assert(offsetof(_ZIDI_STATISTICS, digits) == 36);
static_assert(offsetof(_ZIDI_STATISTICS, reserved3) == 52);

// One pipe instance (memory only).
typedef struct _PIPEINST {
    DWORD currentCommand;
    OVERLAPPED oOverlap;
    HANDLE hPipeInst;
    BYTE buffer[VYR_PIPE_BUFFER_BYTES];
    DWORD bytesToWrite;
    DWORD state; // 0 connecting, 1 header, 2 data, 3 reply
    BOOL fPendingIO;
} PIPEINST;

// How often a pipe instance that could not be made, or whose connect failed
// at once, is tried anew (milliseconds).
#define VYR_PIPE_RETRY_MS 500u
// A connected client with nothing read from it or written to it for this
// long is disconnected, so that idle clients cannot hold every instance.
#define VYR_PIPE_IDLE_MS 10000u
// Operations completing at once that one instance may chain before the
// service thread turns to the other instances.
#define VYR_PIPE_CHAIN_LIMIT 8

class CVyrPipeRefusals;

class CVyrService {
public:
    explicit CVyrService(CDebugOutput* cDebugOutputIn);
    virtual ~CVyrService();
    CVyrService(const CVyrService&) = delete;
    CVyrService& operator=(const CVyrService&) = delete;

    // Nonzero: initialised.
    virtual int OnInit();
    virtual void OnStop();
    // No custom control codes.
    virtual int OnUserControl(DWORD dwOpcode);

    // 1 when the clock was corrected.
    int AttemptTimeSet(CVyrTime* pTime);
    // One event log entry with the leading run of non-null strings.
    void LogEventX(WORD wType, DWORD dwID, LPCWSTR pszS1, LPCWSTR pszS2, LPCWSTR pszS3);

    // Pipe server (PipeServer.cpp); only the service thread calls these
    // once OnInit has set the instances up.
    // The pipe set-up of OnInit: the descriptor, the events and the ten
    // instances, each offered to a client. What cannot be made is logged
    // once and tried again by the service thread: the clock does not wait
    // for the pipe.
    void SetUpPipeInstances();
    void HandleAsyncPipeEvent(DWORD eventIdx);
    void ProcessPipeCommand(DWORD eventIdx);
    void GetDataToWriteToClient(PIPEINST* pipeInst);
    void DisconnectAndReconnect(DWORD i);
    // Instance I's transfer of BYTES (BSUCCESS: it succeeded) is done: moves
    // the state on (header, data, reply, next header) and says whether the
    // next operation follows; false: the client must be disconnected.
    bool PipeTransferDone(DWORD i, BOOL bSuccess, DWORD bytes);
    // After EVENTIDX was handled: the other instances whose events stand
    // signalled, so that one busy client cannot starve them.
    void ServeSignalledPipeInstances(DWORD eventIdx);
    // Makes or offers anew the instances that are dead and whose pause has
    // run out, and disconnects clients idle for VYR_PIPE_IDLE_MS; the
    // milliseconds until the next is due, or INFINITE.
    DWORD RetryDeadPipeInstances(ULONGLONG nowTick);
    void ClosePipeInstances();

    // The whole records as the pipe reports them, copied under recordsLock.
    void CopyHistory(TIMESET_HISTORY* pOut);
    void CopyStatistics(ZIDI_STATISTICS* pOut);

    HANDLE hWaitEvents[VYR_WAIT_EVENTS];
    PIPEINST pipeInstances[VYR_PIPE_INSTANCES];
    TIMESET_HISTORY timesetHistory;
    ZIDI_STATISTICS zidiStatistics;
    DWORD firmwareMajor;
    DWORD firmwareMinor;
    DWORD firmwareRevision;
    CVyrTime* pCVyrTime;
    REGISTRY_KEYS srMyKeys;
    _VYR_TIME_REV_A lastTimeCode;
    CDebugOutput* cDebugOutputIn;
    HANDLE hEventSource;

    // Guards timesetHistory and zidiStatistics, written by the delivery
    // thread and the watchdog, copied whole by the pipe server.
    std::mutex recordsLock;
    // Per pipe instance: the tick at which a dead instance is offered anew
    // (0: not dead), and whether the instance's next operation is still to
    // be started (the service signalled its event itself).
    ULONGLONG pipeRetryTick[VYR_PIPE_INSTANCES];
    bool pipeResume[VYR_PIPE_INSTANCES];
    // Bytes of the request's data message (0: none).
    DWORD pipeDataBytes[VYR_PIPE_INSTANCES];
    // Per pipe instance: the tick of its client's last transfer (or of its
    // connect).
    ULONGLONG pipeActivityTick[VYR_PIPE_INSTANCES];
    // A failure to make the pipe is logged once, until it has been made.
    bool bPipeFailureLogged;
    PSECURITY_DESCRIPTOR pPipeSecurity;
    CVyrPipeRefusals* pPipeRefusals;
    // The threads OnInit started, for the stop to wait on.
    HANDLE hServiceThread;
    HANDLE hWatchdogThread;

private:
    // Recalibration and the card's time only for administrators and the
    // local system account; others are refused (logged, rate-limited).
    bool PipeClientMayChangeCard(PIPEINST* pipeInst, DWORD dwCommand);
    // Starts instance I's connect; a connect that fails at once leaves it
    // dead for VYR_PIPE_RETRY_MS (reported the first time only).
    void OfferPipeInstance(DWORD i);
    // Creates instance I's pipe (the first of the name with
    // FILE_FLAG_FIRST_PIPE_INSTANCE) and offers it; false when it could not.
    bool MakePipeInstance(DWORD i);
    // Ends instance I's pending transfer and its connection.
    void DropIdlePipeClient(DWORD i);
    void BuildCurrentTime(VYRSYNC_IPC_CURTIME* pOut);
    void PushHistory(const CVyrTime* pTime, WORD latency);
};

// Written by the start-up thread before the other threads exist.
extern CVyrService* pCVyrService;
extern HMODULE hVyrDllInstanceLib;
extern CTzLib* pCVyrZidiTzLib;
extern std::atomic<DWORD> allThreadsCount;
extern std::atomic<DWORD> allThreadsTerminate;
extern volatile DWORD dwShutdownIsCompleted;

// Binds the card access library from the folder of this program's own
// executable; the module handle or null.
HMODULE VyrLoadLibraryBesideService();
// The library's entry NAME as a FN, looked up now in HINSTLIB (by default the
// bound library); null when the library or the entry is missing.
template <typename Fn> Fn VyrLibraryEntry(HMODULE hinstLib, const char* name)
{
    if (!hinstLib)
        return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(hinstLib, name)));
}
template <typename Fn> Fn VyrLibraryEntry(const char* name)
{
    return VyrLibraryEntry<Fn>(hVyrDllInstanceLib, name);
}
// Each looks its entry up at the moment of use; a missing library or entry
// makes the call a no-op.
DWORD VYR_ApiGetDLLInitStatusDynamic(HMODULE hinstLib);
DWORD VYR_ApiDisableCallbackDynamic(HMODULE hinstLib, DWORD cbToRemove);
void VYR_ApiGetFirmwareVersionDynamic(HMODULE hinstLib, DWORD* pMajor, DWORD* pMinor, DWORD* pRevision);

// The library's callback for the top of second and the lock changes.
DWORD WINAPI HandleVyrInterrupt(DWORD dwStatus, void* data, DWORD dataLen);

// The start-up thread: builds the service object, runs OnInit, waits for
// the stop, then shuts down. After a failed OnInit it shuts down at once
// and calls pfnVyrStartupFailed (when set) with VYR_EXIT_STARTUP_FAILED.
DWORD WINAPI CVyrServiceThreadStartup(LPVOID cDebugOutputIn);

// The service-specific exit code of a start-up that failed (its entries
// say why).
#define VYR_EXIT_STARTUP_FAILED 1u
// Set by the service host before the start-up thread exists.
extern void (*pfnVyrStartupFailed)(DWORD dwSpecificExitCode);
// The service thread: all pipe I/O in one wait.
DWORD WINAPI RunVyrServiceThread(LPVOID vyrService);

// 1 when the connect is pending; 0 when it failed at once or a client came
// in before the call (then LPO's event is signalled).
int ConnectToNewClient(HANDLE hPipe, LPOVERLAPPED lpo);

// The stop sequence after the callbacks are disabled: ends the service
// thread and the watchdog (their exit events, at most 10 s each), gives open
// alert boxes 2 s, hands the clock's rate back and destroys the object. 1
// when destroyed; 0 when a thread did not end, and the object is kept for
// it.
int VyrEndServiceObject(CVyrService* pService);

// Asks the start-up thread and the service thread to end: signals the stop
// and exit events (or, before they exist, leaves a request that the
// start-up thread sees). Safe from any thread, at any time.
void VyrRequestServiceStop();
