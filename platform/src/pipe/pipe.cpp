// Named pipes: "\\.\pipe\NAME" is the SOCK_SEQPACKET socket
// <root>/run/vyrzidi/pipe/NAME, served by the process that created the first
// instance of NAME. Packets are messages.
//
// The kernel completes a connect as soon as the socket's backlog has room,
// before any instance is free. So the reactor accepts at once and the client
// asks before it counts as connected: "C" takes a listening instance (answer
// "A" and the pipe's settings, or "B" when every instance is busy, which
// becomes ERROR_PIPE_BUSY); "Q" only asks whether one listens ("Y"/"N", with
// the default time-out), for WaitNamedPipe.
//
// <root>/run/vyrzidi/pipelock/NAME, locked with flock while the server lives,
// tells a live server from the socket a crashed one left behind. Only the
// serving account can open it (0600, in a 0700 folder).
//
// A connection that has not asked within kGreetingWaitMs is dropped, each
// user may have kGreetingsPerUser of them at a time, and a full descriptor
// table pauses accepting instead of retrying at once.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "file/files.h"
#include "pipes.h"

namespace vz::pipe {
namespace {

constexpr char kTake = 'C';
constexpr char kQuery = 'Q';
constexpr char kTaken = 'A';
constexpr char kBusy = 'B';
constexpr char kListening = 'Y';
constexpr char kNotListening = 'N';
// How long a client waits for the serving process to answer its connect: it
// answers at once unless it hangs.
constexpr int kAnswerWaitMs = 5000;
// A client sends its request right after it connects; one that has not
// within this time is dropped, so that silent connections cannot pile up.
constexpr int kGreetingWaitMs = 1000;
// Connections of one user that have not asked yet; more are dropped at once.
constexpr std::size_t kGreetingsPerUser = 16;
// The pause before accepting again when the process has no descriptor left
// (or the system no memory for one), instead of trying again at once.
constexpr int kAcceptPauseMs = 100;

// What a server fixes when its first instance is created. Greet sends the five fields to a client
// in this order, each as a DWORD after the answer byte, and OpenClient reads them back by
// position. Sizes are from the server's point of view.
struct Settings {
    DWORD pipeMode = 0;
    DWORD maxInstances = 0;
    DWORD outSize = 0;
    DWORD inSize = 0;
    DWORD defaultTimeout = 0;
};

bool MessageType(const Settings& s)
{
    return (s.pipeMode & PIPE_TYPE_MESSAGE) != 0;
}

// The handshake places DWORDs at odd offsets (1, 5, 9, ...), where a plain DWORD store would be
// misaligned, hence memcpy. Both ends run on one machine, so the byte order needs no conversion.
void PutDword(char* at, DWORD value)
{
    std::memcpy(at, &value, sizeof value);
}

DWORD GetDword(const char* at)
{
    DWORD value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Linux sizes a socket's buffers itself (at least about 4.5 KiB, and twice
// what is asked); the sizes asked for are as close as it gets.
void SizeBuffers(int fd, DWORD send, DWORD receive)
{
    // Zero leaves the system's default. Larger requests are cut at 1 << 20, that is 1048576 bytes,
    // which also keeps the conversion to int in range.
    if (send) {
        int value = static_cast<int>(std::min<DWORD>(send, 1u << 20));
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value);
    }
    if (receive) {
        int value = static_cast<int>(std::min<DWORD>(receive, 1u << 20));
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof value);
    }
}

// A socket address for PATH; paths longer than sockaddr_un allows are
// reached through their folder's descriptor.
class SocketAddress {
public:
    explicit SocketAddress(const std::string& path)
    {
        std::string target = path;
        // sun_path has to hold the terminator too, so a path exactly as long as the array already
        // takes the detour. It becomes "/proc/self/fd/N/NAME", which is short however deep the
        // folder lies.
        if (path.size() >= sizeof addr_.sun_path) {
            auto slash = path.find_last_of('/');
            dir_ = open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            target = "/proc/self/fd/" + std::to_string(dir_) + path.substr(slash);
        }
        addr_.sun_family = AF_UNIX;
        valid_ = target.size() < sizeof addr_.sun_path;
        if (valid_)
            std::memcpy(addr_.sun_path, target.c_str(), target.size() + 1);
    }
    // The folder's descriptor must stay open until bind or connect has used the address, since the
    // path runs through it. Keep the object alive across that call.
    ~SocketAddress()
    {
        if (dir_ >= 0)
            close(dir_);
    }
    // False when even the path through /proc is too long, which happens when the pipe's own name
    // is too long. sun_path is then left empty, so check this before using Get.
    bool Valid() const { return valid_; }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
    socklen_t Size() const { return sizeof addr_; }

private:
    sockaddr_un addr_{};
    int dir_ = -1;
    bool valid_ = false;
};

// The NAME of "\\.\pipe\NAME", or empty when TEXT names no local pipe.
std::string PipeName(const std::string& text)
{
    static const char kPrefix[] = "\\\\.\\pipe\\";
    constexpr std::size_t n = sizeof kPrefix - 1;
    if (text.size() <= n)
        return {};
    // The prefix is matched without regard to case, while the name behind it keeps its case and so
    // names a file as written: "\\.\PIPE\Foo" gives "Foo", which is another pipe than "foo".
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != kPrefix[i])
            return {};
    }
    std::string name = text.substr(n);
    // The name becomes a file name below the pipe and lock folders. A slash or a dot entry would
    // lead out of them, so such names are refused.
    if (name.find('/') != std::string::npos || name == "." || name == "..")
        return {};
    return name;
}

std::string SocketPath(const std::string& name)
{
    return RootPath("run/vyrzidi/pipe/" + name);
}

std::string LockPath(const std::string& name)
{
    return RootPath("run/vyrzidi/pipelock/" + name);
}

// One connected socket. Its descriptor lives as long as anything uses it,
// so that a blocked reader woken by a disconnect never sees a reused one.
struct Conn {
    Conn(int socket, const Identity& who) : fd(socket), peer(who) {}
    ~Conn()
    {
        // An id of 0 means that the socket was never registered, as when Attach fails to send its
        // answer. Removal comes before close, so the reactor never watches a number that the
        // system may already have given to another file.
        if (id)
            Reactor::Get().Remove(id, fd);
        close(fd);
    }
    int fd;
    Identity peer;
    std::uint64_t id = 0;
};

class Server;

// A pipe end: a server instance or a client's handle.
class PipeEnd : public FileObject, public CancelTarget, public IoWatch {
public:
    enum class State { Listening, Connected, Disconnected };

    PipeEnd(std::shared_ptr<Server> server, const Settings& settings, bool overlapped, DWORD readMode)
        : server_(std::move(server)), settings_(settings), overlapped_(overlapped), readMode_(readMode)
    {
    }
    ~PipeEnd() override
    {
        // Requests still queued hold callers' OVERLAPPED structures, so each is completed here
        // before the queues disappear; otherwise their owners would wait for ever.
        std::lock_guard<std::mutex> guard(lock_);
        AbortAllLocked(ERROR_OPERATION_ABORTED);
    }
    const char* TypeName() const override { return "File"; }

    bool IsServer() const { return server_ != nullptr; }
    const Settings& GetSettings() const { return settings_; }

    BOOL Read(void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov) override
    {
        return Transfer(static_cast<char*>(buffer), length, transferred, ov, false);
    }
    BOOL Write(const void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov) override
    {
        return Transfer(const_cast<char*>(static_cast<const char*>(buffer)), length, transferred, ov, true);
    }
    // Withdraws only what the calling thread began, and succeeds also when there was nothing to
    // withdraw. CancelMatching below covers all threads and reports ERROR_NOT_FOUND in that case.
    BOOL Cancel() override
    {
        DWORD me = CurrentThreadKey();
        std::lock_guard<std::mutex> guard(lock_);
        CancelLocked([me](const Op& op) { return op.thread == me; });
        return TRUE;
    }
    BOOL CancelMatching(OVERLAPPED* ov) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!CancelLocked([ov](const Op& op) { return !ov || op.ov == ov; }))
            return Fail(ERROR_NOT_FOUND, FALSE);
        return TRUE;
    }

    // A thread waiting on a pending read's event watches the socket itself.
    // The reactor follows the socket all the same, but while a thread
    // watches, its callback leaves what came to that thread, which takes it
    // up when it stops watching. A thread that watches this socket alone
    // has the reactor stand aside for reads meanwhile: two system calls
    // instead of a second thread woken by every message, which would then
    // contend for this end. Writes are left to the reactor: a message
    // larger than the room in the socket reports it writable and still does
    // not go.
    bool Watch(int* fd, short* events, std::shared_ptr<void>* keep, bool alone) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!conn_ || reads_.empty())
            return false;
        watchers_.fetch_add(1);
        if (alone && (followed_ & EPOLLIN) && !asideIn_) {
            asideIn_ = true;
            Reactor::Get().Follow(conn_->id, conn_->fd, followed_ & ~std::uint32_t{EPOLLIN});
        }
        *fd = conn_->fd;
        *events = POLLIN;
        *keep = conn_;
        return true;
    }
    void Unwatch(bool ready) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        watchers_.fetch_sub(1);
        // Seen after the count went down, or the reactor saw no watcher
        // and runs its callback in full.
        const bool fired = firedWhileWatched_.exchange(false);
        if (!conn_)
            return;
        if (ready || fired)
            Pump(reads_, false);
        if (fired)
            Pump(writes_, true);
        if (asideIn_ && watchers_.load() == 0) {
            // Followed again; a message already there is reported at once.
            asideIn_ = false;
            Reactor::Get().Follow(conn_->id, conn_->fd, followed_);
        }
        ArmLocked();
    }

    // ---- the server's side -------------------------------------------------
    // With the server's lock held: whether a client may take this instance,
    // and whether its owner is already waiting in ConnectNamedPipe.
    bool ListeningLocked(bool* waiting)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (waiting)
            *waiting = waiters_ > 0 || connectOv_;
        return state_ == State::Listening;
    }
    // Hands the accepted socket FD to this listening instance; ANSWER tells
    // the client so, sent under the instance's lock so that it is the first
    // packet the client gets and the instance is connected once the client
    // knows it. False (FD closed) when the client is gone already.
    bool Attach(int fd, const Identity& peer, const char* answer, std::size_t size)
    {
        auto conn = std::make_shared<Conn>(fd, peer);
        SizeBuffers(fd, settings_.outSize, settings_.inSize);
        std::lock_guard<std::mutex> guard(lock_);
        if (send(fd, answer, size, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(size))
            return false;
        Register(conn);
        conn_ = conn;
        followed_ = 0;
        asideIn_ = false;
        state_ = State::Connected;
        peerGone_ = false;
        leftover_.clear();
        if (connectOv_) {
            CompleteOverlapped(connectOv_, ERROR_SUCCESS, 0);
            connectOv_ = nullptr;
        }
        changed_.notify_all();
        return true;
    }
    // A client's end, connected from the start.
    void AttachClient(std::shared_ptr<Conn> conn)
    {
        std::lock_guard<std::mutex> guard(lock_);
        Register(conn);
        conn_ = std::move(conn);
        followed_ = 0;
        asideIn_ = false;
        state_ = State::Connected;
    }

    // Waits for a client, either in the background (overlapped handle with an OVERLAPPED) or by
    // blocking. A client may have taken the instance before this call, as it listens from its
    // creation; that gives FALSE with ERROR_PIPE_CONNECTED, and the pipe is ready for use.
    BOOL Connect(OVERLAPPED* ov)
    {
        if (!IsServer())
            return Fail(ERROR_INVALID_FUNCTION, FALSE);
        std::unique_lock<std::mutex> lock(lock_);
        if (state_ == State::Connected)
            return Fail(ERROR_PIPE_CONNECTED, FALSE);
        if (connectOv_)
            return Fail(ERROR_PIPE_LISTENING, FALSE);
        // A new instance is Listening already; this matters after Disconnect, when the instance is
        // taken by no client until its owner calls here again.
        state_ = State::Listening;
        if (ov && overlapped_) {
            BeginOverlapped(ov);
            connectOv_ = ov;
            connectThread_ = CurrentThreadKey();
            return Fail(ERROR_IO_PENDING, FALSE);
        }
        // The count tells Greet that an owner is blocked here, so that this instance is preferred
        // to one which merely listens.
        ++waiters_;
        changed_.wait(lock, [this] { return state_ != State::Listening || closing_; });
        --waiters_;
        // The wait ends through Attach or through Disconnect on another thread; the state tells
        // which, and the second gives ERROR_PIPE_NOT_CONNECTED.
        DWORD error = state_ == State::Connected ? ERROR_SUCCESS : ERROR_PIPE_NOT_CONNECTED;
        if (ov)
            CompleteOverlapped(ov, error, 0);
        return BoolResult(error);
    }

    BOOL Disconnect()
    {
        if (!IsServer())
            return Fail(ERROR_INVALID_FUNCTION, FALSE);
        std::lock_guard<std::mutex> guard(lock_);
        // shutdown comes before the reference is dropped: a thread blocked in Transfer holds its
        // own reference, so dropping ours alone would neither close the socket nor wake that
        // thread.
        if (conn_) {
            // Wakes whoever blocks on the socket; the peer sees the end.
            shutdown(conn_->fd, SHUT_RDWR);
            conn_.reset();
        }
        AbortAllLocked(ERROR_PIPE_NOT_CONNECTED);
        state_ = State::Disconnected;
        peerGone_ = false;
        leftover_.clear();
        changed_.notify_all();
        return TRUE;
    }

    // The credentials stay available after the client has closed its end, for as long as the
    // server has not called Disconnect.
    bool Peer(Identity* who)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!conn_)
            return false;
        *who = conn_->peer;
        return true;
    }

    BOOL SetReadMode(DWORD mode)
    {
        // Reading by messages makes sense only if the pipe was created with message type.
        // Non-blocking mode is refused as well, so a successful call has changed only the read
        // mode.
        if ((mode & PIPE_READMODE_MESSAGE) && !MessageType(settings_))
            return Fail(ERROR_INVALID_PARAMETER, FALSE);
        if (mode & PIPE_NOWAIT)
            return Fail(ERROR_INVALID_PARAMETER, FALSE);
        std::lock_guard<std::mutex> guard(lock_);
        readMode_ = mode & PIPE_READMODE_MESSAGE;
        return TRUE;
    }
    DWORD ReadMode()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return readMode_;
    }

    // Looks without taking anything. What is left of a half-read message comes first, as it would
    // in a read; otherwise MSG_PEEK leaves the packet in the socket, and MSG_TRUNC makes recv
    // return its full length even if only part fits.
    BOOL Peek(void* buffer, DWORD size, DWORD* read, DWORD* avail, DWORD* left)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!conn_)
            return Fail(state_ == State::Listening ? ERROR_BAD_PIPE : ERROR_PIPE_NOT_CONNECTED, FALSE);
        DWORD copied = 0, total = 0, rest = 0;
        if (!leftover_.empty()) {
            copied = static_cast<DWORD>(std::min<std::size_t>(size, leftover_.size()));
            if (buffer)
                std::memcpy(buffer, leftover_.data(), copied);
            total = static_cast<DWORD>(leftover_.size());
            rest = total - copied;
        } else if (!peerGone_) {
            ssize_t full = recv(conn_->fd, buffer, buffer ? size : 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
            if (full == 0 || (full < 0 && errno != EAGAIN))
                return Fail(ERROR_BROKEN_PIPE, FALSE);
            if (full > 0) {
                copied = buffer ? static_cast<DWORD>(std::min<ssize_t>(full, size)) : 0;
                rest = static_cast<DWORD>(full) - copied;
            }
        }
        // FIONREAD counts the bytes of all packets in the socket, the peeked one included, while
        // leftover_ is no longer there. With 3 bytes left over and packets of 5 and 7 waiting, the
        // total is 3 + 12 = 15.
        int queued = 0;
        if (!peerGone_ && ioctl(conn_->fd, FIONREAD, &queued) == 0)
            total += static_cast<DWORD>(queued);
        if (read)
            *read = copied;
        if (avail)
            *avail = total;
        // The rest of a message has a meaning only on a message pipe: a 10-byte message peeked
        // into 4 bytes leaves 6. A byte pipe reports 0.
        if (left)
            *left = MessageType(settings_) ? rest : 0;
        return TRUE;
    }

private:
    // An overlapped request that waits its turn. The buffer and the OVERLAPPED belong to the
    // caller and have to stay valid until the request completes; thread is what Cancel compares.
    struct Op {
        OVERLAPPED* ov;
        char* buffer;
        DWORD length;
        DWORD thread;
    };

    void Register(const std::shared_ptr<Conn>& conn)
    {
        // The callback holds weak references only. Strong ones would keep the end and its socket
        // alive through the reactor, and neither destructor would run to remove the registration.
        std::weak_ptr<PipeEnd> self = std::static_pointer_cast<PipeEnd>(shared_from_this());
        std::weak_ptr<Conn> weakConn = conn;
        conn->id = Reactor::Get().Add(conn->fd, [self, weakConn](std::uint32_t events) {
            auto end = self.lock();
            auto c = weakConn.lock();
            if (end && c)
                end->OnReady(c, events);
        });
    }

    BOOL Transfer(char* buffer, DWORD length, DWORD* transferred, OVERLAPPED* ov, bool writing)
    {
        std::unique_lock<std::mutex> lock(lock_);
        if (!conn_) {
            DWORD error = state_ == State::Listening ? ERROR_PIPE_LISTENING : ERROR_PIPE_NOT_CONNECTED;
            if (ov)
                CompleteOverlapped(ov, error, 0);
            return Fail(error, FALSE);
        }
        auto& queue = writing ? writes_ : reads_;
        DWORD done = 0;
        if (ov && overlapped_) {
            if (queue.empty()) {
                DWORD error = writing ? TryWrite(buffer, length, &done) : TryRead(buffer, length, &done);
                if (error != ERROR_IO_PENDING)
                    return Finish(error, done, transferred, ov);
            }
            queue.push_back(Op{ov, buffer, length, CurrentThreadKey()});
            ArmLocked();
            if (!writing && ov->hEvent) {
                // The low bit of the event only keeps a completion port out.
                HANDLE event =
                    reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(ov->hEvent) & ~std::uintptr_t{1});
                WatchEventIo(event, std::static_pointer_cast<PipeEnd>(shared_from_this()));
            }
            return Fail(ERROR_IO_PENDING, FALSE);
        }
        // A read with nothing kept back waits for the socket first: one
        // system call, and none to find that nothing has come yet.
        bool wait = !writing && leftover_.empty() && !peerGone_;
        for (;;) {
            DWORD error = ERROR_IO_PENDING;
            if (!wait)
                error = writing ? TryWrite(buffer, length, &done) : TryRead(buffer, length, &done);
            wait = false;
            if (error != ERROR_IO_PENDING)
                return Finish(error, done, transferred, ov);
            auto conn = conn_;
            lock.unlock();
            pollfd p{conn->fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
            poll(&p, 1, -1);
            lock.lock();
            if (conn_ != conn) {
                DWORD gone = ERROR_PIPE_NOT_CONNECTED;
                return Finish(gone, 0, transferred, ov);
            }
        }
    }

    static BOOL Finish(DWORD error, DWORD done, DWORD* transferred, OVERLAPPED* ov)
    {
        if (transferred)
            *transferred = done;
        if (ov)
            CompleteOverlapped(ov, error, done);
        return BoolResult(error);
    }

    // The next message (or what is left of it) into BUFFER; in byte read
    // mode as many messages as have come and fit, as a byte stream reads.
    // ERROR_IO_PENDING when nothing has come yet.
    DWORD TryRead(char* buffer, DWORD length, DWORD* done)
    {
        if (readMode_ & PIPE_READMODE_MESSAGE)
            return TryReadMessage(buffer, length, done);
        // Example with messages of 3 and 5 bytes waiting: a 10-byte read returns 8. A 6-byte read
        // returns 3 + 3 and keeps the last 2 in leftover_ for the next read.
        DWORD total = 0;
        for (;;) {
            DWORD got = 0;
            DWORD error = TryReadMessage(buffer + total, length - total, &got);
            total += got;
            if (error == ERROR_MORE_DATA)
                error = ERROR_SUCCESS;
            // Stops when the buffer is full, nothing more has come or the peer is gone. Bytes
            // already collected turn that last result into success; a lost peer is remembered in
            // peerGone_ and reported by the next read.
            if (error != ERROR_SUCCESS || total == length || got == 0) {
                *done = total;
                return total > 0 ? ERROR_SUCCESS : error;
            }
        }
    }

    // Takes one message, or the remainder of one. The caller holds lock_, so no other reader of
    // this end can slip in between the peek that measures a packet and the recv that removes it.
    DWORD TryReadMessage(char* buffer, DWORD length, DWORD* done)
    {
        // The remainder comes before the peer's end is looked at, so data received before a
        // hang-up is still delivered. With 6 bytes left, a 4-byte read gives 4 and
        // ERROR_MORE_DATA, the next one gives 2 and success.
        if (!leftover_.empty()) {
            std::size_t n = std::min<std::size_t>(length, leftover_.size());
            std::memcpy(buffer, leftover_.data(), n);
            leftover_.erase(0, n);
            *done = static_cast<DWORD>(n);
            return leftover_.empty() ? ERROR_SUCCESS : ERROR_MORE_DATA;
        }
        if (peerGone_)
            return ERROR_BROKEN_PIPE;
        // MSG_TRUNC returns the packet's true length, not the part that fit. Peeking is necessary
        // because a SOCK_SEQPACKET receive throws away whatever does not fit in the buffer.
        ssize_t full = recv(conn_->fd, buffer, length, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (full < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return ERROR_IO_PENDING;
            peerGone_ = true;
            return ERROR_BROKEN_PIPE;
        }
        // Empty messages are never sent, so nothing means the peer's end.
        if (full == 0) {
            peerGone_ = true;
            return ERROR_BROKEN_PIPE;
        }
        if (static_cast<std::size_t>(full) <= length) {
            // The message fits, so this second recv takes the packet that was only peeked at off
            // the queue.
            ssize_t n = recv(conn_->fd, buffer, length, MSG_DONTWAIT);
            *done = n > 0 ? static_cast<DWORD>(n) : 0;
            return ERROR_SUCCESS;
        }
        // Longer than the buffer: the rest stays for the next read, as a
        // Windows message pipe keeps it.
        std::string whole(static_cast<std::size_t>(full), '\0');
        ssize_t n = recv(conn_->fd, whole.data(), whole.size(), MSG_DONTWAIT);
        if (n <= 0)
            return ERROR_IO_PENDING;
        // A 10-byte message read into 4 bytes puts bytes 0 to 3 in the buffer and bytes 4 to 9 in
        // leftover_.
        std::memcpy(buffer, whole.data(), length);
        leftover_ = whole.substr(length, static_cast<std::size_t>(n) - length);
        *done = length;
        return ERROR_MORE_DATA;
    }

    // One call sends one packet, which goes out whole or not at all, so no part of a message ever
    // has to be remembered. MSG_DONTWAIT keeps it from blocking while lock_ is held, and
    // MSG_NOSIGNAL turns a vanished reader into an error instead of SIGPIPE.
    DWORD TryWrite(const char* buffer, DWORD length, DWORD* done)
    {
        if (peerGone_)
            return ERROR_NO_DATA;
        // An empty message has no packet that a reader could tell from the
        // peer's end; it is written as nothing.
        if (length == 0)
            return ERROR_SUCCESS;
        for (int attempt = 0;; ++attempt) {
            ssize_t n = send(conn_->fd, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) {
                *done = static_cast<DWORD>(n);
                return ERROR_SUCCESS;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return ERROR_IO_PENDING;
            // The buffer is enlarged once only. If the system's limit keeps it too small, the
            // second EMSGSIZE ends the loop with ERROR_NOT_ENOUGH_MEMORY. For 300000 bytes the
            // size asked for is 604096.
            if (errno == EMSGSIZE && attempt == 0) {
                // A message larger than the socket's buffer: the buffer
                // grows to hold it, as a Windows pipe takes any message.
                int value = static_cast<int>(std::min<DWORD>(length, 1u << 24)) * 2 + 4096;
                setsockopt(conn_->fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value);
                continue;
            }
            if (errno == EMSGSIZE)
                return ERROR_NOT_ENOUGH_MEMORY;
            peerGone_ = true;
            return ERROR_NO_DATA;
        }
    }

    // Has the reactor follow what the queues wait for. Once followed, a
    // direction stays so for the connection: no system call per operation,
    // and an end that only ever reads synchronously is never followed.
    void ArmLocked()
    {
        if (!conn_)
            return;
        std::uint32_t events = followed_ | (reads_.empty() ? 0u : std::uint32_t{EPOLLIN}) |
                               (writes_.empty() ? 0u : std::uint32_t{EPOLLOUT});
        if (events != followed_) {
            followed_ = events;
            Reactor::Get().Follow(conn_->id, conn_->fd, asideIn_ ? followed_ & ~std::uint32_t{EPOLLIN} : followed_);
        }
    }

    void OnReady(const std::shared_ptr<Conn>& conn, std::uint32_t)
    {
        // A watching thread takes what came (see Watch); marked first, so
        // that a watcher that stops meanwhile sees the mark.
        firedWhileWatched_.store(true);
        if (watchers_.load() > 0)
            return;
        std::lock_guard<std::mutex> guard(lock_);
        if (conn != conn_)
            return;
        firedWhileWatched_.store(false);
        Pump(reads_, false);
        Pump(writes_, true);
        ArmLocked();
    }

    // Serves requests strictly from the front and stops at the first one that has to wait, which
    // keeps messages in order. Once the peer is gone each attempt returns an error at once, so the
    // whole queue drains.
    void Pump(std::deque<Op>& queue, bool writing)
    {
        while (!queue.empty()) {
            Op& op = queue.front();
            DWORD done = 0;
            DWORD error = writing ? TryWrite(op.buffer, op.length, &done) : TryRead(op.buffer, op.length, &done);
            if (error == ERROR_IO_PENDING)
                return;
            // op refers to the queue's front and is invalid after pop_front, so the pointer is
            // copied out first.
            OVERLAPPED* ov = op.ov;
            queue.pop_front();
            CompleteOverlapped(ov, error, done);
        }
    }

    // Completes each matching request with ERROR_OPERATION_ABORTED and removes it, then gives a
    // pending connect the same test by dressing it up as an Op. The result tells whether anything
    // matched.
    template <class Match> bool CancelLocked(Match match)
    {
        bool any = false;
        for (auto* queue : {&reads_, &writes_}) {
            for (auto it = queue->begin(); it != queue->end();) {
                if (match(*it)) {
                    CompleteOverlapped(it->ov, ERROR_OPERATION_ABORTED, 0);
                    it = queue->erase(it);
                    any = true;
                } else {
                    ++it;
                }
            }
        }
        if (connectOv_ && match(Op{connectOv_, nullptr, 0, connectThread_})) {
            CompleteOverlapped(connectOv_, ERROR_OPERATION_ABORTED, 0);
            connectOv_ = nullptr;
            any = true;
        }
        return any;
    }

    // Unlike CancelLocked this spares nothing, and the caller picks the error: the destructor
    // passes ERROR_OPERATION_ABORTED, Disconnect ERROR_PIPE_NOT_CONNECTED.
    void AbortAllLocked(DWORD error)
    {
        for (auto* queue : {&reads_, &writes_}) {
            for (auto& op : *queue)
                CompleteOverlapped(op.ov, error, 0);
            queue->clear();
        }
        if (connectOv_) {
            CompleteOverlapped(connectOv_, error, 0);
            connectOv_ = nullptr;
        }
        closing_ = true;
        changed_.notify_all();
        closing_ = false;
    }

    const std::shared_ptr<Server> server_;
    const Settings settings_;
    const bool overlapped_;
    std::mutex lock_;
    std::condition_variable changed_;
    DWORD readMode_;
    State state_ = State::Listening;
    bool closing_ = false;
    int waiters_ = 0;
    std::shared_ptr<Conn> conn_;
    // What the reactor follows on conn_ (EPOLLIN, EPOLLOUT); the waiting
    // threads that watch conn_ for reads themselves, and whether the reactor
    // saw something come and left it to them.
    std::uint32_t followed_ = 0;
    // Whether the reactor stands aside for reads while a thread watches.
    bool asideIn_ = false;
    std::atomic<int> watchers_{0};
    std::atomic<bool> firedWhileWatched_{false};
    // Set once a read or write finds the other side gone; it stays set until Attach or Disconnect,
    // so later attempts fail without asking the socket again.
    bool peerGone_ = false;
    // The unread part of a message longer than the reader's buffer. Its packet has left the socket
    // already, so this is the only copy.
    std::string leftover_;
    std::deque<Op> reads_;
    std::deque<Op> writes_;
    OVERLAPPED* connectOv_ = nullptr;
    DWORD connectThread_ = 0;
};

// Every pipe name this process serves.
std::recursive_mutex& RegistryLock()
{
    static auto* lock = new std::recursive_mutex;
    return *lock;
}
// Use it with RegistryLock held. The references are weak: an entry finds a running server but does
// not keep it alive, and one whose server has gone simply locks to null.
std::map<std::string, std::weak_ptr<Server>>& Registry()
{
    static auto* registry = new std::map<std::string, std::weak_ptr<Server>>;
    return *registry;
}

// A client that has connected but not yet said what it wants.
struct Greeting {
    int fd;
    Identity peer;
    std::uint64_t id = 0;
};

// Whether a process of user UID may hold a pipe name's lock: this process's
// own account and root. Others only ever hold one they must not.
bool TrustedUser(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

// Whether a process that is not another user's holds a flock on the file
// DEV:INO. /proc/locks names each holder; a holder whose user cannot be told
// (the list unreadable, the process not visible) counts as trusted, so that
// a live server is never taken for a stale lock.
bool HeldByTrustedProcess(dev_t dev, ino_t ino)
{
    FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks)
        return true;
    bool trusted = false;
    char line[256];
    while (!trusted && std::fgets(line, sizeof line, locks)) {
        // "N: FLOCK ADVISORY WRITE PID MAJ:MIN:INODE START END"; waiters
        // ("N: -> FLOCK ...") hold nothing.
        char kind[16], mode[16], access[16];
        long pid = 0;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::strstr(line, "->") || std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid,
                                                   &major, &minor, &inode) != 7)
            continue;
        if (std::strcmp(kind, "FLOCK") != 0 || inode != ino || makedev(major, minor) != dev)
            continue;
        struct stat st {};
        std::string proc = "/proc/" + std::to_string(pid);
        trusted = stat(proc.c_str(), &st) != 0 || TrustedUser(st.st_uid);
    }
    std::fclose(locks);
    return trusted;
}

// The listening socket of one name and its instances.
class Server : public std::enable_shared_from_this<Server> {
public:
    Server(std::string name, const Settings& settings) : name_(std::move(name)), settings_(settings) {}
    ~Server()
    {
        std::lock_guard<std::recursive_mutex> registry(RegistryLock());
        if (listenId_)
            Reactor::Get().Remove(listenId_, listen_);
        {
            std::lock_guard<std::mutex> guard(lock_);
            // These clients are still waiting for an answer. Closing their sockets ends the wait
            // at once, and Ask reports it as ERROR_PIPE_BUSY.
            for (auto& [id, greeting] : greetings_) {
                Reactor::Get().Remove(id, greeting.fd);
                close(greeting.fd);
            }
        }
        // Unlink only the socket this server made; then let the lock go.
        struct stat st {};
        if (listen_ >= 0 && stat(SocketPath(name_).c_str(), &st) == 0 && st.st_ino == socketInode_)
            unlink(SocketPath(name_).c_str());
        if (listen_ >= 0)
            close(listen_);
        if (lockFd_ >= 0)
            close(lockFd_);
        // The entry is erased only if its server is gone. A newer server registered under the same
        // name keeps its place.
        auto it = Registry().find(name_);
        if (it != Registry().end() && it->second.expired())
            Registry().erase(it);
    }

    const Settings& GetSettings() const { return settings_; }

    // Makes the folders, takes the name's lock and listens.
    DWORD Start(unsigned mode)
    {
        for (const char* folder : {"run/vyrzidi/pipe", "run/vyrzidi/pipelock"}) {
            std::string dir = RootPath(folder);
            if (!CreateRootDirs(dir + "/x"))
                return ErrorFromErrno(errno);
            struct stat st {};
            if (stat(dir.c_str(), &st) != 0)
                return ErrorFromErrno(errno);
            // A folder someone else owns could hand the name to them.
            if (!S_ISDIR(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0))
                return ERROR_ACCESS_DENIED;
        }
        DWORD locked = TakeNameLock();
        if (locked != ERROR_SUCCESS)
            return locked;
        // Whatever socket is there belongs to a server that is gone.
        std::string path = SocketPath(name_);
        unlink(path.c_str());
        listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listen_ < 0)
            return ErrorFromErrno(errno);
        // Bound under a private name and given its mode before it takes the
        // pipe's name, so that no client ever sees wider permissions.
        std::string temporary = path + ".new" + std::to_string(getpid());
        unlink(temporary.c_str());
        SocketAddress address(temporary);
        if (!address.Valid())
            return ERROR_FILENAME_EXCED_RANGE;
        if (bind(listen_, address.Get(), address.Size()) != 0)
            return errno == EACCES ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno);
        struct stat st {};
        if (chmod(temporary.c_str(), mode) != 0 || listen(listen_, 64) != 0 ||
            rename(temporary.c_str(), path.c_str()) != 0 || stat(path.c_str(), &st) != 0) {
            DWORD error = ErrorFromErrno(errno);
            unlink(temporary.c_str());
            return error;
        }
        socketInode_ = st.st_ino;
        std::weak_ptr<Server> self = weak_from_this();
        listenId_ = Reactor::Get().Add(listen_, [self](std::uint32_t) {
            if (auto server = self.lock())
                server->Accept();
        });
        Reactor::Get().Arm(listenId_, listen_, EPOLLIN);
        return ERROR_SUCCESS;
    }

    // The name's lock file, 0600 in a folder only this account can read:
    // no other user may open it, and so none can hold its lock. A file that
    // another user holds all the same (opened while an older folder let them)
    // is put aside for a new one; one that a process of this account or root
    // holds is a live server's.
    DWORD TakeNameLock()
    {
        std::string dir = RootPath("run/vyrzidi/pipelock");
        struct stat folder {};
        if (stat(dir.c_str(), &folder) == 0 && folder.st_uid == geteuid() && (folder.st_mode & 07777) != 0700)
            chmod(dir.c_str(), 0700);
        std::string path = LockPath(name_);
        for (int attempt = 0; attempt < 3; ++attempt) {
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0)
                return errno == EACCES || errno == ELOOP ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno);
            struct stat st {};
            if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !TrustedUser(st.st_uid)) {
                close(fd);
                return ERROR_ACCESS_DENIED;
            }
            if (st.st_uid == geteuid() && (st.st_mode & 07777) != 0600)
                fchmod(fd, 0600);
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                // Locked; but only the file that still bears the name counts.
                struct stat now {};
                if (stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
                    lockFd_ = fd;
                    return ERROR_SUCCESS;
                }
                close(fd);
                continue;
            }
            int err = errno;
            close(fd);
            if (err != EWOULDBLOCK)
                return ErrorFromErrno(err);
            if (HeldByTrustedProcess(st.st_dev, st.st_ino))
                return ERROR_ACCESS_DENIED;
            struct stat now {};
            if (stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
                unlink(path.c_str());
        }
        return ERROR_ACCESS_DENIED;
    }

    // A new instance, or ERROR_PIPE_BUSY when all are made.
    DWORD AddInstance(const std::shared_ptr<PipeEnd>& instance)
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Closed instances leave expired references behind. They have to go before the count, or a
        // name would run out of instances after enough of them had been opened and closed.
        Prune();
        if (instances_.size() >= settings_.maxInstances)
            return ERROR_PIPE_BUSY;
        instances_.push_back(instance);
        return ERROR_SUCCESS;
    }

private:
    void Prune()
    {
        instances_.erase(std::remove_if(instances_.begin(), instances_.end(),
                                        [](const std::weak_ptr<PipeEnd>& w) { return w.expired(); }),
                         instances_.end());
    }

    void Accept()
    {
        std::weak_ptr<Server> self = weak_from_this();
        for (;;) {
            int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // The client stays in the backlog; listening again at
                    // once would only find the same full table.
                    Reactor::Get().After(kAcceptPauseMs, [self] {
                        if (auto server = self.lock())
                            Reactor::Get().Arm(server->listenId_, server->listen_, EPOLLIN);
                    });
                    return;
                }
                break;
            }
            Greeting greeting{fd, {}, 0};
            ucred cred{};
            socklen_t size = sizeof cred;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0)
                greeting.peer = Identity{cred.uid, cred.gid, cred.pid};
            std::uint64_t id = 0;
            {
                std::lock_guard<std::mutex> guard(lock_);
                std::size_t pending = 0;
                for (const auto& entry : greetings_)
                    pending += entry.second.peer.uid == greeting.peer.uid;
                if (pending >= kGreetingsPerUser) {
                    close(fd);
                    continue;
                }
                // The id is known only once the callback is in; the
                // server's lock keeps the callback from looking before.
                auto box = std::make_shared<std::uint64_t>(0);
                id = Reactor::Get().Add(fd, [self, box](std::uint32_t) {
                    if (auto server = self.lock())
                        server->Greet(box);
                });
                *box = id;
                greeting.id = id;
                greetings_.emplace(id, greeting);
            }
            Reactor::Get().After(kGreetingWaitMs, [self, id] {
                if (auto server = self.lock())
                    server->DropGreeting(id);
            });
            Reactor::Get().Arm(id, fd, EPOLLIN);
        }
        Reactor::Get().Arm(listenId_, listen_, EPOLLIN);
    }

    // A client that has not asked in time.
    void DropGreeting(std::uint64_t id)
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = greetings_.find(id);
        if (it == greetings_.end())
            return;
        Reactor::Get().Remove(id, it->second.fd);
        close(it->second.fd);
        greetings_.erase(it);
    }

    // The client's request: take an instance, or ask whether one listens.
    void Greet(const std::shared_ptr<std::uint64_t>& id)
    {
        std::unique_lock<std::mutex> lock(lock_);
        auto it = greetings_.find(*id);
        if (it == greetings_.end())
            return;
        Greeting greeting = it->second;
        int fd = greeting.fd;
        char request = 0;
        ssize_t n = recv(fd, &request, 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Reactor::Get().Arm(greeting.id, fd, EPOLLIN);
            return;
        }
        greetings_.erase(it);
        Reactor::Get().Remove(greeting.id, fd);
        Prune();
        std::shared_ptr<PipeEnd> chosen;
        bool anyListening = false;
        for (auto& weak : instances_) {
            auto instance = weak.lock();
            bool waiting = false;
            if (!instance || !instance->ListeningLocked(&waiting))
                continue;
            anyListening = true;
            if (!chosen || waiting)
                chosen = instance;
            if (waiting)
                break;
        }
        char answer[1 + 5 * sizeof(DWORD)] = {};
        if (n == 1 && request == kQuery) {
            answer[0] = anyListening ? kListening : kNotListening;
            PutDword(answer + 1, settings_.defaultTimeout);
            send(fd, answer, 1 + sizeof(DWORD), MSG_DONTWAIT | MSG_NOSIGNAL);
            close(fd);
            return;
        }
        if (n != 1 || request != kTake || !chosen) {
            answer[0] = kBusy;
            send(fd, answer, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            close(fd);
            return;
        }
        answer[0] = kTaken;
        PutDword(answer + 1, settings_.pipeMode);
        PutDword(answer + 5, settings_.maxInstances);
        PutDword(answer + 9, settings_.outSize);
        PutDword(answer + 13, settings_.inSize);
        PutDword(answer + 17, settings_.defaultTimeout);
        chosen->Attach(fd, greeting.peer, answer, sizeof answer);
    }

    const std::string name_;
    const Settings settings_;
    int listen_ = -1;
    int lockFd_ = -1;
    ino_t socketInode_ = 0;
    std::uint64_t listenId_ = 0;
    std::mutex lock_;
    std::vector<std::weak_ptr<PipeEnd>> instances_;
    std::map<std::uint64_t, Greeting> greetings_;
};

// Permission bits of the pipe's socket from the access list: everyone may
// connect when the list lets everyone or authenticated users write (or when
// there is no list at all); else only the owner.
bool GrantsWriteToAll(const BYTE* ace, std::size_t size)
{
    if (size < 8 + 8)
        return false;
    BYTE type = ace[0];
    DWORD mask = GetDword(reinterpret_cast<const char*>(ace + 4));
    const BYTE* sid = ace + 8;
    bool world = sid[1] == 1 && std::memcmp(sid + 2, "\0\0\0\0\0\1", 6) == 0 &&
                 GetDword(reinterpret_cast<const char*>(sid + 8)) == 0;
    bool authenticated = sid[1] == 1 && std::memcmp(sid + 2, "\0\0\0\0\0\5", 6) == 0 &&
                         GetDword(reinterpret_cast<const char*>(sid + 8)) == SECURITY_AUTHENTICATED_USER_RID;
    // Any one of the three rights is enough, as each of them includes writing data to the pipe.
    bool writes = mask & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA);
    return type == ACCESS_ALLOWED_ACE_TYPE && (world || authenticated) && writes;
}

// The mode matters because connecting to a Unix socket needs write permission on it. It is
// computed for the first instance only, when the socket is made; later instances join the socket
// as it is.
unsigned SocketMode(const SECURITY_ATTRIBUTES* sa)
{
    if (!sa || !sa->lpSecurityDescriptor)
        return 0600;
    const auto* sd = static_cast<const BYTE*>(sa->lpSecurityDescriptor);
    WORD control;
    std::memcpy(&control, sd + 2, sizeof control);
    if (!(control & SE_DACL_PRESENT))
        return 0600;
    const BYTE* acl = nullptr;
    // The two layouts keep the list in different ways: the self-relative one has a four-byte
    // offset at byte 16, counted from the descriptor's start, the other an ordinary pointer.
    if (control & SE_SELF_RELATIVE) {
        DWORD offset = GetDword(reinterpret_cast<const char*>(sd + 16));
        acl = offset ? sd + offset : nullptr;
    } else {
        acl = reinterpret_cast<const BYTE*>(static_cast<const SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor)->Dacl);
    }
    // A list that is declared present but null restricts nobody. That is not the same as an absent
    // list, which was answered with 0600 above.
    if (!acl)
        return 0666;
    WORD aclSize, count;
    std::memcpy(&aclSize, acl + 2, 2);
    std::memcpy(&count, acl + 4, 2);
    std::size_t at = sizeof(ACL);
    // Entries vary in length, so each one's size leads to the next. A size below 4 or beyond the
    // list's end stops the walk; size 0 would otherwise keep it on the same entry.
    for (WORD i = 0; i < count && at + 4 <= aclSize; ++i) {
        WORD aceSize;
        std::memcpy(&aceSize, acl + at + 2, 2);
        if (aceSize < 4 || at + aceSize > aclSize)
            break;
        if (GrantsWriteToAll(acl + at, aceSize))
            return 0666;
        at += aceSize;
    }
    return 0600;
}

HANDLE CreatePipe(const std::string& fullName, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outSize,
                  DWORD inSize, DWORD defaultTimeout, LPSECURITY_ATTRIBUTES sa)
{
    // An armed fault ends the call here, before a folder, lock or socket has been made, so there
    // is nothing to undo.
    DWORD fault = ERROR_SUCCESS;
    if (FaultHit(VZ_FAULT_CREATE_PIPE, &fault))
        return Fail(fault, INVALID_HANDLE_VALUE);
    std::string name = PipeName(fullName);
    if (name.empty())
        return Fail(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
    if ((openMode & PIPE_ACCESS_DUPLEX) == 0 || maxInstances == 0 || maxInstances > PIPE_UNLIMITED_INSTANCES ||
        ((pipeMode & PIPE_READMODE_MESSAGE) && !(pipeMode & PIPE_TYPE_MESSAGE)))
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    Settings settings;
    // Only the type is kept as the pipe's own mode. The read mode belongs to each handle and is
    // passed to the PipeEnd separately.
    settings.pipeMode = pipeMode & PIPE_TYPE_MESSAGE;
    settings.maxInstances = maxInstances;
    settings.outSize = outSize;
    settings.inSize = inSize;
    // Zero stands for the default of 50 milliseconds, which is what a client waiting with
    // NMPWAIT_USE_DEFAULT_WAIT then gets.
    settings.defaultTimeout = defaultTimeout ? defaultTimeout : 50;

    // Held to the end, so two threads creating the same name cannot both find it missing and start
    // two servers, the second of which would fail on the first one's lock.
    std::lock_guard<std::recursive_mutex> registry(RegistryLock());
    std::shared_ptr<Server> server = Registry()[name].lock();
    if (server) {
        if (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE)
            return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
        // All instances share one socket and one set of settings, so the type has to agree with
        // the first. Other differences are not refused: the new instance takes over the server's
        // values below.
        if (MessageType(server->GetSettings()) != MessageType(settings))
            return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    } else {
        server = std::make_shared<Server>(name, settings);
        DWORD error = server->Start(SocketMode(sa));
        if (error != ERROR_SUCCESS)
            return Fail(error, INVALID_HANDLE_VALUE);
        // Entered only after Start has succeeded. If it fails, the local reference is the last,
        // and the destructor closes what had been opened.
        Registry()[name] = server;
    }
    auto instance = std::make_shared<PipeEnd>(server, server->GetSettings(), (openMode & FILE_FLAG_OVERLAPPED) != 0,
                                              pipeMode & PIPE_READMODE_MESSAGE);
    DWORD error = server->AddInstance(instance);
    if (error != ERROR_SUCCESS)
        return Fail(error, INVALID_HANDLE_VALUE);
    // The handle keeps the instance alive and the instance keeps the server. If no handle can be
    // made, both references end with this function, and a server started just for this call closes
    // again.
    HANDLE handle = InsertHandle(instance);
    if (!handle)
        return Fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// Connects to NAME's socket and sends REQUEST; the answer's bytes in ANSWER.
// A taken instance's socket goes to *KEPT (the caller's from then on).
DWORD Ask(const std::string& name, char request, std::string* answer, Identity* server, int* kept)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return ErrorFromErrno(errno);
    SocketAddress address(SocketPath(name));
    if (!address.Valid() || connect(fd, address.Get(), address.Size()) != 0) {
        // Saved at once, since close may change errno before it is examined.
        int err = errno;
        close(fd);
        if (!address.Valid())
            return ERROR_FILENAME_EXCED_RANGE;
        if (err == EACCES || err == EPERM)
            return ERROR_ACCESS_DENIED;
        // On a non-blocking Unix socket EAGAIN means that the backlog is full: a server is there
        // but has not caught up, so the caller may try again. A missing or abandoned socket ends
        // as ERROR_FILE_NOT_FOUND instead.
        if (err == EAGAIN)
            return ERROR_PIPE_BUSY;
        return ERROR_FILE_NOT_FOUND;
    }
    if (send(fd, &request, 1, MSG_NOSIGNAL) != 1) {
        close(fd);
        return ERROR_PIPE_BUSY;
    }
    pollfd p{fd, POLLIN, 0};
    char buffer[64];
    ssize_t n = -1;
    if (poll(&p, 1, kAnswerWaitMs) == 1)
        n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // No answer in time, or the server closed the connection unanswered. Both count as busy, so a
    // caller that polls, like WaitPipe, goes on trying.
    if (n <= 0) {
        close(fd);
        return ERROR_PIPE_BUSY;
    }
    answer->assign(buffer, static_cast<std::size_t>(n));
    if (server) {
        ucred cred{};
        socklen_t size = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0)
            *server = Identity{cred.uid, cred.gid, cred.pid};
    }
    if (kept && (*answer)[0] == kTaken)
        *kept = fd;
    else
        close(fd);
    return ERROR_SUCCESS;
}

HANDLE OpenClient(const std::string& name, DWORD flags)
{
    // The name arrives here without having gone through PipeName, so the same characters are
    // refused again before it becomes part of a path.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    std::string answer;
    Identity server;
    int fd = -1;
    DWORD error = Ask(name, kTake, &answer, &server, &fd);
    if (error != ERROR_SUCCESS)
        return Fail(error, INVALID_HANDLE_VALUE);
    // An answer came but no socket was kept, so it was not kTaken: every instance is in use.
    if (fd < 0)
        return Fail(ERROR_PIPE_BUSY, INVALID_HANDLE_VALUE);
    if (answer.size() < 1 + 5 * sizeof(DWORD)) {
        close(fd);
        return Fail(ERROR_PIPE_BUSY, INVALID_HANDLE_VALUE);
    }
    Settings settings;
    settings.pipeMode = GetDword(answer.data() + 1);
    settings.maxInstances = GetDword(answer.data() + 5);
    settings.outSize = GetDword(answer.data() + 9);
    settings.inSize = GetDword(answer.data() + 13);
    settings.defaultTimeout = GetDword(answer.data() + 17);
    // The client writes what the server reads, and the other way round.
    SizeBuffers(fd, settings.inSize, settings.outSize);
    // A null server marks the client's end. It starts in byte read mode even on a message pipe;
    // the client switches with SetNamedPipeHandleState, as TransactNamedPipe requires.
    auto end = std::make_shared<PipeEnd>(nullptr, settings, (flags & FILE_FLAG_OVERLAPPED) != 0, PIPE_READMODE_BYTE);
    // The Conn owns fd from here, so later failures need no close: if InsertHandle fails,
    // releasing the end closes the socket.
    end->AttachClient(std::make_shared<Conn>(fd, server));
    HANDLE handle = InsertHandle(end);
    if (!handle)
        return Fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// Asks again every 10 milliseconds until an instance listens or the time is up. Success reserves
// nothing, so the open that follows can still find the pipe busy.
BOOL WaitPipe(const std::string& fullName, DWORD timeout)
{
    std::string name = PipeName(fullName);
    if (name.empty())
        return Fail(ERROR_FILE_NOT_FOUND, FALSE);
    auto start = std::chrono::steady_clock::now();
    bool first = true;
    for (;;) {
        std::string answer;
        DWORD error = Ask(name, kQuery, &answer, nullptr, nullptr);
        // Busy is worth another try; any other error, such as a name that nobody serves, ends the
        // wait at once however long the time-out is.
        if (error != ERROR_SUCCESS && error != ERROR_PIPE_BUSY)
            return Fail(error, FALSE);
        if (error == ERROR_SUCCESS && answer.size() >= 1 + sizeof(DWORD)) {
            if (answer[0] == kListening)
                return TRUE;
            if (first && timeout == NMPWAIT_USE_DEFAULT_WAIT)
                timeout = GetDword(answer.data() + 1);
        }
        first = false;
        // Measured from the start on the steady clock, so the time spent waiting for answers
        // counts and a change of the system time does not. With a time-out of 25, questions at
        // about 0, 10 and 20 go on, and the one at about 30 gives up.
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (timeout != NMPWAIT_WAIT_FOREVER && waited.count() >= static_cast<long long>(timeout))
            return Fail(ERROR_SEM_TIMEOUT, FALSE);
        usleep(10000);
    }
}

// Sets the last error itself, so the exported functions can return FALSE directly when it gives
// null.
std::shared_ptr<PipeEnd> EndOf(HANDLE handle)
{
    auto end = LookupHandleAs<PipeEnd>(handle);
    if (!end)
        SetLastError(ERROR_INVALID_HANDLE);
    return end;
}

} // namespace

// The link to ImpersonateNamedPipeClient. Only a server instance has a client, so a client's own
// handle is refused as invalid, while an instance without a connection gives
// ERROR_CANNOT_IMPERSONATE.
bool ClientOf(HANDLE pipe, Identity* who, DWORD* error)
{
    auto end = LookupHandleAs<PipeEnd>(pipe);
    if (!end || !end->IsServer()) {
        *error = ERROR_INVALID_HANDLE;
        return false;
    }
    if (!end->Peer(who)) {
        *error = ERROR_CANNOT_IMPERSONATE;
        return false;
    }
    return true;
}

} // namespace vz::pipe

namespace vz {

HANDLE OpenNamedPipeClient(const std::string& name, DWORD access, DWORD flags, LPSECURITY_ATTRIBUTES)
{
    (void)access;
    return pipe::OpenClient(name, flags);
}

} // namespace vz

extern "C" {

HANDLE WINAPI CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                               DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    if (!lpName)
        return vz::Fail(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
    return vz::pipe::CreatePipe(vz::Narrow(lpName), dwOpenMode, dwPipeMode, nMaxInstances, nOutBufferSize,
                                nInBufferSize, nDefaultTimeOut, lpSecurityAttributes);
}

HANDLE WINAPI CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                               DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    if (!lpName)
        return vz::Fail(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
    return vz::pipe::CreatePipe(lpName, dwOpenMode, dwPipeMode, nMaxInstances, nOutBufferSize, nInBufferSize,
                                nDefaultTimeOut, lpSecurityAttributes);
}

BOOL WINAPI ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped)
{
    DWORD fault = ERROR_SUCCESS;
    if (vz::FaultHit(VZ_FAULT_CONNECT_PIPE, &fault))
        return vz::Fail(fault, FALSE);
    auto end = vz::pipe::EndOf(hNamedPipe);
    return end ? end->Connect(lpOverlapped) : FALSE;
}

BOOL WINAPI DisconnectNamedPipe(HANDLE hNamedPipe)
{
    auto end = vz::pipe::EndOf(hNamedPipe);
    return end ? end->Disconnect() : FALSE;
}

BOOL WINAPI WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut)
{
    if (!lpNamedPipeName)
        return vz::Fail(ERROR_INVALID_PARAMETER, FALSE);
    return vz::pipe::WaitPipe(vz::Narrow(lpNamedPipeName), nTimeOut);
}

BOOL WINAPI WaitNamedPipeA(LPCSTR lpNamedPipeName, DWORD nTimeOut)
{
    if (!lpNamedPipeName)
        return vz::Fail(ERROR_INVALID_PARAMETER, FALSE);
    return vz::pipe::WaitPipe(lpNamedPipeName, nTimeOut);
}

BOOL WINAPI SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                                    LPDWORD lpCollectDataTimeout)
{
    auto end = vz::pipe::EndOf(hNamedPipe);
    if (!end)
        return FALSE;
    // Collection applies to remote clients only.
    if (lpMaxCollectionCount || lpCollectDataTimeout)
        return vz::Fail(ERROR_INVALID_PARAMETER, FALSE);
    // A null lpMode asks for no change and succeeds, as long as the handle is a pipe.
    return lpMode ? end->SetReadMode(*lpMode) : TRUE;
}

BOOL WINAPI PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                          LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage)
{
    auto end = vz::pipe::EndOf(hNamedPipe);
    return end ? end->Peek(lpBuffer, nBufferSize, lpBytesRead, lpTotalBytesAvail, lpBytesLeftThisMessage) : FALSE;
}

BOOL WINAPI TransactNamedPipe(HANDLE hNamedPipe, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                              DWORD nOutBufferSize, LPDWORD lpBytesRead, LPOVERLAPPED lpOverlapped)
{
    auto end = vz::pipe::EndOf(hNamedPipe);
    if (!end)
        return FALSE;
    // Needs message read mode, since the reply has to be exactly one message; in byte mode a read
    // could run several together.
    if (!(end->ReadMode() & PIPE_READMODE_MESSAGE))
        return vz::Fail(ERROR_BAD_PIPE, FALSE);
    // Done in the calling thread, also for an overlapped handle; the
    // OVERLAPPED then reports the outcome at once.
    if (lpOverlapped)
        vz::BeginOverlapped(lpOverlapped);
    DWORD written = 0, read = 0;
    // The null OVERLAPPED makes both steps block in Transfer until done, and && skips the read if
    // the write failed.
    BOOL ok = end->Write(lpInBuffer, nInBufferSize, &written, nullptr) &&
              end->Read(lpOutBuffer, nOutBufferSize, &read, nullptr);
    // A reply longer than the buffer arrives as ERROR_MORE_DATA with read set to what fit, so the
    // count is passed on in that case too and the rest waits for the next read.
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (lpBytesRead)
        *lpBytesRead = read;
    if (lpOverlapped)
        vz::CompleteOverlapped(lpOverlapped, error, read);
    return vz::BoolResult(error);
}

BOOL WINAPI GetNamedPipeInfo(HANDLE hNamedPipe, LPDWORD lpFlags, LPDWORD lpOutBufferSize, LPDWORD lpInBufferSize,
                             LPDWORD lpMaxInstances)
{
    auto end = vz::pipe::EndOf(hNamedPipe);
    if (!end)
        return FALSE;
    // A client's copy of the settings came with the handshake, so both ends report the same
    // values, with "out" and "in" as the server sees them. Only the end flag differs.
    const auto& s = end->GetSettings();
    if (lpFlags)
        *lpFlags = (end->IsServer() ? PIPE_SERVER_END : PIPE_CLIENT_END) | s.pipeMode;
    if (lpOutBufferSize)
        *lpOutBufferSize = s.outSize;
    if (lpInBufferSize)
        *lpInBufferSize = s.inSize;
    if (lpMaxInstances)
        *lpMaxInstances = s.maxInstances;
    return TRUE;
}

} // extern "C"
