// A raw client of the service's pipe for the tests: overlapped reads and
// writes with a guard against a hang, nothing of the service's own code.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "vyr_platform.h"

namespace svct {

inline const wchar_t* PipeName() { return L"\\\\.\\pipe\\VYRSYNC_PIPE"; }

// Guard against a server that never answers; not a speed limit.
constexpr DWORD kPipeGuardMs = 20000;

class PipeClient {
public:
    // Separate events for reads and writes: one thread may read while
    // another writes.
    PipeClient()
        : readEv_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), writeEv_(CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
    }
    ~PipeClient()
    {
        Close();
        CloseHandle(readEv_);
        CloseHandle(writeEv_);
    }
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;

    // Connects, waiting up to WAITMS for a free instance; the error when
    // it could not.
    DWORD Open(DWORD waitMs = 5000)
    {
        for (;;) {
            h_ = CreateFileW(PipeName(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
            if (h_ != INVALID_HANDLE_VALUE) {
                DWORD mode = PIPE_READMODE_MESSAGE;
                if (!SetNamedPipeHandleState(h_, &mode, nullptr, nullptr))
                    return GetLastError();
                return 0;
            }
            h_ = nullptr;
            const DWORD dwError = GetLastError();
            if (dwError != ERROR_PIPE_BUSY)
                return dwError;
            if (!WaitNamedPipeW(PipeName(), waitMs))
                return GetLastError();
        }
    }

    bool IsOpen() const { return h_ != nullptr; }

    void Close()
    {
        if (h_)
            CloseHandle(h_);
        h_ = nullptr;
    }

    // One message; true when all of it went.
    bool Send(const void* data, DWORD len)
    {
        OVERLAPPED o{};
        o.hEvent = writeEv_;
        DWORD done = 0;
        if (!WriteFile(h_, data, len, &done, &o)) {
            if (GetLastError() != ERROR_IO_PENDING)
                return false;
            if (!Finish(&o, &done))
                return false;
        }
        return done == len;
    }

    bool SendHeader(DWORD command, DWORD length)
    {
        const DWORD header[2] = {command, length};
        return Send(header, sizeof header);
    }

    // The next message, or false with the error in *PERROR.
    bool Receive(std::vector<BYTE>& out, DWORD* pError = nullptr, DWORD timeoutMs = kPipeGuardMs)
    {
        out.assign(4096, 0);
        OVERLAPPED o{};
        o.hEvent = readEv_;
        DWORD done = 0;
        BOOL ok = ReadFile(h_, out.data(), static_cast<DWORD>(out.size()), &done, &o);
        if (!ok && GetLastError() == ERROR_IO_PENDING)
            ok = Finish(&o, &done, timeoutMs);
        if (!ok) {
            if (pError)
                *pError = GetLastError();
            out.clear();
            return false;
        }
        out.resize(done);
        return true;
    }

    // A request of COMMAND with DATA, and its reply (empty when none came).
    std::vector<BYTE> Ask(DWORD command, const std::vector<BYTE>& data = {})
    {
        std::vector<BYTE> reply;
        if (!SendHeader(command, static_cast<DWORD>(data.size())))
            return reply;
        if (!data.empty() && !Send(data.data(), static_cast<DWORD>(data.size())))
            return reply;
        Receive(reply);
        return reply;
    }

private:
    bool Finish(OVERLAPPED* o, DWORD* pDone, DWORD timeoutMs = kPipeGuardMs)
    {
        if (WaitForSingleObject(o->hEvent, timeoutMs) != WAIT_OBJECT_0) {
            CancelIo(h_);
            GetOverlappedResult(h_, o, pDone, TRUE);
            SetLastError(WAIT_TIMEOUT);
            return false;
        }
        return GetOverlappedResult(h_, o, pDone, FALSE) != 0;
    }

    HANDLE readEv_;
    HANDLE writeEv_;
    HANDLE h_ = nullptr;
};

inline DWORD U32(const std::vector<BYTE>& b, size_t offset)
{
    DWORD v = 0;
    if (offset + 4 <= b.size())
        std::memcpy(&v, b.data() + offset, 4);
    return v;
}

inline WORD U16(const std::vector<BYTE>& b, size_t offset)
{
    WORD v = 0;
    if (offset + 2 <= b.size())
        std::memcpy(&v, b.data() + offset, 2);
    return v;
}

} // namespace svct
