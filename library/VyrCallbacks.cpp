// Callback registrations of this process, the three registration exports,
// and the delivery of events to the registered functions.
//
// Locks: apiLock (exports only), then the registration lock, then
// "Mutex_VQ_CBCount" (at most 1000 ms). The registration lock is a critical
// section, so a callback that calls a registration export re-enters it on
// the delivery thread; the list may change under a running delivery, and the
// rules below keep the walk sound:
// - a registration removed during a delivery is closed and marked removed
//   (null function, no bits) but stays linked until the outermost delivery
//   ends, so the walk never meets freed memory;
// - a registration created during a delivery is appended after the last one
//   the walk started with and gets its first call at the next delivery.
#include <new>

#include "VyrLink.h"
#include "VyrShared.h"

namespace {

// The event bit of each callbackCount word, in the block's order.
const DWORD kCountBits[6] = {VYR_CB_TOP_OF_SECOND, VYR_CB_FRAME_ALARM_EX, VYR_CB_FRAME_ALARM,
                             VYR_CB_HALF_MINUTE,   VYR_CB_LOCK_GAINED,    VYR_CB_LOCK_LOST};

// Guarded by the registration lock: how deep this process is inside
// DeliverCallbacks, and whether a registration was marked removed meanwhile.
int g_deliveryDepth = 0;
bool g_removedDuringDelivery = false;

class CRegistrationLock {
public:
    CRegistrationLock() { EnterCriticalSection(&g_vyrState.registrationLock); }
    ~CRegistrationLock() { LeaveCriticalSection(&g_vyrState.registrationLock); }
    CRegistrationLock(const CRegistrationLock&) = delete;
    CRegistrationLock& operator=(const CRegistrationLock&) = delete;
};

// "Mutex_VQ_CBCount" for a scope, waited for at most 1000 ms. When the wait
// fails the counts are left as they are; the operation itself goes on.
class CCountMutex {
public:
    CCountMutex()
    {
        const HANDLE hMutex = g_vyrState.hCallbackCountMutex;
        if (hMutex) {
            const DWORD dwWait = WaitForSingleObject(hMutex, 1000);
            // An abandoned mutex is owned all the same.
            m_bHeld = dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED;
        }
    }
    ~CCountMutex()
    {
        if (m_bHeld)
            ReleaseMutex(g_vyrState.hCallbackCountMutex);
    }
    CCountMutex(const CCountMutex&) = delete;
    CCountMutex& operator=(const CCountMutex&) = delete;
    bool Held() const { return m_bHeld; }

private:
    bool m_bHeld = false;
};

volatile LONG* CountWord(DWORD dwBit)
{
    for (int i = 0; i < 6; ++i) {
        if (kCountBits[i] == dwBit)
            return &VyrSharedState()->callbackCount[i];
    }
    return nullptr;
}

// A registration raises the count of the bit it enabled only when it asked
// for exactly one of the six bits.
void RaiseCount(DWORD dwBits)
{
    volatile LONG* pWord = CountWord(dwBits);
    if (!pWord)
        return;
    CCountMutex mutex;
    if (mutex.Held())
        InterlockedIncrement(pWord);
}

// Lowers the count of each of the six bits set in DWBITS, never below 0.
// Other copies of the library honour the mutex; the exchange keeps the word
// whole even against one that gave up waiting for it.
void LowerCounts(DWORD dwBits)
{
    if (!(dwBits & VYR_CB_ENABLE_MASK))
        return;
    CCountMutex mutex;
    if (!mutex.Held())
        return;
    for (int i = 0; i < 6; ++i) {
        if (!(dwBits & kCountBits[i]))
            continue;
        volatile LONG* pWord = &VyrSharedState()->callbackCount[i];
        LONG lSeen = *pWord;
        while (lSeen != 0) {
            const LONG lBefore = InterlockedCompareExchange(pWord, lSeen - 1, lSeen);
            if (lBefore == lSeen)
                break;
            lSeen = lBefore;
        }
    }
}

// A removed registration keeps its memory until the walk is over; the null
// function is its mark.
bool IsRemoved(const CALLBACK_REGISTRATION* pReg)
{
    return pReg->function == nullptr;
}

CALLBACK_REGISTRATION* FindRegistration(DWORD dwThreadId)
{
    for (CALLBACK_REGISTRATION* pReg = g_vyrState.registrations; pReg; pReg = pReg->next) {
        if (pReg->threadId == dwThreadId && !IsRemoved(pReg))
            return pReg;
    }
    return nullptr;
}

CALLBACK_REGISTRATION* LastRegistration()
{
    CALLBACK_REGISTRATION* pReg = g_vyrState.registrations;
    while (pReg && pReg->next)
        pReg = pReg->next;
    return pReg;
}

// A new registration of the calling thread at the end of the list, with no
// bits yet; null when it cannot be made (nothing is registered then).
CALLBACK_REGISTRATION* CreateRegistration(DWORD dwThreadId, VYR_CALLBACK function)
{
    auto* pReg = new (std::nothrow) CALLBACK_REGISTRATION{};
    if (!pReg)
        return nullptr;
    // The duplicate keeps the thread object, and so its id, alive while the
    // registration lasts: no later thread can be taken for its owner.
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &pReg->hThread, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        delete pReg;
        return nullptr;
    }
    pReg->function = function;
    pReg->threadId = dwThreadId;
    CALLBACK_REGISTRATION* pLast = LastRegistration();
    pReg->previous = pLast;
    if (pLast)
        pLast->next = pReg;
    else
        g_vyrState.registrations = pReg;
    return pReg;
}

void Unlink(CALLBACK_REGISTRATION* pReg)
{
    if (pReg->previous)
        pReg->previous->next = pReg->next;
    else
        g_vyrState.registrations = pReg->next;
    if (pReg->next)
        pReg->next->previous = pReg->previous;
}

// Closes the thread handle and takes the registration off the list; during
// a delivery it only marks it, and the outermost delivery unlinks it.
void RemoveRegistration(CALLBACK_REGISTRATION* pReg)
{
    if (pReg->hThread) {
        CloseHandle(pReg->hThread);
        pReg->hThread = nullptr;
    }
    pReg->enabledBits = 0;
    pReg->function = nullptr;
    if (g_deliveryDepth > 0) {
        g_removedDuringDelivery = true;
        return;
    }
    Unlink(pReg);
    delete pReg;
}

void FreeRemovedRegistrations()
{
    CALLBACK_REGISTRATION* pReg = g_vyrState.registrations;
    while (pReg) {
        CALLBACK_REGISTRATION* pNext = pReg->next;
        if (IsRemoved(pReg)) {
            Unlink(pReg);
            delete pReg;
        }
        pReg = pNext;
    }
    g_removedDuringDelivery = false;
}

// Removes DWBITS from the calling thread's registration, under the
// registration lock: the remaining bits, 0 when the registration went with
// its last bit, VYR_CB_NOT_REGISTERED when there was nothing to remove.
DWORD DisableBits(DWORD dwBits)
{
    CRegistrationLock lock;
    CALLBACK_REGISTRATION* pReg = FindRegistration(GetCurrentThreadId());
    if (!pReg || !(pReg->enabledBits & dwBits))
        return VYR_CB_NOT_REGISTERED;
    pReg->enabledBits &= ~dwBits;
    const DWORD dwRemaining = pReg->enabledBits;
    if (dwRemaining == 0)
        RemoveRegistration(pReg);
    // Every requested bit is counted down, enabled or not.
    LowerCounts(dwBits);
    return dwRemaining;
}

// The link drops told so far (guarded by the registration lock).
unsigned long g_reportedLinkDrops = 0;

void Call(CALLBACK_REGISTRATION* pReg, DWORD dwBit)
{
    pReg->function(dwBit, nullptr, 0);
}

// Stamps the milliseconds since the record's reference moment, right before
// the call, into the record and hands the registration its own copy.
void CallWithData(CALLBACK_REGISTRATION* pReg, DWORD dwBit, _VYR_TIME_REV_A& record, LONGLONG llCountsPerMs)
{
    LARGE_INTEGER liNow;
    QueryPerformanceCounter(&liNow);
    // Two's complement difference, as signed 64-bit arithmetic gives it,
    // without overflow on a reference that is far off.
    const LONGLONG llElapsed = static_cast<LONGLONG>(static_cast<ULONGLONG>(liNow.QuadPart) -
                                                     static_cast<ULONGLONG>(record.referenceCount));
    const LONGLONG llMilliseconds = llElapsed / llCountsPerMs;
    record.milliseconds = static_cast<WORD>(static_cast<DWORD>(llMilliseconds) % 1000u);
    pReg->deliveryBuffer = record;
    pReg->function(dwBit, &pReg->deliveryBuffer, sizeof(pReg->deliveryBuffer));
}

// One registration's calls, in their fixed order. Each step looks at the
// registration afresh: a callback may have disabled bits or removed it.
// The last reported state is one value for the process: a change goes to
// the first registration that had a top of second call (or, when the card
// is lost and no second comes, to the first that has the bit enabled).
// A drop since the last report is told as down even when the link is up
// again by now, so that a short outage is never missed.
void ReportLinkChange(CALLBACK_REGISTRATION* pReg)
{
    if (IsRemoved(pReg))
        return;
    DWORD dwLink = 0;
    unsigned long ulDrops = 0;
    ReadLinkReport(&dwLink, &ulDrops);
    if (ulDrops != g_reportedLinkDrops) {
        g_reportedLinkDrops = ulDrops;
        if (g_vyrState.lastReportedLinkState != VYR_LINK_FAILED) {
            g_vyrState.lastReportedLinkState = VYR_LINK_FAILED;
            Call(pReg, VYR_CB_LINK_DOWN);
            if (IsRemoved(pReg))
                return;
        }
    }
    if (dwLink == g_vyrState.lastReportedLinkState)
        return;
    g_vyrState.lastReportedLinkState = dwLink;
    if (dwLink == VYR_LINK_FAILED)
        Call(pReg, VYR_CB_LINK_DOWN);
    else if (dwLink == VYR_LINK_UP)
        Call(pReg, VYR_CB_LINK_UP);
}

void DeliverTo(CALLBACK_REGISTRATION* pReg, DWORD dwEventBits, _VYR_TIME_REV_A& record, LONGLONG llCountsPerMs)
{
    auto wants = [&](DWORD dwBit) { return (dwEventBits & dwBit) && (pReg->enabledBits & dwBit) && !IsRemoved(pReg); };

    if (wants(VYR_CB_TOP_OF_SECOND)) {
        CallWithData(pReg, VYR_CB_TOP_OF_SECOND, record, llCountsPerMs);
        ReportLinkChange(pReg);
    }
    if (wants(VYR_CB_HALF_MINUTE))
        CallWithData(pReg, VYR_CB_HALF_MINUTE, record, llCountsPerMs);
    if (wants(VYR_CB_FRAME_ALARM_EX))
        CallWithData(pReg, VYR_CB_FRAME_ALARM_EX, record, llCountsPerMs);
    if (wants(VYR_CB_FRAME_ALARM))
        CallWithData(pReg, VYR_CB_FRAME_ALARM, record, llCountsPerMs);
    if (wants(VYR_CB_LOCK_LOST))
        Call(pReg, VYR_CB_LOCK_LOST);
    if (wants(VYR_CB_LOCK_GAINED))
        Call(pReg, VYR_CB_LOCK_GAINED);
}

} // namespace

extern "C" DWORD WINAPI VYR_ApiEnableCallback(DWORD bits, VYR_CALLBACK function)
{
    VYR_API_LOCK();
    CRegistrationLock lock;
    // 0x40 and 0x80 come with 0x20; nothing else can be enabled.
    bits &= VYR_CB_ENABLE_MASK;
    const DWORD dwThreadId = GetCurrentThreadId();
    CALLBACK_REGISTRATION* pReg = FindRegistration(dwThreadId);
    // A null function is never stored, so it is never called.
    if (!pReg) {
        if (!function)
            return 0;
        pReg = CreateRegistration(dwThreadId, function);
        if (!pReg)
            return 0;
    }
    if (pReg->enabledBits == 0) {
        if (!function)
            return 0;
        pReg->function = function;
    }
    if (pReg->enabledBits & bits)
        return 0;
    pReg->enabledBits |= bits;
    RaiseCount(bits);
    return pReg->enabledBits;
}

extern "C" DWORD WINAPI VYR_ApiDisableCallback(DWORD bits)
{
    VYR_API_LOCK();
    return DisableBits(bits);
}

extern "C" DWORD WINAPI VYR_ApiClearEnhanced()
{
    VYR_API_LOCK();
    // One bit at a time, each under the registration lock on its own.
    const DWORD kEnhancedBits[] = {VYR_CB_FRAME_ALARM, VYR_CB_FRAME_ALARM_EX, VYR_CB_TOP_OF_SECOND};
    for (DWORD dwBit : kEnhancedBits)
        DisableBits(dwBit);
    return 1;
}

void DeliverCallbacks(DWORD dwEventBits, _VYR_TIME_REV_A* pRecord)
{
    LARGE_INTEGER liFrequency;
    QueryPerformanceFrequency(&liFrequency);
    LONGLONG llCountsPerMs = liFrequency.QuadPart / 1000;
    if (llCountsPerMs <= 0)
        llCountsPerMs = 1;
    _VYR_TIME_REV_A zeroRecord{};
    _VYR_TIME_REV_A& record = pRecord ? *pRecord : zeroRecord;

    CRegistrationLock lock;
    if (!g_vyrState.registrations)
        return;
    ++g_deliveryDepth;
    CALLBACK_REGISTRATION* const pLast = LastRegistration();
    for (CALLBACK_REGISTRATION* pReg = g_vyrState.registrations; pReg; pReg = pReg->next) {
        if (dwEventBits == 0 && !pRecord) {
            // Only the link state, to the registration that hears of it.
            if (!IsRemoved(pReg) && (pReg->enabledBits & VYR_CB_TOP_OF_SECOND)) {
                ReportLinkChange(pReg);
                break;
            }
        } else {
            DeliverTo(pReg, dwEventBits, record, llCountsPerMs);
        }
        if (pReg == pLast)
            break;
    }
    if (--g_deliveryDepth == 0 && g_removedDuringDelivery)
        FreeRemovedRegistrations();
}

void RemoveAllRegistrations()
{
    if (!g_vyrState.registrationLockReady)
        return;
    CRegistrationLock lock;
    CALLBACK_REGISTRATION* pReg = g_vyrState.registrations;
    while (pReg) {
        CALLBACK_REGISTRATION* pNext = pReg->next;
        if (!IsRemoved(pReg)) {
            LowerCounts(pReg->enabledBits);
            RemoveRegistration(pReg);
        }
        pReg = pNext;
    }
}
