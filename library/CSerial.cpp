/*
 * Drives a serial port through the Win32 communication calls and prepares the card's port for use.
 * Open has to come first: on a closed port the operations report ERROR_INVALID_HANDLE. Line
 * settings are changed by reading the port's DCB, altering some fields and writing it back, so the
 * other fields survive. Reads, writes and event waits all pass through RunOverlapped, which
 * chooses between a synchronous call, one the caller completes and one it waits for itself.
 * Outcomes are kept as the last error as well as returned, and a later operation replaces them.
 */
#include "CSerial.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

// The card's line settings.
const DWORD kCardBaudrate = 115200;

// Reads the port's DCB; false (and lastError set) on a closed port or a failure.
bool ReadState(HANDLE hFile, DCB& dcb, CLastError& lLastError)
{
    // Cleared first, so that after a successful read the last error does not still show an earlier
    // failure.
    lLastError = ERROR_SUCCESS;
    if (!hFile) {
        lLastError = ERROR_INVALID_HANDLE;
        return false;
    }
    std::memset(&dcb, 0, sizeof(dcb));
    // The Win32 calls expect the structure's own size here, and clearing the structure has just
    // set it to zero.
    dcb.DCBlength = sizeof(dcb);
    if (!GetCommState(hFile, &dcb)) {
        lLastError = static_cast<LONG>(GetLastError());
        return false;
    }
    return true;
}

// Starts an operation: clears the last error, or sets ERROR_INVALID_HANDLE
// and answers false when no port is open.
bool CheckOpen(HANDLE hFile, CLastError& lLastError)
{
    lLastError = hFile ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
    return hFile != nullptr;
}

// One setting as the port's state has it; 0xFFFFFFFF when the state cannot
// be read.
template <class Pick>
DWORD StateSetting(HANDLE hFile, CLastError& lLastError, Pick pick)
{
    DCB dcb;
    // A caller that needs the reason for 0xFFFFFFFF finds it in the last error.
    return ReadState(hFile, dcb, lLastError) ? pick(dcb) : 0xFFFFFFFFu;
}

// Writes a DCB changed by an operation; the operation's outcome.
LONG WriteState(HANDLE hFile, DCB& dcb)
{
    return SetCommState(hFile, &dcb) ? ERROR_SUCCESS : static_cast<LONG>(GetLastError());
}

} // namespace

void SerialTrace(const wchar_t* pszFormat, LONG lValue)
{
    wchar_t szLine[256];
    // The format must take exactly one int, such as %d; the cast makes the argument match it.
    std::swprintf(szLine, sizeof(szLine) / sizeof(szLine[0]), pszFormat, static_cast<int>(lValue));
    OutputDebugStringW(szLine);
}

CSerial::CSerial() : m_lLastError(0), m_hFile(nullptr), m_eEvent(0), m_dwEventMask(0), m_hevtOverlapped(nullptr) {}

CSerial::~CSerial() { Close(); }

LONG CSerial::Open(LPCWSTR lpszConfigName, LPCWSTR lpszDevice, DWORD dwInQueue, DWORD dwOutQueue, bool bOverlapped)
{
    m_lLastError = ERROR_SUCCESS;
    // A second Open leaves the open port as it is; the caller must Close it first.
    if (m_hFile) {
        m_lLastError = ERROR_ALREADY_INITIALIZED;
        return m_lLastError;
    }

    HANDLE hFile = CreateFileW(lpszDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               bOverlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null. It is kept out of m_hFile,
    // where null alone means closed.
    if (hFile == INVALID_HANDLE_VALUE) {
        m_lLastError = static_cast<LONG>(GetLastError());
        return m_lLastError;
    }
    m_hFile = hFile;

    if (bOverlapped) {
        // Besides being an event, this handle marks the port as overlapped: RunOverlapped tests it
        // to learn which calls the port can take.
        m_hevtOverlapped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!m_hevtOverlapped) {
            m_lLastError = static_cast<LONG>(GetLastError());
            CloseHandle(m_hFile);
            m_hFile = nullptr;
            return m_lLastError;
        }
    }

    if (dwInQueue || dwOutQueue) {
        if (!SetupComm(m_hFile, dwInQueue, dwOutQueue)) {
            // Saved before Close, which sets the last error to ERROR_SUCCESS and would hide why
            // SetupComm failed.
            LONG lError = static_cast<LONG>(GetLastError());
            Close();
            m_lLastError = lError;
            return m_lLastError;
        }
    }

    SetMask(EV_RXCHAR | EV_BREAK | EV_ERR);
    SetupReadTimeouts(0);

    // COMMCONFIG with room for the provider data the driver may add.
    union {
        COMMCONFIG config;
        BYTE raw[52];
    } cc;
    std::memset(&cc, 0, sizeof(cc));
    DWORD dwSize = sizeof(cc.raw);
    cc.config.dwSize = dwSize;
    if (GetDefaultCommConfigW(lpszConfigName, &cc.config, &dwSize)) {
        cc.config.dcb.fDtrControl = DTR_CONTROL_DISABLE;
        cc.config.dcb.fRtsControl = RTS_CONTROL_DISABLE;
        cc.config.dcb.BaudRate = kCardBaudrate;
        // Applying it does not change Open's result.
        SetCommConfig(m_hFile, &cc.config, dwSize);
    } else {
        // The port stays open here although Open returns an error. Callers that can do without the
        // default configuration have to check IsOpen, as OpenComPortForSetup does.
        m_lLastError = static_cast<LONG>(GetLastError());
        SerialTrace(L"CSerial::Open - Unable to obtain default communication configuration: %d\n", m_lLastError);
    }
    return m_lLastError;
}

LONG CSerial::Close()
{
    m_lLastError = ERROR_SUCCESS;
    // Closing a closed port succeeds, so the destructor can call Close whatever happened before.
    if (!m_hFile)
        return m_lLastError;
    if (m_hevtOverlapped) {
        CloseHandle(m_hevtOverlapped);
        m_hevtOverlapped = nullptr;
    }
    CloseHandle(m_hFile);
    m_hFile = nullptr;
    return m_lLastError;
}

LONG CSerial::Setup(DWORD dwBaudrate, BYTE bDataBits, int nParity, BYTE bStopBits)
{
    DCB dcb;
    if (!ReadState(m_hFile, dcb, m_lLastError))
        return m_lLastError;
    dcb.BaudRate = dwBaudrate;
    dcb.ByteSize = bDataBits;
    dcb.Parity = static_cast<BYTE>(nParity);
    dcb.StopBits = bStopBits;
    // Parity checking is switched on along with a parity scheme; GetParity reads both fields and
    // reports NOPARITY while the flag is off.
    dcb.fParity = nParity != NOPARITY;
    // This undoes hardware handshaking on DTR and RTS, so SetupHandshaking belongs after Setup,
    // not before it.
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    m_lLastError = WriteState(m_hFile, dcb);
    return m_lLastError;
}

LONG CSerial::SetEventChar(BYTE bEventChar, bool bAdjustMask)
{
    DCB dcb;
    if (!ReadState(m_hFile, dcb, m_lLastError))
        return m_lLastError;
    dcb.EvtChar = static_cast<char>(bEventChar);
    if (bAdjustMask) {
        // Adds to the current mask instead of replacing it: the mask set by Open, 0xC1, becomes
        // 0xC3. If this fails, the new character is not written to the port.
        SetMask(GetEventMask() | EV_RXFLAG);
        if (m_lLastError != ERROR_SUCCESS)
            return m_lLastError;
    }
    m_lLastError = WriteState(m_hFile, dcb);
    return m_lLastError;
}

LONG CSerial::SetMask(DWORD dwEventMask)
{
    if (!CheckOpen(m_hFile, m_lLastError))
        return m_lLastError;
    if (!SetCommMask(m_hFile, dwEventMask)) {
        m_lLastError = static_cast<LONG>(GetLastError());
        return m_lLastError;
    }
    // Remembered only once the driver has accepted it, so GetEventMask never returns a refused
    // mask.
    m_dwEventMask = dwEventMask;
    return m_lLastError;
}

LONG CSerial::WaitPrivate(LPOVERLAPPED lpOverlapped, DWORD dwTimeout, DWORD* pdwCount)
{
    DWORD dwDone = 0;
    // A timeout of 0 only polls: an operation still pending is cancelled at once.
    const DWORD dwWait = WaitForSingleObject(lpOverlapped->hEvent, dwTimeout);
    if (dwWait == WAIT_OBJECT_0) {
        // The event is this operation's alone: signalled means finished.
        if (!GetOverlappedResult(m_hFile, lpOverlapped, &dwDone, FALSE))
            return static_cast<LONG>(GetLastError());
        if (pdwCount)
            *pdwCount = dwDone;
        return ERROR_SUCCESS;
    }
    const LONG lWaitError = dwWait == WAIT_TIMEOUT ? ERROR_TIMEOUT : static_cast<LONG>(GetLastError());
    // Only this operation is cancelled: another thread's, or this thread's
    // own comm event wait, goes on. The cancel completes later; the
    // OVERLAPPED and the buffer are in this frame, so wait for the end.
    CancelIoEx(m_hFile, lpOverlapped);
    // TRUE makes this wait until the operation has really ended; returning earlier would let the
    // driver write into a stack frame that is gone.
    const BOOL bDone = GetOverlappedResult(m_hFile, lpOverlapped, &dwDone, TRUE);
    const DWORD dwError = bDone ? ERROR_SUCCESS : GetLastError();
    // A cancelled transfer may have moved some bytes, so the count is given along with the
    // timeout.
    if (pdwCount)
        *pdwCount = dwDone;
    // It may have finished before the cancel reached it: then it is done.
    if (bDone && lWaitError == ERROR_TIMEOUT)
        return ERROR_SUCCESS;
    // An abort is the expected result of the cancel above, so a read cancelled after 100 ms
    // returns ERROR_TIMEOUT. Any other device error is more telling and takes precedence.
    if (dwError != ERROR_SUCCESS && dwError != ERROR_OPERATION_ABORTED)
        return static_cast<LONG>(dwError);
    return lWaitError;
}

template <class Start>
LONG CSerial::RunOverlapped(LPOVERLAPPED lpOverlapped, DWORD dwTimeout, DWORD* pdwCount, Start start)
{
    // Reads, writes and comm event waits run on several threads at once:
    // each works on its own result and publishes it as lastError at the end,
    // so that one never returns another's outcome.
    LONG lResult = ERROR_SUCCESS;
    if (!m_hFile) {
        lResult = ERROR_INVALID_HANDLE;
    } else if (!m_hevtOverlapped && (lpOverlapped || dwTimeout != INFINITE)) {
        // A port opened without overlapped mode blocks inside the call, so it can honour neither a
        // caller's OVERLAPPED nor a finite timeout.
        lResult = ERROR_INVALID_FUNCTION;
    } else if (!m_hevtOverlapped || lpOverlapped) {
        // Synchronous, or the caller completes the operation.
        if (start(lpOverlapped)) {
            if (lpOverlapped)
                SetEvent(lpOverlapped->hEvent);
        } else {
            // A pending operation counts as success here. The caller then has to fetch its result
            // and keep the OVERLAPPED and the buffer alive until it ends; dwTimeout plays no part.
            const DWORD dwError = GetLastError();
            if (dwError != ERROR_IO_PENDING)
                lResult = static_cast<LONG>(dwError);
        }
    } else {
        // The wrapper's own OVERLAPPED, with an event of this call's own:
        // reads and writes from several threads at once must not wake each
        // other.
        OVERLAPPED ovPrivate;
        std::memset(&ovPrivate, 0, sizeof(ovPrivate));
        // Manual reset keeps the event signalled after the wait in WaitPrivate, until it is closed
        // below.
        ovPrivate.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!ovPrivate.hEvent) {
            lResult = static_cast<LONG>(GetLastError());
        } else {
            if (start(&ovPrivate)) {
                if (pdwCount)
                    GetOverlappedResult(m_hFile, &ovPrivate, pdwCount, FALSE);
            } else {
                const DWORD dwError = GetLastError();
                if (dwError == ERROR_IO_PENDING)
                    lResult = WaitPrivate(&ovPrivate, dwTimeout, pdwCount);
                else
                    lResult = static_cast<LONG>(dwError);
            }
            // By now the operation has ended on each path, so nothing can still signal this event.
            CloseHandle(ovPrivate.hEvent);
        }
    }
    SetLastErrorCode(lResult);
    return lResult;
}

// The event bits go to a member and not a local variable, because a wait left pending with the
// caller's OVERLAPPED fills them in after this method has returned.
LONG CSerial::WaitEvent(LPOVERLAPPED lpOverlapped, DWORD dwTimeout)
{
    // A completed wait needs no result fetched: the event bits are in place.
    return RunOverlapped(lpOverlapped, dwTimeout, nullptr,
                         [this](LPOVERLAPPED lpOv) { return WaitCommEvent(m_hFile, &m_eEvent, lpOv); });
}

LONG CSerial::SetupHandshaking(int nHandshake)
{
    if (!CheckOpen(m_hFile, m_lLastError))
        return m_lLastError;
    if (nHandshake < 0 || nHandshake > 2) {
        m_lLastError = E_INVALIDARG;
        return m_lLastError;
    }
    DCB dcb;
    if (!ReadState(m_hFile, dcb, m_lLastError))
        return m_lLastError;
    // Mode 0 is no handshaking, 1 hardware and 2 software. All the flow control fields are
    // assigned each time, so choosing one mode turns the other off.
    const bool bHardware = nHandshake == 1;
    const bool bSoftware = nHandshake == 2;
    dcb.fOutxCtsFlow = bHardware;
    dcb.fOutxDsrFlow = bHardware;
    dcb.fDtrControl = bHardware ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_DISABLE;
    dcb.fRtsControl = bHardware ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_DISABLE;
    dcb.fOutX = bSoftware;
    dcb.fInX = bSoftware;
    m_lLastError = WriteState(m_hFile, dcb);
    return m_lLastError;
}

LONG CSerial::SetupReadTimeouts(int nReadTimeout)
{
    if (!CheckOpen(m_hFile, m_lLastError))
        return m_lLastError;
    // Other modes are refused before the port's timeouts are read or changed.
    if (nReadTimeout != 0 && nReadTimeout != 1) {
        m_lLastError = E_INVALIDARG;
        return m_lLastError;
    }
    COMMTIMEOUTS cto;
    std::memset(&cto, 0, sizeof(cto));
    if (!GetCommTimeouts(m_hFile, &cto)) {
        m_lLastError = static_cast<LONG>(GetLastError());
        return m_lLastError;
    }
    if (nReadTimeout == 0) {
        cto.ReadIntervalTimeout = MAXDWORD;
        cto.ReadTotalTimeoutMultiplier = 0;
    } else {
        cto.ReadIntervalTimeout = 0;
        cto.ReadTotalTimeoutMultiplier = 0;
    }
    if (!SetCommTimeouts(m_hFile, &cto))
        m_lLastError = static_cast<LONG>(GetLastError());
    return m_lLastError;
}


DWORD CSerial::GetBaudrate()
{
    return StateSetting(m_hFile, m_lLastError, [](const DCB& dcb) -> DWORD { return dcb.BaudRate; });
}

DWORD CSerial::GetDataBits()
{
    return StateSetting(m_hFile, m_lLastError, [](const DCB& dcb) -> DWORD { return dcb.ByteSize; });
}

DWORD CSerial::GetParity()
{
    return StateSetting(m_hFile, m_lLastError,
                        [](const DCB& dcb) -> DWORD { return dcb.fParity ? dcb.Parity : NOPARITY; });
}

DWORD CSerial::GetStopBits()
{
    // This is the DCB's code, not a number of bits: ONESTOPBIT is 0 and TWOSTOPBITS is 2.
    return StateSetting(m_hFile, m_lLastError, [](const DCB& dcb) -> DWORD { return dcb.StopBits; });
}

DWORD CSerial::GetHandshaking()
{
    return StateSetting(m_hFile, m_lLastError, [](const DCB& dcb) -> DWORD {
        // Hardware handshaking is reported only if both lines use it, and software only if both
        // directions do; a mixed state reads as 0.
        if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE && dcb.fRtsControl == RTS_CONTROL_HANDSHAKE)
            return 1;
        if (dcb.fOutX)
            return dcb.fInX ? 2 : 0;
        return 0;
    });
}

DWORD CSerial::GetEventMask()
{
    if (!CheckOpen(m_hFile, m_lLastError))
        return 0;
    // Answers from the remembered mask without asking the driver.
    return m_dwEventMask;
}

BYTE CSerial::GetEventChar()
{
    DCB dcb;
    // Since 0 can also be a real event character, the last error is what tells a failure apart.
    return ReadState(m_hFile, dcb, m_lLastError) ? static_cast<BYTE>(dcb.EvtChar) : 0;
}

LONG CSerial::WriteString(const char* pszString, DWORD* pdwWritten, LPOVERLAPPED lpOverlapped, DWORD dwTimeout)
{
    // The terminating null is not sent, and the string pointer must not be null.
    return Write(pszString, static_cast<DWORD>(std::strlen(pszString)), pdwWritten, lpOverlapped, dwTimeout);
}

LONG CSerial::Write(const void* pData, DWORD dwLen, DWORD* pdwWritten, LPOVERLAPPED lpOverlapped, DWORD dwTimeout)
{
    // The cast only lets both directions share one path; for a write the data goes to WriteFile,
    // which just reads it.
    return Transfer(Transfer::Write, const_cast<void*>(pData), dwLen, pdwWritten, lpOverlapped, dwTimeout);
}

LONG CSerial::Read(void* pData, DWORD dwLen, DWORD* pdwRead, LPOVERLAPPED lpOverlapped, DWORD dwTimeout)
{
    return Transfer(Transfer::Read, pData, dwLen, pdwRead, lpOverlapped, dwTimeout);
}

// The word enum is needed because the method has the same name and hides the type.
LONG CSerial::Transfer(enum Transfer eKind, void* pData, DWORD dwLen, DWORD* pdwCount, LPOVERLAPPED lpOverlapped,
                       DWORD dwTimeout)
{
    // Stands in when the caller wants no count, since a synchronous ReadFile or WriteFile requires
    // somewhere to put it.
    DWORD dwPrivateCount = 0;
    if (!pdwCount)
        pdwCount = &dwPrivateCount;
    *pdwCount = 0;
    return RunOverlapped(lpOverlapped, dwTimeout, pdwCount, [&](LPOVERLAPPED lpOv) {
        return eKind == Transfer::Read ? ReadFile(m_hFile, pData, dwLen, pdwCount, lpOv)
                                       : WriteFile(m_hFile, pData, dwLen, pdwCount, lpOv);
    });
}

SerialPortSet::~SerialPortSet()
{
    // A pending operation still uses the OVERLAPPED inside this object, so it is cancelled and
    // waited for before the port and the event are closed.
    if (nmeaRelay.pending && nmeaPort.IsOpen()) {
        DWORD dwDone = 0;
        CancelIoEx(nmeaPort.GetHandle(), &nmeaRelay.overlapped);
        GetOverlappedResult(nmeaPort.GetHandle(), &nmeaRelay.overlapped, &dwDone, TRUE);
    }
    nmeaPort.Close();
    if (nmeaRelay.overlapped.hEvent)
        CloseHandle(nmeaRelay.overlapped.hEvent);
}

void ComPortNames(int nPort, wchar_t (&szConfigName)[64], wchar_t (&szDevice)[64])
{
    // Port 12 gives COM12 for the configuration call and \\.\COM12 for opening; the device prefix
    // is required for ports above 9.
    std::swprintf(szConfigName, 64, L"COM%d", nPort);
    std::swprintf(szDevice, 64, L"\\\\.\\COM%d", nPort);
}

bool OpenComPortForSetup(CSerial& port, int nPort)
{
    wchar_t szConfigName[64], szDevice[64];
    ComPortNames(nPort, szConfigName, szDevice);
    // Queue sizes of 0 leave the driver's own in place, and overlapped mode is what allows reads
    // and writes with a timeout.
    const LONG lResult = port.Open(szConfigName, szDevice, 0, 0, true);
    // An open port that Open refused is another user's, not this one's.
    return lResult == ERROR_SUCCESS || (lResult != ERROR_ALREADY_INITIALIZED && port.IsOpen());
}

bool fnSerialComPortInit(SerialPortSet* pPorts, int nPort)
{
    if (nPort <= 0) {
        SerialTrace(L"!!!fnSerialComPortInit - invalid port %d", nPort);
        return false;
    }
    CSerial& port = pPorts->cardPort;
    if (!OpenComPortForSetup(port, nPort))
        return false;
    // Sets the line explicitly, because Open may have gone on without a default configuration.
    // ONESTOPBIT has to be named: a plain 1 would mean one and a half stop bits.
    if (port.Setup(kCardBaudrate, 8, NOPARITY, ONESTOPBIT) != ERROR_SUCCESS)
        return false;
    // The results of these two calls do not affect the answer, which depends on opening the port
    // and setting its line.
    port.SetupHandshaking(0);
    port.SetupReadTimeouts(0);
    return true;
}
