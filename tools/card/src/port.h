// The card end of one virtual null-modem: a Unix stream socket that serves
// one connection at a time, carrying typed frames (data, lines, break,
// ring) and pacing the data it sends at the port's line rate.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vz::card {

enum : uint8_t {
    kFrameData = 0x01,
    kFrameLines = 0x02,
    kFrameBreak = 0x03,
    kFrameRing = 0x04,
};
enum : uint8_t {
    kLineDtr = 0x01,
    kLineRts = 0x02,
};

class LinePort {
public:
    struct Callbacks {
        // Bytes the computer put on the line, as they arrive.
        std::function<void(const uint8_t* bytes, size_t count, int64_t mono)> onData;
        // The computer's output lines; `initial` for the first frame of a
        // connection, which sets the starting state and is no change.
        std::function<void(uint8_t lines, bool initial, int64_t mono)> onLines;
        // Break and ring frames (type, first payload byte).
        std::function<void(uint8_t type, uint8_t value, int64_t mono)> onSignal;
        std::function<void(bool connected)> onConnection;
    };

    LinePort(std::string name, Callbacks callbacks);
    ~LinePort();
    LinePort(const LinePort&) = delete;
    LinePort& operator=(const LinePort&) = delete;

    // Listens on `socketPath` and points the COM port link `linkPath` at it.
    bool Start(const std::string& socketPath, const std::string& linkPath, std::string* error);
    void Stop();

    // Line rate for pacing: bits per second and bits per byte (start, data,
    // parity and stop bits).
    void SetLineRate(uint32_t baud, unsigned bitsPerByte);
    uint32_t Baud() const { return baud_.load(); }

    // Queues bytes for the current connection; they leave paced at the line
    // rate, not before `notBeforeMono`. Nothing is queued without a connection.
    bool Write(std::string bytes, int64_t notBeforeMono = 0);
    // Sets the card's output lines; a change is sent at once.
    void SetLines(uint8_t lines);
    uint8_t Lines() const { return lines_.load(); }

    bool Connected() const { return connected_.load(); }
    uint64_t Served() const { return served_.load(); }
    uint64_t Refused() const { return refused_.load(); }
    // Bytes queued and not yet sent.
    size_t Backlog() const;
    const std::string& SocketPath() const { return socketPath_; }
    const std::string& LinkPath() const { return linkPath_; }

private:
    struct Chunk {
        std::string bytes;
        uint64_t generation = 0;
        int64_t notBefore = 0;
        int64_t start = -1; // when its first byte began, once known
        size_t sent = 0;
    };

    void ServeLoop();
    void WriterLoop();
    void Begin(int fd);
    void End();
    // Reads what has arrived; false when the connection ended.
    bool ReadAvailable();
    void ParseFrames(int64_t mono);
    bool SendFrameLocked(uint8_t type, const void* payload, size_t length);

    std::string name_;
    Callbacks cb_;
    std::string socketPath_;
    std::string linkPath_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::thread serveThread_;
    std::thread writerThread_;
    std::atomic<bool> stop_{false};

    // The connection: its socket and generation change under writeMutex_.
    std::mutex writeMutex_;
    int connFd_ = -1;
    std::atomic<uint64_t> generation_{0};
    std::atomic<bool> connected_{false};
    std::atomic<uint8_t> lines_{kLineDtr | kLineRts};

    // Receive side (serve thread only).
    std::string rx_;
    bool sawLines_ = false;

    // Transmit queue.
    mutable std::mutex queueMutex_;
    std::condition_variable queueCv_;
    std::deque<Chunk> queue_;
    int64_t lineFreeAt_ = 0;
    std::atomic<uint32_t> baud_{115200};
    std::atomic<unsigned> bitsPerByte_{10};

    std::atomic<uint64_t> served_{0};
    std::atomic<uint64_t> refused_{0};
};

} // namespace vz::card
