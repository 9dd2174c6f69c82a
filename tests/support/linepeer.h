// The card end of a virtual null-modem for tests that need to see exactly
// what the computer put on the line (Linux): bytes, DTR changes with time
// stamps, and a way to send bytes and line changes back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vz::card {
class LinePort;
}

namespace vzt {

class LinePeer {
public:
    // Listens as COM<number> of the current machine root.
    explicit LinePeer(int number);
    ~LinePeer();
    LinePeer(const LinePeer&) = delete;
    LinePeer& operator=(const LinePeer&) = delete;

    bool Started() const { return started_; }
    // Waits until at least COUNT bytes have arrived; all bytes so far.
    std::string WaitBytes(std::size_t count, unsigned timeoutMs = 5000);
    // Bytes received so far, and forget them.
    std::string Take();
    // Waits for a connection (or its end).
    bool WaitConnected(bool connected, unsigned timeoutMs = 5000);
    // The computer's DTR as last seen.
    bool Dtr();
    // Waits until the computer's DTR is at LEVEL.
    bool WaitDtr(bool level, unsigned timeoutMs = 5000);

    void Send(const std::string& bytes);
    // Our DTR is the computer's DSR and RLSD; our RTS its CTS.
    void SetLines(bool dtr, bool rts);

private:
    std::unique_ptr<vz::card::LinePort> port_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string bytes_;
    bool dtr_ = false;
    bool connected_ = false;
    bool started_ = false;
};

} // namespace vzt
