// The Win32 communications functions over CommPort, and the opening of
// "\\.\COMn" through its link in the machine root.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "comm/comm_port.h"
#include "vz/fault.h"

namespace vz {

HANDLE OpenCommPort(unsigned number, DWORD access, DWORD flags)
{
    DWORD fault = ERROR_SUCCESS;
    if (FaultHit(VZ_FAULT_OPEN_PORT, &fault))
        return Fail(fault, INVALID_HANDLE_VALUE);
    std::string link = comm::LinkPath(number);
    struct stat st {};
    if (stat(link.c_str(), &st) != 0) {
        // No link, or a link to nothing: no such port.
        return Fail(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    }
    if (!S_ISSOCK(st.st_mode) && !S_ISCHR(st.st_mode))
        return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    // A port is open once at a time, in this process as everywhere.
    if (!comm::ClaimPort(link))
        return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    bool overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    std::shared_ptr<comm::CommPort> port;
    DWORD error = ERROR_SUCCESS;
    if (S_ISSOCK(st.st_mode)) {
        // A socket path has to fit a socket address; the link's may not.
        std::string target = link;
        if (target.size() >= 100) {
            if (char* real = realpath(link.c_str(), nullptr)) {
                target = real;
                std::free(real);
            }
        }
        error = comm::OpenNullModemPort(link, target, access, overlapped, port);
    } else {
        error = comm::OpenTtyPort(link, link, access, overlapped, port);
    }
    if (error != ERROR_SUCCESS) {
        comm::ReleasePort(link);
        return Fail(error, INVALID_HANDLE_VALUE);
    }
    port->OwnClaim();
    HANDLE handle = InsertHandle(port);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

} // namespace vz

namespace {

using vz::comm::CommPort;

using vz::BoolResult;

// Runs OPERATION (which answers an error code) on the port behind HANDLE,
// and gives the call's BOOL. Any other object, a file too, is no handle for
// these calls.
template <class Operation>
BOOL OnPort(HANDLE handle, Operation operation)
{
    auto port = vz::LookupHandleAs<CommPort>(handle);
    return BoolResult(port ? operation(*port) : DWORD{ERROR_INVALID_HANDLE});
}


BOOL DefaultConfig(const std::string& name, LPCOMMCONFIG lpCC, LPDWORD lpdwSize)
{
    if (!lpdwSize)
        return vz::Fail(ERROR_INVALID_PARAMETER, FALSE);
    // The port's name, or its device path.
    std::string_view portName = name;
    if (portName.substr(0, 4) == "\\\\.\\")
        portName.remove_prefix(4);
    unsigned number = vz::ComPortNumber(portName);
    struct stat st {};
    // A port that is not there has no configuration (the platform reports
    // the missing key of its port list).
    if (number == 0 || stat(vz::comm::LinkPath(number).c_str(), &st) != 0 ||
        !(S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode)))
        return vz::Fail(ERROR_BADKEY, FALSE);
    DWORD fault = 0;
    if (vz::FaultHit(VZ_FAULT_DEFAULT_COMM_CONFIG, &fault))
        return vz::Fail(fault, FALSE);
    if (!lpCC || *lpdwSize < sizeof(COMMCONFIG)) {
        *lpdwSize = sizeof(COMMCONFIG);
        return vz::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    std::memset(lpCC, 0, sizeof(COMMCONFIG));
    lpCC->dwSize = sizeof(COMMCONFIG);
    lpCC->wVersion = 1;
    lpCC->dcb = vz::comm::DefaultDcb();
    lpCC->dwProviderSubType = PST_RS232;
    *lpdwSize = sizeof(COMMCONFIG);
    return TRUE;
}

} // namespace

extern "C" BOOL WINAPI SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue)
{
    DWORD fault = 0;
    if (vz::FaultHit(VZ_FAULT_SETUP_COMM, &fault))
        return vz::Fail(fault, FALSE);
    return OnPort(hFile, [&](CommPort& port) { return port.SetupQueues(dwInQueue, dwOutQueue); });
}

extern "C" BOOL WINAPI GetCommState(HANDLE hFile, LPDCB lpDCB)
{
    return OnPort(hFile, [&](CommPort& port) { return lpDCB ? port.GetState(lpDCB) : ERROR_INVALID_PARAMETER; });
}

extern "C" BOOL WINAPI SetCommState(HANDLE hFile, LPDCB lpDCB)
{
    return OnPort(hFile, [&](CommPort& port) { return lpDCB ? port.SetState(*lpDCB) : ERROR_INVALID_PARAMETER; });
}

extern "C" BOOL WINAPI GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts)
{
    return OnPort(hFile, [&](CommPort& port) {
        return lpCommTimeouts ? port.GetTimeouts(lpCommTimeouts) : ERROR_INVALID_PARAMETER;
    });
}

extern "C" BOOL WINAPI SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts)
{
    return OnPort(hFile, [&](CommPort& port) {
        return lpCommTimeouts ? port.SetTimeouts(*lpCommTimeouts) : ERROR_INVALID_PARAMETER;
    });
}

extern "C" BOOL WINAPI SetCommMask(HANDLE hFile, DWORD dwEvtMask)
{
    return OnPort(hFile, [&](CommPort& port) { return port.SetMask(dwEvtMask); });
}

extern "C" BOOL WINAPI GetCommMask(HANDLE hFile, LPDWORD lpEvtMask)
{
    return OnPort(hFile, [&](CommPort& port) { return lpEvtMask ? port.GetMask(lpEvtMask) : ERROR_INVALID_PARAMETER; });
}

extern "C" BOOL WINAPI WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped)
{
    // Like ReadFile, it sets its own last error (ERROR_IO_PENDING too).
    auto port = vz::LookupHandleAs<CommPort>(hFile);
    return port ? port->WaitEvent(lpEvtMask, lpOverlapped) : vz::Fail(ERROR_INVALID_HANDLE, FALSE);
}

extern "C" BOOL WINAPI EscapeCommFunction(HANDLE hFile, DWORD dwFunc)
{
    return OnPort(hFile, [&](CommPort& port) { return port.Escape(dwFunc); });
}

extern "C" BOOL WINAPI SetCommBreak(HANDLE hFile)
{
    return EscapeCommFunction(hFile, SETBREAK);
}

extern "C" BOOL WINAPI ClearCommBreak(HANDLE hFile)
{
    return EscapeCommFunction(hFile, CLRBREAK);
}

extern "C" BOOL WINAPI GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat)
{
    return OnPort(hFile, [&](CommPort& port) {
        return lpModemStat ? port.GetModemStatus(lpModemStat) : ERROR_INVALID_PARAMETER;
    });
}

extern "C" BOOL WINAPI ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat)
{
    return OnPort(hFile, [&](CommPort& port) { return port.ClearError(lpErrors, lpStat); });
}

extern "C" BOOL WINAPI PurgeComm(HANDLE hFile, DWORD dwFlags)
{
    return OnPort(hFile, [&](CommPort& port) { return port.Purge(dwFlags); });
}

extern "C" BOOL WINAPI TransmitCommChar(HANDLE hFile, char cChar)
{
    return OnPort(hFile, [&](CommPort& port) { return port.TransmitChar(cChar); });
}

extern "C" BOOL WINAPI GetDefaultCommConfigW(LPCWSTR lpszName, LPCOMMCONFIG lpCC, LPDWORD lpdwSize)
{
    if (!lpszName)
        return BoolResult(ERROR_INVALID_PARAMETER);
    return DefaultConfig(vz::Narrow(lpszName), lpCC, lpdwSize);
}

extern "C" BOOL WINAPI GetDefaultCommConfigA(LPCSTR lpszName, LPCOMMCONFIG lpCC, LPDWORD lpdwSize)
{
    if (!lpszName)
        return BoolResult(ERROR_INVALID_PARAMETER);
    return DefaultConfig(lpszName, lpCC, lpdwSize);
}

extern "C" BOOL WINAPI GetCommConfig(HANDLE hCommDev, LPCOMMCONFIG lpCC, LPDWORD lpdwSize)
{
    return OnPort(hCommDev, [&](CommPort& port) -> DWORD {
        if (!lpdwSize)
            return ERROR_INVALID_PARAMETER;
        if (!lpCC || *lpdwSize < sizeof(COMMCONFIG)) {
            *lpdwSize = sizeof(COMMCONFIG);
            return ERROR_INSUFFICIENT_BUFFER;
        }
        std::memset(lpCC, 0, sizeof(COMMCONFIG));
        lpCC->dwSize = sizeof(COMMCONFIG);
        lpCC->wVersion = 1;
        lpCC->dwProviderSubType = PST_RS232;
        *lpdwSize = sizeof(COMMCONFIG);
        return port.GetState(&lpCC->dcb);
    });
}

extern "C" BOOL WINAPI SetCommConfig(HANDLE hCommDev, LPCOMMCONFIG lpCC, DWORD dwSize)
{
    return OnPort(hCommDev, [&](CommPort& port) -> DWORD {
        // The configuration has to reach at least to the end of its DCB.
        if (!lpCC || dwSize < offsetof(COMMCONFIG, dcb) + sizeof(DCB))
            return ERROR_INVALID_PARAMETER;
        return port.SetState(lpCC->dcb);
    });
}
