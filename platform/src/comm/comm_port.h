// Inside the layer: a COM port as a Windows serial driver presents it (queues,
// time-outs, comm events, modem lines), over one of two lines: a tty device or
// a virtual null-modem connection. CommPort is the line-independent part; it
// owns its line behind the small CommLine interface, drives it from the
// port's I/O thread, and shuts it down itself when the port closes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "file/files.h"
#include "kobject.h"
#include "locks.h"
#include "win32/comm.h"

namespace vz::comm {

using Clock = std::chrono::steady_clock;

// One character on the line (start bit, data bits, parity bit, stop bits),
// in half bits, and the time it takes in nanoseconds.
std::int64_t CharHalfBits(const DCB& dcb);
std::int64_t CharTimeNs(const DCB& dcb);
// What a port opened anew starts with, and what the default configuration of
// a linked port holds: 9600 baud, 8 data bits, no parity, one stop bit, DTR
// and RTS raised, no flow control.
DCB DefaultDcb();
// Checks a DCB as a serial driver does; 0 or ERROR_INVALID_PARAMETER.
DWORD ValidateDcb(const DCB& dcb);

// One read, write or comm event wait.
struct IoOp {
    enum class Kind { Read, Write, Wait };
    Kind kind = Kind::Read;
    OVERLAPPED* ov = nullptr; // null: a synchronous operation, waited for by its caller
    BYTE* readBuffer = nullptr;
    const BYTE* writeBuffer = nullptr;
    DWORD length = 0;
    DWORD done = 0;
    DWORD* eventMask = nullptr;
    DWORD thread = 0;
    bool started = false;
    bool firstByteEnds = false; // the "return at once when a byte arrives" time-out mode
    Clock::time_point totalDeadline = Clock::time_point::max();
    Clock::time_point intervalDeadline = Clock::time_point::max();
    std::chrono::milliseconds interval{0};
    bool finished = false;
    DWORD status = 0;
};

class CommLine;

class CommPort final : public FileObject, public CancelTarget, public FlushTarget {
public:
    CommPort(std::string key, DWORD access, bool overlapped);
    // Closes the port if a handle has not, and with it the line.
    ~CommPort() override;
    const char* TypeName() const override { return "CommPort"; }
    void OnHandleClosed() override;

    BOOL Read(void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov) override;
    BOOL Write(const void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov) override;
    BOOL Cancel() override;
    BOOL CancelMatching(OVERLAPPED* ov) override;
    BOOL Flush() override;

    // Each answers 0 or a system error code.
    DWORD SetupQueues(DWORD inQueue, DWORD outQueue);
    DWORD GetState(DCB* dcb);
    DWORD SetState(const DCB& dcb);
    DWORD GetTimeouts(COMMTIMEOUTS* timeouts);
    DWORD SetTimeouts(const COMMTIMEOUTS& timeouts);
    DWORD SetMask(DWORD mask);
    DWORD GetMask(DWORD* mask);
    // Like Read: returns TRUE/FALSE with the last error set.
    BOOL WaitEvent(DWORD* eventMask, OVERLAPPED* ov);
    DWORD Escape(DWORD function);
    DWORD GetModemStatus(DWORD* status);
    DWORD ClearError(DWORD* errors, COMSTAT* stat);
    DWORD Purge(DWORD flags);
    DWORD TransmitChar(char c);

    // The open path: gives the port its line and brings the line up (0 or
    // the error the open reports), then starts the I/O thread and the line's
    // own helpers.
    DWORD Attach(std::unique_ptr<CommLine> line) VZ_EXCLUDES(portLock_);
    void Start() VZ_EXCLUDES(portLock_);
    // From now on the port releases its claim (ClaimPort) when it closes.
    void OwnClaim() { ownsClaim_ = true; }

    // ---- for the line, which calls these with the port lock held ----------
    Mutex& PortLock() VZ_RETURN_CAPABILITY(portLock_) { return portLock_; }
    const DCB& DcbLocked() const VZ_REQUIRES(portLock_) { return dcb_; }
    bool LostLocked() const VZ_REQUIRES(portLock_) { return lost_; }
    // Received bytes, in order, as the line hands them on.
    void DeliverInputLocked(const BYTE* data, std::size_t size) VZ_REQUIRES(portLock_);
    // Events that happened on the line; those outside the mask are dropped.
    void RaiseEventsLocked(DWORD events) VZ_REQUIRES(portLock_);
    // Line status errors (CE_*), kept until ClearCommError.
    void AddErrorsLocked(DWORD errors) VZ_REQUIRES(portLock_);
    // The line is gone: everything pending fails, and later I/O too.
    void LineLostLocked() VZ_REQUIRES(portLock_);
    // Modem status changed (MS_* bits, new and old); raises the events.
    void ModemChangedLocked(DWORD now, DWORD before) VZ_REQUIRES(portLock_);
    // The write queue: the bytes in the transmit FIFO, then those of the
    // pending writes, in order.
    std::size_t OutputPendingLocked() const VZ_REQUIRES(portLock_);
    // When the write queue last went from empty to holding bytes: a line
    // that is idle starts the first byte then, as a UART does.
    Clock::time_point OutputQueuedAtLocked() const VZ_REQUIRES(portLock_) { return outputQueuedAt_; }
    // Copies up to `max` bytes from the front of the write queue.
    std::size_t PeekOutputLocked(BYTE* out, std::size_t max) const VZ_REQUIRES(portLock_);
    // Those bytes have left; refills the transmit FIFO, which completes the
    // writes whose last byte it has taken.
    void ConsumeOutputLocked(std::size_t count) VZ_REQUIRES(portLock_);
    // Transmission may proceed (flow control, break).
    bool TransmitAllowedLocked() const VZ_REQUIRES(portLock_);
    // A character to send ahead of the queue (XON/XOFF, TransmitCommChar).
    bool TakeFlowCharLocked(char* c) VZ_REQUIRES(portLock_);
    bool HasFlowCharLocked() const VZ_REQUIRES(portLock_) { return hasFlowChar_; }
    std::size_t InputRoomLocked() const VZ_REQUIRES(portLock_);
    // Runs the completions that a thread other than the I/O thread caused.
    void FlushCompletions() VZ_EXCLUDES(portLock_);

private:
    void IoLoop() VZ_EXCLUDES(portLock_);
    BOOL Submit(const std::shared_ptr<IoOp>& op, DWORD* transferred) VZ_EXCLUDES(portLock_);
    void ServiceReadsLocked() VZ_REQUIRES(portLock_);
    void StartReadLocked(IoOp& op) VZ_REQUIRES(portLock_);
    void ExpireTimersLocked(Clock::time_point now) VZ_REQUIRES(portLock_);
    void StartFrontWriteLocked() VZ_REQUIRES(portLock_);
    // Moves the pending writes' bytes into the transmit FIFO while it has
    // room and transmission may proceed; a write whose bytes are all in it
    // completes, as a serial driver completes one that the UART has taken.
    void FillTransmitFifoLocked() VZ_REQUIRES(portLock_);
    Clock::time_point NextTimerLocked() const VZ_REQUIRES(portLock_);
    void FinishLocked(const std::shared_ptr<IoOp>& op, DWORD status) VZ_REQUIRES(portLock_);
    void FailAllLocked(DWORD status) VZ_REQUIRES(portLock_);
    void CancelWhereLocked(bool all, DWORD thread, OVERLAPPED* ov, bool* found) VZ_REQUIRES(portLock_);
    BOOL CancelWhere(bool all, DWORD thread, OVERLAPPED* ov) VZ_EXCLUDES(portLock_);
    // Copies one kept setting out, refusing a closed port.
    template <typename T> DWORD CopySetting(T* out, T CommPort::*setting) VZ_EXCLUDES(portLock_);
    // ERROR_INVALID_HANDLE once closed, ERROR_DEVICE_NOT_CONNECTED once the
    // line is gone, else 0.
    DWORD RefusalLocked() const VZ_REQUIRES(portLock_);
    void UpdateFlowOutLocked() VZ_REQUIRES(portLock_);
    DWORD ApplyControlLinesLocked() VZ_REQUIRES(portLock_);
    // Runs the overlapped completions collected under the lock, letting go
    // of it meanwhile.
    void RunCompletionsLocked() VZ_REQUIRES(portLock_);
    // Makes the I/O thread look at the port's state again.
    void Wake();
    // Closes the port: pending operations end with ERROR_OPERATION_ABORTED,
    // the I/O thread ends, the line is shut down.
    void Shutdown() VZ_EXCLUDES(portLock_);

    const std::string key_;
    const DWORD access_;
    const bool overlapped_;
    // Guards the port's whole state; the line runs under it too.
    Mutex portLock_;
    // Set by Attach before any other thread sees the port; never replaced.
    std::unique_ptr<CommLine> line_;
    DCB dcb_ VZ_GUARDED_BY(portLock_){};
    bool dtr_ VZ_GUARDED_BY(portLock_) = false;
    bool rts_ VZ_GUARDED_BY(portLock_) = false;
    bool breakOn_ VZ_GUARDED_BY(portLock_) = false;
    bool lost_ VZ_GUARDED_BY(portLock_) = false;
    COMMTIMEOUTS timeouts_ VZ_GUARDED_BY(portLock_){};
    DWORD mask_ VZ_GUARDED_BY(portLock_) = 0;
    DWORD history_ VZ_GUARDED_BY(portLock_) = 0;
    DWORD errors_ VZ_GUARDED_BY(portLock_) = 0;
    std::deque<BYTE> input_ VZ_GUARDED_BY(portLock_);
    std::size_t inputCapacity_ VZ_GUARDED_BY(portLock_) = 16384;
    std::deque<std::shared_ptr<IoOp>> reads_ VZ_GUARDED_BY(portLock_);
    std::deque<std::shared_ptr<IoOp>> writes_ VZ_GUARDED_BY(portLock_);
    // Bytes of completed writes that are not on the line yet; at most the
    // line's FIFO size (set by Attach).
    std::deque<BYTE> txFifo_ VZ_GUARDED_BY(portLock_);
    std::size_t txFifoSize_ VZ_GUARDED_BY(portLock_) = 0;
    Clock::time_point outputQueuedAt_ VZ_GUARDED_BY(portLock_){};
    std::shared_ptr<IoOp> wait_ VZ_GUARDED_BY(portLock_);
    // Flow control state: the peer asked us to stop (XOFF), we asked it to.
    bool xoffReceived_ VZ_GUARDED_BY(portLock_) = false;
    bool xoffSent_ VZ_GUARDED_BY(portLock_) = false;
    char flowChar_ VZ_GUARDED_BY(portLock_) = 0;
    bool hasFlowChar_ VZ_GUARDED_BY(portLock_) = false;
    bool inputHeld_ VZ_GUARDED_BY(portLock_) = false; // DTR/RTS handshake lowered for a full queue
    struct Completion {
        OVERLAPPED* ov;
        DWORD status;
        DWORD done;
    };
    std::vector<Completion> completions_ VZ_GUARDED_BY(portLock_);
    std::condition_variable opDone_;
    int wakeFd_ = -1;
    std::thread io_;
    bool stopping_ VZ_GUARDED_BY(portLock_) = false;
    bool closed_ VZ_GUARDED_BY(portLock_) = false;
    int handles_ VZ_GUARDED_BY(portLock_) = 1;
    bool ownsClaim_ = false;
};

// A COM port's line: a tty device or one end of a virtual null-modem. Its
// port owns it and calls it from the port's threads with the port lock held,
// except Start and Shutdown; the line calls back into the port (the members
// "for the line" above) under the same lock.
class CommLine {
public:
    virtual ~CommLine() = default;
    // Brings the line up when the port gets it: the line may take its
    // starting settings into DCB; DTR and RTS are what the port starts with.
    virtual DWORD Begin(DCB& dcb, bool dtr, bool rts) = 0;
    // Applies line settings (speed, framing, flow control).
    virtual DWORD Apply(const DCB& dcb) = 0;
    // Drives DTR and RTS.
    virtual DWORD SetOutputLines(bool dtr, bool rts) = 0;
    virtual DWORD SetBreak(bool on) = 0;
    // MS_* bits; false when the line has no modem lines.
    virtual bool ModemStatus(DWORD* status) = 0;
    virtual bool HasModemLines() const = 0;
    // Bytes written but not yet on the line beyond what the port's write
    // queue holds (the tty's driver buffer).
    virtual DWORD OutQueue() { return 0; }
    // How many bytes the port may take from a write ahead of the line (a
    // UART's transmit FIFO): a write completes once the rest of it fits.
    virtual std::size_t TransmitFifo() const { return 0; }
    // The I/O thread's poll: add descriptors and lower the deadline as the
    // line needs; then handle what poll reported (fds from index `first`).
    virtual void PreparePoll(std::vector<pollfd>& fds, Clock::time_point& deadline) = 0;
    virtual void HandlePoll(const std::vector<pollfd>& fds, std::size_t first) = 0;
    // Without the port lock, after the port's I/O thread has started: the
    // line's own helpers (a modem thread).
    virtual void Start() {}
    // Without the port lock, once the port's I/O thread has ended: stops the
    // line's helpers and releases the line.
    virtual void Shutdown() = 0;
};

// The entry <root>/dev/comN and what it points at.
std::string LinkPath(unsigned number);

// Claims the port KEY for this process (false when it is already open here)
// and releases it.
bool ClaimPort(const std::string& key);
void ReleasePort(const std::string& key);

// Line opening, each giving a new port (which owns the line it opened) and
// answering ERROR_SUCCESS, or the error the open reports.
DWORD OpenTtyPort(const std::string& key, const std::string& device, DWORD access, bool overlapped,
                  std::shared_ptr<CommPort>& port);
DWORD OpenNullModemPort(const std::string& key, const std::string& socketPath, DWORD access, bool overlapped,
                        std::shared_ptr<CommPort>& port);

} // namespace vz::comm
