// Inside the Linux platform layer: the handle table, kernel objects and the
// machine root. Every API area (kernel, comm, pipes, ...) builds its objects
// on these.
#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <string>

#include "vz/fault.h"
#include "vz/text.h"
#include "win32/kernel.h"

namespace vz {

// Every object a HANDLE names. Handles hold shared ownership; an object lives
// until its last handle is closed and no operation still uses it.
class KObject : public std::enable_shared_from_this<KObject> {
public:
    virtual ~KObject() = default;
    virtual const char* TypeName() const = 0;
    // Called by CloseHandle when this handle (not necessarily the last one)
    // goes away. File-like objects close their descriptor on the last handle.
    virtual void OnHandleClosed() {}
};

// Objects that WaitForSingleObject/WaitForMultipleObjects accept. All wait
// state is guarded by one lock (WaitLock); the kernel module implements the
// waiting, a subclass only says whether it is signalled and what a
// satisfied wait consumes.
class IoWatch;

class Waitable : public KObject {
public:
    // With WaitLock held: would a wait by the calling thread be satisfied now?
    virtual bool IsSignalledLocked() = 0;
    // With WaitLock held, after IsSignalledLocked: take what the wait takes
    // (an auto-reset event resets, a mutex becomes owned). Returns true when
    // the wait ends abandoned (a mutex whose owner died).
    virtual bool ConsumeLocked() { return false; }
    // Objects whose state lives outside this process (named mutexes shared
    // with other processes) cannot notify; waits that include one poll.
    virtual bool NeedsPolling() const { return false; }
    // With WaitLock held: true, with AT (CLOCK_MONOTONIC), when the object
    // becomes signalled by itself then (a timer), so that a wait on it sleeps
    // no later.
    virtual bool WakeAtLocked(timespec& at)
    {
        (void)at;
        return false;
    }

    // With WaitLock held: the operation under way whose completion sets this
    // object (an event named by an OVERLAPPED), for a waiter to watch.
    virtual std::shared_ptr<IoWatch> PendingIoLocked() { return nullptr; }
};

// An overlapped operation on a descriptor whose completion sets an event. A
// thread that waits on the event may watch the descriptor itself and, once
// it is ready, complete the operation on its own thread: the event is set
// as it would be, one thread hand-off sooner. The area's own thread still
// completes the operation when nobody waits.
class IoWatch {
public:
    virtual ~IoWatch() = default;
    // The descriptor and poll events to watch while the operation is under
    // way; false when it is over. *KEEP holds the descriptor open meanwhile.
    // ALONE: the only descriptor this wait watches.
    virtual bool Watch(int* fd, short* events, std::shared_ptr<void>* keep, bool alone) = 0;
    // Ends a watch that Watch began; READY when the descriptor was seen
    // ready, so that what can be completed is completed here.
    virtual void Unwatch(bool ready) = 0;
};

// Tells EVENT (an event handle) that WATCH's operation will set it; the last
// one told is watched. Called with the object's own lock held is fine: the
// wait lock comes after every area's lock.
void WatchEventIo(HANDLE event, std::shared_ptr<IoWatch> watch);

// Objects that ReadFile/WriteFile/CancelIo/etc. accept (COM ports, pipes).
// An overlapped operation that does not complete at once returns FALSE with
// ERROR_IO_PENDING and later completes through CompleteOverlapped.
class FileObject : public KObject {
public:
    virtual BOOL Read(void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov) = 0;
    virtual BOOL Write(const void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov) = 0;
    virtual BOOL Cancel() = 0;
};

// ---- the API edge ------------------------------------------------------------
// Internals return a Win32 error code (ERROR_SUCCESS when all went well) and
// leave the last error alone; the exported function turns the code into its
// own result here, in one place.

// A failed call: ERROR becomes the thread's last error and the call returns
// FAILURE, the API's failure value (FALSE, NULL, INVALID_HANDLE_VALUE,
// WAIT_FAILED, ...).
template <class T> T Fail(DWORD error, T failure)
{
    SetLastError(error);
    return failure;
}

// For the calls that answer BOOL: TRUE on ERROR_SUCCESS, else FALSE with the
// last error set.
inline BOOL BoolResult(DWORD error)
{
    return error == ERROR_SUCCESS ? TRUE : Fail(error, FALSE);
}

// Handle table. Handle values are small multiples of 4, never null and never
// INVALID_HANDLE_VALUE; a closed or unknown value is rejected.
HANDLE InsertHandle(std::shared_ptr<KObject> object);
std::shared_ptr<KObject> LookupHandle(HANDLE handle);
template <class T> std::shared_ptr<T> LookupHandleAs(HANDLE handle)
{
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}
// Removes the handle; false when it was not a valid handle.
bool RemoveHandle(HANDLE handle);

// Wakes every thread that waits on this object (call after a state change,
// with or without the wait lock held).
void NotifyWaiters(Waitable* object);
// The one lock under which wait state changes.
void LockWaits();
void UnlockWaits();

// Completes an overlapped operation: stores the status (a Win32 error code,
// 0 for success) and the byte count in the OVERLAPPED, then sets its event.
// The event is read before the status is published: once Internal shows
// completion the owner may free the OVERLAPPED. Also wakes GetOverlappedResult
// callers that wait without an event.
void CompleteOverlapped(OVERLAPPED* ov, DWORD error, DWORD transferred);

// The machine root: VYRZIDI_ROOT, or "/" when unset, read at every call so
// that a test can switch roots. RootPath("run/x") gives "<root>/run/x";
// CreateRootDirs makes the parent directories of a path (mode 0755).
std::string RootDir();
std::string RootPath(const std::string& relative);
bool CreateRootDirs(const std::string& path);

// Text conversion between the API's wide strings and the layer's UTF-8
// (the coder itself is public: vz/text.h). Invalid input becomes U+FFFD
// rather than being dropped.
std::string Narrow(const wchar_t* text);
std::wstring Widen(const char* text);

// An A function's optional string argument for its W function: the A code
// page is UTF-8 here. Null stays null.
class WideArg {
public:
    explicit WideArg(const char* text) : null_(!text), text_(Widen(text)) {}
    const wchar_t* Get() const { return null_ ? nullptr : text_.c_str(); }

private:
    bool null_;
    std::wstring text_;
};

// The fault hook (vz/fault.h) as the layer's internals ask it: true when this
// call must fail, with *ERROR the armed error code. No last error is set.
bool FaultHit(VzFaultPoint point, DWORD* error);

// Maps errno to the closest Win32 error code.
DWORD ErrorFromErrno(int err);

// Permission bits for an object kept in a file, from the access list of SA's
// security descriptor: the owner always reads and writes; everybody else does
// too when the list grants anything to everyone, authenticated users or users,
// or when there is no list at all (a null DACL). DEFAULTMODE when SA carries
// no descriptor.
unsigned FileModeFromSecurity(const SECURITY_ATTRIBUTES* sa, unsigned defaultMode);

} // namespace vz
