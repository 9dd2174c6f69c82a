// The receive framing: cuts the card's byte stream into messages (a letter,
// alone or with a payload between '<' and '>') and hands each to its handler.
#include "VyrFraming.h"

#include <cstring>

#include "CSerial.h"
#include "VyrLink.h"
#include "VyrMessages.h"

const FRAMING_HANDLERS g_libraryFramingHandlers = {
    AnswerTimeRequest, ParseTimeReport, ParseStatusReport, ParseFrameReport,
    RelayNmeaSentence, OnFrameAlarm,    OnTopOfSecond,     SignalAnswer,
};
const FRAMING_HANDLERS* g_pFramingHandlers = &g_libraryFramingHandlers;

namespace {

enum : DWORD { RX_IDLE = 1, RX_LETTER = 2, RX_PAYLOAD = 3 };

// The payload is complete: give it to the handler of its letter, then
// release whoever waits for that kind of answer.
void HandOver(const FRAMING_HANDLERS& h, char cLetter, const char* pszPayload)
{
    switch (cLetter) {
    case 'b':
        h.signalAnswer('b', h.timeReport(pszPayload));
        break;
    case 'e':
    case 'f':
        h.signalAnswer('e', h.statusReport(pszPayload));
        break;
    case 'k':
        h.signalAnswer('k', h.frameReport(pszPayload));
        break;
    case 'h':
        h.nmeaSentence(pszPayload);
        break;
    default:
        break;
    }
}

} // namespace

void ResetFraming()
{
    VYR_PROCESS_STATE& s = g_vyrState;
    s.payloadCount = 0;
    s.rxState = RX_IDLE;
    s.pendingLetter = 0;
    std::memset(s.payload, 0, sizeof(s.payload));
}

void FeedReceivedBytes(const char* pData, DWORD cbData)
{
    VYR_PROCESS_STATE& s = g_vyrState;
    const char* p = pData;
    const char* const pEnd = pData + cbData;
    while (p < pEnd) {
        switch (s.rxState) {
        case RX_IDLE: {
            const char c = *p++;
            switch (c) {
            case 'a':
                g_pFramingHandlers->timeRequest();
                break;
            case 'b':
            case 'e':
            case 'f':
            case 'h':
            case 'k':
                s.pendingLetter = c;
                s.rxState = RX_LETTER;
                break;
            case 'g':
                g_pFramingHandlers->frameAlarm();
                break;
            case 'i':
                g_pFramingHandlers->topOfSecond();
                break;
            default:
                // 'c', 'd', 'j' are the computer's own letters; anything
                // else is noise between messages.
                break;
            }
            break;
        }
        case RX_LETTER:
            if (*p++ == '<')
                s.rxState = RX_PAYLOAD;
            else
                ResetFraming(); // the byte is consumed by the reset
            break;
        case RX_PAYLOAD: {
            // A payload is taken a run at a time: up to its '>' or to the
            // byte that makes it too long, whichever comes first.
            if (s.payloadCount > VYR_MAX_PAYLOAD) {
                ResetFraming();
                return;
            }
            const std::size_t room = VYR_MAX_PAYLOAD + 1 - s.payloadCount;
            const std::size_t avail = static_cast<std::size_t>(pEnd - p);
            const std::size_t window = avail < room ? avail : room;
            const char* pClose = static_cast<const char*>(std::memchr(p, '>', window));
            if (!pClose) {
                if (window == room) {
                    // No '>' where one had to be: what follows in this pass
                    // cannot be trusted to start a message.
                    ResetFraming();
                    return;
                }
                std::memcpy(s.payload + s.payloadCount, p, avail);
                s.payloadCount += static_cast<DWORD>(avail);
                return;
            }
            const std::size_t run = static_cast<std::size_t>(pClose - p);
            std::memcpy(s.payload + s.payloadCount, p, run);
            s.payloadCount += static_cast<DWORD>(run);
            p = pClose + 1;
            // Zero-filled behind the count, so the payload reads as text.
            HandOver(*g_pFramingHandlers, s.pendingLetter, s.payload);
            ResetFraming();
            break;
        }
        default:
            ResetFraming();
            return;
        }
    }
}

void ProcessReceivedBytes()
{
    VYR_PROCESS_STATE& s = g_vyrState;
    std::memset(s.rxBuffer, 0, sizeof(s.rxBuffer));
    SerialPortSet* pPorts = LoadShared(s.ports);
    if (!pPorts)
        return;
    char abRead[VYR_READ_CHUNK];
    DWORD cbKept = 0;
    bool bDropped = false;
    for (;;) {
        DWORD cbRead = 0;
        if (pPorts->cardPort.Read(abRead, sizeof(abRead), &cbRead, nullptr, INFINITE) != ERROR_SUCCESS || cbRead == 0)
            break;
        DWORD cbTake = 0;
        if (cbKept < VYR_READ_CHUNK) {
            cbTake = cbRead;
            if (cbTake > sizeof(s.rxBuffer) - cbKept)
                cbTake = sizeof(s.rxBuffer) - cbKept;
            std::memcpy(s.rxBuffer + cbKept, abRead, cbTake);
            cbKept += cbTake;
        }
        bDropped = bDropped || cbTake < cbRead;
    }
    FeedReceivedBytes(s.rxBuffer, cbKept);
    // A message cut by the dropped bytes must not be finished by the bytes
    // of another that arrive in the next pass: start that pass afresh.
    if (bDropped)
        ResetFraming();
}
