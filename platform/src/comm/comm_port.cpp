// The line-independent part of a COM port: what a Windows serial driver
// does with reads, writes, time-outs, comm events, flow control and queues.
#include "comm/comm_port.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace vz::comm {

namespace {

// Read and write time-outs in milliseconds, kept within what a time point
// can carry.
Clock::duration Millis(std::uint64_t ms)
{
    // The cap of 10^12 ms equals 10^18 ns, below the roughly 9.2 * 10^18 that a signed 64-bit
    // nanosecond count holds, so a later now + Millis(...) does not wrap.
    constexpr std::uint64_t kMax = 1000ull * 1000 * 1000 * 1000; // about 31 years
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMax)));
}

// The queue level at which an 80 % event fires.
std::size_t EightyPercent(std::size_t capacity)
{
    // Multiplying first keeps the fraction: 16384 gives 13107, where 16384 / 5 * 4 would give
    // 13104.
    return capacity * 4 / 5;
}

} // namespace

// Start bit, data bits, optional parity bit and stop bits, counted double. 8 data bits, no parity,
// 1 stop bit: 2 + 16 + 0 + 2 = 20 half bits, so 10 bits. 5 data bits with parity and 1.5 stop
// bits: 2 + 10 + 2 + 3 = 17, so 8.5 bits.
std::int64_t CharHalfBits(const DCB& dcb)
{
    // Half bits, for one and a half stop bits.
    std::int64_t halfBits = 2 + 2 * dcb.ByteSize + (dcb.Parity != NOPARITY ? 2 : 0);
    return halfBits + (dcb.StopBits == TWOSTOPBITS ? 4 : dcb.StopBits == ONE5STOPBITS ? 3 : 2);
}

// Time one character takes on the wire. The 2 in the divisor turns half bits back into bits: 20
// half bits at 9600 baud give 20 * 10^9 / 19200 = 1041666 ns.
std::int64_t CharTimeNs(const DCB& dcb)
{
    // A zero baud rate would divide by zero here; ValidateDcb refuses one, but this function
    // accepts a DCB from elsewhere too.
    std::int64_t baud = dcb.BaudRate ? dcb.BaudRate : 1;
    return CharHalfBits(dcb) * 1000000000ll / (2 * baud);
}

DCB DefaultDcb()
{
    // Value initialisation clears the fields not set below, so flow control on input and output,
    // fNull and fAbortOnError start switched off.
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = CBR_9600;
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    // UpdateFlowOutLocked reads these two in opposite directions: XonLim is a fill level (go on at
    // 2048 bytes or fewer), XoffLim is the room left (stop when fewer than 512 bytes are free).
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

// SetState runs this before the line sees the settings, so a refused DCB changes neither the line
// nor the port.
DWORD ValidateDcb(const DCB& dcb)
{
    if (dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > SPACEPARITY ||
        dcb.StopBits > TWOSTOPBITS)
        return ERROR_INVALID_PARAMETER;
    // One and a half stop bits go with five data bits only, two never do.
    if ((dcb.ByteSize == 5 && dcb.StopBits == TWOSTOPBITS) || (dcb.ByteSize != 5 && dcb.StopBits == ONE5STOPBITS))
        return ERROR_INVALID_PARAMETER;
    // DeliverInputLocked compares with XoffChar first, so with equal characters each one would
    // count as a stop and transmission would never resume.
    if ((dcb.fOutX || dcb.fInX) && dcb.XonChar == dcb.XoffChar)
        return ERROR_INVALID_PARAMETER;
    // The field is two bits wide and its value 3 has no meaning for DTR. All four values of
    // fRtsControl are defined, so that one needs no check.
    if (dcb.fDtrControl > DTR_CONTROL_HANDSHAKE)
        return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// The port has no line yet: Attach must supply one before Start. Both output lines begin on,
// matching the ENABLE settings in DefaultDcb, and Attach hands them to the line together with
// dcb_.
CommPort::CommPort(std::string key, DWORD access, bool overlapped)
    : key_(std::move(key)), access_(access), overlapped_(overlapped)
{
    dcb_ = DefaultDcb();
    dtr_ = true;
    rts_ = true;
    // Non-blocking, so that the I/O thread's read returns at once when no wake-up is pending and
    // Wake never stalls on a full counter.
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

CommPort::~CommPort()
{
    // The I/O thread and the line's helpers call into the line: they end
    // before it goes, with the members after this body.
    Shutdown();
    // This comes after Shutdown because the I/O thread polls this descriptor and Wake writes to
    // it.
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

// Must come before Start, whose thread uses line_ without a null check. The line is kept even when
// Begin reports an error, so Shutdown still shuts it down.
DWORD CommPort::Attach(std::unique_ptr<CommLine> line)
{
    MutexLock guard(portLock_);
    line_ = std::move(line);
    txFifoSize_ = line_->TransmitFifo();
    return line_->Begin(dcb_, dtr_, rts_);
}

void CommPort::Start()
{
    io_ = std::thread([this] { IoLoop(); });
    line_->Start();
}

void CommPort::OnHandleClosed()
{
    {
        // The lock covers only the count. It has to be released before Shutdown, which takes it
        // again and later waits for the I/O thread.
        MutexLock guard(portLock_);
        if (--handles_ > 0)
            return;
    }
    // The last handle: the port closes now, even while a synchronous call
    // still holds the object; that call ends with ERROR_OPERATION_ABORTED.
    Shutdown();
}

// Ends the port once; a later call finds closed_ set and returns. The order is: refuse new work,
// fail what is pending, let the FIFO drain, stop and join the I/O thread, shut the line down, then
// release the claim.
void CommPort::Shutdown()
{
    MutexLock lock(portLock_);
    if (closed_)
        return;
    // Set before anything is failed, because RunCompletionsLocked drops the lock and Submit could
    // otherwise queue new operations in that gap.
    closed_ = true;
    FailAllLocked(ERROR_OPERATION_ABORTED);
    RunCompletionsLocked();
    // As a serial driver's close, the bytes of completed writes still in
    // the transmit FIFO leave first (bounded: flow control may hold them).
    if (!txFifo_.empty()) {
        // One character time for each byte, one to spare, and 100 ms of slack. 16 bytes at 9600
        // baud, 8 data bits, no parity, 1 stop bit: 17 * 1.04 ms + 100 ms, about 118 ms.
        auto deadline = Clock::now() +
                        std::chrono::nanoseconds(CharTimeNs(dcb_)) * static_cast<std::int64_t>(txFifo_.size() + 1) +
                        std::chrono::milliseconds(100);
        // The I/O thread is still running and empties the FIFO meanwhile; ConsumeOutputLocked and
        // LineLostLocked signal opDone_, and the deadline ends the wait otherwise.
        while (!lost_ && !txFifo_.empty() && Clock::now() < deadline)
            opDone_.wait_until(lock.ForWait(), deadline);
        txFifo_.clear();
    }
    // Set only after the drain, since the I/O thread leaves its loop as soon as it sees this.
    stopping_ = true;
    // The I/O thread needs the lock to get out of its loop, so joining it with the lock held would
    // deadlock. The Wake that follows ends a ppoll that may have no time-out.
    lock.Unlock();
    Wake();
    // Not joinable when Start never ran, for instance after a failed Attach.
    if (io_.joinable())
        io_.join();
    // With the thread joined, no PreparePoll or HandlePoll of the I/O loop can be running in the
    // line any more.
    if (line_)
        line_->Shutdown();
    // Given back last, so that ClaimPort succeeds for this key again only once the line has been
    // shut down.
    if (ownsClaim_)
        ReleasePort(key_);
}

void CommPort::Wake()
{
    // The I/O thread looks at everything before it polls again anyway.
    if (std::this_thread::get_id() == io_.get_id())
        return;
    std::uint64_t one = 1;
    // The eventfd adds up its writes, so several wake-ups before the thread reads it cost a single
    // pass of the loop.
    if (write(wakeFd_, &one, sizeof(one)) < 0) {
        // The counter is full only when the I/O thread has a wake-up pending.
    }
}

// Delivers the queued completions with the lock released, then takes it again. Callers must expect
// guarded state to have changed on return: the port may have closed or new operations may have
// arrived.
void CommPort::RunCompletionsLocked()
{
    if (completions_.empty())
        return;
    // Swapping into a local leaves completions_ empty for other threads to append to while the
    // lock is down, and gives each completion to exactly one caller.
    std::vector<Completion> ready;
    ready.swap(completions_);
    portLock_.Unlock();
    for (const auto& c : ready)
        CompleteOverlapped(c.ov, c.status, c.done);
    portLock_.Lock();
}

// For callers that do not hold portLock_; it delivers what the Locked methods have queued.
void CommPort::FlushCompletions()
{
    MutexLock lock(portLock_);
    RunCompletionsLocked();
}

// ---- the I/O thread ---------------------------------------------------------

void CommPort::IoLoop()
{
    // The thread paces the line: its timed waits end when asked, not up to
    // the default 50 us later.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // The lock is held for the whole loop except during ppoll and while completions are delivered,
    // so the line's PreparePoll and HandlePoll run under it.
    MutexLock lock(portLock_);
    std::vector<pollfd> fds;
    while (!stopping_) {
        RunCompletionsLocked();
        // RunCompletionsLocked dropped the lock, so Shutdown may have set the flag since the loop
        // condition was tested.
        if (stopping_)
            break;
        // The list is rebuilt on each pass with the wake-up descriptor in slot 0; the line's
        // entries follow from slot 1, which is the index HandlePoll is given below.
        fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
        Clock::time_point deadline = NextTimerLocked();
        if (!lost_)
            line_->PreparePoll(fds, deadline);
        // Completions queued since the top of the pass go out before the thread sleeps, or their
        // owners could wait for the next event. A change made while the lock is down is not
        // missed: its Wake leaves wakeFd_ readable and ppoll returns at once.
        RunCompletionsLocked();
        lock.Unlock();
        timespec ts{};
        // A null time-out lets ppoll sleep until a descriptor is ready, which is right when no
        // timer is running.
        timespec* timeout = nullptr;
        if (deadline != Clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
            // A deadline already past becomes a poll without sleeping; ppoll rejects a negative
            // time.
            if (left < 0)
                left = 0;
            // For example, 2500000000 ns left becomes 2 s and 500000000 ns.
            ts.tv_sec = static_cast<time_t>(left / 1000000000);
            ts.tv_nsec = static_cast<long>(left % 1000000000);
            timeout = &ts;
        }
        int ready = ppoll(fds.data(), fds.size(), timeout, nullptr);
        lock.Lock();
        if (stopping_)
            break;
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            // An eventfd read takes 8 bytes and resets the counter to zero; left unread, the
            // descriptor would stay readable and the loop would spin.
            std::uint64_t count = 0;
            if (read(wakeFd_, &count, sizeof(count)) < 0) {
                // Nothing to drain: another pass already did.
            }
        }
        // Called after a time-out as well, since the line took part in choosing the deadline.
        // lost_ is tested again because the lock was down during ppoll.
        if (!lost_)
            line_->HandlePoll(fds, 1);
        // Timers come after HandlePoll, so input it delivers still goes to a read whose deadline
        // passed during the poll.
        ExpireTimersLocked(Clock::now());
    }
    RunCompletionsLocked();
}

// Only the front read and the front write have running timers; operations behind them have not
// started and add no deadline.
Clock::time_point CommPort::NextTimerLocked() const
{
    Clock::time_point next = Clock::time_point::max();
    if (!reads_.empty() && reads_.front()->started)
        next = std::min({next, reads_.front()->totalDeadline, reads_.front()->intervalDeadline});
    if (!writes_.empty() && writes_.front()->started)
        next = std::min(next, writes_.front()->totalDeadline);
    return next;
}

void CommPort::ExpireTimersLocked(Clock::time_point now)
{
    // A read or write that runs out of time completes successfully with what
    // it has transferred, as a serial driver reports a time-out.
    if (!reads_.empty()) {
        // A copy of the shared pointer keeps the operation alive once pop_front drops the queue's
        // reference.
        auto op = reads_.front();
        if (op->started && (now >= op->totalDeadline || now >= op->intervalDeadline)) {
            reads_.pop_front();
            FinishLocked(op, ERROR_SUCCESS);
            // One read is enough here, because this call starts the next one and also completes it
            // if it is already satisfied. Writes need the loop below, as StartFrontWriteLocked
            // only starts a timer.
            ServiceReadsLocked();
        }
    }
    while (!writes_.empty() && writes_.front()->started && now >= writes_.front()->totalDeadline) {
        auto op = writes_.front();
        writes_.pop_front();
        FinishLocked(op, ERROR_SUCCESS);
        StartFrontWriteLocked();
    }
}

// Must follow each removal from the front of writes_, or the next write would go on without its
// time-out. Calling it again for a started write does nothing.
void CommPort::StartFrontWriteLocked()
{
    // A write's time-out runs from when it becomes the one being sent.
    if (writes_.empty() || writes_.front()->started)
        return;
    auto& op = *writes_.front();
    op.started = true;
    // With multiplier 2, constant 100 and 50 bytes: 2 * 50 + 100 = 200 ms. The product is taken in
    // 64 bits, where even the largest 32-bit inputs fit.
    std::uint64_t ms =
        std::uint64_t{timeouts_.WriteTotalTimeoutMultiplier} * op.length + timeouts_.WriteTotalTimeoutConstant;
    // Both values zero mean no time-out, so the deadline keeps its initial value.
    if (timeouts_.WriteTotalTimeoutMultiplier || timeouts_.WriteTotalTimeoutConstant)
        op.totalDeadline = Clock::now() + Millis(ms);
}

// ---- completion ------------------------------------------------------------

void CommPort::FinishLocked(const std::shared_ptr<IoOp>& op, DWORD status)
{
    if (op->finished)
        return;
    op->finished = true;
    op->status = status;
    if (op->ov) {
        // A successful wait reports the 4 bytes of its event mask as transferred and a failed one
        // 0; reads and writes report the bytes they moved, even when they fail.
        DWORD done = op->kind == IoOp::Kind::Wait ? (status == ERROR_SUCCESS ? sizeof(DWORD) : 0) : op->done;
        completions_.push_back({op->ov, status, done});
    }
    // One condition variable serves synchronous callers, Flush and Shutdown, so all are woken and
    // each tests its own condition again.
    opDone_.notify_all();
}

void CommPort::FailAllLocked(DWORD status)
{
    // The queues are emptied before the operations are finished. The clear after the move is
    // needed because a moved-from container has no guaranteed content.
    auto reads = std::move(reads_);
    auto writes = std::move(writes_);
    reads_.clear();
    writes_.clear();
    for (auto& op : reads)
        FinishLocked(op, status);
    for (auto& op : writes)
        FinishLocked(op, status);
    if (wait_) {
        FinishLocked(wait_, status);
        wait_.reset();
    }
}

// Removes and aborts matching reads, writes and the pending wait. A non-null ov decides alone;
// without one, either everything matches or only what the given thread submitted.
void CommPort::CancelWhereLocked(bool all, DWORD thread, OVERLAPPED* ov, bool* found)
{
    auto matches = [&](const std::shared_ptr<IoOp>& op) {
        if (ov)
            return op->ov == ov;
        return all || op->thread == thread;
    };
    for (auto* queue : {&reads_, &writes_}) {
        for (auto it = queue->begin(); it != queue->end();) {
            if (matches(*it)) {
                *found = true;
                auto op = *it;
                // erase returns the next position, so the loop advances only in the other branch;
                // the copy above keeps the operation until it is finished.
                it = queue->erase(it);
                FinishLocked(op, ERROR_OPERATION_ABORTED);
            } else {
                ++it;
            }
        }
    }
    if (wait_ && matches(wait_)) {
        *found = true;
        FinishLocked(wait_, ERROR_OPERATION_ABORTED);
        wait_.reset();
    }
    // The next read or write becomes current and starts its timers.
    ServiceReadsLocked();
    StartFrontWriteLocked();
    Wake();
}

BOOL CommPort::Cancel()
{
    // Uses the same thread key that Submit stored in the operation, so only the calling thread's
    // own operations end.
    return CancelWhere(false, CurrentThreadKey(), nullptr);
}

// With a null ov this cancels everything pending on the port, whichever thread submitted it.
BOOL CommPort::CancelMatching(OVERLAPPED* ov)
{
    return CancelWhere(true, 0, ov);
}

// Cancelling one OVERLAPPED reports when nothing matched it; cancelling a
// thread's operations does not.
BOOL CommPort::CancelWhere(bool all, DWORD thread, OVERLAPPED* ov)
{
    MutexLock lock(portLock_);
    if (closed_) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    bool found = false;
    CancelWhereLocked(all, thread, ov, &found);
    RunCompletionsLocked();
    if (all && !found) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

// Blocks until queued writes and FIFO are both empty, or the port closes or loses its line. The
// wait releases the lock, so the I/O thread can go on sending.
BOOL CommPort::Flush()
{
    MutexLock lock(portLock_);
    // Until the last byte has left, the FIFO's too.
    while (!closed_ && !lost_ && (!writes_.empty() || !txFifo_.empty()))
        opDone_.wait(lock.ForWait());
    if (closed_ || lost_) {
        SetLastError(closed_ ? ERROR_OPERATION_ABORTED : ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    return TRUE;
}

// ---- reads, writes, waits ------------------------------------------------

BOOL CommPort::Submit(const std::shared_ptr<IoOp>& op, DWORD* transferred)
{
    MutexLock lock(portLock_);
    DWORD refused = ERROR_SUCCESS;
    if (closed_)
        refused = ERROR_INVALID_HANDLE;
    else if (lost_)
        refused = ERROR_DEVICE_NOT_CONNECTED;
    else if (dcb_.fAbortOnError && errors_ && op->kind != IoOp::Kind::Wait)
        refused = ERROR_OPERATION_ABORTED;
    else if (op->kind == IoOp::Kind::Read && !(access_ & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)))
        refused = ERROR_ACCESS_DENIED;
    else if (op->kind == IoOp::Kind::Write && !(access_ & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)))
        refused = ERROR_ACCESS_DENIED;
    else if (op->kind == IoOp::Kind::Wait && (mask_ == 0 || wait_))
        refused = ERROR_INVALID_PARAMETER;
    if (refused != ERROR_SUCCESS) {
        // The OVERLAPPED is completed too, so that nobody waits on it forever.
        if (op->ov)
            completions_.push_back({op->ov, refused, 0});
        RunCompletionsLocked();
        SetLastError(refused);
        return FALSE;
    }

    // A handle opened without overlapped I/O runs every operation to its end
    // (an OVERLAPPED given there is completed as well).
    bool synchronous = !overlapped_ || !op->ov;
    // Kept so that Cancel can later find the operations of this thread.
    op->thread = CurrentThreadKey();
    switch (op->kind) {
    case IoOp::Kind::Read:
        reads_.push_back(op);
        // When enough input is already queued and no earlier read is waiting, the read finishes
        // inside this call.
        ServiceReadsLocked();
        break;
    case IoOp::Kind::Write:
        // An empty write never enters the queue, so it succeeds at once even while earlier writes
        // are still waiting.
        if (op->length == 0) {
            FinishLocked(op, ERROR_SUCCESS);
            break;
        }
        // Marks when output went from empty to non-empty. It has to precede push_back, because
        // OutputPendingLocked counts the queued writes.
        if (OutputPendingLocked() == 0)
            outputQueuedAt_ = Clock::now();
        writes_.push_back(op);
        StartFrontWriteLocked();
        // A write may finish here before its bytes reach the wire. With an empty 16-byte FIFO, a
        // 10-byte write completes now, while a 20-byte write moves 16 bytes and stays queued with
        // 4.
        FillTransmitFifoLocked();
        if (dcb_.fRtsControl == RTS_CONTROL_TOGGLE)
            ApplyControlLinesLocked();
        Wake();
        break;
    case IoOp::Kind::Wait:
        // Events that arrived while nobody was waiting satisfy this wait immediately and are then
        // forgotten, so they are reported once.
        if (history_) {
            *op->eventMask = history_;
            history_ = 0;
            FinishLocked(op, ERROR_SUCCESS);
        } else {
            wait_ = op;
        }
        break;
    }

    if (!op->finished && synchronous)
        while (!op->finished)
            opDone_.wait(lock.ForWait());
    // Finished overlapped operations are completed before returning. The lock is down meanwhile,
    // so a pending operation may finish on another thread; the test below then returns its real
    // result instead of ERROR_IO_PENDING.
    RunCompletionsLocked();
    if (!op->finished) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    if (transferred)
        *transferred = op->done;
    if (op->status != ERROR_SUCCESS) {
        SetLastError(op->status);
        return FALSE;
    }
    return TRUE;
}

// Only the pointer is kept: the buffer must stay valid until the operation finishes, as the I/O
// thread may fill it after this call returns.
BOOL CommPort::Read(void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov)
{
    auto op = std::make_shared<IoOp>();
    op->kind = IoOp::Kind::Read;
    op->ov = ov;
    op->readBuffer = static_cast<BYTE*>(buffer);
    op->length = length;
    return Submit(op, transferred);
}

// The data is not copied up front; bytes are taken from the caller's buffer as they move to the
// FIFO or the line, so it must stay valid and unchanged until the write finishes.
BOOL CommPort::Write(const void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov)
{
    auto op = std::make_shared<IoOp>();
    op->kind = IoOp::Kind::Write;
    op->ov = ov;
    op->writeBuffer = static_cast<const BYTE*>(buffer);
    op->length = length;
    return Submit(op, transferred);
}

BOOL CommPort::WaitEvent(DWORD* eventMask, OVERLAPPED* ov)
{
    // The pointer is needed both here and later, when RaiseEventsLocked or SetMask writes the
    // result through it.
    if (!eventMask) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *eventMask = 0;
    if (ov)
        BeginOverlapped(ov);
    auto op = std::make_shared<IoOp>();
    op->kind = IoOp::Kind::Wait;
    op->ov = ov;
    op->eventMask = eventMask;
    return Submit(op, nullptr);
}

// Runs once, when a read reaches the front: it takes the input already queued and then sets the
// deadlines, so time spent behind other reads does not count.
void CommPort::StartReadLocked(IoOp& op)
{
    op.started = true;
    auto now = Clock::now();
    const auto& t = timeouts_;
    std::size_t n = std::min<std::size_t>(op.length - op.done, input_.size());
    std::copy_n(input_.begin(), n, op.readBuffer + op.done);
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
    op.done += static_cast<DWORD>(n);
    // A full read needs no timers. A zero-length read also ends here, as 0 equals 0.
    if (op.done == op.length)
        return;
    // Interval MAXDWORD without total time-outs: what has arrived, at once.
    if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) {
        // A deadline of now makes the completion test in ServiceReadsLocked true straight away, so
        // the read ends with what it has, possibly nothing.
        op.totalDeadline = now;
        return;
    }
    // Interval and multiplier MAXDWORD with a constant: what has arrived, or
    // else the first byte to arrive, or nothing once the constant runs out.
    if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
        t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < MAXDWORD) {
        op.firstByteEnds = true;
        op.totalDeadline = op.done > 0 ? now : now + Millis(t.ReadTotalTimeoutConstant);
        return;
    }
    // The total uses the requested length, not what is still missing: multiplier 10, constant 100
    // and 20 bytes give 300 ms.
    if (t.ReadTotalTimeoutMultiplier || t.ReadTotalTimeoutConstant)
        op.totalDeadline =
            now + Millis(std::uint64_t{t.ReadTotalTimeoutMultiplier} * op.length + t.ReadTotalTimeoutConstant);
    if (t.ReadIntervalTimeout) {
        op.interval = std::chrono::milliseconds(t.ReadIntervalTimeout);
        // The interval runs between bytes, so it starts only once there is a first byte; until
        // then an idle line does not end the read through this timer.
        if (op.done > 0)
            op.intervalDeadline = now + op.interval;
    }
}

// Hands queued input to the reads in order and stops at the first one that must wait. It is called
// when input arrives, when a read is added, and when the front read is removed by a time-out or a
// cancel.
void CommPort::ServiceReadsLocked()
{
    bool consumed = false;
    while (!reads_.empty()) {
        auto op = reads_.front();
        std::size_t before = input_.size();
        if (!op->started) {
            StartReadLocked(*op);
        } else {
            std::size_t n = std::min<std::size_t>(op->length - op->done, input_.size());
            if (n > 0) {
                std::copy_n(input_.begin(), n, op->readBuffer + op->done);
                input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
                op->done += static_cast<DWORD>(n);
                // Newly taken bytes restart the gap timer.
                if (op->interval.count() > 0)
                    op->intervalDeadline = Clock::now() + op->interval;
            }
        }
        consumed = consumed || input_.size() != before;
        // A read ends when full, when it wanted just a first byte and has one, or when its total
        // time is up. The interval deadline is not tested here; ExpireTimersLocked does that.
        bool complete =
            op->done == op->length || (op->firstByteEnds && op->done > 0) || op->totalDeadline <= Clock::now();
        if (!complete)
            break;
        reads_.pop_front();
        FinishLocked(op, ERROR_SUCCESS);
    }
    // Taking input out may bring the queue down to XonLim, the moment to let the peer send again.
    if (consumed)
        UpdateFlowOutLocked();
    if (!reads_.empty())
        Wake(); // the current read's timers may have changed
}

// ---- received data and line events ------------------------------------------

std::size_t CommPort::InputRoomLocked() const
{
    // SetupQueues can lower the capacity below what is already queued; the test keeps the unsigned
    // subtraction from wrapping to a huge room.
    return input_.size() >= inputCapacity_ ? 0 : inputCapacity_ - input_.size();
}

// Filters received bytes into the input queue, then serves reads, updates flow control and raises
// events, in that order, so the data of a waiting read is in place before an event wait completes.
void CommPort::DeliverInputLocked(const BYTE* data, std::size_t size)
{
    DWORD events = 0;
    std::size_t before = input_.size();
    bool resumed = false;
    for (std::size_t i = 0; i < size; ++i) {
        BYTE b = data[i];
        // With XON/XOFF output control the peer's XON and XOFF steer our
        // transmission and are not data.
        if (dcb_.fOutX && (b == static_cast<BYTE>(dcb_.XoffChar) || b == static_cast<BYTE>(dcb_.XonChar))) {
            bool stop = b == static_cast<BYTE>(dcb_.XoffChar);
            // Only an XON that ends a stop counts as a resume; an XON with no XOFF before it
            // causes no wake-up.
            resumed = resumed || (xoffReceived_ && !stop);
            xoffReceived_ = stop;
            continue;
        }
        if (dcb_.fNull && b == 0)
            continue;
        // On overflow the new byte is dropped and the older ones stay. The loop goes on, because
        // later bytes may still be XON or XOFF.
        if (input_.size() >= inputCapacity_) {
            errors_ |= CE_RXOVER;
            continue;
        }
        input_.push_back(b);
        events |= EV_RXCHAR;
        if (b == static_cast<BYTE>(dcb_.EvtChar))
            events |= EV_RXFLAG;
    }
    std::size_t mark = EightyPercent(inputCapacity_);
    // Fires only on crossing the mark from below. With a capacity of 16384 the mark is 13107:
    // going from 13000 to 13200 raises the event, from 13200 to 13300 does not.
    if (before < mark && input_.size() >= mark)
        events |= EV_RX80FULL;
    // The overflow bit is already recorded; adding 0 runs just the abort step for fAbortOnError
    // and raises no EV_ERR.
    if (errors_ & CE_RXOVER)
        AddErrorsLocked(0);
    ServiceReadsLocked();
    UpdateFlowOutLocked();
    RaiseEventsLocked(events);
    if (resumed)
        Wake();
}

void CommPort::RaiseEventsLocked(DWORD events)
{
    // Events outside the mask are dropped here and not remembered, so widening the mask later does
    // not bring them back.
    events &= mask_;
    if (!events)
        return;
    // The events go either to the pending wait or into history_, never to both. A wait takes one
    // delivery and is over; the next needs a new WaitEvent.
    if (wait_) {
        *wait_->eventMask = events;
        FinishLocked(wait_, ERROR_SUCCESS);
        wait_.reset();
    } else {
        history_ |= events;
    }
}

// Error bits add up until ClearError resets them. With fAbortOnError set, Submit refuses reads and
// writes for as long as a bit remains; a pending event wait is left alone.
void CommPort::AddErrorsLocked(DWORD errors)
{
    errors_ |= errors;
    if (errors & (CE_FRAME | CE_OVERRUN | CE_RXPARITY))
        RaiseEventsLocked(EV_ERR);
    // The driver stops all reading and writing until the error is cleared.
    if (dcb_.fAbortOnError && errors_) {
        auto reads = std::move(reads_);
        auto writes = std::move(writes_);
        reads_.clear();
        writes_.clear();
        for (auto& op : reads)
            FinishLocked(op, ERROR_OPERATION_ABORTED);
        for (auto& op : writes)
            FinishLocked(op, ERROR_OPERATION_ABORTED);
    }
}

// Marks the line as gone for good and fails the pending operations. Their completions are only
// queued here.
void CommPort::LineLostLocked()
{
    if (lost_)
        return;
    lost_ = true;
    FailAllLocked(ERROR_DEVICE_NOT_CONNECTED);
    txFifo_.clear();
    // Flush and Shutdown may be waiting on the FIFO with no operation of their own, so they need
    // this signal after the FIFO is cleared.
    opDone_.notify_all();
}

void CommPort::ModemChangedLocked(DWORD now, DWORD before)
{
    // The exclusive or leaves the bits that differ. If CTS comes on while the ring signal goes
    // off, only EV_CTS results, as a ring is reported just when it begins.
    DWORD changed = now ^ before;
    DWORD events = 0;
    if (changed & MS_CTS_ON)
        events |= EV_CTS;
    if (changed & MS_DSR_ON)
        events |= EV_DSR;
    if (changed & MS_RLSD_ON)
        events |= EV_RLSD;
    if ((changed & MS_RING_ON) && (now & MS_RING_ON))
        events |= EV_RING;
    RaiseEventsLocked(events);
    // Output flow control may let transmission go on.
    if (changed & (MS_CTS_ON | MS_DSR_ON))
        Wake();
}

// ---- transmission ---------------------------------------------------------

std::size_t CommPort::OutputPendingLocked() const
{
    // An operation's done count already includes the bytes moved to the FIFO, so no byte is
    // counted twice.
    std::size_t total = txFifo_.size();
    for (const auto& op : writes_)
        total += op->length - op->done;
    return total;
}

// Copies up to max of the next bytes to send, FIFO first and then the queued writes, without
// removing them. The sender reports what really left through ConsumeOutputLocked, so bytes not
// accepted are offered again.
std::size_t CommPort::PeekOutputLocked(BYTE* out, std::size_t max) const
{
    std::size_t n = std::min(max, txFifo_.size());
    std::copy_n(txFifo_.begin(), n, out);
    for (const auto& op : writes_) {
        if (n == max)
            break;
        std::size_t take = std::min<std::size_t>(max - n, op->length - op->done);
        std::copy_n(op->writeBuffer + op->done, take, out + n);
        n += take;
    }
    return n;
}

// Removes sent bytes in the order PeekOutputLocked shows them. With 16 bytes in the FIFO and a
// count of 20, the FIFO empties and the front write advances by 4.
void CommPort::ConsumeOutputLocked(std::size_t count)
{
    std::size_t fromFifo = std::min(count, txFifo_.size());
    txFifo_.erase(txFifo_.begin(), txFifo_.begin() + static_cast<std::ptrdiff_t>(fromFifo));
    count -= fromFifo;
    while (count > 0 && !writes_.empty()) {
        auto op = writes_.front();
        std::size_t take = std::min<std::size_t>(count, op->length - op->done);
        op->done += static_cast<DWORD>(take);
        count -= take;
        if (op->done < op->length)
            break;
        writes_.pop_front();
        FinishLocked(op, ERROR_SUCCESS);
        StartFrontWriteLocked();
    }
    // The room just freed is refilled at once, which can finish further writes whose bytes have
    // not been sent yet.
    FillTransmitFifoLocked();
    if (writes_.empty() && txFifo_.empty()) {
        opDone_.notify_all(); // FlushFileBuffers waits for this
        // The last byte has gone, so in toggle mode RTS drops again.
        if (dcb_.fRtsControl == RTS_CONTROL_TOGGLE)
            ApplyControlLinesLocked();
    }
}

void CommPort::FillTransmitFifoLocked()
{
    // Permission to transmit is part of the condition, so under flow control or a break the writes
    // stay queued and pending instead of completing into the FIFO.
    while (txFifo_.size() < txFifoSize_ && !writes_.empty() && TransmitAllowedLocked()) {
        auto op = writes_.front();
        std::size_t take = std::min<std::size_t>(txFifoSize_ - txFifo_.size(), op->length - op->done);
        txFifo_.insert(txFifo_.end(), op->writeBuffer + op->done, op->writeBuffer + op->done + take);
        op->done += static_cast<DWORD>(take);
        // Bytes left over mean the FIFO is full, so the write stays at the front.
        if (op->done < op->length)
            break;
        writes_.pop_front();
        FinishLocked(op, ERROR_SUCCESS);
        StartFrontWriteLocked();
    }
}

bool CommPort::TransmitAllowedLocked() const
{
    if (breakOn_ || lost_ || (dcb_.fOutX && xoffReceived_))
        return false;
    if (dcb_.fOutxCtsFlow || dcb_.fOutxDsrFlow) {
        DWORD status = 0;
        // When the line cannot report its modem status, CTS and DSR flow control do not hold
        // output back; otherwise such a line could never send.
        if (line_->ModemStatus(&status)) {
            if (dcb_.fOutxCtsFlow && !(status & MS_CTS_ON))
                return false;
            if (dcb_.fOutxDsrFlow && !(status & MS_DSR_ON))
                return false;
        }
    }
    return true;
}

// Empties the single slot that UpdateFlowOutLocked and TransmitChar fill; the caller then has to
// send the character, as it is no longer kept here.
bool CommPort::TakeFlowCharLocked(char* c)
{
    if (!hasFlowChar_)
        return false;
    *c = flowChar_;
    hasFlowChar_ = false;
    return true;
}

void CommPort::UpdateFlowOutLocked()
{
    // Input flow control: ask the peer to stop when the queue is nearly
    // full, and to go on once it has drained to XonLim.
    std::size_t level = input_.size();
    std::size_t room = InputRoomLocked();
    // With the default limits and a capacity of 16384, input counts as full above 15872 bytes and
    // as drained at 2048 or fewer. Between the two the previous state stays, so the signals do not
    // flip with each byte.
    bool full = room < dcb_.XoffLim;
    bool drained = level <= dcb_.XonLim;
    if (dcb_.fInX) {
        if (!xoffSent_ && full) {
            xoffSent_ = true;
            flowChar_ = dcb_.XoffChar;
            hasFlowChar_ = true;
            Wake();
        } else if (xoffSent_ && drained) {
            xoffSent_ = false;
            flowChar_ = dcb_.XonChar;
            // An XOFF still waiting in the slot is replaced by this XON.
            hasFlowChar_ = true;
            Wake();
        }
    }
    // inputHeld_ is tracked whatever the settings, so a later switch to handshake starts from the
    // right state; the lines are driven only when it changes.
    bool held = inputHeld_;
    if (!inputHeld_ && full)
        inputHeld_ = true;
    else if (inputHeld_ && drained)
        inputHeld_ = false;
    if (held != inputHeld_ && (dcb_.fDtrControl == DTR_CONTROL_HANDSHAKE || dcb_.fRtsControl == RTS_CONTROL_HANDSHAKE))
        ApplyControlLinesLocked();
}

// Works out both output lines from the DCB and the queue state. With ENABLE or DISABLE it
// overrides what Escape set before, so a SetState with DTR enabled turns a cleared DTR on again.
DWORD CommPort::ApplyControlLinesLocked()
{
    switch (dcb_.fDtrControl) {
    case DTR_CONTROL_DISABLE:
        dtr_ = false;
        break;
    case DTR_CONTROL_ENABLE:
        dtr_ = true;
        break;
    case DTR_CONTROL_HANDSHAKE:
        dtr_ = !inputHeld_;
        break;
    }
    switch (dcb_.fRtsControl) {
    case RTS_CONTROL_DISABLE:
        rts_ = false;
        break;
    case RTS_CONTROL_ENABLE:
        rts_ = true;
        break;
    case RTS_CONTROL_HANDSHAKE:
        rts_ = !inputHeld_;
        break;
    case RTS_CONTROL_TOGGLE:
        // RTS stays on while a queued write or the FIFO holds bytes, so this must be called when
        // output begins, when it ends and after a purge.
        rts_ = OutputPendingLocked() > 0;
        break;
    }
    return line_->SetOutputLines(dtr_, rts_);
}

// ---- settings ---------------------------------------------------------------

DWORD CommPort::SetupQueues(DWORD inQueue, DWORD outQueue)
{
    (void)outQueue; // writes wait in the port until they leave; no queue to size
    MutexLock guard(portLock_);
    if (closed_)
        return ERROR_INVALID_HANDLE;
    // A recommendation: the queue never shrinks below the port's own size.
    constexpr std::size_t kMax = 4u << 20;
    // A request of 1000 gives 16384 and one of 10 MiB gives 4 MiB. Bytes already queued stay, even
    // when they exceed the new capacity.
    inputCapacity_ = std::clamp<std::size_t>(inQueue, 16384, kMax);
    return ERROR_SUCCESS;
}

// Shared body of the three getters. The copy is made under the lock, so a caller never sees a
// half-changed structure; it still works after the line is lost, as only closed_ is tested.
template <typename T> DWORD CommPort::CopySetting(T* out, T CommPort::*setting)
{
    MutexLock guard(portLock_);
    if (closed_)
        return ERROR_INVALID_HANDLE;
    *out = this->*setting;
    return ERROR_SUCCESS;
}

DWORD CommPort::RefusalLocked() const
{
    if (closed_)
        return ERROR_INVALID_HANDLE;
    if (lost_)
        return ERROR_DEVICE_NOT_CONNECTED;
    return ERROR_SUCCESS;
}

DWORD CommPort::GetState(DCB* dcb)
{
    // The kept DCB always carries its own length.
    return CopySetting(dcb, &CommPort::dcb_);
}

DWORD CommPort::GetTimeouts(COMMTIMEOUTS* timeouts)
{
    return CopySetting(timeouts, &CommPort::timeouts_);
}

DWORD CommPort::GetMask(DWORD* mask)
{
    return CopySetting(mask, &CommPort::mask_);
}

// The line must accept the settings before they are stored, so on failure GetState still reports
// what is in force.
DWORD CommPort::SetState(const DCB& dcb)
{
    MutexLock guard(portLock_);
    if (closed_)
        return ERROR_INVALID_HANDLE;
    DWORD error = ValidateDcb(dcb);
    if (error == ERROR_SUCCESS)
        error = line_->Apply(dcb);
    if (error != ERROR_SUCCESS)
        return error;
    dcb_ = dcb;
    dcb_.DCBlength = sizeof(DCB);
    // Otherwise an old XOFF would stop transmission again once fOutX is switched back on.
    if (!dcb_.fOutX)
        xoffReceived_ = false;
    // A line without modem lines keeps the settings without a line to drive.
    ApplyControlLinesLocked();
    // The limits may have changed, so the input already queued is judged again by the new ones.
    UpdateFlowOutLocked();
    Wake();
    return ERROR_SUCCESS;
}

// Deadlines are computed when an operation starts, so reads and writes already under way keep
// theirs; queued ones use the new values.
DWORD CommPort::SetTimeouts(const COMMTIMEOUTS& timeouts)
{
    MutexLock guard(portLock_);
    if (closed_)
        return ERROR_INVALID_HANDLE;
    // The documented combination that a driver cannot honour.
    if (timeouts.ReadIntervalTimeout == MAXDWORD && timeouts.ReadTotalTimeoutConstant == MAXDWORD &&
        timeouts.ReadTotalTimeoutMultiplier == MAXDWORD)
        return ERROR_INVALID_PARAMETER;
    timeouts_ = timeouts;
    return ERROR_SUCCESS;
}

DWORD CommPort::SetMask(DWORD mask)
{
    MutexLock lock(portLock_);
    if (closed_)
        return ERROR_INVALID_HANDLE;
    constexpr DWORD kKnown = EV_RXCHAR | EV_RXFLAG | EV_TXEMPTY | EV_CTS | EV_DSR | EV_RLSD | EV_BREAK | EV_ERR |
                             EV_RING | EV_PERR | EV_RX80FULL | EV_EVENT1 | EV_EVENT2;
    if (mask & ~kKnown)
        return ERROR_INVALID_PARAMETER;
    mask_ = mask;
    // Events remembered under the old mask must not satisfy a wait made under the new one.
    history_ = 0;
    // A pending wait ends with no event at all.
    if (wait_) {
        *wait_->eventMask = 0;
        FinishLocked(wait_, ERROR_SUCCESS);
        wait_.reset();
    }
    RunCompletionsLocked();
    return ERROR_SUCCESS;
}

DWORD CommPort::Escape(DWORD function)
{
    MutexLock guard(portLock_);
    if (DWORD refused = RefusalLocked())
        return refused;
    switch (function) {
    case SETDTR:
    case CLRDTR:
        // Under DTR handshake the driver owns the line.
        if (dcb_.fDtrControl == DTR_CONTROL_HANDSHAKE)
            return ERROR_INVALID_PARAMETER;
        if (!line_->HasModemLines())
            return ERROR_NOT_SUPPORTED;
        dtr_ = function == SETDTR;
        return line_->SetOutputLines(dtr_, rts_);
    case SETRTS:
    case CLRRTS:
        // In both of these modes ApplyControlLinesLocked drives RTS from the queues, so a manual
        // setting is refused.
        if (dcb_.fRtsControl == RTS_CONTROL_HANDSHAKE || dcb_.fRtsControl == RTS_CONTROL_TOGGLE)
            return ERROR_INVALID_PARAMETER;
        if (!line_->HasModemLines())
            return ERROR_NOT_SUPPORTED;
        rts_ = function == SETRTS;
        return line_->SetOutputLines(dtr_, rts_);
    case SETBREAK:
    case CLRBREAK: {
        bool on = function == SETBREAK;
        DWORD error = line_->SetBreak(on);
        // Recorded only when the line accepted the change, because TransmitAllowedLocked holds
        // output back while this is set.
        if (error == ERROR_SUCCESS)
            breakOn_ = on;
        Wake();
        return error;
    }
    // Acts as if the peer had sent XOFF. TransmitAllowedLocked looks at this flag only when fOutX
    // is set.
    case SETXOFF:
        xoffReceived_ = true;
        return ERROR_SUCCESS;
    case SETXON:
        xoffReceived_ = false;
        Wake();
        return ERROR_SUCCESS;
    case RESETDEV:
        return ERROR_SUCCESS;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

// Puts one character in the slot shared with XON and XOFF, and refuses with ERROR_BUSY while it is
// occupied.
DWORD CommPort::TransmitChar(char c)
{
    MutexLock guard(portLock_);
    if (DWORD refused = RefusalLocked())
        return refused;
    // One character ahead of the queue at a time.
    if (hasFlowChar_)
        return ERROR_BUSY;
    flowChar_ = c;
    hasFlowChar_ = true;
    Wake();
    return ERROR_SUCCESS;
}

DWORD CommPort::GetModemStatus(DWORD* status)
{
    MutexLock guard(portLock_);
    if (DWORD refused = RefusalLocked())
        return refused;
    if (!line_->HasModemLines() || !line_->ModemStatus(status))
        return ERROR_NOT_SUPPORTED;
    return ERROR_SUCCESS;
}

DWORD CommPort::ClearError(DWORD* errors, COMSTAT* stat)
{
    MutexLock guard(portLock_);
    if (closed_)
        return ERROR_INVALID_HANDLE;
    if (errors)
        *errors = errors_;
    // Cleared even when the caller passed no place for the bits; with fAbortOnError this is what
    // lets Submit accept reads and writes again.
    errors_ = 0;
    if (stat) {
        *stat = COMSTAT{};
        DWORD modem = 0;
        bool haveModem = line_->ModemStatus(&modem);
        // A hold is reported only if the line could give its modem status, in agreement with
        // TransmitAllowedLocked.
        stat->fCtsHold = dcb_.fOutxCtsFlow && haveModem && !(modem & MS_CTS_ON);
        stat->fDsrHold = dcb_.fOutxDsrFlow && haveModem && !(modem & MS_DSR_ON);
        stat->fXoffHold = dcb_.fOutX && xoffReceived_;
        stat->fXoffSent = xoffSent_;
        stat->fTxim = hasFlowChar_;
        stat->cbInQue = static_cast<DWORD>(input_.size());
        // Bytes still in the port plus those the line reports as handed over but not yet out.
        stat->cbOutQue = static_cast<DWORD>(OutputPendingLocked()) + line_->OutQueue();
    }
    return ERROR_SUCCESS;
}

DWORD CommPort::Purge(DWORD flags)
{
    MutexLock lock(portLock_);
    if (closed_)
        return ERROR_INVALID_HANDLE;
    if (flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR))
        return ERROR_INVALID_PARAMETER;
    // Aborting ends the queued writes but leaves bytes already in the FIFO to be sent;
    // PURGE_TXCLEAR drops those.
    if (flags & PURGE_TXABORT) {
        auto writes = std::move(writes_);
        writes_.clear();
        for (auto& op : writes)
            FinishLocked(op, ERROR_OPERATION_ABORTED);
    }
    // The driver's output buffer: what the completed writes left behind.
    if (flags & PURGE_TXCLEAR)
        txFifo_.clear();
    // The output may have become empty without passing through ConsumeOutputLocked, so RTS is
    // worked out again here.
    if ((flags & (PURGE_TXABORT | PURGE_TXCLEAR)) && dcb_.fRtsControl == RTS_CONTROL_TOGGLE)
        ApplyControlLinesLocked();
    if (flags & PURGE_RXABORT) {
        auto reads = std::move(reads_);
        reads_.clear();
        for (auto& op : reads)
            FinishLocked(op, ERROR_OPERATION_ABORTED);
    }
    if (flags & PURGE_RXCLEAR) {
        input_.clear();
        // An emptied queue counts as drained, so a peer that was told to stop may send again.
        UpdateFlowOutLocked();
    }
    Wake();
    RunCompletionsLocked();
    return ERROR_SUCCESS;
}

// ---- the ports open in this process -------------------------------------------

namespace {
struct OpenPorts {
    Mutex openPortsLock;
    std::set<std::string> keys VZ_GUARDED_BY(openPortsLock);
};
OpenPorts& TheOpenPorts()
{
    // Allocated once and never destroyed, so a port closed during process exit still finds the set
    // and its lock.
    static auto* ports = new OpenPorts;
    return *ports;
}
} // namespace

// True for the first claim of a key, false while it is held. Test and insertion happen under one
// lock, so two threads cannot both win.
bool ClaimPort(const std::string& key)
{
    auto& ports = TheOpenPorts();
    MutexLock guard(ports.openPortsLock);
    return ports.keys.insert(key).second;
}

// Releasing a key that is not in the set does nothing.
void ReleasePort(const std::string& key)
{
    auto& ports = TheOpenPorts();
    MutexLock guard(ports.openPortsLock);
    ports.keys.erase(key);
}

// Number 3 gives the path RootPath makes of "dev/com3".
std::string LinkPath(unsigned number)
{
    return RootPath("dev/com" + std::to_string(number));
}

} // namespace vz::comm
