// Threads, thread and process handles, thread ids and the priority class.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "internal.h"
#include "vz/fault.h"

namespace vz {

// A thread's handle: signalled once the thread has ended.
class ThreadObject : public Waitable {
public:
    explicit ThreadObject(DWORD id) : id_(id) {}
    const char* TypeName() const override { return "Thread"; }
    bool IsSignalledLocked() override { return ended_; }

    DWORD Id() const { return id_; }
    DWORD ExitCode()
    {
        WaitLockGuard guard;
        return ended_ ? exitCode_ : STILL_ACTIVE;
    }
    void End(DWORD code)
    {
        WaitLockGuard guard;
        exitCode_ = code;
        ended_ = true;
        NotifyWaiters(this);
    }

private:
    const DWORD id_;
    bool ended_ = false;
    DWORD exitCode_ = STILL_ACTIVE;
};

namespace {

// The process itself as a handle names it: never signalled while it runs.
class ProcessObject : public Waitable {
public:
    const char* TypeName() const override { return "Process"; }
    bool IsSignalledLocked() override { return false; }
};

std::shared_ptr<ProcessObject> ThisProcess()
{
    static auto* process = new std::shared_ptr<ProcessObject>(std::make_shared<ProcessObject>());
    return *process;
}

// Thread ids come from a counter: unique for the life of the process, never
// 0, and known before the new thread runs (CreateThread returns it).
std::atomic<DWORD> g_nextThreadId{1};
thread_local DWORD t_pendingId = 0;

DWORD NewThreadId()
{
    return g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
}

const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

struct StartBlock {
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
    DWORD id;
    std::shared_ptr<ThreadObject> object;
};

// Ends the thread's part on every way out of the start routine, ExitThread's
// unwinding included.
struct ThreadFinisher {
    ThreadFinisher() = default;
    ThreadFinisher(const ThreadFinisher&) = delete;
    ThreadFinisher& operator=(const ThreadFinisher&) = delete;
    ~ThreadFinisher() { FinishCurrentThread(CurrentThread().exitCode); }
};

void* ThreadStart(void* raw)
{
    std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(raw));
    t_pendingId = block->id;
    ThreadState& state = CurrentThread();
    state.self = std::move(block->object);
    ThreadFinisher finisher;
    state.exitCode = block->routine(block->parameter);
    return nullptr;
}

// Windows priority classes and the nice value each is given here.
struct PriorityClass {
    DWORD value;
    int nice;
};
const PriorityClass kPriorityClasses[] = {
    {IDLE_PRIORITY_CLASS, 19},         {BELOW_NORMAL_PRIORITY_CLASS, 10}, {NORMAL_PRIORITY_CLASS, 0},
    {ABOVE_NORMAL_PRIORITY_CLASS, -5}, {HIGH_PRIORITY_CLASS, -10},        {REALTIME_PRIORITY_CLASS, -15},
};
std::atomic<DWORD> g_priorityClass{NORMAL_PRIORITY_CLASS};

bool IsThisProcess(HANDLE handle)
{
    return handle == kCurrentProcess || std::dynamic_pointer_cast<ProcessObject>(LookupHandle(handle)) != nullptr;
}

// Nice applies per thread on Linux: give it to every thread of the process.
// Lowering nice needs privilege (CAP_SYS_NICE or RLIMIT_NICE); the first
// failure is the call's error, and the class is then not changed.
int ApplyNice(int nice)
{
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return setpriority(PRIO_PROCESS, 0, nice) == 0 ? 0 : errno;
    int failure = 0;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long tid = std::strtol(entry->d_name, &end, 10);
        // A thread that has ended meanwhile (ESRCH) is no failure.
        if (end != entry->d_name && *end == '\0' && tid > 0 &&
            setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0 && errno != ESRCH && failure == 0)
            failure = errno;
    }
    closedir(dir);
    return failure;
}

} // namespace

WaitBlock* WaitBlock::Make()
{
    return new WaitBlock;
}

WaitBlock::WaitBlock() = default;

WaitBlock::~WaitBlock()
{
    if (pollWake >= 0)
        close(pollWake);
}

void WaitBlock::Unref()
{
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

ThreadState::ThreadState() : id(t_pendingId ? t_pendingId : NewThreadId()) {}

ThreadState::~ThreadState()
{
    // Threads the layer did not start end here (the main thread at exit).
    FinishThread(*this, exitCode);
    wait->Unref();
}

ThreadState& CurrentThread()
{
    thread_local ThreadState state;
    return state;
}

std::shared_ptr<ThreadObject> CurrentThreadObject()
{
    ThreadState& state = CurrentThread();
    if (!state.self)
        state.self = std::make_shared<ThreadObject>(state.id);
    return state.self;
}

void FinishCurrentThread(DWORD exitCode)
{
    FinishThread(CurrentThread(), exitCode);
}

void FinishThread(ThreadState& state, DWORD exitCode)
{
    if (state.finished)
        return;
    state.finished = true;
    // Abandon first, so that whoever wakes on the thread's end finds its
    // mutexes already abandoned.
    AbandonMutexesOfCurrentThread(state);
    if (state.self) {
        state.self->End(exitCode);
        state.self.reset();
    }
}

std::shared_ptr<Waitable> ResolveWaitable(HANDLE handle)
{
    if (handle == kCurrentProcess)
        return ThisProcess();
    if (handle == kCurrentThread)
        return CurrentThreadObject();
    return LookupHandleAs<Waitable>(handle);
}

} // namespace vz

extern "C" {

HANDLE WINAPI GetCurrentProcess(void)
{
    return vz::kCurrentProcess;
}

HANDLE WINAPI GetCurrentThread(void)
{
    return vz::kCurrentThread;
}

DWORD WINAPI GetCurrentThreadId(void)
{
    return vz::CurrentThread().id;
}

DWORD WINAPI GetCurrentProcessId(void)
{
    return static_cast<DWORD>(getpid());
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId)
{
    (void)lpThreadAttributes;
    if (VzFaultHit(VZ_FAULT_CREATE_THREAD))
        return nullptr;
    if (!lpStartAddress) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // No ResumeThread here, so a suspended thread could never run.
    if (dwCreationFlags & CREATE_SUSPENDED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }

    DWORD id = vz::NewThreadId();
    auto object = std::make_shared<vz::ThreadObject>(id);
    auto* block = new vz::StartBlock{lpStartAddress, lpParameter, id, object};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // On Windows the size asked for is what the stack starts with; it may
    // grow to the default reserve. So never less than the default here.
    SIZE_T defaultSize = 0;
    pthread_attr_getstacksize(&attr, &defaultSize);
    if (dwStackSize > defaultSize) {
        SIZE_T page = static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
        pthread_attr_setstacksize(&attr, (dwStackSize + page - 1) / page * page);
    }
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, vz::ThreadStart, block);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete block;
        SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : vz::ErrorFromErrno(rc));
        return nullptr;
    }
    if (lpThreadId)
        *lpThreadId = id;
    return vz::InsertHandle(std::move(object));
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    std::shared_ptr<vz::ThreadObject> thread =
        hThread == vz::kCurrentThread ? vz::CurrentThreadObject() : vz::LookupHandleAs<vz::ThreadObject>(hThread);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpExitCode) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    *lpExitCode = thread->ExitCode();
    return TRUE;
}

void WINAPI ExitThread(DWORD dwExitCode)
{
    vz::CurrentThread().exitCode = dwExitCode;
    // Unwinds the thread's stack; the start routine's finisher (or, for a
    // thread the layer did not start, the thread's exit) does the rest.
    pthread_exit(nullptr);
}

BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                            LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions)
{
    (void)dwDesiredAccess;
    (void)bInheritHandle;
    // Handles live in this process only.
    if (!vz::IsThisProcess(hSourceProcessHandle) || !vz::IsThisProcess(hTargetProcessHandle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::shared_ptr<vz::KObject> object;
    if (hSourceHandle == vz::kCurrentThread)
        object = vz::CurrentThreadObject();
    else if (hSourceHandle == vz::kCurrentProcess)
        object = vz::ThisProcess();
    else
        object = vz::LookupHandle(hSourceHandle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    HANDLE duplicate = nullptr;
    if (lpTargetHandle) {
        duplicate = vz::NewHandle(object);
        *lpTargetHandle = duplicate;
    }
    if (dwOptions & DUPLICATE_CLOSE_SOURCE)
        CloseHandle(hSourceHandle);
    return TRUE;
}

DWORD WINAPI GetPriorityClass(HANDLE hProcess)
{
    if (!vz::IsThisProcess(hProcess)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return vz::g_priorityClass.load();
}

BOOL WINAPI SetPriorityClass(HANDLE hProcess, DWORD dwPriorityClass)
{
    if (!vz::IsThisProcess(hProcess)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    for (const auto& pc : vz::kPriorityClasses) {
        if (pc.value == dwPriorityClass) {
            if (int err = vz::ApplyNice(pc.nice); err != 0) {
                // Give back what some threads may have taken.
                for (const auto& current : vz::kPriorityClasses) {
                    if (current.value == vz::g_priorityClass.load())
                        vz::ApplyNice(current.nice);
                }
                return vz::Fail(err == EPERM || err == EACCES ? static_cast<DWORD>(ERROR_ACCESS_DENIED)
                                                              : vz::ErrorFromErrno(err),
                                FALSE);
            }
            vz::g_priorityClass.store(dwPriorityClass);
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

} // extern "C"
