// Requests to the card and the matching of its answers; the second mark and
// the frame alarm as the serial event thread sees them; the writes to the
// card port.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "CSerial.h"
#include "VyrLink.h"
#include "VyrMessages.h"
#include "VyrShared.h"

namespace {

// Guards the awaited letters and the answer slots below. Never held while
// writing to the port or calling out.
std::mutex g_requestLock;
std::condition_variable g_answerArrived;

// One kind of request whose answer the framing signals. Requests are
// numbered; an answer answers every request sent before it, so that a late
// answer to a request that timed out cannot pass for the answer to a later
// one: once nobody waits, the awaited letter is cleared and a late answer
// signals nothing.
struct ANSWER_SLOT {
    char VYR_PROCESS_STATE::* await; // the awaited letter in the process state
    HANDLE VYR_PROCESS_STATE::* event; // the named event signalled with the answer
    unsigned long long requested = 0; // number of the last request sent
    unsigned long long answered = 0;  // number of the last request answered
    bool accepted = false;            // the last answer passed its checks
    int waiting = 0;                  // requests waiting for their answer
};

ANSWER_SLOT g_frameSlot{&VYR_PROCESS_STATE::frameAwait, &VYR_PROCESS_STATE::hFrameResponseEvent};
ANSWER_SLOT g_secondSlot{&VYR_PROCESS_STATE::secondAwait, &VYR_PROCESS_STATE::hTopOfSecondDataEvent};
ANSWER_SLOT g_responseSlot{&VYR_PROCESS_STATE::responseAwait, &VYR_PROCESS_STATE::hResponseEvent};

// Serializes the writes of all threads with the serial event thread's
// opening and closing of the card port, so that no write reaches a port
// handle that is being closed, and none that waited here while the port was
// probed or reopened puts its message into the probe.
std::mutex g_cardPortGuard;
std::atomic<bool> g_linkReady{false};
// While the serial event thread chooses, probes or reopens the card port,
// only it writes there.
std::atomic<bool> g_linkBusy{false};
// The serial event thread's id (a thread-local flag would need the
// dynamic TLS of a loaded library, which the leak checker cannot walk).
std::atomic<DWORD> g_linkThreadId{0};

unsigned long long BeginRequest(ANSWER_SLOT& slot, char cAwait)
{
    std::lock_guard<std::mutex> lock(g_requestLock);
    g_vyrState.*slot.await = cAwait;
    ++slot.waiting;
    return ++slot.requested;
}

enum class Answer { None, Rejected, Accepted };

// Waits up to DWTIMEOUT ms for the answer to request NREQUEST.
Answer WaitForAnswer(ANSWER_SLOT& slot, unsigned long long nRequest, DWORD dwTimeout)
{
    std::unique_lock<std::mutex> lock(g_requestLock);
    const bool bAnswered = g_answerArrived.wait_for(lock, std::chrono::milliseconds(dwTimeout),
                                                    [&] { return slot.answered >= nRequest; });
    --slot.waiting;
    HANDLE hEvent = g_vyrState.*slot.event;
    if (!bAnswered) {
        // Nobody waits any more: a late answer must not signal.
        if (slot.waiting == 0)
            g_vyrState.*slot.await = 0;
        return Answer::None;
    }
    // The named event follows the answers for anyone watching it; the last
    // waiter released clears it.
    if (slot.waiting == 0 && hEvent)
        ResetEvent(hEvent);
    return slot.accepted ? Answer::Accepted : Answer::Rejected;
}

void SignalSlot(ANSWER_SLOT& slot, char cLetter, bool bAccepted)
{
    if (g_vyrState.*slot.await != cLetter)
        return;
    g_vyrState.*slot.await = 0;
    slot.answered = slot.requested;
    slot.accepted = bAccepted;
    if (HANDLE hEvent = g_vyrState.*slot.event)
        SetEvent(hEvent);
}

// Sends CREQUEST and waits up to 5000 ms for the answer CAWAIT.
Answer Request(ANSWER_SLOT& slot, char cRequest, char cAwait)
{
    const unsigned long long nRequest = BeginRequest(slot, cAwait);
    SendLetter(cRequest);
    return WaitForAnswer(slot, nRequest, 5000);
}

// A wait on an event: signalled or not within DWTIMEOUT. An event that does
// not exist, or a wait that fails, counts as a time-out, after the full
// wait, so that a caller looping on it never spins.
bool WaitSignalled(HANDLE hEvent, DWORD dwTimeout)
{
    if (hEvent) {
        DWORD dwWait = WaitForSingleObject(hEvent, dwTimeout);
        if (dwWait == WAIT_OBJECT_0)
            return true;
        if (dwWait == WAIT_TIMEOUT)
            return false;
    }
    Sleep(dwTimeout);
    return false;
}

// The priority class is raised around the reading of the counter, so that
// the stamp is taken as close to the event as the system allows.
class CRaisedPriority {
public:
    CRaisedPriority() : m_dwPrevious(GetPriorityClass(GetCurrentProcess()))
    {
        SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
    }
    ~CRaisedPriority() { Restore(); }
    void Restore()
    {
        if (m_dwPrevious) {
            SetPriorityClass(GetCurrentProcess(), m_dwPrevious);
            m_dwPrevious = 0;
        }
    }
    CRaisedPriority(const CRaisedPriority&) = delete;
    CRaisedPriority& operator=(const CRaisedPriority&) = delete;

private:
    DWORD m_dwPrevious;
};

void SetDtr(DWORD dwFunction)
{
    SerialPortSet* pPorts = LoadShared(g_vyrState.ports);
    CSerial* pPort = pPorts ? &pPorts->cardPort : nullptr;
    if (pPort && pPort->IsOpen() && !EscapeCommFunction(pPort->GetHandle(), dwFunction))
        pPort->SetLastErrorCode(static_cast<LONG>(GetLastError()));
}

// The card's own clock overwrites the record's date and time of day; the
// record is then valid whatever the frame held.
void TakeCardTime(_VYR_TIME_REV_A& record, const SYSTEMTIME& cardTime)
{
    struct FIELD {
        WORD _VYR_TIME_REV_A::*pRecord;
        WORD SYSTEMTIME::*pCard;
    };
    static const FIELD kFields[] = {
        {&_VYR_TIME_REV_A::hours, &SYSTEMTIME::wHour}, {&_VYR_TIME_REV_A::minutes, &SYSTEMTIME::wMinute},
        {&_VYR_TIME_REV_A::seconds, &SYSTEMTIME::wSecond}, {&_VYR_TIME_REV_A::month, &SYSTEMTIME::wMonth},
        {&_VYR_TIME_REV_A::day, &SYSTEMTIME::wDay}, {&_VYR_TIME_REV_A::year, &SYSTEMTIME::wYear},
    };
    for (const FIELD& f : kFields)
        record.*f.pRecord = cardTime.*f.pCard;
    record.valid = 1;
}

// linkState as the serial event thread and the frame requests make it.
// Only the serial event thread brings the link up (128) or counts a drop;
// a frame request that went unanswered marks it failed (64) until one is
// answered, but only while the drops it started under are the current ones:
// an answer or a time-out from before a drop says nothing of the new port.
std::mutex g_linkStateLock;
unsigned long g_linkDrops = 0;  // guarded by g_linkStateLock
bool g_portUp = false;          // guarded: the serial event thread's view
bool g_frameUnanswered = false; // guarded: the last frame request's outcome

void PublishLinkStateLocked()
{
    StoreShared(g_vyrState.linkState, g_portUp && !g_frameUnanswered ? VYR_LINK_UP : VYR_LINK_FAILED);
}

void MarkFrameAnswer(bool bAnswered, unsigned long ulDrops)
{
    std::lock_guard<std::mutex> lock(g_linkStateLock);
    if (ulDrops != g_linkDrops || !g_portUp)
        return;
    g_frameUnanswered = !bAnswered;
    PublishLinkStateLocked();
}

// Set when the serial event thread loses the card: a lost card marks no
// second, so its loss is told without one.
HANDLE g_hLinkChanged = nullptr;

// Waits up to 5000 ms for the top of second; true when it came. A change
// of the link meanwhile is delivered on the way.
bool WaitForSecondOrLinkChange()
{
    const HANDLE hStart = g_vyrState.hTopOfSecondStartEvent;
    if (!hStart || !g_hLinkChanged)
        return WaitSignalled(hStart, 5000);
    const HANDLE ahWait[2] = {hStart, g_hLinkChanged};
    switch (WaitForMultipleObjects(2, ahWait, FALSE, 5000)) {
    case WAIT_OBJECT_0:
        return true;
    case WAIT_OBJECT_0 + 1:
        DeliverCallbacks(0, nullptr);
        return false;
    case WAIT_TIMEOUT:
        // A change that found no registration to hear it (the link went
        // down before the client registered) is told now.
        DeliverCallbacks(0, nullptr);
        return false;
    default:
        Sleep(5000);
        return false;
    }
}

// The card may have been reset while it was away and kept its defaults:
// the first link-up after each drop gets the stored configuration.
// PULPUSHED: the drop count of the last push (~0 before the first).
void PushAfterRestore(unsigned long& ulPushed)
{
    const unsigned long ulDrops = LinkDrops();
    if (ulDrops == ulPushed || !HasCardLink())
        return;
    ulPushed = ulDrops;
    PushConfiguration();
}

} // namespace

void CreateLinkChangeEvent()
{
    if (!g_hLinkChanged)
        g_hLinkChanged = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

void SignalLinkChange()
{
    if (g_hLinkChanged)
        SetEvent(g_hLinkChanged);
}

void EnterLinkThread() { g_linkThreadId.store(GetCurrentThreadId()); }

bool HasCardLink() { return g_linkReady.load(); }

// The serial event thread's side of the link's up and down.
void SetCardLinkReady(bool bReady) { g_linkReady.store(bReady); }

void SetCardLinkBusy(bool bBusy) { g_linkBusy.store(bBusy); }

void WriteCardMessage(const char* pszMessage)
{
    SerialPortSet* pPorts = LoadShared(g_vyrState.ports);
    if (!pPorts)
        return;
    VYR_PORT_LOCK();
    std::lock_guard<std::mutex> guard(g_cardPortGuard);
    // Looked at under the guard that the port is opened and closed under.
    if (g_linkBusy.load() && GetCurrentThreadId() != g_linkThreadId.load())
        return;
    pPorts->cardPort.WriteString(pszMessage, nullptr, nullptr, VYR_CARD_WRITE_TIMEOUT_MS);
}

bool OpenCardPortOn(int nPort)
{
    SerialPortSet* pPorts = LoadShared(g_vyrState.ports);
    if (!pPorts)
        return false;
    std::lock_guard<std::mutex> guard(g_cardPortGuard);
    return fnSerialComPortInit(pPorts, nPort);
}

void CloseCardPort()
{
    SerialPortSet* pPorts = LoadShared(g_vyrState.ports);
    if (!pPorts)
        return;
    std::lock_guard<std::mutex> guard(g_cardPortGuard);
    pPorts->cardPort.Close();
}

void SetLinkUp()
{
    std::lock_guard<std::mutex> lock(g_linkStateLock);
    g_portUp = true;
    g_frameUnanswered = false;
    PublishLinkStateLocked();
}

void SetLinkLost()
{
    std::lock_guard<std::mutex> lock(g_linkStateLock);
    ++g_linkDrops;
    g_portUp = false;
    g_frameUnanswered = false;
    PublishLinkStateLocked();
}

unsigned long LinkDrops()
{
    std::lock_guard<std::mutex> lock(g_linkStateLock);
    return g_linkDrops;
}

void ReadLinkReport(DWORD* pdwState, unsigned long* pulDrops)
{
    std::lock_guard<std::mutex> lock(g_linkStateLock);
    *pdwState = LoadShared(g_vyrState.linkState);
    *pulDrops = g_linkDrops;
}

void SignalAnswer(char cLetter, bool bAccepted)
{
    {
        std::lock_guard<std::mutex> lock(g_requestLock);
        SignalSlot(g_frameSlot, cLetter, bAccepted);
        SignalSlot(g_secondSlot, cLetter, bAccepted);
        SignalSlot(g_responseSlot, cLetter, bAccepted);
    }
    g_answerArrived.notify_all();
}

void ResetAwaitedLetters()
{
    std::lock_guard<std::mutex> lock(g_requestLock);
    g_vyrState.frameAwait = 0;
    g_vyrState.secondAwait = 0;
    g_vyrState.responseAwait = 0;
}

void OnTopOfSecond()
{
    CRaisedPriority priority;
    LARGE_INTEGER liFrequency, liNow;
    QueryPerformanceFrequency(&liFrequency);
    QueryPerformanceCounter(&liNow);
    const LONGLONG llLast = LoadShared(g_vyrState.topOfSecondCount);
    // A second mark within 300 ms of the last accepted one is ignored (a
    // card that marks with a short pulse changes DSR twice).
    if (liNow.QuadPart > llLast && (liNow.QuadPart - llLast) / (liFrequency.QuadPart / 1000) < 300)
        return;
    SetDtr(SETDTR);
    StoreShared(g_vyrState.topOfSecondCount, liNow.QuadPart);
    if (g_vyrState.hTopOfSecondStartEvent)
        SetEvent(g_vyrState.hTopOfSecondStartEvent);
    priority.Restore();
    // The card measures a pulse of about 2 ms as the acknowledgement.
    Sleep(2);
    SetDtr(CLRDTR);
}

void OnFrameAlarm()
{
    {
        CRaisedPriority priority;
        LARGE_INTEGER liNow;
        QueryPerformanceCounter(&liNow);
        StoreShared(g_vyrState.frameAlarmCount, liNow.QuadPart);
    }
    if (g_vyrState.hFrameAlarmEvent)
        SetEvent(g_vyrState.hFrameAlarmEvent);
}

DWORD PollTimeFrame(LONGLONG llReferenceCount, _VYR_TIME_REV_A* pRecord)
{
    BYTE bTimeCodeStatus = 0;
    return PollTimeFrame(llReferenceCount, pRecord, &bTimeCodeStatus);
}

DWORD PollTimeFrame(LONGLONG llReferenceCount, _VYR_TIME_REV_A* pRecord, BYTE* pbTimeCodeStatus)
{
    // Without the link nothing is sent and nobody could answer.
    if (!HasCardLink())
        return 3;
    const unsigned long ulDrops = LinkDrops();
    if (Request(g_frameSlot, 'j', 'k') == Answer::None) {
        MarkFrameAnswer(false, ulDrops);
        return 3;
    }
    // The card answers again: the link is up (reported to clients once).
    MarkFrameAnswer(true, ulDrops);
    // A rejected frame report leaves the previous frame, which is decoded again.
    const FRAME_SNAPSHOT snapshot = LoadFrameSnapshot();
    BYTE abFrame[8];
    FormFrameBytes(snapshot, abFrame);
    DecodeTimeFrame(snapshot.frameStatus, abFrame, llReferenceCount, pRecord);
    *pbTimeCodeStatus = snapshot.timeCodeStatus;
    return 0;
}

DWORD WINAPI TopOfSecondThread(LPVOID lpParameter)
{
    (void)lpParameter;
    // Read before the link is looked at: a drop after it changes the count.
    unsigned long ulPushed = LinkDrops();
    if (!HasCardLink())
        ulPushed = ~0ul;
    Request(g_secondSlot, 'd', 'e');
    PushConfiguration();
    for (;;) {
        while (!WaitForSecondOrLinkChange())
            PushAfterRestore(ulPushed);
        ResetEvent(g_vyrState.hTopOfSecondStartEvent);
        PushAfterRestore(ulPushed);

        // Without an accepted time report there is no card time for this
        // second: a rejected one would deliver the previous second's time
        // as valid, so the second is skipped as if no answer had come.
        if (Request(g_secondSlot, 'a', 'b') != Answer::Accepted)
            continue;
        if (Request(g_secondSlot, 'd', 'e') == Answer::None)
            continue;

        _VYR_TIME_REV_A record = {};
        record.referenceCount = LoadShared(g_vyrState.topOfSecondCount);
        PollTimeFrame(record.referenceCount, &record);

        const SYSTEMTIME cardTime = LoadCardTime();
        TakeCardTime(record, cardTime);

        DWORD dwBits = VYR_CB_TOP_OF_SECOND;
        if (cardTime.wSecond == 30)
            dwBits |= VYR_CB_HALF_MINUTE;
        BYTE abStatus[VYR_STATUS_REPORT_SIZE];
        LoadStatusReport(abStatus);
        const signed char cStatus = static_cast<signed char>(abStatus[0]);
        if (cStatus != g_vyrState.lastTimeCodeStatus) {
            if (cStatus == 3)
                dwBits |= VYR_CB_LOCK_GAINED;
            if (g_vyrState.lastTimeCodeStatus == 3)
                dwBits |= VYR_CB_LOCK_LOST;
            g_vyrState.lastTimeCodeStatus = cStatus;
        }
        DeliverCallbacks(dwBits, &record);
    }
}

DWORD WINAPI FrameAlarmThread(LPVOID lpParameter)
{
    (void)lpParameter;
    for (;;) {
        while (!WaitSignalled(g_vyrState.hFrameAlarmEvent, 5000)) {
        }
        ResetEvent(g_vyrState.hFrameAlarmEvent);
        _VYR_TIME_REV_A record = {};
        record.referenceCount = LoadShared(g_vyrState.frameAlarmCount);
        PollTimeFrame(record.referenceCount, &record);
        DeliverCallbacks(VYR_CB_FRAME_ALARM_EX | VYR_CB_FRAME_ALARM, &record);
    }
}
