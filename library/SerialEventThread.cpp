// The serial event thread: the library's link to the card. It chooses and
// opens the card's port, starts the delivery threads, then waits on comm
// events for as long as the process runs; when the card goes away, or its
// port does not open, it closes the port and opens it again once the card
// answers.
#include <cstring>
#include <new>

#include "CSerial.h"
#include "SoftwareConfig.h"
#include "VyrLink.h"

namespace {

// Back-off between attempts to restore a lost card link.
const DWORD kFirstRetryMs = 500;
const DWORD kLastRetryMs = 8000;

// The comm events the thread waits for: received characters, the modem
// lines (the second mark is a DSR change), break, errors.
const DWORD kCardEventMask = EV_RXCHAR | EV_CTS | EV_DSR | EV_RLSD | EV_BREAK | EV_ERR | EV_RING;

// The card state the thread starts from: nothing received yet, not ready,
// no exchange awaited.
void ResetCardState()
{
    // Not ready until the card's first accepted status report says otherwise.
    BYTE abStatus[VYR_STATUS_REPORT_SIZE] = {};
    abStatus[10] = 1;
    StoreStatusReport(abStatus);
    ResetAwaitedLetters();
    g_vyrState.lastTimeCodeStatus = 0;
    StoreShared(g_vyrState.topOfSecondCount, LONGLONG{0});
    std::memset(g_vyrState.rxBuffer, 0, sizeof(g_vyrState.rxBuffer));
    ResetFraming();
}

struct NMEA_SETTINGS {
    DWORD bitMap, comPort, virtualComPort, baudRate, dataBits, parity, stopBits;
};

// Opens and sets up the card port on the configured "PCI COM Port Number"
// after choosing it (BRESTORE as SelectCardPort takes it); false when no
// card port is known or it does not open.
bool OpenCardPort(NMEA_SETTINGS* pNmea, bool* pbOpenFailed, bool bRestore)
{
    *pbOpenFailed = false;
    CSoftwareConfig* pConfig = NewLinkConfiguration();
    if (!pConfig)
        return false;
    bool bOpen = false;
    if (SelectCardPort(pConfig, bRestore)) {
        bOpen = OpenCardPortOn(static_cast<int>(pConfig->srMyKeys.pciComPortNumber));
        *pbOpenFailed = !bOpen;
    }
    if (pNmea) {
        const REGISTRY_KEYS& keys = pConfig->srMyKeys;
        *pNmea = {keys.nmeaMessagesBitMap, keys.nmeaComPortNumber, keys.pciVirtualComPortNumber, keys.nmeaBaudRate,
                  keys.nmeaDataBits, keys.nmeaParity, keys.nmeaStopBits};
    }
    delete pConfig;
    if (!bOpen)
        CloseCardPort();
    return bOpen;
}

// The NMEA output port, when the settings name a computer port.
void OpenRelayPort(const NMEA_SETTINGS& nmea)
{
    if (nmea.bitMap != 0 && nmea.comPort != nmea.virtualComPort)
        OpenNmeaPort(static_cast<int>(nmea.comPort), nmea.baudRate, nmea.dataBits, nmea.parity, nmea.stopBits);
}

HANDLE CreateLinkEvent(LPCWSTR pszName) { return CreateEventW(nullptr, TRUE, FALSE, pszName); }

// The named events through which the threads hand work to each other. From
// the frame response on, one that cannot be made stops the ones after it;
// the link is up only when all exist.
bool CreateNamedEvents()
{
    HANDLE* const aphEvents[] = {&g_vyrState.hFrameResponseEvent, &g_vyrState.hFrameAlarmEvent,
                                 &g_vyrState.hTopOfSecondStartEvent, &g_vyrState.hTopOfSecondDataEvent,
                                 &g_vyrState.hResponseEvent};
    LPCWSTR const apszNames[] = {L"ObjSerialEventTimeCodeFrameResponse", L"ObjSerialEventTimeCodeFrameAlarm",
                                 L"ObjSerialEventTopOfSecondStart", L"ObjSerialEventTopOfSecondData",
                                 L"ObjSerialEventResponse"};
    for (int i = 0; i < 5; ++i) {
        *aphEvents[i] = CreateLinkEvent(apszNames[i]);
        if (!*aphEvents[i])
            return false;
    }
    return true;
}

enum class LinkEnd { Stopped, Lost };

// Waits on comm events until the stop event or until the port fails or
// reports its end.
LinkEnd RunCommEvents(HANDLE hWaitEvent, HANDLE hStopEvent)
{
    CSerial& port = g_vyrState.ports->cardPort;
    for (;;) {
        OVERLAPPED ov = {};
        ov.hEvent = hWaitEvent;
        ResetEvent(hWaitEvent);
        if (port.WaitEvent(&ov, INFINITE) != ERROR_SUCCESS)
            return LinkEnd::Lost;
        const HANDLE ahWait[2] = {hWaitEvent, hStopEvent};
        const DWORD dwWait = WaitForMultipleObjects(hStopEvent ? 2 : 1, ahWait, FALSE, INFINITE);
        if (dwWait == WAIT_OBJECT_0 + 1) {
            CloseCardPort();
            g_vyrState.ports->nmeaPort.Close();
            return LinkEnd::Stopped;
        }
        if (dwWait != WAIT_OBJECT_0) {
            // A wait that fails would fail again at once: end this port.
            CancelIoEx(port.GetHandle(), &ov);
            DWORD dwIgnored = 0;
            GetOverlappedResult(port.GetHandle(), &ov, &dwIgnored, TRUE);
            return LinkEnd::Lost;
        }
        DWORD dwIgnored = 0;
        if (!GetOverlappedResult(port.GetHandle(), &ov, &dwIgnored, FALSE))
            return LinkEnd::Lost;
        HandleCommEvents(port.TakeLastEvent() & port.GetEventMask());
    }
}

} // namespace

void HandleCommEvents(DWORD dwEvents)
{
    if (dwEvents & EV_DSR)
        OnTopOfSecond();
    if (dwEvents & EV_RXCHAR)
        ProcessReceivedBytes();
}

// The stored command port first and then by discovery, without the NMEA
// port search and without writing anything back.
void RestoreCardLink(bool bEventsExist)
{
    SetCardLinkReady(false);
    SetCardLinkBusy(true);
    SetLinkLost();
    SignalLinkChange();
    CloseCardPort();
    ResetAwaitedLetters();
    ResetFraming();
    NMEA_SETTINGS nmea = {};
    DWORD dwRetryMs = kFirstRetryMs;
    for (;;) {
        Sleep(dwRetryMs);
        bool bOpenFailed = false;
        if (OpenCardPort(&nmea, &bOpenFailed, true) && g_vyrState.ports->cardPort.SetMask(kCardEventMask) == 0)
            break;
        CloseCardPort();
        dwRetryMs = dwRetryMs * 2 > kLastRetryMs ? kLastRetryMs : dwRetryMs * 2;
    }
    // The second marks of the old port are no reference for the new one.
    StoreShared(g_vyrState.topOfSecondCount, LONGLONG{0});
    SetLinkUp();
    if (!g_vyrState.ports->nmeaPort.IsOpen())
        OpenRelayPort(nmea);
    SetCardLinkReady(bEventsExist);
    SetCardLinkBusy(false);
    // The delivery thread tells the clients and pushes the configuration.
    SignalLinkChange();
}

DWORD WINAPI SerialEventThread(LPVOID lpParameter)
{
    (void)lpParameter;
    EnterLinkThread();
    SetCardLinkBusy(true);
    Sleep(1000);
    ResetCardState();

    SerialPortSet* pPorts = new (std::nothrow) SerialPortSet;
    if (!pPorts)
        return 0;
    StoreShared(g_vyrState.ports, pPorts);

    NMEA_SETTINGS nmea = {};
    bool bOpenFailed = false;
    // No card port found: linkState stays 0 and the thread ends. A port
    // that the selection found but that does not open or set up (the card
    // end may still be winding up the probe's connection) is a lost link:
    // linkState 64, and it is tried again once the threads run.
    if (!OpenCardPort(&nmea, &bOpenFailed, false) && !bOpenFailed)
        return 0;
    if (!bOpenFailed) {
        pPorts->cardPort.SetMask(kCardEventMask);
        SetLinkUp();
    }

    OpenRelayPort(nmea);

    HANDLE hWaitEvent = CreateLinkEvent(nullptr);
    HANDLE hStopEvent = CreateLinkEvent(L"Overlapped_Stop_Event");
    if (!hWaitEvent) {
        // Without it no comm event can be waited for.
        StoreShared(g_vyrState.linkState, VYR_LINK_FAILED);
        CloseCardPort();
        return 0;
    }
    const bool bEventsExist = CreateNamedEvents();
    if (!bOpenFailed) {
        SetCardLinkReady(bEventsExist);
        SetCardLinkBusy(false);
    }

    CreateLinkChangeEvent();
    DWORD dwThreadId = 0;
    HANDLE hThread = CreateThread(nullptr, 0, TopOfSecondThread, nullptr, 0, &dwThreadId);
    if (!hThread)
        return 0;
    g_vyrState.topOfSecondThreadId = dwThreadId;
    CloseHandle(hThread);
    hThread = CreateThread(nullptr, 0, FrameAlarmThread, nullptr, 0, &dwThreadId);
    if (!hThread)
        return 0;
    g_vyrState.frameAlarmThreadId = dwThreadId;
    CloseHandle(hThread);

    if (bOpenFailed)
        RestoreCardLink(bEventsExist);
    // The delivery threads keep running; when this thread ends, they find
    // closed ports.
    while (RunCommEvents(hWaitEvent, hStopEvent) == LinkEnd::Lost)
        RestoreCardLink(bEventsExist);
    SetCardLinkReady(false);
    return 0;
}
