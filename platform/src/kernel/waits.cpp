// Waiting: one lock for all wait state, and a futex word per waiting thread.
//
// A waiting thread registers itself with every object it waits on; a state
// change wakes the threads registered with that object, which then look at
// their whole set again. Objects kept outside this process cannot wake anyone,
// so a wait that includes one looks again after short sleeps.
#include <algorithm>
#include <array>
#include <cerrno>

#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal.h"

namespace vz {
namespace {

pthread_mutex_t g_waitLock = PTHREAD_MUTEX_INITIALIZER;
thread_local bool t_holdsWaitLock = false;

// Waiters woken under the wait lock are signalled once it is let go, so that
// they do not wake only to block on the lock the waker still holds. Plain
// thread-locals: this may run while the thread's other state is torn down.
constexpr int kMaxPending = 32;
thread_local WaitBlock* t_pending[kMaxPending];
thread_local int t_pendingCount = 0;

struct Registration {
    const Waitable* object;
    ThreadState* waiter;
};

// Few threads wait at once, so a flat list scanned on every change beats a
// hash table and allocates nothing once grown.
std::vector<Registration>& Registrations()
{
    static auto* list = new std::vector<Registration>;
    return *list;
}

constexpr long kNanosPerSecond = 1000000000L;
// Polled objects are looked at again after this long, doubling up to the cap.
constexpr long kFirstPollNanos = 500000L;
constexpr long kMaxPollNanos = 4000000L;

timespec AddNanos(timespec t, long long nanos)
{
    long long total = static_cast<long long>(t.tv_nsec) + nanos;
    t.tv_sec += static_cast<time_t>(total / kNanosPerSecond);
    t.tv_nsec = static_cast<long>(total % kNanosPerSecond);
    return t;
}

bool Before(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The states of WaitBlock::wake: the waiter is awake, woken, asleep on the
// word or polling descriptors (only then does a waker need a system call:
// the futex's, or a write to the waiter's eventfd).
constexpr std::uint32_t kAwake = 0;
constexpr std::uint32_t kWoken = 1;
constexpr std::uint32_t kAsleep = 2;
constexpr std::uint32_t kPolling = 3;

// Sleeps until the block is woken or AT (CLOCK_MONOTONIC; null for never)
// passes. Spurious returns are fine: the caller looks at its objects again.
void SleepOn(WaitBlock& block, const timespec* at)
{
    int savedErrno = errno;
    std::uint32_t expected = kAwake;
    if (block.wake.compare_exchange_strong(expected, kAsleep, std::memory_order_acquire)) {
        do {
            long r = syscall(SYS_futex, &block.wake, FUTEX_WAIT_BITSET_PRIVATE, kAsleep, at, nullptr,
                             FUTEX_BITSET_MATCH_ANY);
            if (r != 0 && errno == ETIMEDOUT)
                break;
        } while (block.wake.load(std::memory_order_acquire) == kAsleep);
    }
    errno = savedErrno;
}

void WakeUp(WaitBlock& block)
{
    const std::uint32_t was = block.wake.exchange(kWoken, std::memory_order_acq_rel);
    if (was == kAsleep) {
        int savedErrno = errno;
        syscall(SYS_futex, &block.wake, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        errno = savedErrno;
    } else if (was == kPolling) {
        int savedErrno = errno;
        const std::uint64_t one = 1;
        ssize_t n = write(block.pollWake, &one, sizeof one);
        (void)n;
        errno = savedErrno;
    }
}

using WatchList = std::array<std::shared_ptr<IoWatch>, MAXIMUM_WAIT_OBJECTS>;

// As SleepOn, and also returns when a descriptor of the operations that set
// the awaited objects is ready; those are completed here, on the waiting
// thread, which then finds their events set.
void SleepWatching(WaitBlock& block, const WatchList& watches, DWORD count, const timespec* at)
{
    int savedErrno = errno;
    if (block.pollWake < 0)
        block.pollWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::array<pollfd, MAXIMUM_WAIT_OBJECTS + 1> fds;
    std::array<std::shared_ptr<void>, MAXIMUM_WAIT_OBJECTS> keep;
    std::array<IoWatch*, MAXIMUM_WAIT_OBJECTS> owners;
    nfds_t n = 0;
    for (DWORD i = 0; i < count; ++i) {
        int fd = -1;
        short events = 0;
        if (watches[i]->Watch(&fd, &events, &keep[n], count == 1)) {
            fds[n] = pollfd{fd, events, 0};
            owners[n++] = watches[i].get();
        }
    }
    if (n == 0 || block.pollWake < 0) {
        for (nfds_t i = 0; i < n; ++i)
            owners[i]->Unwatch(false);
        errno = savedErrno;
        SleepOn(block, at);
        return;
    }
    for (nfds_t i = 0; i <= n; ++i)
        fds[i].revents = 0;
    fds[n] = pollfd{block.pollWake, POLLIN, 0};
    std::uint32_t expected = kAwake;
    if (block.wake.compare_exchange_strong(expected, kPolling, std::memory_order_acq_rel)) {
        timespec left{};
        const timespec* timeout = nullptr;
        if (at) {
            const timespec now = MonotonicNow();
            long long nanos =
                (static_cast<long long>(at->tv_sec) - now.tv_sec) * kNanosPerSecond + (at->tv_nsec - now.tv_nsec);
            if (nanos < 0)
                nanos = 0;
            left.tv_sec = static_cast<time_t>(nanos / kNanosPerSecond);
            left.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
            timeout = &left;
        }
        ppoll(fds.data(), n + 1, timeout, nullptr);
        // A waker that saw the polling state writes the eventfd (perhaps
        // only after this): what it leaves there makes one later poll return
        // early, which a waiter takes as any spurious return.
        expected = kPolling;
        if (!block.wake.compare_exchange_strong(expected, kAwake, std::memory_order_acq_rel)) {
            std::uint64_t wakes = 0;
            ssize_t got = read(block.pollWake, &wakes, sizeof wakes);
            (void)got;
        }
    }
    for (nfds_t i = 0; i < n; ++i)
        owners[i]->Unwatch(fds[i].revents != 0);
    errno = savedErrno;
}

using ObjectList = std::array<std::shared_ptr<Waitable>, MAXIMUM_WAIT_OBJECTS>;
using PolledList = std::array<PolledWaitable*, MAXIMUM_WAIT_OBJECTS>;

// With the wait lock held: takes the object(s) that satisfy the wait now, or
// returns WAIT_TIMEOUT (or WAIT_FAILED) having taken nothing.
WaitResult TrySatisfyLocked(const ObjectList& objects, const PolledList& polled, DWORD count, bool waitAll)
{
    if (!waitAll) {
        // Lowest index first; only the object that ends the wait is consumed.
        for (DWORD i = 0; i < count; ++i) {
            if (polled[i]) {
                WaitResult took = polled[i]->TryAcquire();
                if (took.status == WAIT_FAILED)
                    return took;
                if (took.status != WAIT_TIMEOUT)
                    return {took.status + i};
            } else if (objects[i]->IsSignalledLocked()) {
                return {(objects[i]->ConsumeLocked() ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i};
            }
        }
        return {WAIT_TIMEOUT};
    }

    // All at once or nothing: look at the local objects first (no side
    // effects), then take the polled ones, giving them back if one is busy.
    for (DWORD i = 0; i < count; ++i) {
        if (!polled[i] && !objects[i]->IsSignalledLocked())
            return {WAIT_TIMEOUT};
    }
    std::array<DWORD, MAXIMUM_WAIT_OBJECTS> taken{};
    bool abandoned = false;
    for (DWORD i = 0; i < count; ++i) {
        if (!polled[i])
            continue;
        WaitResult took = polled[i]->TryAcquire();
        if (took.status == WAIT_TIMEOUT || took.status == WAIT_FAILED) {
            for (DWORD j = 0; j < i; ++j) {
                if (polled[j])
                    polled[j]->UndoAcquire(taken[j]);
            }
            return took;
        }
        taken[i] = took.status;
        abandoned = abandoned || took.status == WAIT_ABANDONED;
    }
    for (DWORD i = 0; i < count; ++i) {
        if (!polled[i] && objects[i]->ConsumeLocked())
            abandoned = true;
    }
    // As Windows reports it: the satisfied wait, abandoned if any mutex was.
    return {abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0};
}

void RegisterLocked(const ObjectList& objects, DWORD count, ThreadState* waiter)
{
    auto& list = Registrations();
    for (DWORD i = 0; i < count; ++i)
        list.push_back({objects[i].get(), waiter});
}

void UnregisterLocked(ThreadState* waiter)
{
    auto& list = Registrations();
    list.erase(std::remove_if(list.begin(), list.end(), [waiter](const Registration& r) { return r.waiter == waiter; }),
               list.end());
}

WaitResult WaitObjects(const ObjectList& objects, DWORD count, bool waitAll, DWORD milliseconds)
{
    Deadline deadline(milliseconds);
    bool polling = false;
    PolledList polled{};
    for (DWORD i = 0; i < count; ++i) {
        if (objects[i]->NeedsPolling()) {
            polling = true;
            polled[i] = dynamic_cast<PolledWaitable*>(objects[i].get());
        }
    }

    // One object kept elsewhere: its own blocking acquire, no polling.
    if (count == 1 && milliseconds != 0 && polled[0])
        return polled[0]->AcquireUntil(deadline);

    ThreadState& self = CurrentThread();
    WaitLockGuard guard;
    bool registered = false;
    long pollNanos = kFirstPollNanos;
    WaitResult result;
    for (;;) {
        result = TrySatisfyLocked(objects, polled, count, waitAll);
        if (result.status != WAIT_TIMEOUT || deadline.Passed())
            break;
        if (!registered) {
            RegisterLocked(objects, count, &self);
            registered = true;
        }
        // A change after this point finds the registration and wakes the
        // block; one before it was seen by the look above.
        WaitBlock& block = *self.wait;
        block.notified = false;
        block.wake.store(kAwake, std::memory_order_relaxed);
        timespec until;
        const timespec* at = nullptr;
        if (polling) {
            until = deadline.CappedAt(pollNanos);
            pollNanos = std::min(pollNanos * 2, kMaxPollNanos);
            at = &until;
        } else if (!deadline.Infinite()) {
            until = deadline.At();
            at = &until;
        }
        for (DWORD i = 0; i < count; ++i) {
            timespec due;
            if (!polled[i] && objects[i]->WakeAtLocked(due) && (!at || Before(due, *at))) {
                until = due;
                at = &until;
            }
        }
        // Operations under way that set the awaited objects: watched by
        // this thread, and let go before the wait lock is taken again (the
        // last reference may end an object, which takes its own locks).
        WatchList watches;
        DWORD watching = 0;
        for (DWORD i = 0; i < count; ++i) {
            if (polled[i])
                continue;
            if (auto watch = objects[i]->PendingIoLocked())
                watches[watching++] = std::move(watch);
        }
        UnlockWaits();
        if (watching) {
            SleepWatching(block, watches, watching, at);
            for (DWORD i = 0; i < watching; ++i)
                watches[i].reset();
        } else {
            SleepOn(block, at);
        }
        LockWaits();
    }
    if (registered)
        UnregisterLocked(&self);
    return result;
}

} // namespace

timespec MonotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

Deadline::Deadline(DWORD milliseconds) : infinite_(milliseconds == INFINITE)
{
    if (!infinite_)
        at_ = AddNanos(MonotonicNow(), static_cast<long long>(milliseconds) * 1000000LL);
}

bool Deadline::Passed() const
{
    return !infinite_ && !Before(MonotonicNow(), at_);
}

timespec Deadline::CappedAt(long nanoseconds) const
{
    timespec soon = AddNanos(MonotonicNow(), nanoseconds);
    return (!infinite_ && Before(at_, soon)) ? at_ : soon;
}

void LockWaits()
{
    pthread_mutex_lock(&g_waitLock);
    t_holdsWaitLock = true;
}

void UnlockWaits()
{
    WaitBlock* wake[kMaxPending];
    int count = t_pendingCount;
    std::copy(t_pending, t_pending + count, wake);
    t_pendingCount = 0;
    t_holdsWaitLock = false;
    pthread_mutex_unlock(&g_waitLock);
    for (int i = 0; i < count; ++i) {
        WakeUp(*wake[i]);
        wake[i]->Unref();
    }
}

void NotifyWaiters(Waitable* object)
{
    bool held = t_holdsWaitLock;
    if (!held)
        LockWaits();
    for (const auto& r : Registrations()) {
        WaitBlock* block = r.waiter->wait;
        if (r.object != object || block->notified)
            continue;
        block->notified = true;
        if (t_pendingCount < kMaxPending) {
            block->Ref();
            t_pending[t_pendingCount++] = block;
        } else {
            WakeUp(*block);
        }
    }
    if (!held)
        UnlockWaits();
}

namespace {

// The API edge of both waits.
DWORD WaitStatus(const WaitResult& result)
{
    return result.status == WAIT_FAILED ? Fail(result.error, DWORD{WAIT_FAILED}) : result.status;
}

} // namespace
} // namespace vz

extern "C" DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                               DWORD dwMilliseconds)
{
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles)
        return vz::Fail(ERROR_INVALID_PARAMETER, DWORD{WAIT_FAILED});
    vz::ObjectList objects;
    for (DWORD i = 0; i < nCount; ++i) {
        objects[i] = vz::ResolveWaitable(lpHandles[i]);
        if (!objects[i])
            return vz::Fail(ERROR_INVALID_HANDLE, DWORD{WAIT_FAILED});
    }
    if (bWaitAll) {
        // One object twice cannot be taken "all at once" twice.
        for (DWORD i = 0; i < nCount; ++i) {
            for (DWORD j = i + 1; j < nCount; ++j) {
                if (objects[i] == objects[j])
                    return vz::Fail(ERROR_INVALID_PARAMETER, DWORD{WAIT_FAILED});
            }
        }
    }
    return vz::WaitStatus(vz::WaitObjects(objects, nCount, bWaitAll != FALSE, dwMilliseconds));
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    vz::ObjectList objects;
    objects[0] = vz::ResolveWaitable(hHandle);
    if (!objects[0])
        return vz::Fail(ERROR_INVALID_HANDLE, DWORD{WAIT_FAILED});
    return vz::WaitStatus(vz::WaitObjects(objects, 1, false, dwMilliseconds));
}
