// Mutexes. An unnamed one lives in this process and is waited like an event.
// A named one is shared by every process of the machine root: a robust,
// recursive, process-shared pthread mutex in a file of its own, so that the
// kernel hands it on as abandoned when its owner dies, whatever the way.
#include <sys/mman.h>

#include <cerrno>

#include "internal.h"
#include "vz/fault.h"

namespace vz {

class LocalMutex : public Waitable {
public:
    const char* TypeName() const override { return "Mutex"; }
    bool IsSignalledLocked() override { return owner_ == 0 || owner_ == CurrentThread().id; }
    bool ConsumeLocked() override
    {
        ThreadState& self = CurrentThread();
        if (owner_ == self.id) {
            ++count_;
            return false;
        }
        owner_ = self.id;
        count_ = 1;
        self.ownedLocal.push_back(std::static_pointer_cast<LocalMutex>(shared_from_this()));
        bool abandoned = abandoned_;
        abandoned_ = false;
        return abandoned;
    }

    DWORD Release()
    {
        WaitLockGuard guard;
        ThreadState& self = CurrentThread();
        if (owner_ != self.id)
            return ERROR_NOT_OWNER;
        if (--count_ == 0) {
            owner_ = 0;
            auto& owned = self.ownedLocal;
            for (auto it = owned.begin(); it != owned.end(); ++it) {
                if (it->lock().get() == this) {
                    owned.erase(it);
                    break;
                }
            }
            NotifyWaiters(this);
        }
        return ERROR_SUCCESS;
    }

    // With the wait lock held: the owning thread THREADID has ended.
    void AbandonLocked(DWORD threadId)
    {
        if (owner_ != threadId)
            return;
        owner_ = 0;
        count_ = 0;
        abandoned_ = true;
        NotifyWaiters(this);
    }

private:
    DWORD owner_ = 0;
    DWORD count_ = 0;
    bool abandoned_ = false;
};

namespace {

// The file's contents. A memory format between processes of one build.
struct SharedMutexRecord {
    std::uint32_t magic;
    // Set by a thread of this layer that ended while owning the mutex, just
    // before it let go; the next owner takes the abandonment from it.
    std::uint32_t abandoned;
    pthread_mutex_t mutex;
};
constexpr std::uint32_t kMutexMagic = 0x4D745A56; // "VZtM"

} // namespace

class NamedMutex : public PolledWaitable, public NamedHandles {
public:
    explicit NamedMutex(std::string name) : name_(std::move(name)) {}
    ~NamedMutex() override
    {
        {
            auto lock = LockNamespace();
            RemoveNamedLocked(name_, this);
        }
        if (record_)
            munmap(record_, sizeof(SharedMutexRecord));
    }
    const char* TypeName() const override { return "Mutex"; }
    void OnHandleClosed() override { HandleClosed(); }

    // Opens the mutex of this name, or with CREATE makes it when none is
    // alive (owned by the calling thread when INITIALOWNER).
    DWORD Open(bool create, bool initialOwner, unsigned mode);

    WaitResult TryAcquire() override { return Took(pthread_mutex_trylock(&record_->mutex)); }
    WaitResult AcquireUntil(const Deadline& deadline) override
    {
        if (deadline.Infinite())
            return Took(pthread_mutex_lock(&record_->mutex));
#ifdef __SANITIZE_THREAD__
        // ThreadSanitizer (GCC 12) does not follow pthread_mutex_clocklock;
        // its builds try and sleep instead, on the same clock.
        for (;;) {
            int rc = pthread_mutex_trylock(&record_->mutex);
            if (rc != EBUSY || deadline.Passed())
                return Took(rc);
            timespec pause{0, 200000};
            nanosleep(&pause, nullptr);
        }
#else
        // The monotonic clock: setting the system time must not stretch a wait.
        return Took(pthread_mutex_clocklock(&record_->mutex, CLOCK_MONOTONIC, &deadline.At()));
#endif
    }
    void UndoAcquire(DWORD how) override
    {
        if (how == WAIT_ABANDONED)
            __atomic_store_n(&record_->abandoned, 1u, __ATOMIC_SEQ_CST);
        pthread_mutex_unlock(&record_->mutex);
        Forget();
    }

    DWORD Release()
    {
        // Every take of this thread is counted, so ownership is known here
        // without asking the mutex.
        if (!HeldByThisThread() || pthread_mutex_unlock(&record_->mutex) != 0)
            return ERROR_NOT_OWNER;
        Forget();
        return ERROR_SUCCESS;
    }

    // The calling thread ends while it holds the mutex COUNT times.
    void Abandon(DWORD count)
    {
        __atomic_store_n(&record_->abandoned, 1u, __ATOMIC_SEQ_CST);
        for (DWORD i = 0; i < count; ++i)
            pthread_mutex_unlock(&record_->mutex);
    }

    // Run on the new file under the folder guard: nobody sees it before.
    static bool InitRecord(int fd, void* context);

private:
    // The name goes, and with it this process's hold on the file; a thread
    // that still owns the mutex keeps the mapping until it lets go.
    void LastHandleClosedLocked() override
    {
        RemoveNamedLocked(name_, this);
        file_.Close();
    }

    WaitResult Took(int rc)
    {
        switch (rc) {
        case 0:
            Remember();
            return {__atomic_exchange_n(&record_->abandoned, 0u, __ATOMIC_SEQ_CST) ? WAIT_ABANDONED : WAIT_OBJECT_0};
        case EOWNERDEAD:
            // Its owner's process died holding it: ours now, abandoned.
            pthread_mutex_consistent(&record_->mutex);
            __atomic_store_n(&record_->abandoned, 0u, __ATOMIC_SEQ_CST);
            Remember();
            return {WAIT_ABANDONED};
        case EBUSY:
        case ETIMEDOUT:
            return {WAIT_TIMEOUT};
        case EAGAIN:
            return {WAIT_FAILED, ERROR_TOO_MANY_POSTS};
        default:
            return {WAIT_FAILED, ERROR_INVALID_HANDLE};
        }
    }
    bool HeldByThisThread()
    {
        for (const auto& entry : CurrentThread().ownedNamed) {
            if (entry.first.get() == this)
                return true;
        }
        return false;
    }
    // Held mutexes stay mapped, and are abandoned if the thread ends.
    void Remember()
    {
        auto& owned = CurrentThread().ownedNamed;
        for (auto& entry : owned) {
            if (entry.first.get() == this) {
                ++entry.second;
                return;
            }
        }
        owned.emplace_back(std::static_pointer_cast<NamedMutex>(shared_from_this()), 1);
    }
    void Forget()
    {
        auto& owned = CurrentThread().ownedNamed;
        for (auto it = owned.begin(); it != owned.end(); ++it) {
            if (it->first.get() == this) {
                if (--it->second == 0) {
                    // Keep the object alive past the erase: this may be its last reference.
                    auto keep = std::move(it->first);
                    owned.erase(it);
                }
                return;
            }
        }
    }

    std::string name_;
    SharedFile file_;
    SharedMutexRecord* record_ = nullptr;
    bool initialOwner_ = false;
};

bool NamedMutex::InitRecord(int fd, void* context)
{
    auto* self = static_cast<NamedMutex*>(context);
    void* map = mmap(nullptr, sizeof(SharedMutexRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return false;
    auto* record = static_cast<SharedMutexRecord*>(map);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&record->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        munmap(map, sizeof(SharedMutexRecord));
        errno = rc;
        return false;
    }
    record->abandoned = 0;
    record->magic = kMutexMagic;
    // Taken before any other process can open it. The robust list of this
    // thread points into this mapping, so it is the one the object keeps.
    if (self->initialOwner_ && pthread_mutex_trylock(&record->mutex) != 0) {
        munmap(map, sizeof(SharedMutexRecord));
        return false;
    }
    self->record_ = record;
    return true;
}

DWORD NamedMutex::Open(bool create, bool initialOwner, unsigned mode)
{
    initialOwner_ = initialOwner;
    DWORD result = file_.Open("obj", name_, create, sizeof(SharedMutexRecord), mode, &NamedMutex::InitRecord, this);
    if (result != ERROR_SUCCESS && result != ERROR_ALREADY_EXISTS)
        return result;
    if (result == ERROR_SUCCESS && create) {
        if (initialOwner)
            Remember();
        return result;
    }
    // Somebody else's: it must be a mutex, and we must be able to take it.
    if (file_.Size() < sizeof(SharedMutexRecord))
        return ERROR_INVALID_HANDLE;
    if (!file_.Writable())
        return ERROR_ACCESS_DENIED;
    void* map = mmap(nullptr, sizeof(SharedMutexRecord), PROT_READ | PROT_WRITE, MAP_SHARED, file_.Fd(), 0);
    if (map == MAP_FAILED)
        return ErrorFromErrno(errno);
    record_ = static_cast<SharedMutexRecord*>(map);
    if (__atomic_load_n(&record_->magic, __ATOMIC_ACQUIRE) != kMutexMagic)
        return ERROR_INVALID_HANDLE;
    return result;
}

namespace {

// Creates or opens the named mutex NAME: one of this process as it is (the
// initial owner request is ignored), else the one other processes share.
HANDLE NamedMutexHandle(LPCWSTR name, bool create, bool initialOwner, unsigned mode)
{
    auto make = [&](const std::string& key, DWORD& result) -> std::shared_ptr<NamedMutex> {
        auto mutex = std::make_shared<NamedMutex>(key);
        result = mutex->Open(create, initialOwner, mode);
        if (result != ERROR_SUCCESS && result != ERROR_ALREADY_EXISTS)
            return nullptr;
        return mutex;
    };
    return NamedObjectHandle<NamedMutex>(name, create, make, kAnyNamed);
}

} // namespace

void AbandonMutexesOfCurrentThread(ThreadState& state)
{
    {
        WaitLockGuard guard;
        for (auto& weak : state.ownedLocal) {
            if (auto mutex = weak.lock())
                mutex->AbandonLocked(state.id);
        }
        state.ownedLocal.clear();
    }
    auto named = std::move(state.ownedNamed);
    state.ownedNamed.clear();
    for (auto& entry : named)
        entry.first->Abandon(entry.second);
}

} // namespace vz

extern "C" {

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName)
{
    DWORD fault = ERROR_SUCCESS;
    if (vz::FaultHit(VZ_FAULT_CREATE_MUTEX, &fault))
        return vz::Fail(fault, nullptr);
    if (!lpName || !*lpName) {
        auto mutex = std::make_shared<vz::LocalMutex>();
        if (bInitialOwner) {
            vz::WaitLockGuard guard;
            mutex->ConsumeLocked();
        }
        SetLastError(ERROR_SUCCESS);
        return vz::NewHandle(std::move(mutex));
    }
    return vz::NamedMutexHandle(lpName, true, bInitialOwner != FALSE, vz::FileModeFromSecurity(lpMutexAttributes, 0600));
}

HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName)
{
    (void)dwDesiredAccess;
    (void)bInheritHandle;
    if (!lpName)
        return vz::Fail(ERROR_INVALID_PARAMETER, nullptr);
    return vz::NamedMutexHandle(lpName, false, false, 0);
}

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName)
{
    return CreateMutexW(lpMutexAttributes, bInitialOwner, vz::WideArg(lpName).Get());
}

HANDLE WINAPI OpenMutexA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName)
{
    return OpenMutexW(dwDesiredAccess, bInheritHandle, vz::WideArg(lpName).Get());
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex)
{
    auto object = vz::LookupHandle(hMutex);
    if (auto local = std::dynamic_pointer_cast<vz::LocalMutex>(object))
        return vz::BoolResult(local->Release());
    if (auto named = std::dynamic_pointer_cast<vz::NamedMutex>(object))
        return vz::BoolResult(named->Release());
    return vz::Fail(ERROR_INVALID_HANDLE, FALSE);
}

} // extern "C"
