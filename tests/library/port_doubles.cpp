/*
 * Defines WriteFile, ReadFile, CancelIo, CancelIoEx and SetCommState under the platform's own
 * names, so calls land here first, and finds the real functions through dlsym. On each call a
 * process-wide atomic flag decides between forwarding and misbehaving; the scope classes in vzt
 * set their flag when built and clear it when destroyed. The flags are not counted, so the end of
 * an inner scope also ends the misbehaviour for an outer one of the same kind. Late cancels also
 * share a delay, two counters and a list of threads.
 */
#include "port_doubles.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_byteWise{false};
std::atomic<bool> g_endlessReads{false};
std::atomic<bool> g_lateCancels{false};
std::atomic<bool> g_refusedStates{false};
std::atomic<unsigned> g_cancelDelayMs{0};
std::atomic<int> g_cancelsAsked{0};
std::atomic<int> g_cancelsDone{0};
std::mutex g_cancelThreadsLock;
// Allocated for the lifetime of a LateCancels and null otherwise; CancelLater uses it without a
// null check.
std::vector<std::thread>* g_cancelThreads = nullptr;

template <class Fn>
Fn Next(const char* name)
{
    // RTLD_NEXT searches the libraries after this one in load order; a default lookup could find
    // the double itself and recurse without end.
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using WriteFileFn = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
using CancelIoExFn = BOOL(WINAPI*)(HANDLE, LPOVERLAPPED);
using CancelIoFn = BOOL(WINAPI*)(HANDLE);
using SetCommStateFn = BOOL(WINAPI*)(HANDLE, LPDCB);

WriteFileFn RealWriteFile()
{
    static const WriteFileFn fn = Next<WriteFileFn>("WriteFile");
    return fn;
}

CancelIoExFn RealCancelIoEx()
{
    static const CancelIoExFn fn = Next<CancelIoExFn>("CancelIoEx");
    return fn;
}

// CancelIo stands for every operation of the calling thread; the late
// cancel runs on another thread, so it cancels everything on the handle.
BOOL CancelLater(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
    ++g_cancelsAsked;
    std::lock_guard<std::mutex> guard(g_cancelThreadsLock);
    // The handle and the OVERLAPPED pointer are copied, but what they refer to must last until
    // this thread has run.
    g_cancelThreads->emplace_back([hFile, lpOverlapped] {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_cancelDelayMs.load()));
        // Counted first: the cancelled operation may be seen over before
        // the platform's call has returned.
        ++g_cancelsDone;
        RealCancelIoEx()(hFile, lpOverlapped);
    });
    // TRUE means the cancel was accepted; the outcome of the platform's later call is dropped.
    return TRUE;
}

} // namespace

extern "C" BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    if (!g_byteWise)
        return RealWriteFile()(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped);
    // Every byte is its own write, finished before the next starts; the
    // whole write then reports completion at once.
    const BYTE* pBytes = static_cast<const BYTE*>(lpBuffer);
    DWORD dwTotal = 0;
    for (DWORD i = 0; i < nNumberOfBytesToWrite; ++i) {
        DWORD dwOne = 0;
        BOOL bOk = RealWriteFile()(hFile, pBytes + i, 1, &dwOne, lpOverlapped);
        // A pending byte is waited for here, which lets the next byte reuse the same OVERLAPPED.
        if (!bOk && GetLastError() == ERROR_IO_PENDING && lpOverlapped)
            bOk = GetOverlappedResult(hFile, lpOverlapped, &dwOne, TRUE);
        // Bytes already handed over stay on the line, and the caller's count is left unset.
        if (!bOk)
            return FALSE;
        dwTotal += dwOne;
        std::this_thread::yield();
    }
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = dwTotal;
    // The last one-byte write left 1 here; after a four-byte message this makes it 4, so
    // GetOverlappedResult reports the whole length.
    if (lpOverlapped)
        lpOverlapped->InternalHigh = dwTotal;
    return TRUE;
}

extern "C" BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                                LPOVERLAPPED lpOverlapped)
{
    using ReadFileFn = BOOL(WINAPI*)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    static const ReadFileFn real = Next<ReadFileFn>("ReadFile");
    if (!g_endlessReads)
        return real(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
    // Done at once; the result is in the OVERLAPPED as a completion leaves it.
    std::memset(lpBuffer, 'x', nNumberOfBytesToRead);
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = nNumberOfBytesToRead;
    if (lpOverlapped) {
        lpOverlapped->Internal = 0;
        lpOverlapped->InternalHigh = nNumberOfBytesToRead;
    }
    return TRUE;
}

extern "C" BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
    if (!g_lateCancels)
        return RealCancelIoEx()(hFile, lpOverlapped);
    return CancelLater(hFile, lpOverlapped);
}

extern "C" BOOL WINAPI CancelIo(HANDLE hFile)
{
    if (!g_lateCancels) {
        static const CancelIoFn real = Next<CancelIoFn>("CancelIo");
        return real(hFile);
    }
    return CancelLater(hFile, nullptr);
}

extern "C" BOOL WINAPI SetCommState(HANDLE hFile, LPDCB lpDCB)
{
    if (g_refusedStates) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    static const SetCommStateFn real = Next<SetCommStateFn>("SetCommState");
    return real(hFile, lpDCB);
}

namespace vzt {

ByteWiseWrites::ByteWiseWrites() { g_byteWise = true; }
ByteWiseWrites::~ByteWiseWrites() { g_byteWise = false; }

LateCancels::LateCancels(unsigned delayMs)
{
    g_cancelDelayMs = delayMs;
    g_cancelsAsked = 0;
    g_cancelsDone = 0;
    g_cancelThreads = new std::vector<std::thread>;
    // Raised last, once the counters are zero and the list exists, since another thread may cancel
    // at once.
    g_lateCancels = true;
}

LateCancels::~LateCancels()
{
    // Cleared first so that new cancels go straight to the platform. The joins can run under the
    // lock because the delayed threads do not take it, and after them no late cancel is
    // outstanding.
    g_lateCancels = false;
    std::lock_guard<std::mutex> guard(g_cancelThreadsLock);
    for (auto& t : *g_cancelThreads)
        t.join();
    delete g_cancelThreads;
    g_cancelThreads = nullptr;
}

EndlessReads::EndlessReads() { g_endlessReads = true; }
EndlessReads::~EndlessReads() { g_endlessReads = false; }

RefusedCommStates::RefusedCommStates()
{
    g_refusedStates = true;
}
RefusedCommStates::~RefusedCommStates()
{
    g_refusedStates = false;
}

int LateCancels::Asked() const { return g_cancelsAsked; }
int LateCancels::Applied() const { return g_cancelsDone; }

} // namespace vzt
