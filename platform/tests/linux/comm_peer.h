// The card end of a virtual null-modem, for tests: listens on a Unix socket
// linked as COMn in the test's machine root, speaks the wire protocol
// (type byte, 16-bit little-endian length, payload), serves one connection
// at a time and turns away any other without a word.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vzt {

class WirePeer {
public:
    enum class Mode {
        Serve,  // greets with its lines frame and serves
        Refuse, // closes every connection at once
        Mute,   // accepts and never says anything
    };

    // Links COM<port> of the current VYRZIDI_ROOT to a new socket.
    explicit WirePeer(unsigned port, std::uint8_t lines = 0, Mode mode = Mode::Serve);
    ~WirePeer();
    WirePeer(const WirePeer&) = delete;
    WirePeer& operator=(const WirePeer&) = delete;

    const std::string& SocketPath() const { return path_; }

    // Sending on the served connection.
    void SendFrame(std::uint8_t type, const std::vector<std::uint8_t>& payload);
    void SendRaw(const std::vector<std::uint8_t>& bytes);
    void SendData(const std::string& text);
    void SendLines(std::uint8_t lines) { SendFrame(0x02, {lines}); }
    void SendBreak(bool on) { SendFrame(0x03, {static_cast<std::uint8_t>(on)}); }
    void SendRing(bool on) { SendFrame(0x04, {static_cast<std::uint8_t>(on)}); }
    // Ends the served connection (shutdown and close), as a card going away.
    void Disconnect();
    // Once a connection has ended, the card end takes MS to wind it up
    // before it closes its side; a connection that comes meanwhile is
    // turned away, as one that comes while another is served.
    void SetWindUp(int ms);

    // What came in on the served connection.
    bool WaitForData(std::size_t count, std::string* data, int timeoutMs = 5000);
    // Waits until a received control frame of TYPE satisfies PRED; the
    // frames are looked at from the first on, so an early one counts too.
    bool WaitForControl(std::uint8_t type, const std::function<bool(std::uint8_t)>& pred, int timeoutMs = 5000);
    // The values of the control frames of TYPE received so far.
    std::vector<std::uint8_t> Controls(std::uint8_t type);
    std::size_t DataFrames();
    int Connections();
    bool WaitConnections(int count, int timeoutMs = 5000);

private:
    void Run();
    void HandleInput(const std::uint8_t* data, std::size_t size);
    // Turns away every connection that comes within MS.
    void RefuseFor(int ms);

    std::string path_;
    std::string link_;
    std::uint8_t lines_;
    Mode mode_;
    int listen_ = -1;
    int conn_ = -1;
    int wake_[2] = {-1, -1};
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::uint8_t> pending_;
    std::string data_;
    std::size_t dataFrames_ = 0;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> controls_;
    int connections_ = 0;
    int windUpMs_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace vzt
