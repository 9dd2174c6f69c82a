// A minimal computer end of the virtual null-modem for the card's tests:
// connects to a COM port link, sends data and line frames, and collects what
// the card sends, with arrival times.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cardtest {

struct WireFrame {
    uint8_t type = 0;
    std::string payload;
    int64_t mono = 0; // vz::card::MonoNs() at arrival
};

// A message cut out of the card's data: a letter and, when '<' follows it,
// the payload up to '>'.
struct WireMessage {
    char letter = 0;
    bool hasPayload = false;
    std::string payload;
    std::vector<long long> fields;
};

class WireClient {
public:
    WireClient() = default;
    ~WireClient();
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    // Connects to the socket the link names; false if nobody listens.
    bool Connect(const std::string& linkPath);
    void Close();

    bool SendData(const std::string& bytes);
    bool SendLines(bool dtr, bool rts);
    bool SendFrame(uint8_t type, const std::string& payload);

    // Everything received so far.
    std::vector<WireFrame> Frames() const;
    std::string Data() const; // the payloads of the data frames, in order
    bool Ended() const;       // the card closed the connection

    // Waits until `condition` holds over the frames received (hang guard).
    bool WaitFor(const std::function<bool(const std::vector<WireFrame>&)>& condition, int timeoutMs = 5000) const;
    bool WaitForEnd(int timeoutMs = 5000) const;
    // Waits until the data after offset `from` hold `text`; its offset or -1.
    long WaitForText(const std::string& text, size_t from = 0, int timeoutMs = 5000) const;
    // Waits for the next complete message of `letter` in the data after
    // `*cursor`, which moves past it.
    bool WaitForMessage(char letter, WireMessage& out, size_t* cursor, int timeoutMs = 5000) const;
    // The DTR levels of the card's line frames (its lines, the computer's DSR).
    std::vector<bool> DtrLevels() const;

private:
    void ReaderLoop();

    int fd_ = -1;
    std::thread reader_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<WireFrame> frames_;
    std::string data_;
    bool ended_ = false;
};

// All messages in `data`: letters 'a' to 'k', each with its <payload> when
// one follows; other bytes are skipped.
std::vector<WireMessage> ParseMessages(const std::string& data);
std::vector<long long> SplitFields(const std::string& payload);

} // namespace cardtest
