// GetVersionEx: this build is an NT-family system, version 10.0.
#include <cstring>

#include "kobject.h"
#include "win32/sysinfo.h"

namespace {

constexpr DWORD kMajor = 10;
constexpr DWORD kMinor = 0;
constexpr DWORD kBuild = 19045;

// The caller's dwOSVersionInfoSize tells which structure info really points to; InfoEx begins with
// Info's fields, so one pointer serves both.
template <class Info, class InfoEx> BOOL FillVersion(Info* info)
{
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD size = info->dwOSVersionInfoSize;
    // Any other size fails before anything is written; the ANSI pair accepts 148 or 156.
    if (size != sizeof(Info) && size != sizeof(InfoEx)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Skips the size field to keep the caller's value; fields not set below, such as the service
    // pack text, stay zero.
    std::memset(reinterpret_cast<char*>(info) + sizeof(DWORD), 0, size - sizeof(DWORD));
    info->dwMajorVersion = kMajor;
    info->dwMinorVersion = kMinor;
    info->dwBuildNumber = kBuild;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    // A plain Info ends before wProductType, so writing it there would overrun the caller's
    // buffer.
    if (size == sizeof(InfoEx))
        reinterpret_cast<InfoEx*>(info)->wProductType = VER_NT_WORKSTATION;
    return TRUE;
}

} // namespace

extern "C" BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation)
{
    return FillVersion<OSVERSIONINFOW, OSVERSIONINFOEXW>(lpVersionInformation);
}

extern "C" BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation)
{
    return FillVersion<OSVERSIONINFOA, OSVERSIONINFOEXA>(lpVersionInformation);
}
