// One COM port: opening, line parameters, flow control, read time-outs,
// comm events, and reads and writes with a time-out. Every operation
// answers a Windows error code (0 for success) and keeps it in lastError.
#pragma once

#include "vyr_platform.h"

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
    // dwTimeout, and its result fetched into PDWCOUNT when that is given.
    template <class Start>
    LONG RunOverlapped(LPOVERLAPPED lpOverlapped, DWORD dwTimeout, DWORD* pdwCount, Start start);
    // Waits for the wrapper's own overlapped operation; 0, 1460 or the error.
    LONG WaitPrivate(DWORD dwTimeout);

    LONG m_lLastError;
    HANDLE m_hFile;
    DWORD m_eEvent;
    DWORD m_dwEventMask;
    HANDLE m_hevtOverlapped;
};

// The library's pair of ports.
struct SerialPortSet {
    CSerial cardPort;
    CSerial nmeaPort;
    DWORD presentOnly = 1;
    DWORD serialServiceOnly = 0;
};

// Opens the port set's card port on COMn with the card's line settings:
// 115200 baud, 8 data bits, no parity, one stop bit, no flow control,
// non-blocking reads, overlapped I/O.
bool fnSerialComPortInit(SerialPortSet* pPorts, int nPort);

// Where the two diagnostic trace lines of the wrapper go.
void SerialTrace(const wchar_t* pszFormat, LONG lValue);
