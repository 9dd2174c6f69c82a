// The thread's last error and the errno -> Win32 error mapping.
#include <cerrno>
#include <cstdlib>

#include "kobject.h"

namespace {
// Holds the last Win32 error of each thread, serves local memory from the C heap, and translates
// errno values. The error is thread-local, so a failure in one thread cannot overwrite what
// another is about to read. Code that has called the C library passes errno to ErrorFromErrno and
// reports the code it gets back.
thread_local DWORD t_lastError = 0;
}

extern "C" DWORD WINAPI GetLastError(void) { return t_lastError; }

extern "C" void WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

extern "C" HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    // A request for 0 bytes allocates 1, because malloc(0) may return null, which would read as a
    // failure. Of the flags, only LMEM_ZEROINIT has an effect.
    void* p = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes ? uBytes : 1) : std::malloc(uBytes ? uBytes : 1);
    if (!p)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

extern "C" HLOCAL WINAPI LocalFree(HLOCAL hMem)
{
    std::free(hMem);
    return nullptr;
}

namespace vz {

DWORD ErrorFromErrno(int err)
{
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    // ENXIO and ECONNREFUSED also arise when nobody serves an existing FIFO or Unix socket; the
    // caller sees that as a missing name.
    case ENOENT:
    case ENXIO:
    case ECONNREFUSED:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EBUSY:
        return ERROR_BUSY;
    case EAGAIN:
        return ERROR_NO_DATA;
    case EPIPE:
    case ECONNRESET:
        return ERROR_BROKEN_PIPE;
    case ENOTCONN:
        return ERROR_PIPE_NOT_CONNECTED;
    case ETIMEDOUT:
        return ERROR_TIMEOUT;
    case ECANCELED:
        return ERROR_OPERATION_ABORTED;
    case ENAMETOOLONG:
        return ERROR_INVALID_NAME;
    case ENOSPC:
        return ERROR_CANTWRITE;
    case EIO:
        return ERROR_IO_DEVICE;
    case ENODEV:
        return ERROR_DEVICE_NOT_CONNECTED;
    // EOPNOTSUPP has the same value on Linux, so a case of its own would not compile.
    case ENOTSUP:
        return ERROR_NOT_SUPPORTED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

} // namespace vz
