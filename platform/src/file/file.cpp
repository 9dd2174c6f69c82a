// CreateFile and the operations every file-like object shares: reading,
// writing, overlapped completion and cancellation.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "files.h"

namespace vz {
namespace {

// Completion of overlapped operations: the OVERLAPPED's Internal field is the
// flag, published with release order after InternalHigh; this lock and
// condition wake GetOverlappedResult callers that wait without an event.
std::mutex& CompletionLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}
std::condition_variable& CompletionSignal()
{
    static auto* signal = new std::condition_variable;
    return *signal;
}

ULONG_PTR LoadInternal(OVERLAPPED* ov)
{
    return std::atomic_ref<ULONG_PTR>(ov->Internal).load(std::memory_order_acquire);
}

HANDLE EventOf(const OVERLAPPED* ov)
{
    // The low bit only tells a completion port to stay out; it is no part of
    // the handle.
    return reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(ov->hEvent) & ~std::uintptr_t{1});
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    std::size_t n = std::strlen(prefix);
    if (text.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        char a = text[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = static_cast<char>(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

// A plain file of the host. Overlapped operations on it complete at once, at
// the OVERLAPPED's offset.
class PlainFile : public FileObject {
public:
    PlainFile(int fd, bool overlapped) : fd_(fd), overlapped_(overlapped) {}
    ~PlainFile() override { close(fd_); }
    const char* TypeName() const override { return "File"; }

    BOOL Read(void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov) override
    {
        ssize_t n = ov ? pread(fd_, buffer, length, Offset(ov)) : read(fd_, buffer, length);
        return Finish(n, transferred, ov, true);
    }
    BOOL Write(const void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov) override
    {
        ssize_t n = ov ? pwrite(fd_, buffer, length, Offset(ov)) : write(fd_, buffer, length);
        return Finish(n, transferred, ov, false);
    }
    BOOL Cancel() override { return TRUE; }

private:
    static off_t Offset(const OVERLAPPED* ov)
    {
        return static_cast<off_t>((static_cast<std::uint64_t>(ov->OffsetHigh) << 32) | ov->Offset);
    }
    BOOL Finish(ssize_t n, DWORD* transferred, OVERLAPPED* ov, bool reading)
    {
        if (n < 0) {
            DWORD error = ErrorFromErrno(errno);
            if (ov)
                CompleteOverlapped(ov, error, 0);
            SetLastError(error);
            return FALSE;
        }
        if (transferred)
            *transferred = static_cast<DWORD>(n);
        // An overlapped read at the end of the file reports the end; a
        // synchronous one just reads nothing.
        if (ov && reading && n == 0) {
            CompleteOverlapped(ov, ERROR_HANDLE_EOF, 0);
            SetLastError(ERROR_HANDLE_EOF);
            return FALSE;
        }
        if (ov)
            CompleteOverlapped(ov, ERROR_SUCCESS, static_cast<DWORD>(n));
        return TRUE;
    }

    int fd_;
    bool overlapped_;
};

HANDLE OpenPlainFile(const std::string& path, DWORD access, DWORD disposition, DWORD flags)
{
    bool wantRead = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
    bool wantWrite = access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
    int oflags = O_CLOEXEC;
    oflags |= wantRead && wantWrite ? O_RDWR : wantWrite ? O_WRONLY : O_RDONLY;
    switch (disposition) {
    case CREATE_NEW:
        oflags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        oflags |= O_CREAT | O_TRUNC;
        break;
    case OPEN_EXISTING:
        break;
    case OPEN_ALWAYS:
        oflags |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        if (!wantWrite) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        oflags |= O_TRUNC;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st {};
    bool existed = stat(path.c_str(), &st) == 0;
    if (existed && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    int fd = open(path.c_str(), oflags, 0644);
    if (fd < 0) {
        int err = errno;
        DWORD error = ErrorFromErrno(err);
        if (err == EEXIST)
            error = ERROR_FILE_EXISTS;
        if (err == ENOENT) {
            auto slash = path.find_last_of('/');
            struct stat parent {};
            if (slash != std::string::npos && slash > 0 && stat(path.substr(0, slash).c_str(), &parent) != 0)
                error = ERROR_PATH_NOT_FOUND;
        }
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = InsertHandle(std::make_shared<PlainFile>(fd, (flags & FILE_FLAG_OVERLAPPED) != 0));
    // Opening "always" reports whether the file was already there.
    SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                         : ERROR_SUCCESS);
    return handle;
}

HANDLE OpenPath(const std::string& path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                DWORD flags)
{
    (void)share;
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (StartsWithNoCase(path, "\\\\.\\") || StartsWithNoCase(path, "\\\\?\\")) {
        std::string device = path.substr(4);
        if (unsigned number = ComPortNumber(device))
            return OpenCommPort(number, access, flags);
        if (StartsWithNoCase(device, "pipe\\")) {
            if (!OpenNamedPipeClient) {
                SetLastError(ERROR_FILE_NOT_FOUND);
                return INVALID_HANDLE_VALUE;
            }
            return OpenNamedPipeClient(device.substr(5), access, flags, sa);
        }
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // A bare name is a device only as one of the DOS device names, COM1 to
    // COM9; "COM12" is a file of that name, as on Windows (ports above 9 are
    // reached as "\\.\COM12").
    unsigned number = ComPortNumber(path);
    if (number >= 1 && number <= 9 && path.size() == 4)
        return OpenCommPort(number, access, flags);
    return OpenPlainFile(path, access, disposition, flags);
}

std::shared_ptr<FileObject> FileFromHandle(HANDLE handle)
{
    auto object = LookupHandleAs<FileObject>(handle);
    if (!object)
        SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

} // namespace

void BeginOverlapped(OVERLAPPED* ov)
{
    ov->InternalHigh = 0;
    std::atomic_ref<ULONG_PTR>(ov->Internal).store(ERROR_IO_PENDING, std::memory_order_release);
    HANDLE event = EventOf(ov);
    if (event)
        ResetEvent(event);
}

void CompleteOverlapped(OVERLAPPED* ov, DWORD error, DWORD transferred)
{
    // Read the event first: once Internal says done, the owner may reuse or
    // free the OVERLAPPED.
    HANDLE event = EventOf(ov);
    ov->InternalHigh = transferred;
    {
        std::lock_guard<std::mutex> guard(CompletionLock());
        std::atomic_ref<ULONG_PTR>(ov->Internal).store(error, std::memory_order_release);
    }
    CompletionSignal().notify_all();
    if (event)
        SetEvent(event);
}

DWORD CurrentThreadKey()
{
    // A thread's id does not change; asked once per thread.
    thread_local const DWORD key = static_cast<DWORD>(syscall(SYS_gettid));
    return key;
}

} // namespace vz

namespace vz {
namespace {

std::string PathText(const char* name)
{
    return name;
}

std::string PathText(const wchar_t* name)
{
    return Narrow(name);
}

template <class Char>
HANDLE CreateFileOf(const Char* name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                    DWORD flags)
{
    if (!name) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return OpenPath(PathText(name), access, share, sa, disposition, flags);
}

// ReadFile and WriteFile alike: the count is cleared before anything is
// checked, and an overlapped operation the file finishes at once is
// completed here, so that the caller sees one outcome either way.
template <class Buffer>
BOOL Transfer(HANDLE hFile, Buffer buffer, DWORD length, LPDWORD transferred, LPOVERLAPPED ov,
              BOOL (FileObject::*op)(Buffer, DWORD, DWORD*, OVERLAPPED*))
{
    auto file = FileFromHandle(hFile);
    if (!file)
        return FALSE;
    if (transferred)
        *transferred = 0;
    if (!buffer && length) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    if (ov)
        BeginOverlapped(ov);
    BOOL ok = ((*file).*op)(buffer, length, transferred, ov);
    if (ok && ov && !HasOverlappedIoCompleted(ov))
        CompleteOverlapped(ov, ERROR_SUCCESS, transferred ? *transferred : 0);
    return ok;
}

} // namespace
} // namespace vz

extern "C" HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE)
{
    return vz::CreateFileOf(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                            dwFlagsAndAttributes);
}

extern "C" HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE)
{
    return vz::CreateFileOf(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                            dwFlagsAndAttributes);
}

extern "C" BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                                LPOVERLAPPED lpOverlapped)
{
    return vz::Transfer<void*>(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped,
                               &vz::FileObject::Read);
}

extern "C" BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    return vz::Transfer<const void*>(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped,
                                     &vz::FileObject::Write);
}

extern "C" BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                           BOOL bWait)
{
    if (!lpOverlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONG_PTR status = vz::LoadInternal(lpOverlapped);
    if (status == ERROR_IO_PENDING) {
        if (!bWait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        // Waiting needs the file to exist; the result itself is in the
        // OVERLAPPED, so a completed operation is reported whatever the handle.
        if (!vz::LookupHandleAs<vz::FileObject>(hFile)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        HANDLE event = vz::EventOf(lpOverlapped);
        if (event) {
            // Completion stores the status before it sets the event.
            while (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0 &&
                   vz::LoadInternal(lpOverlapped) == ERROR_IO_PENDING)
                Sleep(1); // set by someone else while the operation still runs
        }
        // Without an event (or if waiting on it failed): completions through
        // CompleteOverlapped wake this; other completions are seen within 1 ms.
        std::unique_lock<std::mutex> lock(vz::CompletionLock());
        while (vz::LoadInternal(lpOverlapped) == ERROR_IO_PENDING)
            vz::CompletionSignal().wait_for(lock, std::chrono::milliseconds(1));
        status = vz::LoadInternal(lpOverlapped);
    }
    if (lpNumberOfBytesTransferred)
        *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(status));
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI CancelIo(HANDLE hFile)
{
    auto file = vz::FileFromHandle(hFile);
    if (!file)
        return FALSE;
    return file->Cancel();
}

extern "C" BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
    auto file = vz::FileFromHandle(hFile);
    if (!file)
        return FALSE;
    if (auto* target = dynamic_cast<vz::CancelTarget*>(file.get()))
        return target->CancelMatching(lpOverlapped);
    // Objects that only know their callers' threads cancel the caller's.
    return file->Cancel();
}

extern "C" BOOL WINAPI FlushFileBuffers(HANDLE hFile)
{
    auto file = vz::FileFromHandle(hFile);
    if (!file)
        return FALSE;
    if (auto* target = dynamic_cast<vz::FlushTarget*>(file.get()))
        return target->Flush();
    return TRUE;
}
