#include "VyrMessages.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "CSerial.h"
#include "VyrLink.h"
#include "VyrProcessState.h"
#include "VyrShared.h"

void SendCardMessage(const char* pszMessage) { WriteCardMessage(pszMessage); }

void SendLetter(char cLetter)
{
    char szMessage[8];
    std::snprintf(szMessage, sizeof(szMessage), VYR_FMT_LETTER, cLetter);
    SendCardMessage(szMessage);
}

void SendAcknowledge() { SendLetter('Y'); }

void SendReject(char cKind)
{
    char szMessage[32];
    std::snprintf(szMessage, sizeof(szMessage), VYR_FMT_REJECT, 'Z', cKind, 2);
    SendCardMessage(szMessage);
}

void SendDateTime(char cLetter, const SYSTEMTIME& st)
{
    char szMessage[256];
    std::snprintf(szMessage, sizeof(szMessage), VYR_FMT_DATE_TIME, cLetter, st.wMonth, st.wDay, st.wYear, st.wHour,
                  st.wMinute, st.wSecond, st.wMilliseconds);
    SendCardMessage(szMessage);
}

void AnswerTimeRequest()
{
    SerialPortSet* pPorts = LoadShared(g_vyrState.ports);
    if (!pPorts)
        return;
    // The lock is taken before the clock is read, so that the time sent is
    // not older than the wait for the port.
    VYR_PORT_LOCK();
    SYSTEMTIME st;
    GetSystemTime(&st);
    char szMessage[128];
    std::snprintf(szMessage, sizeof(szMessage), VYR_FMT_DATE_TIME, 'b', st.wMonth, st.wDay, st.wYear, st.wHour,
                  st.wMinute, st.wSecond, st.wMilliseconds);
    pPorts->cardPort.WriteString(szMessage, nullptr, nullptr, VYR_CARD_WRITE_TIMEOUT_MS);
}

namespace {

// Magnitude of a signed minute count, in seconds, as the card takes it.
unsigned long SecondsOf(LONG lMinutes)
{
    DWORD dwMagnitude = lMinutes < 0 ? 0u - static_cast<DWORD>(lMinutes) : static_cast<DWORD>(lMinutes);
    return static_cast<unsigned long>(static_cast<DWORD>(dwMagnitude * 60u));
}

bool IsUtcZone(const TIME_ZONE_INFORMATION& tz)
{
    return tz.Bias == 0 && tz.StandardBias == 0 && tz.DaylightBias == 0 && tz.StandardDate.wMonth == 0 &&
           tz.DaylightDate.wMonth == 0;
}

} // namespace

int FormatTimeCodeConfiguration(char* pszBuffer, std::size_t cbBuffer, const REGISTRY_KEYS& keys)
{
    const TIME_ZONE_INFORMATION& tz = keys.sourceTimeZone;
    const SYSTEMTIME& dl = tz.DaylightDate;
    const SYSTEMTIME& sd = tz.StandardDate;
    return std::snprintf(pszBuffer, cbBuffer, VYR_FMT_TIME_CODE_CONFIG, 'm', static_cast<unsigned>(keys.timeCodeSourceSmpte & 0xFFu),
                         static_cast<unsigned>(keys.timeCodeSourceIrig & 0xFFu), IsUtcZone(tz) ? 1u : 0u, tz.Bias < 0 ? 1u : 0u,
                         SecondsOf(tz.Bias), SecondsOf(tz.DaylightBias), 0u, unsigned{dl.wMonth}, unsigned{dl.wDay},
                         unsigned{dl.wYear}, unsigned{dl.wDayOfWeek}, unsigned{dl.wHour}, unsigned{dl.wMinute},
                         unsigned{dl.wSecond}, unsigned{sd.wMonth}, unsigned{sd.wDay}, unsigned{sd.wYear},
                         unsigned{sd.wDayOfWeek}, unsigned{sd.wHour}, unsigned{sd.wMinute}, unsigned{sd.wSecond});
}

int FormatNmeaConfiguration(char* pszBuffer, std::size_t cbBuffer, BOOL bCardPortOutput, DWORD dwBaudRate,
                            DWORD dwBitMap)
{
    // Each selected sentence is carried as its code: ZDA 1, GGA 2, GLL 3,
    // VTG 4, GSA 5, GSV 6, GST 7, RMC 8. GST alone does not turn the output on.
    auto code = [dwBitMap](int nBit, int nCode) { return (dwBitMap >> nBit) & 1u ? nCode : 0; };
    return std::snprintf(pszBuffer, cbBuffer, VYR_FMT_NMEA_CONFIG, 'p', bCardPortOutput ? 1 : 0,
                         static_cast<int>(dwBaudRate), (dwBitMap & 0x7Fu) ? 1 : 0, code(0, 1), code(2, 2), code(3, 3),
                         code(6, 4), code(4, 5), code(1, 6), code(7, 7), code(5, 8));
}

void SendTimeCodeConfiguration(const REGISTRY_KEYS& keys)
{
    char szMessage[256];
    FormatTimeCodeConfiguration(szMessage, sizeof(szMessage), keys);
    SendCardMessage(szMessage);
}

void SendNmeaConfiguration(BOOL bCardPortOutput, DWORD dwBaudRate, DWORD dwBitMap)
{
    char szMessage[128];
    FormatNmeaConfiguration(szMessage, sizeof(szMessage), bCardPortOutput, dwBaudRate, dwBitMap);
    SendCardMessage(szMessage);
    Sleep(100);
}

void ParseReportFields(const char* pszPayload, DWORD* pdwFields, int nCount)
{
    const char* p = pszPayload;
    for (int i = 0; i < nCount; ++i) {
        unsigned long long ullValue = 0;
        int nDigits = 0;
        while (nDigits < 31 && *p >= '0' && *p <= '9') {
            // Saturate rather than wrap: a value past 2^32 - 1 must fail
            // its range check instead of passing as a small number.
            if (ullValue <= 0xFFFFFFFFull)
                ullValue = ullValue * 10 + static_cast<unsigned>(*p - '0');
            ++p;
            ++nDigits;
        }
        pdwFields[i] = nDigits == 0 ? VYR_NO_DIGITS
                                    : (ullValue > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(ullValue));
        // The separator is skipped whatever it is, but never the end.
        if (*p)
            ++p;
    }
}

namespace {

// The stored reports are written by the serial event thread and copied by
// the delivery threads and the exports, which must never see a record mixed
// from two reports (a frame of 12:59:59 with the hours of 13:00:00 reads as
// 13:59:59). A sequence count guards the three records: odd while a store
// runs. A reader copies between two reads of the count and copies again
// when a store ran meanwhile; the writer never waits for a reader. Every
// byte is copied with an atomic access, so that the copying is no data race
// of its own; on the platforms we build for these are plain moves.
std::atomic<unsigned> g_reportSequence{0};

void CopyIn(void* pTarget, const void* pSource, std::size_t cb)
{
    auto* pTo = static_cast<unsigned char*>(pTarget);
    const auto* pFrom = static_cast<const unsigned char*>(pSource);
    // Release: none of these bytes is seen before the count turned odd.
    for (std::size_t i = 0; i < cb; ++i)
        std::atomic_ref<unsigned char>(pTo[i]).store(pFrom[i], std::memory_order_release);
}

void CopyOut(void* pTarget, const void* pSource, std::size_t cb)
{
    auto* pTo = static_cast<unsigned char*>(pTarget);
    auto* pFrom = static_cast<unsigned char*>(const_cast<void*>(pSource));
    // Acquire: the second read of the count is not made before these.
    for (std::size_t i = 0; i < cb; ++i)
        pTo[i] = std::atomic_ref<unsigned char>(pFrom[i]).load(std::memory_order_acquire);
}

// Serial event thread only: there is one writer.
void StoreWhole(void* pStored, const void* pValue, std::size_t cb)
{
    const unsigned uSequence = g_reportSequence.load(std::memory_order_relaxed);
    g_reportSequence.store(uSequence + 1, std::memory_order_relaxed);
    CopyIn(pStored, pValue, cb);
    g_reportSequence.store(uSequence + 2, std::memory_order_release);
}

void LoadWhole(void* pValue, const void* pStored, std::size_t cb)
{
    for (;;) {
        const unsigned uBefore = g_reportSequence.load(std::memory_order_acquire);
        if (uBefore & 1u) {
            // A store is under way; it is a handful of bytes long.
            Sleep(0);
            continue;
        }
        CopyOut(pValue, pStored, cb);
        if (g_reportSequence.load(std::memory_order_relaxed) == uBefore)
            return;
    }
}

} // namespace

SYSTEMTIME LoadCardTime()
{
    SYSTEMTIME st;
    LoadWhole(&st, &g_vyrState.cardTime, sizeof(st));
    return st;
}

FRAME_SNAPSHOT LoadFrameSnapshot()
{
    FRAME_SNAPSHOT snapshot;
    LoadWhole(&snapshot, &g_vyrState.frameSnapshot, sizeof(snapshot));
    return snapshot;
}

void StoreStatusReport(const BYTE abStatus[VYR_STATUS_REPORT_SIZE])
{
    StoreWhole(g_vyrState.statusReport, abStatus, VYR_STATUS_REPORT_SIZE);
}

void LoadStatusReport(BYTE abStatus[VYR_STATUS_REPORT_SIZE])
{
    LoadWhole(abStatus, g_vyrState.statusReport, VYR_STATUS_REPORT_SIZE);
}

bool ParseTimeReport(const char* pszPayload)
{
    DWORD f[VYR_TIME_REPORT_FIELDS];
    ParseReportFields(pszPayload, f, VYR_TIME_REPORT_FIELDS);
    bool bValid = f[0] <= 12 && f[1] <= 31 && f[2] >= 1900 && f[2] <= 2100 && f[3] <= 24 && f[4] <= 60 &&
                  f[5] <= 60 && f[6] <= 999;
    if (!bValid) {
        SendReject('b');
        return false;
    }
    SendAcknowledge();
    SYSTEMTIME st;
    st.wYear = static_cast<WORD>(f[2]);
    st.wMonth = static_cast<WORD>(f[0]);
    st.wDayOfWeek = 0;
    st.wDay = static_cast<WORD>(f[1]);
    st.wHour = static_cast<WORD>(f[3]);
    st.wMinute = static_cast<WORD>(f[4]);
    st.wSecond = static_cast<WORD>(f[5]);
    st.wMilliseconds = static_cast<WORD>(f[6]);
    StoreWhole(&g_vyrState.cardTime, &st, sizeof(st));
    return true;
}

bool ParseStatusReport(const char* pszPayload)
{
    DWORD f[VYR_STATUS_REPORT_FIELDS];
    ParseReportFields(pszPayload, f, VYR_STATUS_REPORT_FIELDS);
    bool bValid = f[0] <= 9 && f[5] <= 255;
    for (int i = 1; i <= 4; ++i)
        bValid = bValid && f[i] <= 9;
    for (int i = 10; i <= 13; ++i)
        bValid = bValid && f[i] <= 255;
    if (!bValid) {
        SendReject('f');
        return false;
    }
    SendAcknowledge();
    BYTE abStatus[VYR_STATUS_REPORT_SIZE];
    for (int i = 0; i < VYR_STATUS_REPORT_SIZE; ++i)
        abStatus[i] = static_cast<BYTE>(f[i] & 0xFFu);
    StoreWhole(g_vyrState.statusReport, abStatus, sizeof(abStatus));
    return true;
}

bool ParseFrameReport(const char* pszPayload)
{
    DWORD f[VYR_FRAME_REPORT_FIELDS];
    ParseReportFields(pszPayload, f, VYR_FRAME_REPORT_FIELDS);
    // The data bytes first, then the frame status and the unused field.
    bool bValid = true;
    for (int i = 2; i < VYR_FRAME_REPORT_FIELDS && bValid; ++i)
        bValid = f[i] <= 255;
    bValid = bValid && f[0] <= 255 && f[1] <= 255;
    if (!bValid) {
        SendReject('b');
        return false;
    }
    SendAcknowledge();
    FRAME_SNAPSHOT snapshot;
    // This thread is the only writer of the status, so it reads it directly.
    snapshot.timeCodeStatus = g_vyrState.statusReport[0];
    snapshot.frameStatus = static_cast<BYTE>(f[0]);
    for (int i = 0; i < 13; ++i)
        snapshot.data[i] = static_cast<BYTE>(f[i + 2]);
    StoreWhole(&g_vyrState.frameSnapshot, &snapshot, sizeof(snapshot));
    return true;
}

void RelayNmeaSentence(const char* pszPayload)
{
    SerialPortSet* pPorts = LoadShared(g_vyrState.ports);
    const std::size_t cbPayload = std::strlen(pszPayload);
    if (!pPorts || !pPorts->nmeaPort.IsOpen() || cbPayload >= sizeof(pPorts->nmeaRelay.buffer))
        return;
    // Only this thread relays; portLock guards the card port alone. This is
    // the card port's only reader: a relay port held back by flow control,
    // or gone, must not stop it. One write at a time; a sentence that comes
    // while the last one is still on its way is dropped.
    NMEA_RELAY_SLOT& slot = pPorts->nmeaRelay;
    if (slot.pending) {
        DWORD dwDone = 0;
        if (!GetOverlappedResult(pPorts->nmeaPort.GetHandle(), &slot.overlapped, &dwDone, FALSE) &&
            GetLastError() == ERROR_IO_INCOMPLETE)
            return;
        slot.pending = FALSE;
    }
    if (!slot.overlapped.hEvent) {
        slot.overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!slot.overlapped.hEvent)
            return;
    }
    const HANDLE hEvent = slot.overlapped.hEvent;
    std::memset(&slot.overlapped, 0, sizeof(slot.overlapped));
    slot.overlapped.hEvent = hEvent;
    ResetEvent(hEvent);
    std::memcpy(slot.buffer, pszPayload, cbPayload);
    // Started, or done at once; either way GetOverlappedResult tells later.
    if (pPorts->nmeaPort.Write(slot.buffer, static_cast<DWORD>(cbPayload), nullptr, &slot.overlapped, INFINITE) ==
        ERROR_SUCCESS)
        slot.pending = TRUE;
}
