// One COM port: opening, line parameters, flow control, read time-outs,
// comm events, and reads and writes with a time-out. Every operation
// answers a Windows error code (0 for success) and keeps it in lastError.
#pragma once

#include <atomic>

#include "vyr_platform.h"

// The outcome of the last operation. Reads, writes and comm event waits run
// on several threads at once and each publishes its outcome here, so the
// word is atomic (it has the size of a LONG).
class CLastError {
public:
    CLastError(LONG lError = 0) : m_lError(lError) {}
    CLastError& operator=(LONG lError)
    {
        m_lError.store(lError, std::memory_order_relaxed);
        return *this;
    }
    operator LONG() const { return m_lError.load(std::memory_order_relaxed); }

private:
    std::atomic<LONG> m_lError;
};
static_assert(sizeof(CLastError) == sizeof(LONG));

class CSerial {
public:
    CSerial();
    // The table slots follow this order of declaration.
    virtual ~CSerial();
    virtual LONG Open(LPCWSTR lpszConfigName, LPCWSTR lpszDevice, DWORD dwInQueue, DWORD dwOutQueue,
                      bool bOverlapped);
    virtual LONG Close();
    virtual LONG Setup(DWORD dwBaudrate, BYTE bDataBits, int nParity, BYTE bStopBits);
    virtual LONG SetEventChar(BYTE bEventChar, bool bAdjustMask);
    virtual LONG SetMask(DWORD dwEventMask);
    virtual LONG WaitEvent(LPOVERLAPPED lpOverlapped, DWORD dwTimeout);
    virtual LONG SetupHandshaking(int nHandshake);
    virtual LONG SetupReadTimeouts(int nReadTimeout);
    virtual DWORD GetBaudrate();
    virtual DWORD GetDataBits();
    virtual DWORD GetParity();
    virtual DWORD GetStopBits();
    virtual DWORD GetHandshaking();
    virtual DWORD GetEventMask();
    virtual BYTE GetEventChar();
    virtual LONG WriteString(const char* pszString, DWORD* pdwWritten, LPOVERLAPPED lpOverlapped, DWORD dwTimeout);
    virtual LONG Write(const void* pData, DWORD dwLen, DWORD* pdwWritten, LPOVERLAPPED lpOverlapped,
                       DWORD dwTimeout);
    virtual LONG Read(void* pData, DWORD dwLen, DWORD* pdwRead, LPOVERLAPPED lpOverlapped, DWORD dwTimeout);

    CSerial(const CSerial&) = delete;
    CSerial& operator=(const CSerial&) = delete;

    bool IsOpen() const { return m_hFile != nullptr; }
    HANDLE GetHandle() const { return m_hFile; }
    LONG GetLastErrorCode() const { return m_lLastError; }
    // The event bits of the last completed comm event wait; the serial event
    // thread takes them and clears the field.
    DWORD TakeLastEvent()
    {
        DWORD dw = m_eEvent;
        m_eEvent = 0;
        return dw;
    }
    // Records the outcome of an operation made on the port from outside
    // (the DTR escape functions of the top of second).
    void SetLastErrorCode(LONG lError) { m_lLastError = lError; }

private:
    enum class Transfer { Read, Write };
    LONG Transfer(enum Transfer eKind, void* pData, DWORD dwLen, DWORD* pdwCount, LPOVERLAPPED lpOverlapped,
                  DWORD dwTimeout);
    // What WaitEvent, Write and Read share: START begins the operation with
    // the OVERLAPPED to use (the caller's, the wrapper's own, or none on a port
    // without overlapped I/O). The wrapper's own is waited for up to
    // dwTimeout, and its result fetched into PDWCOUNT when that is given; it
    // is never left pending when the call returns.
    template <class Start>
    LONG RunOverlapped(LPOVERLAPPED lpOverlapped, DWORD dwTimeout, DWORD* pdwCount, Start start);
    // Waits for the wrapper's own pending operation; 0, 1460 or the error.
    // A wait that runs out cancels that operation alone and waits for it.
    LONG WaitPrivate(LPOVERLAPPED lpOverlapped, DWORD dwTimeout, DWORD* pdwCount);

    CLastError m_lLastError;
    HANDLE m_hFile;
    DWORD m_eEvent;
    DWORD m_dwEventMask;
    // Exists while a port opened with overlapped I/O is open. The wrapper's
    // own operations each wait on an event of their own instead, since
    // several threads may read and write at once.
    HANDLE m_hevtOverlapped;
};

// The NMEA relay's one write in flight. The relay runs on the thread that
// reads the card port and never waits for the NMEA port: it starts a write
// and returns, so the write's buffer and OVERLAPPED live here until it ends.
struct NMEA_RELAY_SLOT {
    OVERLAPPED overlapped; // its event is made at the first relay
    char buffer[100];
    BOOL pending; // a write was started and not yet seen finished
};

// The library's pair of ports.
struct SerialPortSet {
    SerialPortSet() = default;
    // Ends a relay write still in flight before the slot and the port go.
    ~SerialPortSet();
    SerialPortSet(const SerialPortSet&) = delete;
    SerialPortSet& operator=(const SerialPortSet&) = delete;

    CSerial cardPort;
    CSerial nmeaPort;
    DWORD presentOnly = 1;
    DWORD serialServiceOnly = 0;
    NMEA_RELAY_SLOT nmeaRelay = {};
};

// Opens the port set's card port on COMn with the card's line settings:
// 115200 baud, 8 data bits, no parity, one stop bit, no flow control,
// non-blocking reads, overlapped I/O.
bool fnSerialComPortInit(SerialPortSet* pPorts, int nPort);

// The configuration name "COMn" and the device path "\\.\COMn" of port N.
void ComPortNames(int nPort, wchar_t (&szConfigName)[64], wchar_t (&szDevice)[64]);

// Opens PORT (closed) on COMn with queue sizes 0 and overlapped I/O; true
// when it is open afterwards. An open whose default configuration could not
// be read reports that failure yet leaves the port open with its current
// settings: that port is usable once the caller sets it up.
bool OpenComPortForSetup(CSerial& port, int nPort);

// Where the two diagnostic trace lines of the wrapper go.
void SerialTrace(const wchar_t* pszFormat, LONG lValue);
