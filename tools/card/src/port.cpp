/*
 * Serves one virtual serial line over a Unix stream socket and paces outgoing bytes at a set line
 * rate. Start binds the socket, places a symlink to it and launches two threads: ServeLoop accepts
 * connections and hands parsed frames to the callbacks, while WriterLoop sends the chunks that
 * Write queued as their bytes fall due. Frames go out through SendFrameLocked under writeMutex_,
 * and the queue has its own queueMutex_. A generation counter that moves on connect and on
 * disconnect ties each queued chunk to the connection it was written for.
 */
#include "port.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "vz/card/clock.h"

namespace vz::card {

namespace {

// Reads ns as time since the steady clock's epoch, so callers must pass values from that same
// clock.
std::chrono::steady_clock::time_point MonoPoint(int64_t ns)
{
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

// Runs `op` (bind or connect) on the socket path. A path too long for
// sockaddr_un is reached through its folder's descriptor instead.
template <typename Op> int WithSocketAddress(const std::string& path, Op op)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, because the terminating NUL is copied too and must fit in sun_path.
    if (path.size() < sizeof addr.sun_path) {
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        return op(reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(sizeof addr));
    }
    const std::filesystem::path p(path);
    // This descriptor has to stay open until op has run, since the /proc path below resolves
    // through it.
    const int dir = open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    // With descriptor 7 and file com3 this gives /proc/self/fd/7/com3, short however deep the
    // folder lies.
    const std::string via = "/proc/self/fd/" + std::to_string(dir) + "/" + p.filename().string();
    int rc = -1;
    if (via.size() < sizeof addr.sun_path) {
        std::memcpy(addr.sun_path, via.c_str(), via.size() + 1);
        rc = op(reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(sizeof addr));
    } else {
        errno = ENAMETOOLONG;
    }
    // close may overwrite errno, which Start turns into its message.
    const int saved = errno;
    close(dir);
    errno = saved;
    return rc;
}

// Whether something listens on the socket at `path` now.
bool SomeoneListens(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // connect succeeds only while a process listens; a socket file left by a dead process refuses,
    // which counts as nobody there.
    const int rc = WithSocketAddress(path, [fd](sockaddr* a, socklen_t n) { return connect(fd, a, n); });
    close(fd);
    return rc == 0;
}

// Stores the message, if the caller wants one, and gives the false that the caller returns in the
// same statement.
bool Fail(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

LinePort::LinePort(std::string name, Callbacks callbacks) : name_(std::move(name)), cb_(std::move(callbacks)) {}

LinePort::~LinePort()
{
    Stop();
}

bool LinePort::Start(const std::string& socketPath, const std::string& linkPath, std::string* error)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // ec is not examined: a folder that could not be made shows up later as a failed bind or
    // symlink.
    fs::create_directories(fs::path(socketPath).parent_path(), ec);
    fs::create_directories(fs::path(linkPath).parent_path(), ec);

    struct stat st {};
    // lstat looks at the link itself, so a real file or device at this path is refused, not
    // replaced. The stat further down follows the link to judge its target.
    if (lstat(linkPath.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode))
            return Fail(error, name_ + ": " + linkPath + " exists and is not a link");
        struct stat target {};
        if (stat(linkPath.c_str(), &target) == 0) {
            if (!S_ISSOCK(target.st_mode))
                return Fail(error, name_ + ": " + linkPath + " names a device or file, not a virtual port");
            if (SomeoneListens(linkPath))
                return Fail(error, name_ + ": " + linkPath + " is in use by another card");
        }
        // Reached with a dangling link or one whose socket nobody answers; either is a leftover to
        // be replaced.
        unlink(linkPath.c_str());
    }
    if (lstat(socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return Fail(error, name_ + ": " + socketPath + " exists and is not a socket");
        if (SomeoneListens(socketPath))
            return Fail(error, name_ + ": " + socketPath + " is in use");
        // bind fails while a file exists at the path, even if no process holds it.
        unlink(socketPath.c_str());
    }

    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        return Fail(error, name_ + ": socket: " + std::strerror(errno));
    if (WithSocketAddress(socketPath, [this](sockaddr* a, socklen_t n) { return bind(listenFd_, a, n); }) != 0 ||
        listen(listenFd_, 16) != 0) {
        // The text is taken before close, which may change errno.
        const std::string why = std::strerror(errno);
        close(listenFd_);
        listenFd_ = -1;
        return Fail(error, name_ + ": cannot listen on " + socketPath + ": " + why);
    }
    socketPath_ = socketPath;
    // The link comes after listen, so whoever finds it can already connect.
    if (symlink(socketPath.c_str(), linkPath.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        close(listenFd_);
        listenFd_ = -1;
        unlink(socketPath.c_str());
        socketPath_.clear();
        return Fail(error, name_ + ": cannot create " + linkPath + ": " + why);
    }
    linkPath_ = linkPath;
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Both loops test this first, so it must be false before the threads start; an earlier Stop
    // leaves it true.
    stop_ = false;
    serveThread_ = std::thread([this] { ServeLoop(); });
    writerThread_ = std::thread([this] { WriterLoop(); });
    return true;
}

void LinePort::Stop()
{
    // listenFd_ doubles as the started mark: a second Stop, or one after a failed Start, does
    // nothing.
    if (listenFd_ < 0)
        return;
    stop_ = true;
    // ServeLoop polls without a time-out, so the eventfd has to become readable to end its wait.
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
    }
    {
        // WriterLoop holds this mutex from its test of stop_ until its wait begins, so taking it
        // here keeps the wake-up from falling between the two.
        std::lock_guard<std::mutex> lk(queueMutex_);
        queueCv_.notify_all();
    }
    if (serveThread_.joinable())
        serveThread_.join();
    if (writerThread_.joinable())
        writerThread_.join();
    // With both threads joined, End can run on this thread; onConnection(false) is then called
    // from here. Descriptors are closed only after the joins, as the threads use them until then.
    if (connFd_ >= 0)
        End();
    close(listenFd_);
    listenFd_ = -1;
    if (wakeFd_ >= 0)
        close(wakeFd_);
    wakeFd_ = -1;
    // The link goes only while it still names this card's socket.
    std::error_code ec;
    if (!linkPath_.empty() && std::filesystem::read_symlink(linkPath_, ec) == socketPath_)
        unlink(linkPath_.c_str());
    if (!socketPath_.empty())
        unlink(socketPath_.c_str());
}

void LinePort::SetLineRate(uint32_t baud, unsigned bitsPerByte)
{
    // WriterLoop divides by the baud rate. A zero in either argument leaves the old rate in force.
    if (baud == 0 || bitsPerByte == 0)
        return;
    std::lock_guard<std::mutex> lk(queueMutex_);
    baud_ = baud;
    bitsPerByte_ = bitsPerByte;
}

// True means queued, or nothing to send, but not delivered: the chunk is still dropped if its
// connection ends first.
bool LinePort::Write(std::string bytes, int64_t notBeforeMono)
{
    if (bytes.empty())
        return true;
    // Generation first: a connection that ends or begins after this read
    // changes it, and the chunk is then dropped instead of reaching another
    // connection.
    const uint64_t generation = generation_.load();
    if (!connected_.load())
        return false;
    std::lock_guard<std::mutex> lk(queueMutex_);
    Chunk chunk;
    chunk.bytes = std::move(bytes);
    chunk.generation = generation;
    chunk.notBefore = notBeforeMono;
    queue_.push_back(std::move(chunk));
    queueCv_.notify_all();
    return true;
}

void LinePort::SetLines(uint8_t lines)
{
    std::lock_guard<std::mutex> lk(writeMutex_);
    // exchange returns the old value, so repeating a state sends nothing. The new value is kept
    // even without a connection, and Begin sends it to the next one.
    if (lines_.exchange(lines) == lines)
        return;
    if (connFd_ >= 0)
        SendFrameLocked(kFrameLines, &lines, 1);
}

// A chunk of 100 bytes with 30 sent adds 70. Bytes WriterLoop has just taken already count as
// gone, since it moves sent before sending.
size_t LinePort::Backlog() const
{
    std::lock_guard<std::mutex> lk(queueMutex_);
    size_t n = 0;
    for (const Chunk& c : queue_)
        n += c.bytes.size() - c.sent;
    return n;
}

// The caller holds writeMutex_, which keeps frames from mixing on the stream. The length must fit
// in two bytes, sent low byte first: 300 goes out as 0x2C 0x01.
bool LinePort::SendFrameLocked(uint8_t type, const void* payload, size_t length)
{
    if (connFd_ < 0)
        return false;
    std::string frame;
    frame.reserve(3 + length);
    frame.push_back(static_cast<char>(type));
    frame.push_back(static_cast<char>(length & 0xFF));
    frame.push_back(static_cast<char>((length >> 8) & 0xFF));
    frame.append(static_cast<const char*>(payload), length);
    size_t done = 0;
    // send may take only part of a frame, and a frame cut short would put the receiver out of
    // step, so the loop runs until all of it is out or the connection is shut down.
    while (done < frame.size()) {
        const ssize_t n = send(connFd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A peer that stopped reading, or is gone: end the connection;
            // the serve thread then sees its end.
            shutdown(connFd_, SHUT_RDWR);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void LinePort::Begin(int fd)
{
    // A peer that does not read makes send fail after 5 seconds, and SendFrameLocked then shuts
    // the connection. Without the limit a blocked send would hold writeMutex_ and stall SetLines
    // and End.
    timeval tv{};
    tv.tv_sec = 5;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    rx_.clear();
    sawLines_ = false;
    {
        // The old queue goes before connected_ turns true, so nothing written for the new
        // connection is cleared.
        std::lock_guard<std::mutex> lk(queueMutex_);
        queue_.clear();
        lineFreeAt_ = 0;
    }
    {
        std::lock_guard<std::mutex> lk(writeMutex_);
        // The lock is held from here until the lines frame is out, so the line state is the first
        // frame the peer receives.
        connFd_ = fd;
        ++generation_;
        const uint8_t lines = lines_.load();
        SendFrameLocked(kFrameLines, &lines, 1);
        connected_ = true;
    }
    ++served_;
    // Called with no lock held, so the callback may itself call Write or SetLines.
    if (cb_.onConnection)
        cb_.onConnection(true);
}

void LinePort::End()
{
    {
        std::lock_guard<std::mutex> lk(writeMutex_);
        // A second call finds no connection and returns without reporting the end twice.
        if (connFd_ < 0)
            return;
        shutdown(connFd_, SHUT_RDWR);
        close(connFd_);
        connFd_ = -1;
        connected_ = false;
        // A piece WriterLoop has already cut is no longer in the queue; the changed generation is
        // what stops it.
        ++generation_;
    }
    {
        std::lock_guard<std::mutex> lk(queueMutex_);
        queue_.clear();
    }
    if (cb_.onConnection)
        cb_.onConnection(false);
}

bool LinePort::ReadAvailable()
{
    char buf[4096];
    for (;;) {
        // The socket is blocking, so MSG_DONTWAIT lets the loop drain it and stop at EAGAIN. A
        // result of 0 is the peer's orderly end, reported only after the bytes before it were
        // parsed.
        const ssize_t n = recv(connFd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            rx_.append(buf, static_cast<size_t>(n));
            ParseFrames(MonoNs());
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false;
    }
}

void LinePort::ParseFrames(int64_t mono)
{
    size_t pos = 0;
    while (rx_.size() - pos >= 3) {
        const auto type = static_cast<uint8_t>(rx_[pos]);
        const size_t length =
            static_cast<uint8_t>(rx_[pos + 1]) | static_cast<size_t>(static_cast<uint8_t>(rx_[pos + 2])) << 8;
        // An incomplete frame stays in rx_ until a later read brings the rest.
        if (rx_.size() - pos < 3 + length)
            break;
        const auto* payload = reinterpret_cast<const uint8_t*>(rx_.data() + pos + 3);
        switch (type) {
        case kFrameData:
            if (length > 0 && cb_.onData)
                cb_.onData(payload, length, mono);
            break;
        case kFrameLines:
            if (length > 0) {
                // Begin resets sawLines_, so the first lines frame with a payload on each
                // connection counts as initial.
                const bool initial = !sawLines_;
                sawLines_ = true;
                if (cb_.onLines)
                    cb_.onLines(payload[0], initial, mono);
            }
            break;
        case kFrameBreak:
        case kFrameRing:
            if (length > 0 && cb_.onSignal)
                cb_.onSignal(type, payload[0], mono);
            break;
        default:
            break; // unknown frame types are skipped
        }
        pos += 3 + length;
    }
    // Only whole frames go. With 01 02 00 41 42 02 01 in rx_, pos ends at 5 and the last two bytes
    // wait for more.
    rx_.erase(0, pos);
}

void LinePort::ServeLoop()
{
    while (!stop_) {
        // connFd_ is read without a lock because only this thread changes it while the loop runs.
        // It stands last so that count can leave it out.
        pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}, {connFd_, POLLIN, 0}};
        const nfds_t count = connFd_ >= 0 ? 3 : 2;
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (stop_)
            break;
        // A hang-up or error without POLLIN counts too; ReadAvailable turns it into an end.
        if (count == 3 && fds[2].revents != 0 && !ReadAvailable())
            End();
        if (fds[1].revents & POLLIN) {
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // A port closed and opened again at once: the old connection's
            // end may still wait to be read, and it comes first.
            if (connFd_ >= 0 && !ReadAvailable())
                End();
            // A second caller is accepted and closed at once, so it sees an end instead of waiting
            // in the backlog.
            if (connFd_ >= 0) {
                shutdown(fd, SHUT_RDWR);
                close(fd);
                ++refused_;
            } else {
                Begin(fd);
            }
        }
    }
}

void LinePort::WriterLoop()
{
    std::unique_lock<std::mutex> lk(queueMutex_);
    while (!stop_) {
        if (queue_.empty()) {
            queueCv_.wait(lk);
            continue;
        }
        Chunk& c = queue_.front();
        if (c.generation != generation_.load()) {
            queue_.pop_front();
            continue;
        }
        const int64_t now = MonoNs();
        // Ten bits at 115200 baud give 86805 ns a byte. The minimum of 1 keeps the division below
        // from dividing by zero.
        const int64_t byteNs = std::max<int64_t>(1, static_cast<int64_t>(bitsPerByte_) * kNsPerSecond / baud_);
        // Fixed once per chunk. lineFreeAt_ is when the previous chunk's last byte is done, so
        // chunks neither overlap nor leave a gap when queued back to back.
        if (c.start < 0)
            c.start = std::max({now, c.notBefore, lineFreeAt_});
        // A byte leaves once its stop bit is done.
        const int64_t elapsed = now - c.start;
        // At 86805 ns a byte, 3 bytes are due 300000 ns after the start; the fourth needs 347220.
        size_t due = elapsed <= 0 ? 0 : std::min(c.bytes.size(), static_cast<size_t>(elapsed / byteNs));
        due = std::min(due, c.sent + 0xFFFF); // one data frame's payload at most
        if (due <= c.sent) {
            // Sleeps until the next unsent byte is complete. An earlier wake-up does no harm, as
            // the loop works everything out again.
            queueCv_.wait_until(lk, MonoPoint(c.start + static_cast<int64_t>(c.sent + 1) * byteNs));
            continue;
        }
        // Copied out because the chunk may be popped or cleared once the lock is dropped.
        std::string piece = c.bytes.substr(c.sent, due - c.sent);
        const uint64_t generation = c.generation;
        c.sent = due;
        lineFreeAt_ = c.start + static_cast<int64_t>(c.sent) * byteNs;
        if (c.sent == c.bytes.size())
            queue_.pop_front();
        // The send can block for seconds, and Write and Backlog need this mutex meanwhile.
        lk.unlock();
        {
            std::lock_guard<std::mutex> w(writeMutex_);
            // The connection may have changed since the piece was cut, so its generation is
            // compared again under writeMutex_.
            if (connFd_ >= 0 && generation_.load() == generation)
                SendFrameLocked(kFrameData, piece.data(), piece.size());
        }
        lk.lock();
    }
}

} // namespace vz::card
