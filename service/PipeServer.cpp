// The pipe server: ten instances of one message-mode pipe, each a small
// state machine driven by overlapped I/O from the service thread's wait.
#include "PipeServer.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "VyrService.h"
#include "Watchdog.h"

// GetDataToWriteToClient copies the history behind the header without checking the room, so the
// fit is settled at compile time.
static_assert(sizeof(PIPE_CONTROL) + sizeof(TIMESET_HISTORY) <= VYR_PIPE_BUFFER_BYTES);

namespace {

const WCHAR kSystemError[] = L"!!!SYSTEM ERROR=";

// As ConnectToNewClient, and tells whether a client was there already. A
// failure is printed only when BREPORT is set.
int ConnectPipe(HANDLE hPipe, LPOVERLAPPED lpo, bool* pConnected, bool bReport = true)
{
    *pConnected = false;
    lpo->Offset = 0;
    lpo->OffsetHigh = 0;
    // An overlapped connect returns 0; anything else is an error.
    if (ConnectNamedPipe(hPipe, lpo)) {
        if (bReport)
            std::printf("ConnectNamedPipe failed with %lu.\n", static_cast<unsigned long>(GetLastError()));
        return 0;
    }
    switch (GetLastError()) {
    case ERROR_IO_PENDING:
        return 1;
    case ERROR_PIPE_CONNECTED:
        // No completion will come for this connect: the event says so.
        if (SetEvent(lpo->hEvent)) {
            *pConnected = true;
            return 0;
        }
        break;
    default:
        break;
    }
    if (bReport)
        std::printf("ConnectNamedPipe failed with %lu.\n", static_cast<unsigned long>(GetLastError()));
    return 0;
}

// The instance's overlapped result, without waiting. An event signalled
// while the operation is still under way is put back, and the result looked
// at once more, so that a completion in between is not lost.
BOOL TakeOverlappedResult(PIPEINST* pInst, DWORD* pBytes)
{
    if (GetOverlappedResult(pInst->hPipeInst, &pInst->oOverlap, pBytes, FALSE))
        return TRUE;
    if (GetLastError() != ERROR_IO_INCOMPLETE)
        return FALSE;
    ResetEvent(pInst->oOverlap.hEvent);
    // A completion after the reset signals the event again, so if this look still finds the
    // operation incomplete, the next wait will catch it.
    return GetOverlappedResult(pInst->hPipeInst, &pInst->oOverlap, pBytes, FALSE);
}

} // namespace

// Nonzero means that a connect is pending. Zero covers both an error and a client already
// connected, which is why OfferPipeInstance uses ConnectPipe instead.
int ConnectToNewClient(HANDLE hPipe, LPOVERLAPPED lpo)
{
    bool bConnected = false;
    return ConnectPipe(hPipe, lpo, &bConnected);
}

// Who was refused lately: one entry per user per quiet spell, for a bounded
// number of users.
class CVyrPipeRefusals {
public:
    // True when a refusal of USER at NOWTICK is to be written.
    bool ShouldLog(const std::wstring& user, ULONGLONG nowTick)
    {
        for (Entry& e : entries) {
            if (e.user == user) {
                // The tick moves only when an entry is written. Suppressed refusals do not prolong
                // the quiet spell, so a client that keeps trying is still logged once per spell.
                if (nowTick - e.tick < VYR_REFUSAL_QUIET_MS)
                    return false;
                e.tick = nowTick;
                return true;
            }
        }
        if (entries.size() < VYR_REFUSAL_USERS) {
            entries.push_back({user, nowTick});
            return true;
        }
        // Full: the user refused longest ago gives way.
        Entry* oldest = &entries[0];
        // The ticks are those of the last written refusals. A user pushed out here counts as new
        // at the next refusal and is logged at once.
        for (Entry& e : entries)
            if (e.tick < oldest->tick)
                oldest = &e;
        *oldest = {user, nowTick};
        return true;
    }

private:
    struct Entry {
        std::wstring user;
        ULONGLONG tick;
    };
    std::vector<Entry> entries;
};

void CVyrService::SetUpPipeInstances()
{
    if (!pPipeRefusals)
        pPipeRefusals = new CVyrPipeRefusals();
    for (DWORD i = 0; i < VYR_PIPE_INSTANCES; ++i) {
        hWaitEvents[i] = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        pipeInstances[i].oOverlap.hEvent = hWaitEvents[i];
    }
    for (DWORD i = 0; i < VYR_PIPE_INSTANCES; ++i) {
        if (!hWaitEvents[i])
            continue; // reported by the check of the events that follows
        MakePipeInstance(i);
    }
}

bool CVyrService::MakePipeInstance(DWORD i)
{
    PIPEINST& inst = pipeInstances[i];
    auto dead = [&](LPCWSTR text) {
        // Made again at a pace; logged the first time only.
        if (!bPipeFailureLogged)
            LogEventX(EVENTLOG_ERROR_TYPE, 1003, kSystemError, text, nullptr);
        bPipeFailureLogged = true;
        inst.state = 0;
        pipeResume[i] = false;
        ResetEvent(inst.oOverlap.hEvent);
        const ULONGLONG due = GetTickCount64() + VYR_PIPE_RETRY_MS;
        pipeRetryTick[i] = due ? due : 1;
        return false;
    };
    if (!pPipeSecurity && !ConvertStringSecurityDescriptorToSecurityDescriptorW(VYR_PIPE_SDDL, SDDL_REVISION_1,
                                                                                &pPipeSecurity, nullptr)) {
        pPipeSecurity = nullptr;
        return dead(L"Unable to create a required security descriptor.");
    }
    SECURITY_ATTRIBUTES sa;
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = pPipeSecurity;
    sa.bInheritHandle = FALSE;

    WCHAR name[1024];
    std::swprintf(name, 1024, L"\\\\.\\pipe\\%ls", VYR_PIPE_NAME);
    // The first instance must be the name's first: a name someone else
    // made before us is theirs, not a pipe to serve clients on.
    bool bFirst = true;
    for (const PIPEINST& other : pipeInstances)
        bFirst = bFirst && !other.hPipeInst;
    inst.hPipeInst =
        CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (bFirst ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                         VYR_PIPE_INSTANCES, VYR_PIPE_IO_BYTES, VYR_PIPE_IO_BYTES, VYR_PIPE_TIMEOUT_MS, &sa);
    if (inst.hPipeInst == INVALID_HANDLE_VALUE) {
        inst.hPipeInst = nullptr;
        return dead(L"Creation of named pipe instance failed");
    }
    pipeRetryTick[i] = 0;
    bool bAllMade = true;
    for (const PIPEINST& other : pipeInstances)
        bAllMade = bAllMade && other.hPipeInst;
    if (bAllMade)
        bPipeFailureLogged = false;
    OfferPipeInstance(i);
    return true;
}

void CVyrService::OfferPipeInstance(DWORD i)
{
    PIPEINST& inst = pipeInstances[i];
    bool bConnected = false;
    // An instance being retried has had its failure printed already.
    inst.fPendingIO = ConnectPipe(inst.hPipeInst, &inst.oOverlap, &bConnected, pipeRetryTick[i] == 0);
    inst.state = 0;
    pipeResume[i] = false;
    if (inst.fPendingIO || bConnected) {
        pipeRetryTick[i] = 0;
        return;
    }
    // Dead until offered anew: its event must not keep the service thread
    // busy in the meantime.
    ResetEvent(inst.oOverlap.hEvent);
    const ULONGLONG due = GetTickCount64() + VYR_PIPE_RETRY_MS;
    pipeRetryTick[i] = due ? due : 1;
}

DWORD CVyrService::RetryDeadPipeInstances(ULONGLONG nowTick)
{
    DWORD dwNext = INFINITE;
    auto due = [&](ULONGLONG tick) {
        const ULONGLONG left = tick > nowTick ? tick - nowTick : 0;
        if (left < dwNext)
            dwNext = static_cast<DWORD>(left);
    };
    for (DWORD i = 0; i < VYR_PIPE_INSTANCES; ++i) {
        PIPEINST& inst = pipeInstances[i];
        if (!inst.oOverlap.hEvent)
            continue;
        if (pipeRetryTick[i] && nowTick >= pipeRetryTick[i]) {
            if (!inst.hPipeInst) {
                MakePipeInstance(i);
            } else {
                // A client that came and went before the connect still
                // holds the instance until it is disconnected.
                DisconnectNamedPipe(inst.hPipeInst);
                OfferPipeInstance(i);
            }
        }
        if (pipeRetryTick[i]) {
            due(pipeRetryTick[i]);
            continue;
        }
        if (inst.state >= 1 && inst.state <= 3) {
            if (nowTick - pipeActivityTick[i] >= VYR_PIPE_IDLE_MS)
                DropIdlePipeClient(i);
            else
                due(pipeActivityTick[i] + VYR_PIPE_IDLE_MS);
        }
    }
    return dwNext;
}

void CVyrService::DropIdlePipeClient(DWORD i)
{
    PIPEINST& inst = pipeInstances[i];
    // The transfer under way must be over before its OVERLAPPED serves the
    // next connect.
    if (!pipeResume[i] && CancelIoEx(inst.hPipeInst, &inst.oOverlap)) {
        DWORD bytes = 0;
        GetOverlappedResult(inst.hPipeInst, &inst.oOverlap, &bytes, TRUE);
    }
    DisconnectAndReconnect(i);
}

void CVyrService::DisconnectAndReconnect(DWORD i)
{
    if (!DisconnectNamedPipe(pipeInstances[i].hPipeInst))
        LogEventX(EVENTLOG_ERROR_TYPE, 1003, kSystemError, L"Failed to disconnect pipe instance.", nullptr);
    // Offered even when the disconnect failed; if the connect then fails too, the instance goes to
    // the timed retry instead of being lost.
    OfferPipeInstance(i);
}

void CVyrService::ClosePipeInstances()
{
    for (PIPEINST& inst : pipeInstances) {
        if (!inst.hPipeInst)
            continue;
        // A connect or transfer still under way would complete into this
        // object's memory after it is freed: it is ended, and waited for,
        // first.
        if (CancelIoEx(inst.hPipeInst, &inst.oOverlap)) {
            DWORD bytes = 0;
            GetOverlappedResult(inst.hPipeInst, &inst.oOverlap, &bytes, TRUE);
        }
        DisconnectNamedPipe(inst.hPipeInst);
        CloseHandle(inst.hPipeInst);
        inst.hPipeInst = nullptr;
    }
    if (pPipeSecurity) {
        LocalFree(pPipeSecurity);
        pPipeSecurity = nullptr;
    }
    delete pPipeRefusals;
    pPipeRefusals = nullptr;
}

bool CVyrService::PipeTransferDone(DWORD i, BOOL bSuccess, DWORD bytes)
{
    PIPEINST& inst = pipeInstances[i];
    if (!bSuccess)
        return false;
    switch (inst.state) {
    case 1: {
        // Exactly one header; anything else puts client and server out of
        // step.
        if (bytes != sizeof(PIPE_CONTROL))
            return false;
        pipeActivityTick[i] = GetTickCount64();
        PIPE_CONTROL header;
        std::memcpy(&header, inst.buffer, sizeof header);
        inst.currentCommand = header.command;
        pipeDataBytes[i] = 0;
        inst.state = header.length ? 2 : 3;
        return true;
    }
    case 2:
        if (bytes < 1)
            return false;
        pipeActivityTick[i] = GetTickCount64();
        pipeDataBytes[i] = bytes;
        inst.state = 3;
        return true;
    case 3:
        if (bytes != inst.bytesToWrite)
            return false;
        pipeActivityTick[i] = GetTickCount64();
        inst.state = 1;
        return true;
    default:
        return false;
    }
}

void CVyrService::HandleAsyncPipeEvent(DWORD eventIdx)
{
    if (eventIdx >= VYR_PIPE_INSTANCES)
        return;
    PIPEINST& inst = pipeInstances[eventIdx];
    if (pipeRetryTick[eventIdx]) {
        ResetEvent(inst.oOverlap.hEvent);
        return;
    }
    if (pipeResume[eventIdx]) {
        // The service signalled this itself: the next operation is still
        // to be started.
        pipeResume[eventIdx] = false;
        ProcessPipeCommand(eventIdx);
        return;
    }
    if (inst.state == 0) {
        // A client that came in before the connect call leaves no
        // overlapped result to take.
        DWORD bytes = 0;
        if (!inst.fPendingIO || TakeOverlappedResult(&inst, &bytes)) {
            pipeActivityTick[eventIdx] = GetTickCount64();
            inst.state = 1;
            ProcessPipeCommand(eventIdx);
            return;
        }
        if (GetLastError() == ERROR_IO_INCOMPLETE)
            return;
        LogEventX(EVENTLOG_ERROR_TYPE, 1003, kSystemError, L"Connection error on pipe instance.", nullptr);
        DisconnectAndReconnect(eventIdx);
        return;
    }
    DWORD bytes = 0;
    const BOOL bSuccess = TakeOverlappedResult(&inst, &bytes);
    if (!bSuccess && GetLastError() == ERROR_IO_INCOMPLETE)
        return;
    if (PipeTransferDone(eventIdx, bSuccess, bytes))
        ProcessPipeCommand(eventIdx);
    else
        DisconnectAndReconnect(eventIdx);
}

// Starts the operation that belongs to the current state, and goes on as long as operations finish
// at once. It must be called with no operation outstanding on the instance, since the buffer and
// the OVERLAPPED are reused.
void CVyrService::ProcessPipeCommand(DWORD eventIdx)
{
    PIPEINST& inst = pipeInstances[eventIdx];
    // Operations that complete at once are chained here, up to a bound;
    // then the service thread gets back to its wait, and to the others.
    for (int chained = 0;; ++chained) {
        if (chained == VYR_PIPE_CHAIN_LIMIT) {
            // The flag and the signal belong together: the signal brings the thread back to
            // HandleAsyncPipeEvent, and the flag tells it that no transfer has completed since.
            pipeResume[eventIdx] = true;
            SetEvent(inst.oOverlap.hEvent);
            return;
        }
        DWORD bytes = 0;
        BOOL bSuccess = FALSE;
        switch (inst.state) {
        case 1:
        case 2:
            // A data message overwrites the header at the buffer's start.
            bSuccess = ReadFile(inst.hPipeInst, inst.buffer, VYR_PIPE_BUFFER_BYTES, &bytes, &inst.oOverlap);
            break;
        case 3:
            // Runs once per reply, as a pending write is later settled without coming back here.
            // The command is carried out before its reply is sent, so a failed write does not undo
            // it.
            GetDataToWriteToClient(&inst);
            bSuccess = WriteFile(inst.hPipeInst, inst.buffer, inst.bytesToWrite, &bytes, &inst.oOverlap);
            break;
        default:
            DisconnectAndReconnect(eventIdx);
            return;
        }
        // The system now owns the buffer and the OVERLAPPED until the event is signalled; nothing
        // may touch them before that.
        if (!bSuccess && GetLastError() == ERROR_IO_PENDING)
            return;
        // Finished or failed at once. The signal left by a finished transfer does no harm, because
        // starting the next operation clears it.
        if (!PipeTransferDone(eventIdx, bSuccess, bytes)) {
            DisconnectAndReconnect(eventIdx);
            return;
        }
    }
}

// Gives the other instances their turn after EVENTIDX, which is itself left out. A wait on several
// events reports the lowest signalled index, so busy low instances could otherwise starve the high
// ones. With ten instances and EVENTIDX 7 the order is 8, 9, 0 and on to 6.
void CVyrService::ServeSignalledPipeInstances(DWORD eventIdx)
{
    for (DWORD n = 1; n < VYR_PIPE_INSTANCES; ++n) {
        const DWORD i = (eventIdx + n) % VYR_PIPE_INSTANCES;
        // A wait of 0 only polls, and does not consume the signal of a manual-reset event.
        if (hWaitEvents[i] && WaitForSingleObject(hWaitEvents[i], 0) == WAIT_OBJECT_0)
            HandleAsyncPipeEvent(i);
    }
}

void CVyrService::CopyHistory(TIMESET_HISTORY* pOut)
{
    // The lock makes the copy a consistent whole; the slower pipe write then works from the copy
    // without holding it.
    std::lock_guard<std::mutex> lock(recordsLock);
    *pOut = timesetHistory;
}

void CVyrService::CopyStatistics(ZIDI_STATISTICS* pOut)
{
    std::lock_guard<std::mutex> lock(recordsLock);
    *pOut = zidiStatistics;
}

void CVyrService::BuildCurrentTime(VYRSYNC_IPC_CURTIME* pOut)
{
    std::memset(pOut, 0, sizeof *pOut);
    CVyrTime* pTime = pCVyrTime;
    VYR_RECEIVED_TIME received{};
    LONGLONG stamp = 0;
    pTime->GetReceivedTime(&received, &stamp);

    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    LONGLONG ticksPerMs = frequency.QuadPart / 1000;
    if (ticksPerMs <= 0)
        ticksPerMs = 1;
    const DWORD elapsed = static_cast<DWORD>((counter.QuadPart - stamp) / ticksPerMs);
    const DWORD seconds = elapsed / 1000;
    const DWORD rest = elapsed - seconds * 1000;

    pOut->seconds = seconds;
    pOut->received.wYear = received.year;
    pOut->received.wMonth = received.month;
    pOut->received.wDay = received.day;
    pOut->received.wHour = received.hour;
    pOut->received.wMinute = received.minute;
    pOut->received.wSecond = received.second;

    pOut->estimatedUtc = pOut->received;
    if (seconds)
        pTime->pTzLib->GetTimeDateFromSecondsSince1980(pTime->pTzLib->GetSecondsSince1980(&pOut->received) + seconds,
                                                       &pOut->estimatedUtc);
    pOut->estimatedUtc.wMilliseconds = static_cast<WORD>(rest);
    pOut->estimatedUtc.wReserved = 0;

    _WCATIME local{};
    if (pTime->pTzLib->UTCToLocalTime(&pOut->estimatedUtc, &pTime->localZone, &local)) {
        SYSTEMTIME& st = pOut->estimatedLocal;
        st.wYear = local.wYear;
        st.wMonth = local.wMonth;
        st.wDayOfWeek = local.wDayOfWeek;
        st.wDay = local.wDay;
        st.wHour = local.wHour;
        st.wMinute = local.wMinute;
        st.wSecond = local.wSecond;
        st.wMilliseconds = local.wMilliseconds;
    }

    DWORD timeSetCount;
    {
        std::lock_guard<std::mutex> lock(recordsLock);
        timeSetCount = zidiStatistics.timeSetCount;
    }
    BYTE state = 1;
    BYTE reason = 1;
    if (timeSetCount == 0) {
        state = 2;
        reason = 5;
    } else if (wdVyrIntWarn) {
        reason = 2;
    } else if (pTime->timeValid) {
        auto getLockStatus = VyrLibraryEntry<PFN_VYR_ApiGetLockStatus>("VYR_ApiGetLockStatus");
        if (getLockStatus) {
            API_LAST_LOCK_STATUS lockStatus{};
            getLockStatus(&lockStatus);
            BYTE first;
            std::memcpy(&first, &lockStatus, 1);
            if (first == 3 || first == 4) {
                state = 0;
                reason = 0;
            }
        }
    }
    pOut->state = state;
    pOut->reason = reason;
}

bool CVyrService::PipeClientMayChangeCard(PIPEINST* pipeInst, DWORD dwCommand)
{
    // Who the client is, learned under its identity for as short as
    // possible; a client that cannot be told is refused.
    HANDLE hToken = nullptr;
    if (ImpersonateNamedPipeClient(pipeInst->hPipeInst)) {
        if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &hToken))
            hToken = nullptr;
        if (!RevertToSelf()) {
            // This thread would go on as the client: it must not run
            // another step. The pipe is not served from here on.
            if (hToken)
                CloseHandle(hToken);
            LogEventX(EVENTLOG_ERROR_TYPE, 1003, kSystemError,
                      L"The service thread could not stop acting as a pipe client and has ended.", nullptr);
            ExitThread(1);
        }
    }

    bool bAllowed = false;
    PSID pUser = nullptr;
    alignas(8) BYTE info[512];
    if (hToken) {
        SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
        PSID pAdmins = nullptr;
        PSID pSystem = nullptr;
        BOOL bMember = FALSE;
        if (AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0,
                                     0, 0, 0, &pAdmins) &&
            CheckTokenMembership(hToken, pAdmins, &bMember) && bMember)
            bAllowed = true;
        bMember = FALSE;
        if (!bAllowed &&
            AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &pSystem) &&
            CheckTokenMembership(hToken, pSystem, &bMember) && bMember)
            bAllowed = true;
        if (pAdmins)
            FreeSid(pAdmins);
        if (pSystem)
            FreeSid(pSystem);
        DWORD len = 0;
        if (!bAllowed && GetTokenInformation(hToken, TokenUser, info, sizeof info, &len))
            pUser = reinterpret_cast<TOKEN_USER*>(info)->User.Sid;
        CloseHandle(hToken);
    }
    if (bAllowed)
        return true;

    // The rate limit goes by the SID's text, which costs nothing; only an
    // entry that is written pays for the account's name, whose lookup may
    // ask a slow domain controller.
    std::wstring sidText = L"(unknown user)";
    LPWSTR pSidText = nullptr;
    if (pUser && ConvertSidToStringSidW(pUser, &pSidText)) {
        sidText = pSidText;
        LocalFree(pSidText);
    }
    if (!pPipeRefusals || !pPipeRefusals->ShouldLog(sidText, GetTickCount64()))
        return false;
    std::wstring user = sidText;
    WCHAR name[256];
    WCHAR domain[256];
    DWORD nameLen = 256;
    DWORD domainLen = 256;
    SID_NAME_USE use;
    if (pUser && LookupAccountSidW(nullptr, pUser, name, &nameLen, domain, &domainLen, &use))
        user = domainLen ? std::wstring(domain) + L"\\" + name : std::wstring(name);
    WCHAR text[512];
    std::swprintf(text, 512, L"Pipe command %lu refused to %ls: only administrators may change the card.",
                  static_cast<unsigned long>(dwCommand), user.c_str());
    LogEventX(EVENTLOG_WARNING_TYPE, 1003, kSystemError, text, nullptr);
    return false;
}

void CVyrService::GetDataToWriteToClient(PIPEINST* pipeInst)
{
    const DWORD i = static_cast<DWORD>(pipeInst - pipeInstances);
    const DWORD dwCommand = pipeInst->currentCommand;
    const DWORD dataBytes = i < VYR_PIPE_INSTANCES ? pipeDataBytes[i] : 0;
    BYTE* data = pipeInst->buffer + sizeof(PIPE_CONTROL);
    DWORD length = 0;

    switch (dwCommand) {
    case VYR_PIPE_CMD_HELLO: {
        const DWORD values[2] = {1, 2};
        std::memcpy(data, values, sizeof values);
        length = sizeof values;
        break;
    }
    case VYR_PIPE_CMD_HISTORY: {
        TIMESET_HISTORY history;
        CopyHistory(&history);
        std::memcpy(data, &history, sizeof history);
        length = sizeof history;
        break;
    }
    case VYR_PIPE_CMD_CURTIME: {
        VYRSYNC_IPC_CURTIME now;
        BuildCurrentTime(&now);
        std::memcpy(data, &now, sizeof now);
        length = sizeof now;
        break;
    }
    case VYR_PIPE_CMD_STATISTICS: {
        ZIDI_STATISTICS stats;
        CopyStatistics(&stats);
        std::memcpy(data, &stats, sizeof stats);
        length = sizeof stats;
        break;
    }
    case VYR_PIPE_CMD_RECALIBRATE:
        if (PipeClientMayChangeCard(pipeInst, dwCommand)) {
            auto recalibrate = VyrLibraryEntry<PFN_VYR_ApiRequestRecalibration>("VYR_ApiRequestRecalibration");
            if (recalibrate)
                recalibrate();
        }
        break;
    case VYR_PIPE_CMD_SET_CARD_TIME:
        // Only a request that carries the date and time the card uses; the
        // buffer's start holds the request data.
        if (dataBytes >= VYR_SETTIME_USED_BYTES && PipeClientMayChangeCard(pipeInst, dwCommand)) {
            auto setDateTime = VyrLibraryEntry<PFN_VYR_ApiSetDateTime>("VYR_ApiSetDateTime");
            if (setDateTime) {
                SYSTEMTIME st;
                std::memcpy(&st, pipeInst->buffer, sizeof st);
                setDateTime(&st);
            }
        }
        break;
    case VYR_PIPE_CMD_FIRMWARE: {
        const VYR_FIRMWARE_REPLY version = {firmwareMajor, firmwareMinor, firmwareRevision};
        std::memcpy(data, &version, sizeof version);
        length = sizeof version;
        break;
    }
    case VYR_PIPE_CMD_LOCK_STATUS: {
        API_LAST_LOCK_STATUS lockStatus{};
        auto getLockStatus = VyrLibraryEntry<PFN_VYR_ApiGetLockStatus>("VYR_ApiGetLockStatus");
        if (getLockStatus)
            getLockStatus(&lockStatus);
        std::memcpy(data, &lockStatus, sizeof lockStatus);
        length = sizeof lockStatus;
        break;
    }
    default:
        // 24, 25, 26 and unknown commands: the header alone keeps client and
        // server in step.
        break;
    }
    // The data of every reply but the header-only ones is written above, in
    // full; the rest of the buffer is not sent.
    const PIPE_CONTROL header = {dwCommand, length};
    std::memcpy(pipeInst->buffer, &header, sizeof header);
    pipeInst->bytesToWrite = static_cast<DWORD>(sizeof header) + length;
}
