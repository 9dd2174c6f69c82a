/*
 * Connects to the card's Unix socket as the computer would, and exchanges frames made of a type
 * byte, a two-byte length and a payload. A reader thread cuts the incoming stream into frames,
 * keeps them all in order and also joins the payloads of the data frames into one text. The
 * waiting methods sleep on a condition variable that the reader signals, and search this store
 * under the same mutex, so they also find what arrived before the call. Connect comes first; Close
 * ends the reader before it releases the socket.
 */
#include "wire_client.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "vz/card/clock.h"

namespace cardtest {

WireClient::~WireClient()
{
    // Joins the reader, since destroying a std::thread that is still joinable ends the process.
    Close();
}

bool WireClient::Connect(const std::string& linkPath)
{
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because the terminator needs a byte. The socket
    // then stays in fd_ until Close.
    if (fd_ < 0 || linkPath.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, linkPath.c_str(), linkPath.size() + 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd_);
        // Marks the client as unconnected, so that SendFrame fails and Close does nothing.
        fd_ = -1;
        return false;
    }
    reader_ = std::thread([this] { ReaderLoop(); });
    return true;
}

void WireClient::Close()
{
    if (fd_ < 0)
        return;
    // The shutdown makes the reader's blocked recv return, without which the join would not end.
    // The descriptor is closed only after the join, so the reader cannot use a number that has
    // been given out again.
    shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable())
        reader_.join();
    close(fd_);
    fd_ = -1;
}

// The length goes out low byte first, so "d" as data is 01 01 00 64. A payload must not exceed
// 65535 bytes, and a partial send counts as failure.
bool WireClient::SendFrame(uint8_t type, const std::string& payload)
{
    std::string frame;
    frame += static_cast<char>(type);
    frame += static_cast<char>(payload.size() & 0xFF);
    frame += static_cast<char>(payload.size() >> 8);
    frame += payload;
    return fd_ >= 0 && send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

bool WireClient::SendData(const std::string& bytes)
{
    return SendFrame(0x01, bytes);
}

bool WireClient::SendLines(bool dtr, bool rts)
{
    // DTR is bit 0 and RTS bit 1, so both on is 3.
    return SendFrame(0x02, std::string(1, static_cast<char>((dtr ? 1 : 0) | (rts ? 2 : 0))));
}

void WireClient::ReaderLoop()
{
    std::string rx;
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Taken before the lock, so waiting for the mutex does not shift it; frames completed by
        // the same recv share this time.
        const int64_t mono = vz::card::MonoNs();
        rx.append(buf, static_cast<size_t>(n));
        std::lock_guard<std::mutex> lk(mu_);
        // One recv may bring several frames or part of one; an incomplete rest stays in rx for the
        // next round.
        while (rx.size() >= 3) {
            const size_t len = static_cast<uint8_t>(rx[1]) | static_cast<size_t>(static_cast<uint8_t>(rx[2])) << 8;
            if (rx.size() < 3 + len)
                break;
            WireFrame f;
            f.type = static_cast<uint8_t>(rx[0]);
            f.payload = rx.substr(3, len);
            f.mono = mono;
            // Must come before the move below, which takes the payload away.
            if (f.type == 0x01)
                data_ += f.payload;
            frames_.push_back(std::move(f));
            rx.erase(0, 3 + len);
        }
        cv_.notify_all();
    }
    std::lock_guard<std::mutex> lk(mu_);
    // Set when the peer closes, on a receive error and after Close; WaitForEnd waits for it.
    ended_ = true;
    cv_.notify_all();
}

std::vector<WireFrame> WireClient::Frames() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return frames_;
}

std::string WireClient::Data() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return data_;
}

bool WireClient::Ended() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return ended_;
}

// The condition runs with the mutex held, so it must look only at the frames passed to it and not
// call this client's locking methods.
bool WireClient::WaitFor(const std::function<bool(const std::vector<WireFrame>&)>& condition, int timeoutMs) const
{
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return condition(frames_); });
}

bool WireClient::WaitForEnd(int timeoutMs) const
{
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return ended_; });
}

long WireClient::WaitForText(const std::string& text, size_t from, int timeoutMs) const
{
    std::unique_lock<std::mutex> lk(mu_);
    long at = -1;
    cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
        // Offsets count from the start of all data received, not from the time of the call.
        const size_t pos = data_.find(text, from);
        at = pos == std::string::npos ? -1 : static_cast<long>(pos);
        return at >= 0;
    });
    return at;
}

bool WireClient::WaitForMessage(char letter, WireMessage& out, size_t* cursor, int timeoutMs) const
{
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
        // A miss leaves out and the cursor untouched, so each wake-up scans again from the same
        // place.
        for (size_t i = *cursor; i < data_.size(); ++i) {
            if (data_[i] != letter)
                continue;
            WireMessage m;
            m.letter = letter;
            size_t end = i + 1;
            if (end < data_.size() && data_[end] == '<') {
                const size_t close = data_.find('>', end);
                if (close == std::string::npos)
                    return false; // its payload is still arriving
                m.hasPayload = true;
                m.payload = data_.substr(end + 1, close - end - 1);
                m.fields = SplitFields(m.payload);
                end = close + 1;
            } else if (end == data_.size() && letter != 'a' && letter != 'g' && letter != 'i') {
                return false; // '<' may still follow
            }
            out = m;
            *cursor = end;
            return true;
        }
        return false;
    });
}

std::vector<bool> WireClient::DtrLevels() const
{
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<bool> levels;
    // One entry for each line-state frame in order of arrival, repeated levels included.
    for (const WireFrame& f : frames_)
        if (f.type == 0x02 && !f.payload.empty())
            levels.push_back((f.payload[0] & 1) != 0);
    return levels;
}

std::vector<long long> SplitFields(const std::string& payload)
{
    std::vector<long long> fields;
    size_t pos = 0;
    for (;;) {
        const size_t comma = payload.find(',', pos);
        const std::string f = payload.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // Anything but plain digits becomes -1, a signed number too: "7,,x" gives 7, -1, -1, and
        // an empty payload gives a single -1.
        fields.push_back(!f.empty() && f.find_first_not_of("0123456789") == std::string::npos ? std::stoll(f) : -1);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return fields;
}

std::vector<WireMessage> ParseMessages(const std::string& data)
{
    std::vector<WireMessage> out;
    for (size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        if (c < 'a' || c > 'k')
            continue;
        WireMessage m;
        m.letter = c;
        if (i + 1 < data.size() && data[i + 1] == '<') {
            const size_t close = data.find('>', i + 1);
            // An unfinished payload ends the parse and its message is dropped, as no more data can
            // come here.
            if (close == std::string::npos)
                break;
            m.hasPayload = true;
            m.payload = data.substr(i + 2, close - i - 2);
            m.fields = SplitFields(m.payload);
            // Jumps over the payload, so that letters inside it are not taken for messages.
            i = close;
        }
        out.push_back(std::move(m));
    }
    return out;
}

} // namespace cardtest
