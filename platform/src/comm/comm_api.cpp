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
    if (VzFaultHit(VZ_FAULT_OPEN_PORT))
        return INVALID_HANDLE_VALUE;
    std::string link = comm::LinkPath(number);
    struct stat st {};
    if (stat(link.c_str(), &st) != 0) {
        // No link, or a link to nothing: no such port.
        SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (!S_ISSOCK(st.st_mode) && !S_ISCHR(st.st_mode)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // A port is open once at a time, in this process as everywhere.
    if (!comm::ClaimPort(link)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    bool overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    std::shared_ptr<comm::CommPort> port;
    if (S_ISSOCK(st.st_mode)) {
        // A socket path has to fit a socket address; the link's may not.
        std::string target = link;
        if (target.size() >= 100) {
            if (char* real = realpath(link.c_str(), nullptr)) {
                target = real;
                std::free(real);
            }
        }
        port = comm::OpenNullModemPort(link, target, access, overlapped);
    } else {
        port = comm::OpenTtyPort(link, link, access, overlapped);
    }
    if (!port) {
        DWORD error = GetLastError();
        comm::ReleasePort(link);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    port->OwnClaim();
    HANDLE handle = InsertHandle(port);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

} // namespace vz

namespace {

using vz::comm::CommPort;

// The port behind a handle; null with the last error set when the handle
// names something else.
std::shared_ptr<CommPort> PortOf(HANDLE handle)
{
    // Any other object, a file too, is no handle for these calls.
    auto port = vz::LookupHandleAs<CommPort>(handle);
    if (!port)
        SetLastError(ERROR_INVALID_HANDLE);
    return port;
}

BOOL Result(DWORD error)
{
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

// "COMn" or "\\.\COMn"; false for anything else.
bool PortNumber(const std::string& name, unsigned* number)
{
    std::string rest = name;
    if (rest.rfind("\\\\.\\", 0) == 0)
        rest = rest.substr(4);
    if (rest.size() < 4 || rest.size() > 13 || (rest[0] != 'C' && rest[0] != 'c') ||
        (rest[1] != 'O' && rest[1] != 'o') || (rest[2] != 'M' && rest[2] != 'm'))
        return false;
    unsigned long value = 0;
    for (std::size_t i = 3; i < rest.size(); ++i) {
        if (rest[i] < '0' || rest[i] > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(rest[i] - '0');
        if (value > UINT_MAX)
            return false;
    }
    *number = static_cast<unsigned>(value);
    return true;
}

BOOL DefaultConfig(const std::string& name, LPCOMMCONFIG lpCC, LPDWORD lpdwSize)
{
    if (!lpdwSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    unsigned number = 0;
    struct stat st {};
    // A port that is not there has no configuration (the platform reports
    // the missing key of its port list).
    if (!PortNumber(name, &number) || stat(vz::comm::LinkPath(number).c_str(), &st) != 0 ||
        !(S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode))) {
        SetLastError(ERROR_BADKEY);
        return FALSE;
    }
    if (!lpCC || *lpdwSize < sizeof(COMMCONFIG)) {
        *lpdwSize = sizeof(COMMCONFIG);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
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
    if (VzFaultHit(VZ_FAULT_SETUP_COMM))
        return FALSE;
    auto port = PortOf(hFile);
    return port ? Result(port->SetupQueues(dwInQueue, dwOutQueue)) : FALSE;
}

extern "C" BOOL WINAPI GetCommState(HANDLE hFile, LPDCB lpDCB)
{
    auto port = PortOf(hFile);
    if (!port)
        return FALSE;
    if (!lpDCB)
        return Result(ERROR_INVALID_PARAMETER);
    return Result(port->GetState(lpDCB));
}

extern "C" BOOL WINAPI SetCommState(HANDLE hFile, LPDCB lpDCB)
{
    auto port = PortOf(hFile);
    if (!port)
        return FALSE;
    if (!lpDCB)
        return Result(ERROR_INVALID_PARAMETER);
    return Result(port->SetState(*lpDCB));
}

extern "C" BOOL WINAPI GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts)
{
    auto port = PortOf(hFile);
    if (!port)
        return FALSE;
    if (!lpCommTimeouts)
        return Result(ERROR_INVALID_PARAMETER);
    return Result(port->GetTimeouts(lpCommTimeouts));
}

extern "C" BOOL WINAPI SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts)
{
    auto port = PortOf(hFile);
    if (!port)
        return FALSE;
    if (!lpCommTimeouts)
        return Result(ERROR_INVALID_PARAMETER);
    return Result(port->SetTimeouts(*lpCommTimeouts));
}

extern "C" BOOL WINAPI SetCommMask(HANDLE hFile, DWORD dwEvtMask)
{
    auto port = PortOf(hFile);
    return port ? Result(port->SetMask(dwEvtMask)) : FALSE;
}

extern "C" BOOL WINAPI GetCommMask(HANDLE hFile, LPDWORD lpEvtMask)
{
    auto port = PortOf(hFile);
    if (!port)
        return FALSE;
    if (!lpEvtMask)
        return Result(ERROR_INVALID_PARAMETER);
    return Result(port->GetMask(lpEvtMask));
}

extern "C" BOOL WINAPI WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped)
{
    auto port = PortOf(hFile);
    return port ? port->WaitEvent(lpEvtMask, lpOverlapped) : FALSE;
}

extern "C" BOOL WINAPI EscapeCommFunction(HANDLE hFile, DWORD dwFunc)
{
    auto port = PortOf(hFile);
    return port ? Result(port->Escape(dwFunc)) : FALSE;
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
    auto port = PortOf(hFile);
    if (!port)
        return FALSE;
    if (!lpModemStat)
        return Result(ERROR_INVALID_PARAMETER);
    return Result(port->GetModemStatus(lpModemStat));
}

extern "C" BOOL WINAPI ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat)
{
    auto port = PortOf(hFile);
    return port ? Result(port->ClearError(lpErrors, lpStat)) : FALSE;
}

extern "C" BOOL WINAPI PurgeComm(HANDLE hFile, DWORD dwFlags)
{
    auto port = PortOf(hFile);
    return port ? Result(port->Purge(dwFlags)) : FALSE;
}

extern "C" BOOL WINAPI TransmitCommChar(HANDLE hFile, char cChar)
{
    auto port = PortOf(hFile);
    return port ? Result(port->TransmitChar(cChar)) : FALSE;
}

extern "C" BOOL WINAPI GetDefaultCommConfigW(LPCWSTR lpszName, LPCOMMCONFIG lpCC, LPDWORD lpdwSize)
{
    if (!lpszName)
        return Result(ERROR_INVALID_PARAMETER);
    return DefaultConfig(vz::Narrow(lpszName), lpCC, lpdwSize);
}

extern "C" BOOL WINAPI GetDefaultCommConfigA(LPCSTR lpszName, LPCOMMCONFIG lpCC, LPDWORD lpdwSize)
{
    if (!lpszName)
        return Result(ERROR_INVALID_PARAMETER);
    return DefaultConfig(lpszName, lpCC, lpdwSize);
}

extern "C" BOOL WINAPI GetCommConfig(HANDLE hCommDev, LPCOMMCONFIG lpCC, LPDWORD lpdwSize)
{
    auto port = PortOf(hCommDev);
    if (!port)
        return FALSE;
    if (!lpdwSize)
        return Result(ERROR_INVALID_PARAMETER);
    if (!lpCC || *lpdwSize < sizeof(COMMCONFIG)) {
        *lpdwSize = sizeof(COMMCONFIG);
        return Result(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memset(lpCC, 0, sizeof(COMMCONFIG));
    lpCC->dwSize = sizeof(COMMCONFIG);
    lpCC->wVersion = 1;
    lpCC->dwProviderSubType = PST_RS232;
    *lpdwSize = sizeof(COMMCONFIG);
    return Result(port->GetState(&lpCC->dcb));
}

extern "C" BOOL WINAPI SetCommConfig(HANDLE hCommDev, LPCOMMCONFIG lpCC, DWORD dwSize)
{
    auto port = PortOf(hCommDev);
    if (!port)
        return FALSE;
    // The configuration has to reach at least to the end of its DCB.
    if (!lpCC || dwSize < offsetof(COMMCONFIG, dcb) + sizeof(DCB))
        return Result(ERROR_INVALID_PARAMETER);
    return Result(port->SetState(lpCC->dcb));
}
