// Shared inside the kernel area: deadlines, the per-thread record, objects
// that are waited by polling, the in-process namespace of named objects and
// the files that back objects shared between processes.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kobject.h"

namespace vz {

// ---- time ------------------------------------------------------------------

timespec MonotonicNow();
// A point on CLOCK_MONOTONIC, or never (INFINITE).
class Deadline {
public:
    explicit Deadline(DWORD milliseconds);
    bool Infinite() const { return infinite_; }
    bool Passed() const;
    const timespec& At() const { return at_; }
    // The earlier of the deadline and NANOSECONDS from now.
    timespec CappedAt(long nanoseconds) const;

private:
    bool infinite_;
    timespec at_{};
};

// ---- waits -----------------------------------------------------------------

// How a wait or a take ended: WAIT_OBJECT_0 (+ index), WAIT_ABANDONED_0
// (+ index), WAIT_TIMEOUT, or WAIT_FAILED with ERROR.
struct WaitResult {
    DWORD status;
    DWORD error = ERROR_SUCCESS;
};

// Objects whose state lives outside this process, so that taking them is a
// try (under the wait lock, never blocking) or a blocking acquire of their own.
class PolledWaitable : public Waitable {
public:
    bool NeedsPolling() const override { return true; }
    bool IsSignalledLocked() override { return false; }
    // WAIT_OBJECT_0 or WAIT_ABANDONED when taken now, WAIT_TIMEOUT when not,
    // WAIT_FAILED when the object is broken.
    virtual WaitResult TryAcquire() = 0;
    // Gives back a take whose wait could not finish; HOW is what TryAcquire said.
    virtual void UndoAcquire(DWORD how) = 0;
    // Blocks until taken or DEADLINE passes; results as TryAcquire.
    virtual WaitResult AcquireUntil(const Deadline& deadline) = 0;
};

// Lock/unlock of the wait lock that also keep track of whether this thread
// holds it (NotifyWaiters may be called either way).
class WaitLockGuard {
public:
    WaitLockGuard() { LockWaits(); }
    ~WaitLockGuard() { UnlockWaits(); }
    WaitLockGuard(const WaitLockGuard&) = delete;
    WaitLockGuard& operator=(const WaitLockGuard&) = delete;
};

// ---- threads ---------------------------------------------------------------

class ThreadObject;
class LocalMutex;
class NamedMutex;

// Where a thread sleeps while it waits. Counted, so that a waker may signal
// it after letting go of the wait lock even if the waiter has gone on (and
// its thread has ended) in the meantime.
//
// The thread sleeps on WAKE (a futex word) with the wait lock let go, rather
// than on a condition variable tied to the lock: a condition wait takes the
// lock back marked contended, so the unlock that follows every wake-up would
// cost a system call on the woken thread's way out.
struct WaitBlock {
    static WaitBlock* Make();
    void Ref() { refs.fetch_add(1, std::memory_order_relaxed); }
    void Unref();

    std::atomic<std::uint32_t> wake{0}; // 1 once woken; reset under the wait lock
    bool notified = false;              // under the wait lock
    std::atomic<int> refs{1};
    // Woken through this eventfd instead of the futex word while the thread
    // polls descriptors (an operation's, see IoWatch); made on first use.
    int pollWake = -1;

private:
    WaitBlock();
    ~WaitBlock();
};

// What the layer keeps for each thread, whoever created it.
struct ThreadState {
    ThreadState();
    ~ThreadState();
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;

    DWORD id;
    // The thread's kernel object, made at CreateThread or when a handle to
    // the thread is first asked for.
    std::shared_ptr<ThreadObject> self;
    DWORD exitCode = 0;
    bool finished = false;
    WaitBlock* wait = WaitBlock::Make();
    // Unnamed mutexes this thread owns (touched with the wait lock held).
    std::vector<std::weak_ptr<LocalMutex>> ownedLocal;
    // Named mutexes this thread holds: kept alive (and mapped) while held.
    std::vector<std::pair<std::shared_ptr<NamedMutex>, DWORD>> ownedNamed;
};

ThreadState& CurrentThread();
// Gets the calling thread's object (made on first use).
std::shared_ptr<ThreadObject> CurrentThreadObject();
// Ends the calling thread's part in the layer: abandons what it owns, then
// signals its handle with EXITCODE. Runs once per thread.
void FinishCurrentThread(DWORD exitCode);
void FinishThread(ThreadState& state, DWORD exitCode);
// Mutexes of the calling thread become abandoned (implemented with the mutexes).
void AbandonMutexesOfCurrentThread(ThreadState& state);

// A handle's waitable object, pseudo handles included; null for anything
// that cannot be waited on (ERROR_INVALID_HANDLE).
std::shared_ptr<Waitable> ResolveWaitable(HANDLE handle);

// ---- named objects -----------------------------------------------------------

// InsertHandle that also counts the handles of objects that count them.
HANDLE NewHandle(std::shared_ptr<KObject> object);

// The object name as this layer keeps it: "Global\" and "Local\" name the one
// namespace there is here. ERROR_SUCCESS, or the error for a name Windows
// refuses.
DWORD ObjectName(LPCWSTR name, std::string& out);

// The namespace of named objects of this process, per machine root. Every
// create or open holds the lock from lookup to insertion.
std::unique_lock<std::recursive_mutex> LockNamespace();
std::shared_ptr<KObject> FindNamedLocked(const std::string& name);
void AddNamedLocked(const std::string& name, const std::shared_ptr<KObject>& object);
void RemoveNamedLocked(const std::string& name, const KObject* object);

// The one path by which a named object of type T (event, mutex, section) is
// created or opened. Under the namespace lock, an object of that name in
// this process is the answer when it is a T (a name names one object,
// whatever its type: ERROR_INVALID_HANDLE otherwise) and ACCEPT(object)
// returns ERROR_SUCCESS; when there is none, MAKE(name, result) makes a fresh one
// or opens another process's (setting RESULT to ERROR_ALREADY_EXISTS when a
// create found one) and it joins the namespace. Returns ERROR_SUCCESS,
// ERROR_ALREADY_EXISTS (CREATE found the object) or the failure.
template <class T, class Make, class Accept>
DWORD FindOrMakeNamed(const std::string& name, bool create, Make&& make, Accept&& accept, std::shared_ptr<T>& out)
{
    auto lock = LockNamespace();
    if (auto existing = FindNamedLocked(name)) {
        auto object = std::dynamic_pointer_cast<T>(existing);
        if (!object)
            return ERROR_INVALID_HANDLE;
        if (DWORD refused = accept(*object))
            return refused;
        out = std::move(object);
        return create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
    }
    DWORD result = ERROR_SUCCESS;
    std::shared_ptr<T> object = make(name, result);
    if (!object)
        return result;
    AddNamedLocked(name, object);
    out = std::move(object);
    return result;
}

// FindOrMakeNamed for the exported Create and Open calls: checks the name,
// gives a new handle, and sets the last error as those calls do (a create
// always, ERROR_ALREADY_EXISTS when it opened an existing object; an open
// only when it fails).
template <class T, class Make, class Accept>
HANDLE NamedObjectHandle(LPCWSTR name, bool create, Make&& make, Accept&& accept)
{
    std::string key;
    if (DWORD error = ObjectName(name, key))
        return Fail(error, nullptr);
    std::shared_ptr<T> object;
    DWORD result = FindOrMakeNamed<T>(key, create, make, accept, object);
    if (!object)
        return Fail(result, nullptr);
    HANDLE handle = NewHandle(std::move(object));
    if (create)
        SetLastError(result);
    return handle;
}

// For NamedObjectHandle: an object found in this process is always taken.
constexpr auto kAnyNamed = [](const KObject&) -> DWORD { return ERROR_SUCCESS; };

// Objects whose name lasts as long as their handles do, as on Windows: a
// view, a wait or an owning thread may keep the object itself alive longer,
// but once the last handle is closed the name is free for a fresh object.
class NamedHandles {
public:
    virtual ~NamedHandles() = default;
    void HandleAdded();

protected:
    // Call from OnHandleClosed.
    void HandleClosed();
    // With the namespace lock held, when the last handle has gone.
    virtual void LastHandleClosedLocked() = 0;

private:
    int handles_ = 0; // under the namespace lock
};

// ---- files behind objects shared between processes ---------------------------

// <root>/run/vyrzidi/<kind>/<name>, one file per object. Every process that
// has the object holds a shared flock on it; creation and opening are
// serialised by a guard lock per folder, under which an exclusive flock that
// succeeds proves that nobody has the object any more.
class SharedFile {
public:
    SharedFile() = default;
    ~SharedFile();
    SharedFile(const SharedFile&) = delete;
    SharedFile& operator=(const SharedFile&) = delete;

    // Opens the object NAME of KIND ("obj", "shm"); with CREATE, makes a fresh
    // one of SIZE zero bytes and MODE when none is alive, running INIT on the
    // new file's descriptor before anyone else can see it. Returns
    // ERROR_SUCCESS, or ERROR_ALREADY_EXISTS when CREATE found a live one, or
    // the failure.
    using Init = bool (*)(int fd, void* context);
    DWORD Open(const char* kind, const std::string& name, bool create, std::size_t size, unsigned mode, Init init,
               void* context);
    // Lets go; the last holder removes the file.
    void Close();

    int Fd() const { return fd_; }
    bool Writable() const { return writable_; }
    std::size_t Size() const { return size_; }

private:
    int fd_ = -1;
    bool writable_ = false;
    std::size_t size_ = 0;
    std::string dir_;
    std::string path_;
};

} // namespace vz
