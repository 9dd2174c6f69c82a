// Inside the layer: a COM port as a Windows serial driver presents it (queues,
// time-outs, comm events, modem lines), over one of two lines: a tty device or
// a virtual null-modem connection. The line-independent part lives in
// CommPort; TtyPort and NullModemPort (one each) drive their line from the
// port's I/O thread.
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

class CommPort : public FileObject, public CancelTarget, public FlushTarget {
public:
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

    // Starts the I/O thread; the open path calls it once the line is up.
    void Start();
    // From now on the port releases its claim (ClaimPort) when it closes.
    void OwnClaim() { ownsClaim_ = true; }

protected:
    CommPort(std::string key, DWORD access, bool overlapped);

    // ---- for the lines; all "Locked" members run with mu_ held ---------
    // Applies line settings (speed, framing, flow control) to the line.
    virtual DWORD ApplyLineLocked(const DCB& dcb) = 0;
    // Drives DTR and RTS.
    virtual DWORD SetOutputLinesLocked(bool dtr, bool rts) = 0;
    virtual DWORD SetBreakLocked(bool on) = 0;
    // MS_* bits; false when the line has no modem lines.
    virtual bool ModemStatusLocked(DWORD* status) = 0;
    virtual bool HasModemLines() const = 0;
    // The I/O thread's poll: add descriptors and lower the deadline as the
    // line needs; then handle what poll reported (fds from index `first`).
    virtual void PreparePollLocked(std::vector<pollfd>& fds, Clock::time_point& deadline) = 0;
    virtual void HandlePollLocked(const std::vector<pollfd>& fds, std::size_t first) = 0;
    // Wakes the line's own helpers (a modem thread) and releases the line
    // after the I/O thread has ended.
    virtual void ShutdownLine() = 0;
    // Bytes written but not yet on the line beyond what the port's write
    // queue holds (the tty's driver buffer).
    virtual DWORD LineOutQueueLocked() { return 0; }

    // Received bytes, in order, as the line hands them on.
    void DeliverInputLocked(const BYTE* data, std::size_t size);
    // Events that happened on the line; those outside the mask are dropped.
    void RaiseEventsLocked(DWORD events);
    // Line status errors (CE_*), kept until ClearCommError.
    void AddErrorsLocked(DWORD errors);
    // The line is gone: everything pending fails, and later I/O too.
    void LineLostLocked();
    // Modem status changed (MS_* bits, new and old); raises the events.
    void ModemChangedLocked(DWORD now, DWORD before);

    // The write queue: bytes from the pending writes, in order.
    std::size_t OutputPendingLocked() const;
    // Copies up to `max` bytes from the front of the write queue.
    std::size_t PeekOutputLocked(BYTE* out, std::size_t max) const;
    // Those bytes have left; completes the writes that are done.
    void ConsumeOutputLocked(std::size_t count);
    // Transmission may proceed (flow control, break).
    bool TransmitAllowedLocked() const;
    // A character to send ahead of the queue (XON/XOFF, TransmitCommChar).
    bool TakeFlowCharLocked(char* c);
    bool HasFlowCharLocked() const { return hasFlowChar_; }
    std::size_t InputRoomLocked() const;

    // Runs the completions that a thread other than the I/O thread caused
    // (call without mu_ held).
    void FlushCompletions();
    // Makes the I/O thread look at the port's state again.
    void Wake();
    bool StoppingLocked() const { return stopping_; }
    // Closes the port: pending operations end with ERROR_OPERATION_ABORTED,
    // the I/O thread ends, the line is released. A line's destructor calls
    // it before anything of the line goes away.
    void Shutdown();

    std::mutex mu_;
    DCB dcb_{};
    bool dtr_ = false;
    bool rts_ = false;
    bool breakOn_ = false;
    bool lost_ = false;

private:
    void IoLoop();
    BOOL Submit(const std::shared_ptr<IoOp>& op, DWORD* transferred);
    void ServiceReadsLocked();
    void StartReadLocked(IoOp& op);
    void ExpireTimersLocked(Clock::time_point now);
    void StartFrontWriteLocked();
    Clock::time_point NextTimerLocked() const;
    void FinishLocked(const std::shared_ptr<IoOp>& op, DWORD status);
    void FailAllLocked(DWORD status);
    void CancelWhereLocked(bool all, DWORD thread, OVERLAPPED* ov, bool* found);
    void UpdateFlowOutLocked();
    DWORD ApplyControlLinesLocked();
    // Runs the overlapped completions collected under the lock.
    void Flush(std::unique_lock<std::mutex>& lock);

    const std::string key_;
    const DWORD access_;
    const bool overlapped_;
    COMMTIMEOUTS timeouts_{};
    DWORD mask_ = 0;
    DWORD history_ = 0;
    DWORD errors_ = 0;
    std::deque<BYTE> input_;
    std::size_t inputCapacity_ = 16384;
    std::deque<std::shared_ptr<IoOp>> reads_;
    std::deque<std::shared_ptr<IoOp>> writes_;
    std::shared_ptr<IoOp> wait_;
    // Flow control state: the peer asked us to stop (XOFF), we asked it to.
    bool xoffReceived_ = false;
    bool xoffSent_ = false;
    char flowChar_ = 0;
    bool hasFlowChar_ = false;
    bool inputHeld_ = false; // DTR/RTS handshake lowered for a full queue
    struct Completion {
        OVERLAPPED* ov;
        DWORD status;
        DWORD done;
    };
    std::vector<Completion> completions_;
    std::condition_variable opDone_;
    int wakeFd_ = -1;
    std::thread io_;
    bool stopping_ = false;
    bool closed_ = false;
    int handles_ = 1;
    bool ownsClaim_ = false;
};

// The entry <root>/dev/comN and what it points at.
std::string LinkPath(unsigned number);

// Claims the port KEY for this process (false when it is already open here)
// and releases it.
bool ClaimPort(const std::string& key);
void ReleasePort(const std::string& key);

// Line opening, each answering a new port or null with the last error set.
std::shared_ptr<CommPort> OpenTtyPort(const std::string& key, const std::string& device, DWORD access, bool overlapped);
std::shared_ptr<CommPort> OpenNullModemPort(const std::string& key, const std::string& socketPath, DWORD access,
                                            bool overlapped);

} // namespace vz::comm
