/*
 * Plays the far end of a framed byte-stream link over a Unix socket, using one background thread
 * beside the test's own. Run polls a wake pipe, the listening socket and the served connection,
 * hands what arrives to HandleInput and notifies changed_, so that the Wait methods look again.
 * The test's thread sends through SendRaw and reads what has been collected. Both threads share
 * their state under mu_. Run alone sets and closes conn_ until the destructor has joined it.
 */
#include "comm_peer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vzt {

namespace {
std::string Root()
{
    const char* root = std::getenv("VYRZIDI_ROOT");
    return root ? root : "/tmp";
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a SIGPIPE that would end the test process; an error other than EINTR
// drops the rest silently.
void WriteAll(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}
} // namespace

WirePeer::WirePeer(unsigned port, std::uint8_t lines, Mode mode) : lines_(lines), mode_(mode)
{
    std::string root = Root();
    mkdir((root + "/dev").c_str(), 0755);
    mkdir((root + "/run").c_str(), 0755);
    path_ = root + "/run/card" + std::to_string(port) + ".sock";
    link_ = root + "/dev/com" + std::to_string(port);
    // A socket file or link left by an earlier peer would make bind or symlink fail, as neither
    // replaces an existing name.
    unlink(path_.c_str());
    unlink(link_.c_str());
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listen_, 8) != 0)
        std::abort();
    if (symlink(path_.c_str(), link_.c_str()) != 0)
        std::abort();
    if (pipe2(wake_, O_CLOEXEC) != 0)
        std::abort();
    thread_ = std::thread([this] { Run(); });
}

WirePeer::~WirePeer()
{
    {
        // The flag is set before the byte is written, so the thread woken from its endless poll
        // finds stop_ true on its next round.
        std::lock_guard<std::mutex> guard(mu_);
        stop_ = true;
    }
    char c = 0;
    if (write(wake_[1], &c, 1) < 0) {
    }
    // Descriptors are closed only after the join, since Run may be polling them until then.
    thread_.join();
    if (conn_ >= 0)
        close(conn_);
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
    unlink(link_.c_str());
    unlink(path_.c_str());
}

void WirePeer::Run()
{
    for (;;) {
        int conn;
        {
            std::lock_guard<std::mutex> guard(mu_);
            if (stop_)
                return;
            // The copy holds for the whole round, as no other thread changes conn_ meanwhile. A
            // connection accepted below is first polled in the next round.
            conn = conn_;
        }
        pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}, {conn, POLLIN, 0}};
        int count = conn >= 0 ? 3 : 2;
        if (poll(fds, static_cast<nfds_t>(count), -1) < 0)
            continue;
        if (fds[0].revents) {
            char buf[16];
            if (read(wake_[0], buf, sizeof(buf)) < 0) {
            }
            continue;
        }
        if (fds[1].revents & POLLIN) {
            int incoming = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (incoming >= 0) {
                std::lock_guard<std::mutex> guard(mu_);
                if (mode_ == Mode::Refuse || conn_ >= 0) {
                    // Serving someone else (or nobody): closed without a word.
                    close(incoming);
                } else {
                    conn_ = incoming;
                    ++connections_;
                    // Half a frame from the previous connection must not be joined to the first
                    // bytes of this one. data_ and controls_ do carry on across connections.
                    pending_.clear();
                    if (mode_ == Mode::Serve) {
                        // Type 0x02, length 1 with its low byte first, then the value. Written
                        // under mu_, so no frame from the test's thread can get ahead of it.
                        std::uint8_t greeting[] = {0x02, 1, 0, lines_};
                        WriteAll(conn_, greeting, sizeof(greeting));
                    }
                    changed_.notify_all();
                }
            }
        }
        if (count == 3 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            std::uint8_t buf[4096];
            ssize_t n = recv(conn, buf, sizeof(buf), 0);
            std::lock_guard<std::mutex> guard(mu_);
            if (n <= 0) {
                if (conn_ == conn) {
                    // mu_ stays held during the wind-up, so calls from the test's thread that take
                    // the lock wait until it is over.
                    if (windUpMs_ > 0)
                        RefuseFor(windUpMs_);
                    close(conn_);
                    conn_ = -1;
                }
            } else {
                HandleInput(buf, static_cast<std::size_t>(n));
            }
            changed_.notify_all();
        }
    }
}

// The end is fixed once, so arriving connections do not prolong the wait: with 200 ms and a
// connection turned away after 50, the next poll waits at most 150.
void WirePeer::RefuseFor(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) > 0 && (p.revents & POLLIN)) {
            int incoming = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (incoming >= 0)
                close(incoming);
        }
    }
}

void WirePeer::SetWindUp(int ms)
{
    std::lock_guard<std::mutex> guard(mu_);
    windUpMs_ = ms;
}

// Needs mu_ held. A stream may split or join frames anywhere, so an unfinished one stays in
// pending_ for the next call.
void WirePeer::HandleInput(const std::uint8_t* data, std::size_t size)
{
    pending_.insert(pending_.end(), data, data + size);
    std::size_t at = 0;
    while (pending_.size() - at >= 3) {
        // Length bytes 0x2C 0x01 give 0x2C + 0x100 = 300, so this frame is complete at 303 bytes.
        std::size_t length = pending_[at + 1] | (static_cast<std::size_t>(pending_[at + 2]) << 8);
        if (pending_.size() - at < 3 + length)
            break;
        std::uint8_t type = pending_[at];
        const std::uint8_t* payload = pending_.data() + at + 3;
        if (type == 0x01) {
            data_.append(reinterpret_cast<const char*>(payload), length);
            ++dataFrames_;
        } else if (length >= 1) {
            controls_.emplace_back(type, payload[0]);
        }
        at += 3 + length;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

void WirePeer::SendFrame(std::uint8_t type, const std::vector<std::uint8_t>& payload)
{
    std::vector<std::uint8_t> frame{type, static_cast<std::uint8_t>(payload.size() & 0xFF),
                                    static_cast<std::uint8_t>(payload.size() >> 8)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    SendRaw(frame);
}

void WirePeer::SendRaw(const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard<std::mutex> guard(mu_);
    if (conn_ >= 0)
        WriteAll(conn_, bytes.data(), bytes.size());
}

void WirePeer::SendData(const std::string& text)
{
    SendFrame(0x01, std::vector<std::uint8_t>(text.begin(), text.end()));
}

void WirePeer::Disconnect()
{
    // Shut down here; the serving thread closes the descriptor once it has
    // seen the end, so that it never reads from a closed one.
    std::lock_guard<std::mutex> guard(mu_);
    if (conn_ >= 0)
        shutdown(conn_, SHUT_RDWR);
}

bool WirePeer::WaitForData(std::size_t count, std::string* data, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mu_);
    // The count covers everything received since the peer was made, as data_ is never emptied. On
    // a timeout the caller still gets what has arrived.
    bool ok = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return data_.size() >= count; });
    if (data)
        *data = data_;
    return ok;
}

bool WirePeer::WaitForControl(std::uint8_t type, const std::function<bool(std::uint8_t)>& pred, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        // Runs with mu_ held, so pred must not call a method of this peer that locks.
        for (const auto& c : controls_)
            if (c.first == type && pred(c.second))
                return true;
        return false;
    });
}

std::vector<std::uint8_t> WirePeer::Controls(std::uint8_t type)
{
    std::lock_guard<std::mutex> guard(mu_);
    std::vector<std::uint8_t> values;
    for (const auto& c : controls_)
        if (c.first == type)
            values.push_back(c.second);
    return values;
}

std::size_t WirePeer::DataFrames()
{
    std::lock_guard<std::mutex> guard(mu_);
    return dataFrames_;
}

int WirePeer::Connections()
{
    std::lock_guard<std::mutex> guard(mu_);
    // Connections turned away are not counted, so this stays 0 in Refuse mode.
    return connections_;
}

bool WirePeer::WaitConnections(int count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return connections_ >= count; });
}

} // namespace vzt
