// Critical sections and the interlocked operations.
#include <cerrno>

#include "internal.h"

namespace {

// The mutex is built inside the caller's structure, so a platform whose pthread_mutex_t does not
// fit must fail to compile.
static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::Impl) && alignof(pthread_mutex_t) <= 8);

pthread_mutex_t* Impl(LPCRITICAL_SECTION cs)
{
    return reinterpret_cast<pthread_mutex_t*>(cs->Impl);
}

// The thread id in the shape of a handle, used only for comparison; it is no handle to open or
// close.
HANDLE ThreadTag()
{
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(GetCurrentThreadId()));
}

void NoteEntered(LPCRITICAL_SECTION cs)
{
    // Kept for a debugger's eye only; written by the owner alone.
    __atomic_store_n(&cs->OwningThread, ThreadTag(), __ATOMIC_RELAXED);
    // Needs no atomic operation, because the count changes only while the mutex is held.
    ++cs->RecursionCount;
}

} // namespace

extern "C" {

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    pthread_mutex_t* mutex = Impl(lpCriticalSection);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Windows critical sections may be entered again by their owner.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    // These fields are only given starting values; locking is done by the mutex, and LockCount
    // stays at -1.
    lpCriticalSection->LockCount = -1;
    lpCriticalSection->RecursionCount = 0;
    lpCriticalSection->OwningThread = nullptr;
    lpCriticalSection->LockSemaphore = nullptr;
    lpCriticalSection->SpinCount = 0;
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount)
{
    InitializeCriticalSection(lpCriticalSection);
    // The count is stored but does not change how entering waits.
    lpCriticalSection->SpinCount = dwSpinCount;
    return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    pthread_mutex_lock(Impl(lpCriticalSection));
    NoteEntered(lpCriticalSection);
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    // Fails at once if another thread is inside; the owner itself gets in again, since the mutex
    // is recursive.
    if (pthread_mutex_trylock(Impl(lpCriticalSection)) != 0)
        return FALSE;
    NoteEntered(lpCriticalSection);
    return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    // Leaving a section this thread does not hold is a caller's error;
    // it must not release somebody else's hold.
    if (__atomic_load_n(&lpCriticalSection->OwningThread, __ATOMIC_RELAXED) != ThreadTag())
        return;
    // The owner is cleared only by the last leave: after two enters the count goes 2, 1, 0. This
    // must come before the unlock, or it could wipe the tag of the next owner.
    if (--lpCriticalSection->RecursionCount == 0)
        __atomic_store_n(&lpCriticalSection->OwningThread, HANDLE{}, __ATOMIC_RELAXED);
    pthread_mutex_unlock(Impl(lpCriticalSection));
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    // No thread may hold the section or wait for it at this point.
    pthread_mutex_destroy(Impl(lpCriticalSection));
}

// Full barriers, as the Windows functions are.
LONG WINAPI InterlockedExchange(LONG volatile* Target, LONG Value)
{
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}

LONG WINAPI InterlockedIncrement(LONG volatile* Addend)
{
    // Returns the new value, unlike InterlockedExchange, which returns the old one.
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}

LONG WINAPI InterlockedDecrement(LONG volatile* Addend)
{
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}

LONG WINAPI InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand)
{
    // On a mismatch the builtin stores the current value in Comperand, and on a match the two are
    // equal, so the old value is returned either way. With 4 in place and 3 expected, nothing is
    // stored and 4 comes back.
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comperand;
}

} // extern "C"
