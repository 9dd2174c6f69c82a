// A COM port on a tty device: termios for the line settings, the modem
// control ioctls for DTR/RTS and the modem status, a helper thread blocked
// in TIOCMIWAIT for modem line changes. A tty without modem lines (a
// pseudo-terminal) carries data only.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/serial.h>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "comm/comm_port.h"
#include "comm/tty_speed.h"

namespace vz::comm {
namespace {

// Interrupts the modem thread's TIOCMIWAIT when the port closes; its handler
// does nothing, and it is installed without SA_RESTART so the ioctl returns.
int WakeSignal()
{
    // With glibc SIGRTMIN is read at run time, so this cannot be a compile-time constant.
    return SIGRTMIN + 6;
}

// Signal dispositions belong to the whole process, so one installation serves every port, and
// call_once settles two ports starting at once. The default action of a real-time signal ends the
// process, so this must run before anything sends it.
void InstallWakeSignal()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (sigaction(WakeSignal(), nullptr, &current) == 0 && current.sa_handler != SIG_DFL)
            return; // the program uses it; it still interrupts, whatever it does
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(WakeSignal(), &action, nullptr);
    });
}

// The poll callbacks work under the port lock and never block: the descriptor is non-blocking, and
// what cannot be written now waits for the next POLLOUT. Only the modem thread blocks, and it does
// so without the lock. Both sides share the descriptor and the counter baseline.
class TtyLine final : public CommLine {
public:
    // Stores its arguments only; the device is first touched in Begin. From here on the descriptor
    // is closed by Shutdown.
    TtyLine(CommPort& port, int fd, bool modemLines) : port_(port), fd_(fd), modemLines_(modemLines) {}

    // Raw mode with the device's present rate and framing, which the port
    // starts with; DTR and RTS as the port starts with them.
    DWORD Begin(DCB& dcb, bool dtr, bool rts) override VZ_REQUIRES(port_.PortLock())
    {
        termios tio{};
        if (tcgetattr(fd_, &tio) != 0)
            return ERROR_FILE_NOT_FOUND;
        cfmakeraw(&tio);
        // CLOCAL keeps a falling carrier from hanging up the tty, CREAD enables the receiver, and
        // HUPCL drops the modem lines on the last close.
        tio.c_cflag |= CLOCAL | CREAD | HUPCL;
        // Must follow cfmakeraw, which clears IGNBRK. A break then puts no zero byte into the
        // input; it is noticed through the driver's counters instead.
        tio.c_iflag |= IGNBRK;
        // With VMIN and VTIME both 0 a read returns at once with whatever is there, so
        // ReceiveLocked takes a result of 0 as "nothing more", not as the end of the line.
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        if (tcsetattr(fd_, TCSANOW, &tio) != 0)
            return ErrorFromErrno(errno);
        // A rate that cannot be read, or reads as 0, leaves the one already in the DCB.
        unsigned baud = 0;
        if (GetTtySpeed(fd_, &baud) == 0 && baud > 0)
            dcb.BaudRate = baud;
        switch (tio.c_cflag & CSIZE) {
        case CS5:
            dcb.ByteSize = 5;
            break;
        case CS6:
            dcb.ByteSize = 6;
            break;
        case CS7:
            dcb.ByteSize = 7;
            break;
        default:
            dcb.ByteSize = 8;
            break;
        }
        if (tio.c_cflag & PARENB) {
            bool odd = tio.c_cflag & PARODD;
            if (tio.c_cflag & CMSPAR)
                dcb.Parity = odd ? MARKPARITY : SPACEPARITY;
            else
                dcb.Parity = odd ? ODDPARITY : EVENPARITY;
        }
        dcb.StopBits = (tio.c_cflag & CSTOPB) ? (dcb.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS) : ONESTOPBIT;
        if (modemLines_)
            SetOutputLines(dtr, rts);
        // The baseline for CheckCountersLocked: errors and breaks from before the open are not
        // reported. Where the driver has no counters, haveCounts_ stays false and that check does
        // nothing.
        serial_icounter_struct counts{};
        haveCounts_ = ioctl(fd_, TIOCGICOUNT, &counts) == 0;
        counts_ = counts;
        return ERROR_SUCCESS;
    }

    // The handler goes in before the thread exists, because Shutdown may signal the thread at any
    // time after this.
    void Start() override
    {
        if (!modemLines_)
            return;
        InstallWakeSignal();
        modem_ = std::thread([this] { ModemLoop(); });
    }

    DWORD Apply(const DCB& dcb) override VZ_REQUIRES(port_.PortLock())
    {
        termios tio{};
        if (tcgetattr(fd_, &tio) != 0)
            return ErrorFromErrno(errno);
        // Clears every bit set below, so that nothing of the former framing survives: going from
        // odd to even parity, for instance, has to drop PARODD.
        tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
        static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        // ByteSize must be 5 to 8 here, as it indexes the table directly: 7 gives sizes[2], which
        // is CS7.
        tio.c_cflag |= sizes[dcb.ByteSize - 5];
        switch (dcb.Parity) {
        case ODDPARITY:
            tio.c_cflag |= PARENB | PARODD;
            break;
        case EVENPARITY:
            tio.c_cflag |= PARENB;
            break;
        // CMSPAR makes the parity bit constant; PARODD then picks 1 (mark), and its absence 0
        // (space).
        case MARKPARITY:
            tio.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case SPACEPARITY:
            tio.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
        }
        // No tty knows one and a half stop bits; two is the nearest.
        if (dcb.StopBits != ONESTOPBIT)
            tio.c_cflag |= CSTOPB;
        // One termios flag covers both directions, so asking for either CTS or RTS handshaking
        // turns on both.
        if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE)
            tio.c_cflag |= CRTSCTS;
        // XON/XOFF is left to the driver, which is why TransmitLocked writes without asking the
        // port whether sending is allowed.
        tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | INPCK);
        if (dcb.fOutX)
            tio.c_iflag |= IXON;
        if (dcb.fInX)
            tio.c_iflag |= IXOFF;
        if (dcb.fParity)
            tio.c_iflag |= INPCK;
        tio.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
        tio.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
        // The rate comes after this call, since tio still holds the old speed and would put it
        // back. If the rate is then refused, the new framing is already in force.
        if (tcsetattr(fd_, TCSANOW, &tio) != 0)
            return ErrorFromErrno(errno);
        if (SetTtySpeed(fd_, dcb.BaudRate) != 0)
            return ERROR_INVALID_PARAMETER;
        return ERROR_SUCCESS;
    }

    DWORD SetOutputLines(bool dtr, bool rts) override VZ_REQUIRES(port_.PortLock())
    {
        if (!modemLines_)
            return ERROR_NOT_SUPPORTED;
        // Two masks, so that each ioctl touches only its own lines: DTR on with RTS off gives set
        // = TIOCM_DTR and clear = TIOCM_RTS. An empty mask skips its call.
        int set = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
        int clear = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
        if (set && ioctl(fd_, TIOCMBIS, &set) != 0)
            return ErrorFromErrno(errno);
        if (clear && ioctl(fd_, TIOCMBIC, &clear) != 0)
            return ErrorFromErrno(errno);
        return ERROR_SUCCESS;
    }

    DWORD SetBreak(bool on) override VZ_REQUIRES(port_.PortLock())
    {
        if (ioctl(fd_, on ? TIOCSBRK : TIOCCBRK) != 0)
            return ErrorFromErrno(errno);
        return ERROR_SUCCESS;
    }

    // On false, *status is left as it was; ModemLoop relies on that for its starting value of 0.
    bool ModemStatus(DWORD* status) override VZ_REQUIRES(port_.PortLock())
    {
        if (!modemLines_)
            return false;
        int bits = 0;
        if (ioctl(fd_, TIOCMGET, &bits) != 0)
            return false;
        *status = ModemBits(bits);
        return true;
    }
    bool HasModemLines() const override { return modemLines_; }

    // Bytes the driver has accepted but not yet sent. A failing ioctl counts as 0, so
    // CheckEmptyLocked then takes the line for empty.
    DWORD OutQueue() override VZ_REQUIRES(port_.PortLock())
    {
        int queued = 0;
        return ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0 ? static_cast<DWORD>(queued) : 0;
    }

    void PreparePoll(std::vector<pollfd>& fds, Clock::time_point& deadline) override VZ_REQUIRES(port_.PortLock())
    {
        short events = 0;
        // With no room, POLLIN is left out: poll would otherwise return at once, again and again,
        // for bytes that cannot be taken. They wait in the driver.
        if (port_.InputRoomLocked() > 0)
            events |= POLLIN;
        if (hasPendingChar_ || port_.HasFlowCharLocked() || port_.OutputPendingLocked() > 0) {
            events |= POLLOUT;
            emptyCheck_ = Clock::time_point::max();
        }
        // Added even with no events wanted, because poll reports POLLHUP and POLLERR regardless.
        fds.push_back(pollfd{fd_, events, 0});
        deadline = std::min(deadline, emptyCheck_);
    }

    void HandlePoll(const std::vector<pollfd>& fds, std::size_t first) override VZ_REQUIRES(port_.PortLock())
    {
        short revents = fds.size() > first ? fds[first].revents : 0;
        // Reading comes before the hang-up test, so bytes that arrived just ahead of a hang-up are
        // still delivered.
        if (revents & POLLIN)
            ReceiveLocked();
        if (!port_.LostLocked() && (revents & (POLLHUP | POLLERR)))
            port_.LineLostLocked();
        if (port_.LostLocked())
            return;
        // Runs whatever poll reported, since the empty check is driven by the deadline and not by
        // an event.
        TransmitLocked();
        CheckEmptyLocked();
    }

    // Call without the port lock: ModemLoop may be waiting for it, and the loop below would then
    // never see modemDone_.
    void Shutdown() override
    {
        if (modem_.joinable()) {
            modemStop_ = true;
            // Interrupt TIOCMIWAIT until the thread has seen the flag.
            while (!modemDone_) {
                // Repeated about every 10 ms, because a signal that lands after the thread tested
                // modemStop_ but before it entered the ioctl interrupts nothing. The handle stays
                // valid until the join.
                pthread_kill(modem_.native_handle(), WakeSignal());
                for (int i = 0; i < 10 && !modemDone_; ++i)
                    usleep(1000);
            }
            // Joined before the close, as the thread uses fd_ and the number could be reused by
            // another open.
            modem_.join();
        }
        close(fd_);
        fd_ = -1;
    }

private:
    static DWORD ModemBits(int bits)
    {
        DWORD status = 0;
        if (bits & TIOCM_CTS)
            status |= MS_CTS_ON;
        if (bits & TIOCM_DSR)
            status |= MS_DSR_ON;
        if (bits & TIOCM_RNG)
            status |= MS_RING_ON;
        if (bits & TIOCM_CD)
            status |= MS_RLSD_ON;
        return status;
    }

    void ReceiveLocked() VZ_REQUIRES(port_.PortLock())
    {
        BYTE buffer[4096];
        for (;;) {
            // Asks for no more than the port can hold, so nothing read has to be dropped: room for
            // 5000 bytes gives a first read of 4096, and room for 100 a read of 100.
            std::size_t room = std::min(port_.InputRoomLocked(), sizeof(buffer));
            if (room == 0)
                return;
            ssize_t n = read(fd_, buffer, room);
            if (n > 0) {
                port_.DeliverInputLocked(buffer, static_cast<std::size_t>(n));
                // Breaks and line errors show only in the counters, so they are looked up after
                // each chunk.
                CheckCountersLocked();
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EIO)
                port_.LineLostLocked(); // hung up: the device or the far end is gone
            return;
        }
    }

    void TransmitLocked() VZ_REQUIRES(port_.PortLock())
    {
        bool sent = false;
        // Once taken from the port the character exists only here, so it is kept until a write
        // succeeds. It goes ahead of the queued data.
        if (!hasPendingChar_ && port_.TakeFlowCharLocked(&pendingChar_))
            hasPendingChar_ = true;
        if (hasPendingChar_) {
            if (write(fd_, &pendingChar_, 1) == 1)
                hasPendingChar_ = false;
            else
                return;
        }
        BYTE buffer[4096];
        while (port_.OutputPendingLocked() > 0) {
            // Peeks first and consumes only what the driver took: if write accepts 1000 of 4096
            // bytes, the next peek starts at the 1001st.
            std::size_t n = port_.PeekOutputLocked(buffer, sizeof(buffer));
            ssize_t written = write(fd_, buffer, n);
            if (written <= 0) {
                if (written < 0 && errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)
                    port_.LineLostLocked();
                // A full driver ends the pass; the output still pending makes PreparePoll ask for
                // POLLOUT.
                return;
            }
            port_.ConsumeOutputLocked(static_cast<std::size_t>(written));
            sent = true;
        }
        // The queue has gone to the driver; EV_TXEMPTY once it has left.
        if (sent)
            emptyCheck_ = Clock::now();
    }

    void CheckEmptyLocked() VZ_REQUIRES(port_.PortLock())
    {
        auto now = Clock::now();
        // An emptyCheck_ of max() is later than any time, so this also covers having nothing to
        // wait for.
        if (emptyCheck_ > now || port_.OutputPendingLocked() > 0)
            return;
        DWORD queued = OutQueue();
        if (queued == 0) {
            // Disarmed before the event, so one drained queue raises it once.
            emptyCheck_ = Clock::time_point::max();
            port_.RaiseEventsLocked(EV_TXEMPTY);
            return;
        }
        // Sleeps for about as long as the rest needs: 20 bytes at 1 ms each put the next look 20
        // ms away. Three bytes at 10 µs would give 30 µs, which is raised to 200 µs to avoid a
        // busy loop.
        auto wait = std::chrono::nanoseconds(CharTimeNs(port_.DcbLocked()) * queued);
        emptyCheck_ = now + std::max<Clock::duration>(wait, std::chrono::microseconds(200));
    }

    // Line events the driver counts: breaks and line status errors, and
    // modem line changes too quick to be seen as a state.
    void CheckCountersLocked(DWORD* countedLines = nullptr) VZ_REQUIRES(port_.PortLock())
    {
        if (!haveCounts_)
            return;
        serial_icounter_struct now{};
        if (ioctl(fd_, TIOCGICOUNT, &now) != 0)
            return;
        DWORD events = 0;
        DWORD errors = 0;
        // Compared for difference rather than size, so a wrapped counter still counts as a change.
        // Several breaks between two looks give one event.
        if (now.brk != counts_.brk) {
            events |= EV_BREAK;
            errors |= CE_BREAK;
        }
        if (now.frame != counts_.frame)
            errors |= CE_FRAME;
        if (now.overrun != counts_.overrun || now.buf_overrun != counts_.buf_overrun)
            errors |= CE_OVERRUN;
        if (now.parity != counts_.parity)
            errors |= CE_RXPARITY;
        if (countedLines) {
            *countedLines = 0;
            if (now.cts != counts_.cts)
                *countedLines |= EV_CTS;
            if (now.dsr != counts_.dsr)
                *countedLines |= EV_DSR;
            if (now.dcd != counts_.dcd)
                *countedLines |= EV_RLSD;
            if (now.rng != counts_.rng)
                *countedLines |= EV_RING;
        }
        counts_ = now;
        if (errors)
            port_.AddErrorsLocked(errors);
        port_.RaiseEventsLocked(events);
    }

    void ModemLoop() VZ_EXCLUDES(port_.PortLock())
    {
        DWORD last = 0;
        {
            // The lock is held only for each look, never across TIOCMIWAIT, which can block
            // indefinitely.
            MutexLock guard(port_.PortLock());
            ModemStatus(&last);
        }
        bool canWait = true;
        while (!modemStop_) {
            if (canWait) {
                if (ioctl(fd_, TIOCMIWAIT, TIOCM_RNG | TIOCM_DSR | TIOCM_CD | TIOCM_CTS) != 0) {
                    if (errno == EIO) {
                        {
                            MutexLock guard(port_.PortLock());
                            port_.LineLostLocked();
                        }
                        // Called after the guard's scope has ended, so without the port lock, as
                        // at the foot of the loop.
                        port_.FlushCompletions();
                        break;
                    }
                    if (errno != EINTR)
                        canWait = false; // the driver cannot wait: look every millisecond instead
                }
            } else {
                usleep(1000);
            }
            if (modemStop_)
                break;
            {
                MutexLock guard(port_.PortLock());
                DWORD now = 0;
                if (!ModemStatus(&now))
                    continue;
                DWORD counted = 0;
                CheckCountersLocked(&counted);
                port_.ModemChangedLocked(now, last);
                // Changes that went and came back between two looks.
                DWORD seen = (now ^ last) & (MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON);
                // Keeps only lines whose state looks unchanged. If CTS drops and returns, now
                // equals last but the count has moved, so EV_CTS is raised here; if it stayed
                // down, it is masked out and left to ModemChangedLocked.
                DWORD missed = counted & ~((seen & MS_CTS_ON ? EV_CTS : 0) | (seen & MS_DSR_ON ? EV_DSR : 0) |
                                           (seen & MS_RLSD_ON ? EV_RLSD : 0));
                if (((now ^ last) & MS_RING_ON) && (now & MS_RING_ON))
                    missed &= ~DWORD{EV_RING};
                port_.RaiseEventsLocked(missed);
                last = now;
            }
            port_.FlushCompletions();
        }
        // Set on every way out of the loop, since Shutdown keeps signalling until it sees this.
        modemDone_ = true;
    }

    CommPort& port_;
    int fd_;
    const bool modemLines_;
    std::thread modem_;
    // Atomic because Shutdown and the modem thread exchange these two flags without the port lock.
    std::atomic<bool> modemStop_{false};
    std::atomic<bool> modemDone_{false};
    bool haveCounts_ = false;
    // Counter values at the last look, guarded by the port lock because both threads compare and
    // replace them.
    serial_icounter_struct counts_{};
    char pendingChar_ = 0;
    bool hasPendingChar_ = false;
    // When to look next whether the driver's queue has drained; max() while no check is due.
    Clock::time_point emptyCheck_ = Clock::time_point::max();
};

} // namespace

DWORD OpenTtyPort(const std::string& key, const std::string& device, DWORD access, bool overlapped,
                  std::shared_ptr<CommPort>& port)
{
    // O_NONBLOCK keeps the open from waiting for carrier and later reads and writes from blocking
    // under the port lock. O_NOCTTY keeps the tty from becoming the controlling terminal.
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        DWORD error = ErrorFromErrno(err);
        if (err == EBUSY || err == EACCES || err == EPERM)
            error = ERROR_ACCESS_DENIED;
        else if (err == ENOENT || err == ENXIO || err == ENODEV || err == EIO)
            error = ERROR_FILE_NOT_FOUND;
        return error;
    }
    // Exclusive, as a COM port is: against this layer in any process, and
    // against other programs through TIOCEXCL.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return ERROR_ACCESS_DENIED;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        close(fd);
        return ERROR_FILE_NOT_FOUND; // not a serial device
    }
    // Later opens by unprivileged programs fail with EBUSY, which the mapping above turns into
    // ERROR_ACCESS_DENIED.
    ioctl(fd, TIOCEXCL);
    int bits = 0;
    // Serves as a probe, and the bits themselves are unused: a pseudo-terminal refuses the request
    // and so gets no modem thread.
    bool modemLines = ioctl(fd, TIOCMGET, &bits) == 0;
    port = std::make_shared<CommPort>(key, access, overlapped);
    DWORD error = port->Attach(std::make_unique<TtyLine>(*port, fd, modemLines));
    if (error != ERROR_SUCCESS) {
        // The caller's pointer is cleared so that it never holds a port that failed to attach.
        port.reset();
        return error;
    }
    port->Start();
    return ERROR_SUCCESS;
}

} // namespace vz::comm
