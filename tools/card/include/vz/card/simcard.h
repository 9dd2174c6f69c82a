// The simulated time code reader card: the card end of two virtual
// null-modems (its command port and its second, NMEA, port), usable in a
// test process as a fixture and behind the `vzcard` program.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vz/card/clock.h"
#include "vz/card/nmea.h"
#include "vz/card/timecode.h"

namespace vz::card {

class LinePort;

// Faults the card shows on demand. They apply to the answers 'b', 'e'/'f'
// and 'k' to the computer's requests.
struct Misbehaviour {
    bool silent = false;        // no answers at all
    int delayMs = 0;            // answers leave this much later
    int dropEvery = 0;          // every Nth answer is dropped (0: none)
    double dropProbability = 0; // each answer is dropped with this probability
    int garbageBytes = 0;       // bytes outside 'a' to 'k' sent before each answer
    std::string corrupt;        // answer letters ("b", "e", "k") sent with a field out of range
    // The answers that silence, delays and drops apply to, by the letter of
    // the request ("a", "d", "j"); empty: all of them.
    std::string requests;
};

struct Config {
    // Where the COM port links live: "" is the environment's VYRZIDI_ROOT,
    // else "/".
    std::string root;
    int commandPort = 5; // COMn of the command port
    int nmeaPort = 6;    // COMn of the second port; 0: the card has none
    // Folder of the listening sockets; "" is <root>/run/vyrzidi/card.
    std::string socketDir;
    uint32_t commandBaud = 115200; // 8N1: ten bits a byte
    uint32_t nmeaBaud = 9600;      // until a 'p' names another standard rate
    unsigned nmeaBitsPerByte = 10;

    // True time = time source + trueOffsetNs + driftPpm since the start.
    std::shared_ptr<TimeSource> timeSource; // null: the host clock
    int64_t trueOffsetNs = 0;
    double driftPpm = 0;
    // The card's own clock, reported in 'b', is true time + this.
    int64_t ownClockOffsetNs = 0;
    bool applySetTime = true; // 'c' sets the own clock

    FrameOptions frame;
    int64_t timeCodeZoneSeconds = 0;  // the time code runs at true UTC + this
    bool reportCompleteFrame = false; // 'k' holds the last complete frame, not the current one
    // When set, 'k' carries this payload as it stands (the 15 fields) instead
    // of the frame of true time: a frame of the test's choosing.
    std::string fixedFramePayload;

    // Status report fields 1 to 18: time code status 3 (locked), lock
    // details 0, device status 0 (ready), firmware 2.1.0.
    std::array<int64_t, 18> status{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0};
    char statusLetter = 'e'; // or 'f'

    bool dsrMarks = true;        // toggle DTR (the computer's DSR) at each true second
    bool iMarks = false;         // send 'i' at each true second
    int frameAlarmPeriodMs = 0;  // send 'g' every period of true time (0: only on demand)
    int frameAlarmPhaseMs = 500; // offset of the alarms within their period

    NmeaFix fix;
    bool nmeaLineEnds = true; // sentences end in CR LF (also inside 'h' payloads)

    Misbehaviour misbehaviour;
    uint32_t seed = 1; // for dropProbability
};

// A message the card received on its command port.
struct Record {
    uint64_t seq = 0;
    int64_t mono = 0;   // MonoNs() at arrival
    int64_t trueNs = 0; // true time at arrival
    char letter = 0;
    bool hasPayload = false;
    std::string payload;         // between '<' and '>'
    std::vector<int64_t> fields; // each field's number; -1 without digits
};

// The time code configuration message 'm'.
struct TimeCodeConfig {
    int64_t smpteSource = 0, irigSource = 0, isUtc = 0, biasNegative = 0;
    int64_t biasSeconds = 0, daylightBiasSeconds = 0, reserved = 0;
    std::array<int64_t, 7> daylightDate{}; // month, day, year, day of week, hour, minute, second
    std::array<int64_t, 7> standardDate{};
    static std::optional<TimeCodeConfig> From(const std::vector<int64_t>& fields);
};

// The NMEA output as the last 'p' set it.
struct NmeaOutput {
    bool configured = false;  // a 'p' has been received
    bool secondPort = false;  // field 1: on the card's second port, else as 'h'
    uint32_t baud = 0;        // field 2
    bool enabled = false;     // field 3
    std::vector<int> codes;   // the selected codes (fields 4 to 11, 1 to 8)
    std::vector<int64_t> raw; // the 11 fields
    static std::optional<NmeaOutput> From(const std::vector<int64_t>& fields);
};

// The computer's answer 'b' to the card's 'a'.
struct PcTime {
    std::array<int64_t, 7> fields{}; // month, day, year, hour, minute, second, ms
    bool valid = false;              // a real date and time
    int64_t mono = 0, trueNs = 0;    // at arrival
    int64_t pcNs = 0;                // the time it names
    int64_t differenceNs = 0;        // pcNs - trueNs
};

struct Mark {
    uint64_t index = 0;
    int64_t mono = 0;
    int64_t trueNs = 0; // the true second it marks (bursts: true time then)
    int64_t lateNs = 0; // true time at the line change minus trueNs
    bool burst = false;
};

// A DTR pulse of the computer (the card's DSR).
struct DtrPulse {
    uint64_t markIndex = 0; // the last mark before its rise (0: none)
    int64_t riseMono = 0, fallMono = 0;
    int64_t widthNs = 0;
    int64_t delayNs = -1; // from that mark to the rise
    int64_t riseTrueNs = 0;
};

struct Status {
    bool running = false;
    bool commandConnected = false, nmeaConnected = false;
    uint64_t commandServed = 0, commandRefused = 0, nmeaServed = 0, nmeaRefused = 0;
    uint64_t marks = 0, pulses = 0, records = 0;
    uint64_t requestsA = 0, requestsD = 0, requestsJ = 0;
    uint64_t answers = 0, answersDropped = 0, answersSilenced = 0;
    uint64_t ignoredBytes = 0, frameAlarms = 0, timeRequests = 0;
    uint64_t nmeaSets = 0, nmeaSkipped = 0;
    uint8_t pcLines = 0;
    int64_t trueNs = 0, ownNs = 0;
    int64_t tcStatus = 0; // status report field 1: the time code status it reports now
    // Bytes of one second's exchange as it would go now: 'a', 'd' and 'j',
    // the computer's three 'Y', and the answers 'b', 'e' and 'k'.
    size_t exchangeBytes = 0;
    size_t commandBacklog = 0, nmeaBacklog = 0;
};

class SimCard {
public:
    explicit SimCard(Config config = {});
    ~SimCard();
    SimCard(const SimCard&) = delete;
    SimCard& operator=(const SimCard&) = delete;

    bool Start(std::string* error = nullptr);
    void Stop();

    std::string Root() const;
    std::string CommandLink() const; // <root>/dev/comN
    std::string NmeaLink() const;    // "" without a second port

    // Live settings. Configure edits everything but the ports, paths, line
    // rates, time source and true-time offset and drift.
    Config GetConfig() const;
    void Configure(const std::function<void(Config&)>& edit);
    void SetTrueOffsetNs(int64_t offset); // true time now = source + offset; drift counts from now
    void SetDriftPpm(double ppm);
    void SetOwnClockOffsetNs(int64_t offset);
    int64_t TrueNowNs();
    int64_t OwnNowNs();

    // Actions on the command port.
    void SendFrameAlarm();
    void SendTimeRequest();
    void SendRaw(const std::string& bytes);
    // `count` extra second marks, `gapMs` apart, starting now.
    void Burst(int count, int gapMs);

    Status GetStatus();
    std::vector<Record> Records(uint64_t afterSeq = 0) const;
    std::vector<Mark> Marks() const;
    std::vector<DtrPulse> Pulses() const;
    std::optional<PcTime> LastPcTime() const;
    std::optional<TimeCodeConfig> LastTimeCodeConfig() const;
    NmeaOutput Nmea() const;

    // Waits for a record of `letter` (0: any) with a sequence number above
    // `afterSeq`.
    bool WaitForRecord(char letter, uint64_t afterSeq, int timeoutMs, Record* out = nullptr);
    // Waits until `condition` holds; it is evaluated without the card's lock.
    bool WaitFor(const std::function<bool()>& condition, int timeoutMs);

    // The answers as the card would send them now (without misbehaviour).
    std::string TimeAnswer();
    std::string StatusAnswer();
    std::string FrameAnswer();

private:
    void OnCommandData(const uint8_t* bytes, size_t count, int64_t mono);
    void OnCommandLines(uint8_t lines, bool initial, int64_t mono);
    void OnCommandConnection();
    void HandleMessage(char letter, bool hasPayload, const std::string& payload, int64_t mono);
    void Answer(char request);
    void SchedulerLoop();
    void DoMark(int64_t trueSecond, bool burst);
    void EmitNmea(int64_t trueSecond);
    void Notify();

    int64_t TrueNowLocked();
    std::string TimeAnswerLocked(bool corrupt);
    std::string StatusAnswerLocked(bool corrupt);
    std::string FrameAnswerLocked(bool corrupt);

    mutable std::mutex mu_;
    std::condition_variable changed_;
    Config cfg_;
    std::string root_;
    bool running_ = false;

    // True time = source + offset_ + drift_ppm * (source - anchor_).
    int64_t anchor_ = 0;
    int64_t offset_ = 0;
    double drift_ = 0;

    std::unique_ptr<LinePort> command_;
    std::unique_ptr<LinePort> nmea_;

    // Receive framing of the command port.
    enum class Rx { Idle, Letter, Payload } rx_ = Rx::Idle;
    char pending_ = 0;
    std::string payload_;

    std::deque<Record> records_;
    uint64_t nextSeq_ = 1;
    std::deque<Mark> marks_;
    std::deque<DtrPulse> pulses_;
    uint64_t markCount_ = 0;
    bool dtrLevel_ = false; // the card's DTR, toggled at each mark
    bool pcDtr_ = false;
    uint8_t pcLines_ = 0;
    int64_t riseMono_ = -1;
    DtrPulse pendingPulse_;
    std::optional<PcTime> pcTime_;
    std::optional<TimeCodeConfig> timeCodeConfig_;
    NmeaOutput nmeaOut_;
    std::mt19937 rng_;
    Status counters_;

    // Scheduler.
    std::thread scheduler_;
    std::condition_variable schedCv_;
    bool stopping_ = false;
    std::deque<int64_t> bursts_; // mono times
};

} // namespace vz::card
