// The computer end of a virtual null-modem: a Unix stream socket to the far
// end (the card), carrying frames of one type byte, a 16-bit little-endian
// payload length and the payload. Data leaves paced at the configured line
// rate; the peer's DTR is our DSR and RLSD, its RTS our CTS.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "comm/comm_port.h"
#include "comm/wire.h"

namespace vz::comm {
namespace {

// How long an open waits for the far end to greet it (its lines frame)
// before it takes the port for busy.
constexpr auto kGreetingTimeout = std::chrono::milliseconds(3000);
// How long a close waits for the far end to end the connection too. A card
// end serves one connection at a time: until it has seen this one end, it
// turns the next away, while a real port is free once CloseHandle returns.
constexpr auto kCloseTimeout = std::chrono::milliseconds(250);
// Bytes whose stop bits end close together go out in one frame rather than
// one wake-up per byte; the last byte queued is never held for that.
constexpr auto kMinTransmitGap = std::chrono::microseconds(200);
// A 16550's transmit FIFO: a write completes once the port has taken its
// last byte into it, while the bytes still leave at the line rate.
constexpr std::size_t kTransmitFifo = 16;

class NullModemLine final : public CommLine {
public:
    // GREETING: what the far end sent first, its lines frame at the front.
    NullModemLine(CommPort& port, int fd, std::vector<BYTE> greeting) : port_(port), fd_(fd), rx_(std::move(greeting))
    {
    }

    // The greeting's lines frame sets the starting state, which is no
    // change; anything else in it is handled as it would be later.
    DWORD Begin(DCB& dcb, bool dtr, bool rts) override VZ_REQUIRES(port_.PortLock())
    {
        (void)dcb;
        Frame frame;
        std::size_t used = 0;
        if (ParseFrame(rx_.data(), rx_.size(), &frame, &used) && frame.type == kFrameLines && frame.size >= 1) {
            peer_ = (peer_ & MS_RING_ON) | LinesToModem(frame.payload[0]);
            rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(used));
        }
        ParseLocked();
        sentLines_ = LinesByte(dtr, rts);
        AppendFrame(tx_, kFrameLines, &sentLines_, 1);
        FlushSocketLocked();
        return ERROR_SUCCESS;
    }

    DWORD Apply(const DCB& dcb) override VZ_REQUIRES(port_.PortLock())
    {
        // A change of rate or framing takes effect after the byte on the line.
        if (txActive_) {
            lineFree_ = ByteDone(txCount_);
            txActive_ = false;
        }
        (void)dcb;
        return ERROR_SUCCESS;
    }

    DWORD SetOutputLines(bool dtr, bool rts) override VZ_REQUIRES(port_.PortLock())
    {
        BYTE lines = LinesByte(dtr, rts);
        if (lines != sentLines_) {
            sentLines_ = lines;
            AppendFrame(tx_, kFrameLines, &lines, 1);
            FlushSocketLocked();
        }
        return ERROR_SUCCESS;
    }

    DWORD SetBreak(bool on) override VZ_REQUIRES(port_.PortLock())
    {
        if (on == breakSent_)
            return ERROR_SUCCESS;
        breakSent_ = on;
        // A break holds the line: the byte in progress is cut off.
        if (on && txActive_) {
            lineFree_ = ByteDone(txCount_);
            txActive_ = false;
        }
        BYTE value = on ? 1 : 0;
        AppendFrame(tx_, kFrameBreak, &value, 1);
        FlushSocketLocked();
        return ERROR_SUCCESS;
    }

    bool ModemStatus(DWORD* status) override VZ_REQUIRES(port_.PortLock())
    {
        *status = peer_;
        return true;
    }
    bool HasModemLines() const override { return true; }
    std::size_t TransmitFifo() const override { return kTransmitFifo; }

    void PreparePoll(std::vector<pollfd>& fds, Clock::time_point& deadline) override VZ_REQUIRES(port_.PortLock())
    {
        auto now = Clock::now();
        TransmitDueLocked(now);
        FlushSocketLocked();
        if (port_.LostLocked())
            return;
        short events = POLLIN;
        if (txOffset_ < tx_.size())
            events |= POLLOUT;
        fds.push_back(pollfd{fd_, events, 0});
        if (txActive_) {
            std::size_t queued = port_.OutputPendingLocked() + (hasPendingFlowChar_ ? 1 : 0);
            auto next = std::max(ByteDone(txCount_ + 1), now + kMinTransmitGap);
            deadline = std::min({deadline, next, ByteDone(txCount_ + std::max<std::size_t>(queued, 1))});
        }
    }

    void HandlePoll(const std::vector<pollfd>& fds, std::size_t first) override VZ_REQUIRES(port_.PortLock())
    {
        if (fds.size() <= first)
            return;
        short revents = fds[first].revents;
        if (revents & (POLLIN | POLLHUP | POLLERR))
            ReceiveLocked();
        if (port_.LostLocked())
            return;
        TransmitDueLocked(Clock::now());
        FlushSocketLocked();
    }

    void Shutdown() override
    {
        // Either side ends the connection by shutting it down and closing it.
        // Our side first, then the far end's, which is awaited (bounded):
        // what it still sends meanwhile is dropped; one that never answers
        // is closed all the same.
        shutdown(fd_, SHUT_WR);
        auto deadline = Clock::now() + kCloseTimeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                break;
            pollfd p{fd_, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            BYTE buffer[4096];
            ssize_t n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)))
                continue;
            break; // the far end has ended it (or the connection is gone)
        }
        close(fd_);
        fd_ = -1;
    }

private:
    static BYTE LinesByte(bool dtr, bool rts) { return static_cast<BYTE>((dtr ? 1 : 0) | (rts ? 2 : 0)); }
    static DWORD LinesToModem(BYTE lines)
    {
        DWORD status = 0;
        if (lines & 1)
            status |= MS_DSR_ON | MS_RLSD_ON;
        if (lines & 2)
            status |= MS_CTS_ON;
        return status;
    }

    // When the stop bit of byte `count` (counted from the epoch) ends.
    Clock::time_point ByteDone(std::uint64_t count) const VZ_REQUIRES(port_.PortLock())
    {
        // Exact per count, so that rounding never adds up over a transfer.
        std::int64_t baud = port_.DcbLocked().BaudRate ? port_.DcbLocked().BaudRate : 1;
        auto ns = static_cast<std::int64_t>(count) * CharHalfBits(port_.DcbLocked()) * 1000000000ll / (2 * baud);
        return txEpoch_ + std::chrono::nanoseconds(ns);
    }

    // Puts on the line every byte whose stop bit has ended by `now`.
    void TransmitDueLocked(Clock::time_point now) VZ_REQUIRES(port_.PortLock())
    {
        if (port_.LostLocked())
            return;
        bool anything = hasPendingFlowChar_ || port_.OutputPendingLocked() > 0;
        if (!txActive_) {
            if (!anything)
                return;
            if (!port_.TransmitAllowedLocked() && !hasPendingFlowChar_) {
                txHeld_ = true;
                return;
            }
            // The first byte starts once the line is free: from when the
            // write came, unless flow control held it since.
            Clock::time_point start = now;
            if (!txHeld_ && port_.OutputPendingLocked() > 0)
                start = std::min(now, port_.OutputQueuedAtLocked());
            txHeld_ = false;
            txActive_ = true;
            txEpoch_ = std::max(start, lineFree_);
            txCount_ = 0;
        }
        std::vector<BYTE> out;
        bool sentQueued = false;
        while (ByteDone(txCount_ + 1) <= now) {
            char c = 0;
            if (!hasPendingFlowChar_ && port_.TakeFlowCharLocked(&c)) {
                pendingFlowChar_ = c;
                hasPendingFlowChar_ = true;
            }
            if (hasPendingFlowChar_) {
                out.push_back(static_cast<BYTE>(pendingFlowChar_));
                hasPendingFlowChar_ = false;
            } else if (port_.TransmitAllowedLocked() && port_.OutputPendingLocked() > 0) {
                BYTE b = 0;
                port_.PeekOutputLocked(&b, 1);
                out.push_back(b);
                port_.ConsumeOutputLocked(1);
                sentQueued = true;
            } else {
                break;
            }
            ++txCount_;
        }
        if (!out.empty()) {
            for (std::size_t at = 0; at < out.size(); at += 0xFFFF)
                AppendFrame(tx_, kFrameData, out.data() + at, std::min<std::size_t>(0xFFFF, out.size() - at));
        }
        char c = 0;
        if (!hasPendingFlowChar_ && port_.TakeFlowCharLocked(&c)) {
            pendingFlowChar_ = c;
            hasPendingFlowChar_ = true;
        }
        bool more = hasPendingFlowChar_ || (port_.TransmitAllowedLocked() && port_.OutputPendingLocked() > 0);
        if (!more) {
            // The line goes idle after the last byte's stop bit.
            lineFree_ = ByteDone(txCount_);
            txActive_ = false;
            if (sentQueued && port_.OutputPendingLocked() == 0)
                port_.RaiseEventsLocked(EV_TXEMPTY);
        } else if (txCount_ > (1u << 20)) {
            // Keep the arithmetic small on long transfers.
            txEpoch_ = ByteDone(txCount_);
            txCount_ = 0;
        }
    }

    void FlushSocketLocked() VZ_REQUIRES(port_.PortLock())
    {
        while (!port_.LostLocked() && txOffset_ < tx_.size()) {
            ssize_t n = send(fd_, tx_.data() + txOffset_, tx_.size() - txOffset_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                port_.LineLostLocked();
                break;
            }
            txOffset_ += static_cast<std::size_t>(n);
        }
        if (txOffset_ == tx_.size()) {
            tx_.clear();
            txOffset_ = 0;
        } else if (txOffset_ > 65536) {
            tx_.erase(tx_.begin(), tx_.begin() + static_cast<std::ptrdiff_t>(txOffset_));
            txOffset_ = 0;
        }
    }

    void ReceiveLocked() VZ_REQUIRES(port_.PortLock())
    {
        BYTE buffer[8192];
        for (;;) {
            ssize_t n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0) {
                rx_.insert(rx_.end(), buffer, buffer + n);
                ParseLocked();
                if (static_cast<std::size_t>(n) < sizeof(buffer))
                    return;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            // The far end has gone, as a device that was removed.
            port_.LineLostLocked();
            return;
        }
    }

    void ParseLocked() VZ_REQUIRES(port_.PortLock())
    {
        std::size_t offset = 0;
        Frame frame;
        std::size_t used = 0;
        while (!port_.LostLocked() && ParseFrame(rx_.data() + offset, rx_.size() - offset, &frame, &used)) {
            HandleFrameLocked(frame);
            offset += used;
        }
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(offset));
    }

    void HandleFrameLocked(const Frame& frame) VZ_REQUIRES(port_.PortLock())
    {
        switch (frame.type) {
        case kFrameData:
            port_.DeliverInputLocked(frame.payload, frame.size);
            break;
        case kFrameLines:
            if (frame.size >= 1) {
                DWORD before = peer_;
                peer_ = (peer_ & MS_RING_ON) | LinesToModem(frame.payload[0]);
                port_.ModemChangedLocked(peer_, before);
            }
            break;
        case kFrameBreak:
            if (frame.size >= 1) {
                bool on = frame.payload[0] != 0;
                if (on && !peerBreak_) {
                    port_.AddErrorsLocked(CE_BREAK);
                    port_.RaiseEventsLocked(EV_BREAK);
                }
                peerBreak_ = on;
            }
            break;
        case kFrameRing:
            if (frame.size >= 1) {
                DWORD before = peer_;
                peer_ = frame.payload[0] ? (peer_ | MS_RING_ON) : (peer_ & ~DWORD{MS_RING_ON});
                port_.ModemChangedLocked(peer_, before);
            }
            break;
        default:
            break; // unknown frames are skipped
        }
    }

    CommPort& port_;
    int fd_;
    std::vector<BYTE> rx_;
    std::vector<BYTE> tx_;
    std::size_t txOffset_ = 0;
    BYTE sentLines_ = 0;
    DWORD peer_ = 0;
    bool peerBreak_ = false;
    bool breakSent_ = false;
    // Pacing: bytes leave at txEpoch_ + k character times.
    bool txActive_ = false;
    bool txHeld_ = false; // bytes waited while transmission was not allowed
    Clock::time_point txEpoch_{};
    std::uint64_t txCount_ = 0;
    Clock::time_point lineFree_{};
    char pendingFlowChar_ = 0;
    bool hasPendingFlowChar_ = false;
};

// Waits for the far end's first complete frame. 0 on success; otherwise the
// error the open reports.
DWORD AwaitGreeting(int fd, std::vector<BYTE>* greeting)
{
    auto deadline = Clock::now() + kGreetingTimeout;
    Frame frame;
    std::size_t used = 0;
    while (!ParseFrame(greeting->data(), greeting->size(), &frame, &used)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return ERROR_ACCESS_DENIED; // still queued behind another connection: in use
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            continue;
        BYTE buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return ERROR_ACCESS_DENIED; // closed without a word: it serves someone else
        greeting->insert(greeting->end(), buffer, buffer + n);
    }
    return ERROR_SUCCESS;
}

} // namespace

DWORD OpenNullModemPort(const std::string& key, const std::string& socketPath, DWORD access, bool overlapped,
                        std::shared_ptr<CommPort>& port)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return ErrorFromErrno(errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof(addr.sun_path)) {
        close(fd);
        return ERROR_FILE_NOT_FOUND;
    }
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        int err = errno;
        close(fd);
        // Nothing listening is no port at all; a full backlog is a busy one.
        DWORD error = ErrorFromErrno(err);
        if (err == ECONNREFUSED || err == ENOENT || err == ENOTSOCK)
            error = ERROR_FILE_NOT_FOUND;
        else if (err == EAGAIN || err == EACCES || err == EPERM)
            error = ERROR_ACCESS_DENIED;
        return error;
    }
    std::vector<BYTE> greeting;
    DWORD error = AwaitGreeting(fd, &greeting);
    if (error != ERROR_SUCCESS) {
        close(fd);
        return error;
    }
    port = std::make_shared<CommPort>(key, access, overlapped);
    port->Attach(std::make_unique<NullModemLine>(*port, fd, std::move(greeting)));
    port->Start();
    return ERROR_SUCCESS;
}

} // namespace vz::comm
