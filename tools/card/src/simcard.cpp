/*
 * Plays a time card that answers a computer over one or two LinePort serial lines. Bytes from the
 * command port pass through a small state machine in OnCommandData to HandleMessage, which records
 * each message, applies it and has Answer reply to requests. A scheduler thread produces second
 * marks, frame alarms and bursts, and sends NMEA sentences with the second marks. mu_ guards the
 * settings, counters and observation lists these threads share; methods ending in Locked expect it
 * held, and it is released before bytes are written to a port.
 */
#include "vz/card/simcard.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "port.h"

namespace vz::card {

namespace {

// Bounds on the observation lists: once a list grows past its bound the oldest entry goes, so a
// long run does not use ever more memory.
constexpr size_t kMaxRecords = 20000;
constexpr size_t kMaxMarks = 10000;
constexpr size_t kMaxPulses = 10000;
// Longer payloads are not messages of the computer's; the card drops them.
constexpr size_t kMaxPayload = 255;

std::chrono::steady_clock::time_point MonoPoint(int64_t ns)
{
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

// Adds a slash only where one is missing: "/" and "dev/com1" give "/dev/com1", and "/tmp" gives
// "/tmp/dev/com1".
std::string JoinPath(const std::string& a, const std::string& b)
{
    if (a.empty())
        return b;
    return a.back() == '/' ? a + b : a + "/" + b;
}

// Splits at commas and keeps every position, with -1 for a field that is empty, holds anything but
// digits or is too long. "5,,x7" gives 5, -1, -1, and an empty payload gives a single -1.
std::vector<int64_t> ParseFields(const std::string& payload)
{
    std::vector<int64_t> fields;
    size_t pos = 0;
    for (;;) {
        const size_t comma = payload.find(',', pos);
        const std::string field = payload.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        int64_t value = -1;
        // Any number of 18 digits fits in int64_t, so the conversion cannot overflow.
        if (!field.empty() && field.size() <= 18 &&
            std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }))
            value = std::strtoll(field.c_str(), nullptr, 10);
        fields.push_back(value);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return fields;
}

// A date and time message ('b' from the computer, 'c'): month, day, year,
// hour, minute, second, milliseconds.
std::optional<int64_t> DateTimeFields(const std::vector<int64_t>& f)
{
    if (f.size() != 7)
        return std::nullopt;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int64_t month = f[0], day = f[1], year = f[2];
    // The month must be checked before it indexes kDays. A malformed field arrives as -1 and fails
    // its range check here or below.
    if (month < 1 || month > 12 || year < 1900 || year > 2100)
        return std::nullopt;
    const int64_t monthDays = kDays[month - 1] + (month == 2 && IsLeapYear(static_cast<int>(year)) ? 1 : 0);
    // Second 60 is let through for a leap second. February 2024 allows day 29, as monthDays is 28
    // + 1.
    if (day < 1 || day > monthDays || f[3] < 0 || f[3] > 23 || f[4] < 0 || f[4] > 59 || f[5] < 0 || f[5] > 60 ||
        f[6] < 0 || f[6] > 999)
        return std::nullopt;
    return FromCivil(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day), static_cast<int>(f[3]),
                     static_cast<int>(f[4]), static_cast<int>(f[5]), static_cast<int>(f[6]));
}

bool IsStandardBaud(int64_t baud)
{
    return baud == 4800 || baud == 9600 || baud == 19200 || baud == 38400 || baud == 57600 || baud == 115200;
}

} // namespace

std::optional<TimeCodeConfig> TimeCodeConfig::From(const std::vector<int64_t>& f)
{
    // Seven single values, then two dates of seven fields each, at 7 to 13 and 14 to 20. Values
    // are kept as received, including -1 for malformed ones.
    if (f.size() != 21)
        return std::nullopt;
    TimeCodeConfig c;
    c.smpteSource = f[0];
    c.irigSource = f[1];
    c.isUtc = f[2];
    c.biasNegative = f[3];
    c.biasSeconds = f[4];
    c.daylightBiasSeconds = f[5];
    c.reserved = f[6];
    std::copy(f.begin() + 7, f.begin() + 14, c.daylightDate.begin());
    std::copy(f.begin() + 14, f.begin() + 21, c.standardDate.begin());
    return c;
}

std::optional<NmeaOutput> NmeaOutput::From(const std::vector<int64_t>& f)
{
    // Port, baud and switch, followed by eight code slots.
    if (f.size() != 11)
        return std::nullopt;
    NmeaOutput n;
    n.configured = true;
    n.secondPort = f[0] == 1;
    n.baud = f[1] > 0 ? static_cast<uint32_t>(f[1]) : 0;
    n.enabled = f[2] > 0;
    // Codes out of range or already taken are passed over, and the sort below makes the order
    // independent of the message. raw still keeps all the fields as they came.
    for (size_t i = 3; i < 11; ++i)
        if (f[i] >= kNmeaZda && f[i] <= kNmeaRmc &&
            std::find(n.codes.begin(), n.codes.end(), static_cast<int>(f[i])) == n.codes.end())
            n.codes.push_back(static_cast<int>(f[i]));
    std::sort(n.codes.begin(), n.codes.end());
    n.raw = f;
    return n;
}

SimCard::SimCard(Config config) : cfg_(std::move(config)) {}

SimCard::~SimCard()
{
    Stop();
}

bool SimCard::Start(std::string* error)
{
    std::unique_lock<std::mutex> lk(mu_);
    // Starting a running card succeeds and changes nothing.
    if (running_)
        return true;
    if (!cfg_.timeSource)
        cfg_.timeSource = std::make_shared<HostClock>();
    root_ = cfg_.root;
    // An empty root falls back to the environment variable, and to "/" if that is unset or empty.
    if (root_.empty()) {
        const char* env = std::getenv("VYRZIDI_ROOT");
        root_ = env && *env ? env : "/";
    }
    const std::string socketDir = cfg_.socketDir.empty() ? JoinPath(root_, "run/vyrzidi/card") : cfg_.socketDir;
    // Drift is counted from this reading, so true time starts at exactly the source plus the
    // offset.
    anchor_ = cfg_.timeSource->NowNs();
    offset_ = cfg_.trueOffsetNs;
    drift_ = cfg_.driftPpm;
    rng_.seed(cfg_.seed);
    counters_ = Status{};
    dtrLevel_ = false;
    stopping_ = false;

    LinePort::Callbacks cb;
    cb.onData = [this](const uint8_t* b, size_t n, int64_t mono) { OnCommandData(b, n, mono); };
    cb.onLines = [this](uint8_t lines, bool initial, int64_t mono) { OnCommandLines(lines, initial, mono); };
    cb.onConnection = [this](bool) { OnCommandConnection(); };
    command_ = std::make_unique<LinePort>("COM" + std::to_string(cfg_.commandPort), cb);
    command_->SetLineRate(cfg_.commandBaud, 10);
    // Set before the port starts, so the first frame of a connection shows DTR low, in step with
    // dtrLevel_.
    command_->SetLines(kLineRts);
    const int commandPort = cfg_.commandPort, nmeaPort = cfg_.nmeaPort;
    // The port threads call back into methods that take mu_. Were it held here, a callback could
    // block on it while command_->Stop() below waits to join that thread.
    lk.unlock();

    std::string why;
    if (!command_->Start(JoinPath(socketDir, "com" + std::to_string(commandPort)),
                         JoinPath(root_, "dev/com" + std::to_string(commandPort)), &why)) {
        if (error)
            *error = why;
        command_.reset();
        return false;
    }
    if (nmeaPort > 0) {
        LinePort::Callbacks ncb;
        ncb.onConnection = [this](bool) { Notify(); };
        nmea_ = std::make_unique<LinePort>("COM" + std::to_string(nmeaPort), ncb);
        nmea_->SetLineRate(cfg_.nmeaBaud, cfg_.nmeaBitsPerByte);
        nmea_->SetLines(kLineDtr | kLineRts);
        if (!nmea_->Start(JoinPath(socketDir, "com" + std::to_string(nmeaPort)),
                          JoinPath(root_, "dev/com" + std::to_string(nmeaPort)), &why)) {
            if (error)
                *error = why;
            // The card runs with all its ports or none, so a failed second port takes the command
            // port down too.
            command_->Stop();
            command_.reset();
            nmea_.reset();
            return false;
        }
    }
    lk.lock();
    running_ = true;
    // Started last, because its marks and alarms use the ports.
    scheduler_ = std::thread([this] { SchedulerLoop(); });
    return true;
}

void SimCard::Stop()
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!running_)
            return;
        stopping_ = true;
        schedCv_.notify_all();
    }
    // Joined without mu_, which the scheduler needs to leave its wait. It ends before the ports
    // do, so no mark reaches a port being stopped. The ports are stopped without mu_ as well,
    // since their closing callbacks take it.
    scheduler_.join();
    if (command_)
        command_->Stop();
    if (nmea_)
        nmea_->Stop();
    std::lock_guard<std::mutex> lk(mu_);
    running_ = false;
    changed_.notify_all();
}

std::string SimCard::Root() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return root_;
}

std::string SimCard::CommandLink() const
{
    return command_ ? command_->LinkPath() : std::string();
}

std::string SimCard::NmeaLink() const
{
    return nmea_ ? nmea_->LinkPath() : std::string();
}

Config SimCard::GetConfig() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return cfg_;
}

void SimCard::Configure(const std::function<void(Config&)>& edit)
{
    std::lock_guard<std::mutex> lk(mu_);
    // The edit works on a copy, so an exception from it leaves the settings untouched. It runs
    // under mu_ and must not call methods of this card that lock it.
    Config next = cfg_;
    edit(next);
    // What the running ports and the true clock were built from stays.
    next.root = cfg_.root;
    next.commandPort = cfg_.commandPort;
    next.nmeaPort = cfg_.nmeaPort;
    next.socketDir = cfg_.socketDir;
    next.commandBaud = cfg_.commandBaud;
    next.nmeaBaud = cfg_.nmeaBaud;
    next.nmeaBitsPerByte = cfg_.nmeaBitsPerByte;
    next.timeSource = cfg_.timeSource;
    next.trueOffsetNs = cfg_.trueOffsetNs;
    next.driftPpm = cfg_.driftPpm;
    cfg_ = std::move(next);
    // The scheduler may be sleeping towards an alarm whose period or phase has just changed.
    schedCv_.notify_all();
}

int64_t SimCard::TrueNowLocked()
{
    // Before Start there may be no time source, and the host clock serves instead.
    const int64_t base = cfg_.timeSource ? cfg_.timeSource->NowNs() : HostClock().NowNs();
    // Drift grows with the time since the anchor: at 10 ppm, 100 s after it, it adds 1 ms.
    return base + offset_ + static_cast<int64_t>(drift_ * 1e-6 * static_cast<double>(base - anchor_));
}

void SimCard::SetTrueOffsetNs(int64_t offset)
{
    std::lock_guard<std::mutex> lk(mu_);
    // Moving the anchor to now drops the drift gathered so far, so true time is exactly the source
    // plus the new offset at this moment.
    anchor_ = cfg_.timeSource ? cfg_.timeSource->NowNs() : HostClock().NowNs();
    offset_ = offset;
    cfg_.trueOffsetNs = offset;
    schedCv_.notify_all();
}

void SimCard::SetDriftPpm(double ppm)
{
    std::lock_guard<std::mutex> lk(mu_);
    const int64_t base = cfg_.timeSource ? cfg_.timeSource->NowNs() : HostClock().NowNs();
    // Drift gathered at the old rate is folded into the offset first, so true time does not jump:
    // 50 ppm over 200 s adds 10 ms. Without this the new rate would apply back to the old anchor.
    offset_ += static_cast<int64_t>(drift_ * 1e-6 * static_cast<double>(base - anchor_));
    anchor_ = base;
    drift_ = ppm;
    cfg_.driftPpm = ppm;
    schedCv_.notify_all();
}

void SimCard::SetOwnClockOffsetNs(int64_t offset)
{
    std::lock_guard<std::mutex> lk(mu_);
    // Only the card's own time moves. Marks and alarms follow true time, so the scheduler need not
    // wake.
    cfg_.ownClockOffsetNs = offset;
}

int64_t SimCard::TrueNowNs()
{
    std::lock_guard<std::mutex> lk(mu_);
    return TrueNowLocked();
}

int64_t SimCard::OwnNowNs()
{
    std::lock_guard<std::mutex> lk(mu_);
    return TrueNowLocked() + cfg_.ownClockOffsetNs;
}

void SimCard::Notify()
{
    changed_.notify_all();
}

// ---- Answers

std::string SimCard::TimeAnswerLocked(bool corrupt)
{
    const CivilTime t = ToCivil(TrueNowLocked() + cfg_.ownClockOffsetNs);
    char buf[96];
    // For 5 March 2024, 14:07:09.250, this gives b<3,5,2024,14,7,9,250>. The corrupt form spoils
    // only the month, with 13.
    std::snprintf(buf, sizeof buf, "b<%d,%d,%d,%d,%d,%d,%d>", corrupt ? 13 : t.month, t.day, t.year, t.hour, t.minute,
                  t.second, t.millisecond);
    return buf;
}

std::string SimCard::StatusAnswerLocked(bool corrupt)
{
    // Any configured letter other than 'f' is sent as 'e'.
    std::string s(1, cfg_.statusLetter == 'f' ? 'f' : 'e');
    s += "<";
    for (size_t i = 0; i < cfg_.status.size(); ++i) {
        if (i)
            s += ",";
        // The corrupt form replaces only the first value and keeps the number of fields.
        s += std::to_string(i == 0 && corrupt ? 10 : cfg_.status[i]);
    }
    s += ">";
    return s;
}

std::string SimCard::FrameAnswerLocked(bool corrupt)
{
    // The time code follows true time plus its zone, not the card's own clock offset.
    int64_t tc = TrueNowLocked() + cfg_.timeCodeZoneSeconds * kNsPerSecond;
    // The last complete frame lies one frame length back, 40 ms at 25 frames per second.
    if (cfg_.reportCompleteFrame)
        tc -= kNsPerSecond / FramesPerSecond(cfg_.frame.type);
    std::string s = cfg_.fixedFramePayload.empty() ? FormatFrameReport(EncodeFrame(tc, cfg_.frame))
                                                   : "k<" + cfg_.fixedFramePayload + ">";
    if (corrupt) {
        // Field 2 beyond a byte's range.
        const size_t first = s.find(',');
        const size_t second = s.find(',', first + 1);
        s.replace(first + 1, second - first - 1, "300");
    }
    return s;
}

std::string SimCard::TimeAnswer()
{
    std::lock_guard<std::mutex> lk(mu_);
    return TimeAnswerLocked(false);
}

std::string SimCard::StatusAnswer()
{
    std::lock_guard<std::mutex> lk(mu_);
    return StatusAnswerLocked(false);
}

std::string SimCard::FrameAnswer()
{
    std::lock_guard<std::mutex> lk(mu_);
    return FrameAnswerLocked(false);
}

void SimCard::Answer(char request)
{
    std::string text;
    int64_t notBefore = 0;
    {
        std::lock_guard<std::mutex> lk(mu_);
        const Misbehaviour& m = cfg_.misbehaviour;
        // An empty list of requests means the misbehaviour applies to all of them.
        const bool applies = m.requests.empty() || m.requests.find(request) != std::string::npos;
        if (m.silent && applies) {
            ++counters_.answersSilenced;
            return;
        }
        // The number of this request among those not silenced. Drops must count as well: with
        // dropEvery at 3, two answers make n 3 and the request is dropped, and the next is 4.
        // Without them n would stay at 3 and every later request would be dropped.
        const uint64_t n = counters_.answers + counters_.answersDropped + 1;
        bool drop = applies && m.dropEvery > 0 && n % static_cast<uint64_t>(m.dropEvery) == 0;
        // The random draw is made only if the counted rule has not dropped the answer already, so
        // the seeded sequence advances only then.
        if (!drop && applies && m.dropProbability > 0)
            drop = std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < m.dropProbability;
        if (drop) {
            ++counters_.answersDropped;
            return;
        }
        // These are letters of answers, unlike m.requests, which holds letters of requests.
        auto corrupt = [&m](char letter) { return m.corrupt.find(letter) != std::string::npos; };
        // Bytes the computer's framing skips between messages.
        static const char kGarbage[] = "xyzXYZ0123456789<>,.;:!?#*\r\n\x7f";
        // sizeof counts the closing NUL and the distribution includes its upper bound, so the last
        // usable index is sizeof minus 2.
        for (int i = 0; i < m.garbageBytes; ++i)
            text += kGarbage[std::uniform_int_distribution<size_t>(0, sizeof kGarbage - 2)(rng_)];
        if (request == 'a')
            text += TimeAnswerLocked(corrupt('b'));
        else if (request == 'd')
            text += StatusAnswerLocked(corrupt('e') || corrupt('f'));
        else
            text += FrameAnswerLocked(corrupt('k'));
        // Only the sending is delayed. The text is already built, so a late time answer carries
        // the time at which it was asked for.
        if (m.delayMs > 0 && applies)
            notBefore = MonoNs() + static_cast<int64_t>(m.delayMs) * kNsPerMs;
        ++counters_.answers;
    }
    command_->Write(std::move(text), notBefore);
}

// ---- Receiving

void SimCard::OnCommandData(const uint8_t* bytes, size_t count, int64_t mono)
{
    // The parsing state lives in members, so a message split over several calls, "b<3," and then
    // the rest, is still put together.
    uint64_t ignored = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = static_cast<char>(bytes[i]);
        if (rx_ == Rx::Letter) {
            if (c == '<') {
                rx_ = Rx::Payload;
                payload_.clear();
                continue;
            }
            // A payload letter without its payload: dropped; the byte
            // starts afresh.
            ++ignored;
            // After "ba" the 'b' counts as ignored and the 'a' is then handled as a request of its
            // own.
            rx_ = Rx::Idle;
        }
        if (rx_ == Rx::Payload) {
            if (c == '>') {
                rx_ = Rx::Idle;
                HandleMessage(pending_, true, payload_, mono);
            } else if (payload_.size() >= kMaxPayload) {
                // The 256th payload byte abandons the message and counts as one ignored byte. The
                // bytes after it are read from idle, where digits and commas are ignored too.
                rx_ = Rx::Idle;
                ++ignored;
            } else {
                payload_ += c;
            }
            continue;
        }
        switch (c) {
        // These letters are complete messages and are handled at once; the next group waits for a
        // payload in angle brackets.
        case 'a':
        case 'd':
        case 'j':
        case 'l':
        case 'Y':
            HandleMessage(c, false, std::string(), mono);
            break;
        case 'b':
        case 'c':
        case 'm':
        case 'p':
        case 'Z':
            pending_ = c;
            rx_ = Rx::Letter;
            break;
        default:
            ++ignored;
            break;
        }
    }
    // Added in one go, so mu_ is not taken for every stray byte.
    if (ignored) {
        std::lock_guard<std::mutex> lk(mu_);
        counters_.ignoredBytes += ignored;
    }
}

void SimCard::HandleMessage(char letter, bool hasPayload, const std::string& payload, int64_t mono)
{
    bool emitNmea = false;
    int64_t trueNow = 0;
    {
        std::lock_guard<std::mutex> lk(mu_);
        Record r;
        r.seq = nextSeq_++;
        r.mono = mono;
        // One reading serves the record, the differences below and the NMEA second, so they agree
        // with each other.
        r.trueNs = trueNow = TrueNowLocked();
        r.letter = letter;
        r.hasPayload = hasPayload;
        r.payload = payload;
        if (hasPayload)
            r.fields = ParseFields(payload);
        switch (letter) {
        case 'a':
            ++counters_.requestsA;
            break;
        case 'd':
            ++counters_.requestsD;
            break;
        case 'j':
            ++counters_.requestsJ;
            break;
        case 'b': {
            PcTime pc;
            // Missing fields become -1 and surplus ones are left out, so a malformed message can
            // still be looked at.
            for (size_t i = 0; i < pc.fields.size(); ++i)
                pc.fields[i] = i < r.fields.size() ? r.fields[i] : -1;
            pc.mono = mono;
            pc.trueNs = r.trueNs;
            if (auto ns = DateTimeFields(r.fields)) {
                pc.valid = true;
                pc.pcNs = *ns;
                // Positive when the computer's clock is ahead of true time.
                pc.differenceNs = *ns - r.trueNs;
            }
            pcTime_ = pc;
            break;
        }
        case 'c':
            // Setting the time moves only the card's own offset: a message 2 s ahead of true time
            // makes it 2 s. With applySetTime off the message is just recorded.
            if (auto ns = DateTimeFields(r.fields); ns && cfg_.applySetTime)
                cfg_.ownClockOffsetNs = *ns - r.trueNs;
            break;
        case 'm':
            // A message with the wrong number of fields leaves the last good configuration in
            // place.
            if (auto c = TimeCodeConfig::From(r.fields))
                timeCodeConfig_ = c;
            break;
        case 'p':
            if (auto n = NmeaOutput::From(r.fields)) {
                nmeaOut_ = *n;
                // An unusual rate leaves the line at its present speed.
                if (n->secondPort && nmea_ && IsStandardBaud(n->baud))
                    nmea_->SetLineRate(n->baud, cfg_.nmeaBitsPerByte);
                // Output switched on shows at once, not only at the next second.
                emitNmea = n->enabled && !n->codes.empty();
            }
            break;
        default:
            break;
        }
        // Recorded whether or not the fields made sense, and after the switch, which still reads
        // r.fields.
        records_.push_back(std::move(r));
        if (records_.size() > kMaxRecords)
            records_.pop_front();
        ++counters_.records;
    }
    Notify();
    // Answer takes mu_ itself, so it has to wait until the block above has released it.
    if (letter == 'a' || letter == 'd' || letter == 'j')
        Answer(letter);
    // Rounds down to the second that has begun, 12.7 s to 12 s, which is also what DoMark passes
    // for a second mark.
    if (emitNmea)
        EmitNmea(FloorDiv(trueNow, kNsPerSecond) * kNsPerSecond);
}

void SimCard::OnCommandLines(uint8_t lines, bool initial, int64_t mono)
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        pcLines_ = lines;
        const bool dtr = (lines & kLineDtr) != 0;
        // The first frame of a connection is a state and not an edge, so a DTR that is already
        // high starts no pulse.
        if (!initial && dtr && !pcDtr_) {
            riseMono_ = mono;
            pendingPulse_ = DtrPulse{};
            pendingPulse_.riseMono = mono;
            pendingPulse_.riseTrueNs = TrueNowLocked();
            // The pulse is measured against the latest mark: a mark at 1000 ms and a rise at 1012
            // ms give a delay of 12 ms. With no mark yet, both fields keep their defaults.
            if (!marks_.empty()) {
                pendingPulse_.markIndex = marks_.back().index;
                pendingPulse_.delayNs = mono - marks_.back().mono;
            }
        } else if (!initial && !dtr && pcDtr_ && riseMono_ >= 0) {
            // A pulse is stored only once it falls. riseMono_ is negative when the rise was not
            // seen, for instance with DTR high from the first frame, and such a fall is passed
            // over.
            pendingPulse_.fallMono = mono;
            pendingPulse_.widthNs = mono - riseMono_;
            pulses_.push_back(pendingPulse_);
            if (pulses_.size() > kMaxPulses)
                pulses_.pop_front();
            ++counters_.pulses;
            riseMono_ = -1;
        }
        pcDtr_ = dtr;
    }
    Notify();
}

void SimCard::OnCommandConnection()
{
    // Each connection starts with an idle framing and an unknown DTR.
    rx_ = Rx::Idle;
    // No lock is needed for the parsing state: the port's serve thread uses it, and the stopping
    // thread only after joining that one.
    payload_.clear();
    {
        std::lock_guard<std::mutex> lk(mu_);
        pcDtr_ = false;
        pcLines_ = 0;
        riseMono_ = -1;
    }
    Notify();
}

// ---- Actions

void SimCard::SendFrameAlarm()
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Counted even if there is no connection to take it, as the result of Write is not used.
        ++counters_.frameAlarms;
    }
    if (command_)
        command_->Write("g");
}

void SimCard::SendTimeRequest()
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        ++counters_.timeRequests;
    }
    if (command_)
        command_->Write("a");
}

void SimCard::SendRaw(const std::string& bytes)
{
    if (command_)
        command_->Write(bytes);
}

void SimCard::Burst(int count, int gapMs)
{
    std::lock_guard<std::mutex> lk(mu_);
    // Times are on the steady clock, so setting the true time does not shift a burst. Three marks
    // with a gap of 10 fall at once, after 10 ms and after 20 ms; a negative gap counts as 0. The
    // scheduler looks only at the front, so a later burst waits behind one still running.
    const int64_t base = MonoNs();
    for (int k = 0; k < count; ++k)
        bursts_.push_back(base + static_cast<int64_t>(k) * std::max(gapMs, 0) * kNsPerMs);
    schedCv_.notify_all();
}

// ---- The second marks, frame alarms and NMEA output

void SimCard::DoMark(int64_t trueSecond, bool burst)
{
    bool dsr = false, imark = false;
    uint8_t lines = 0;
    {
        std::lock_guard<std::mutex> lk(mu_);
        dsr = cfg_.dsrMarks;
        imark = cfg_.iMarks;
        if (dsr) {
            // Each mark flips the level once, so the edge itself is the mark, rising and falling
            // in turn. SetLines sends only changes, so an unchanged level would send nothing.
            dtrLevel_ = !dtrLevel_;
            lines = static_cast<uint8_t>((dtrLevel_ ? kLineDtr : 0) | kLineRts);
        }
        Mark m;
        m.index = ++markCount_;
        m.trueNs = trueSecond;
        m.burst = burst;
        m.mono = MonoNs();
        // How far true time has already passed the marked moment.
        m.lateNs = TrueNowLocked() - trueSecond;
        // Stored before the line changes, so that a DTR rise in reply finds this mark in
        // OnCommandLines.
        marks_.push_back(m);
        if (marks_.size() > kMaxMarks)
            marks_.pop_front();
        ++counters_.marks;
    }
    if (dsr)
        command_->SetLines(lines);
    if (imark)
        command_->Write("i");
    Notify();
    // Burst marks do not stand for whole seconds and carry no sentences.
    if (!burst)
        EmitNmea(trueSecond);
}

void SimCard::EmitNmea(int64_t trueSecond)
{
    std::vector<std::string> sentences;
    bool secondPort = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Output that is switched off does not count as a skipped set.
        if (!nmeaOut_.enabled || nmeaOut_.codes.empty())
            return;
        sentences = BuildNmeaSentences(nmeaOut_.codes, ToCivil(trueSecond), cfg_.fix, cfg_.nmeaLineEnds);
        secondPort = nmeaOut_.secondPort;
    }
    bool sent = false;
    // Backlog times bits per byte gives the bits still to go. At 9600 baud and 10 bits, 959 queued
    // bytes still allow a new set and 960 do not.
    if (secondPort) {
        // A line too slow for a second's sentences skips a second rather
        // than fall ever further behind.
        if (nmea_ && nmea_->Connected() &&
            nmea_->Backlog() * cfg_.nmeaBitsPerByte < static_cast<size_t>(nmea_->Baud())) {
            std::string all;
            for (const std::string& s : sentences)
                all += s;
            sent = nmea_->Write(std::move(all));
        }
    } else if (command_->Connected()) {
        // Write stands to the left of the ||, so each sentence is tried even after an earlier one
        // was queued.
        for (const std::string& s : sentences)
            sent = command_->Write("h<" + s + ">") || sent;
    }
    std::lock_guard<std::mutex> lk(mu_);
    if (sent)
        ++counters_.nmeaSets;
    else
        ++counters_.nmeaSkipped;
}

void SimCard::SchedulerLoop()
{
    // Reads cfg_, so it must be called with mu_ held. INT64_MAX stands for no alarm.
    auto nextAlarmAfter = [this](int64_t t) -> int64_t {
        if (cfg_.frameAlarmPeriodMs <= 0)
            return INT64_MAX;
        const int64_t period = static_cast<int64_t>(cfg_.frameAlarmPeriodMs) * kNsPerMs;
        const int64_t phase = static_cast<int64_t>(cfg_.frameAlarmPhaseMs) * kNsPerMs % period;
        // The result is later than t, never equal to it. With a period of 1000 ms and a phase of
        // 200 ms, 3.5 s gives 4.2 s, and so does exactly 3.2 s.
        return (FloorDiv(t - phase, period) + 1) * period + phase;
    };
    std::unique_lock<std::mutex> lk(mu_);
    int64_t t = TrueNowLocked();
    // The first mark is the next full second; the one already under way gets none.
    int64_t nextMark = (FloorDiv(t, kNsPerSecond) + 1) * kNsPerSecond;
    int alarmPeriod = cfg_.frameAlarmPeriodMs, alarmPhase = cfg_.frameAlarmPhaseMs;
    int64_t nextAlarm = nextAlarmAfter(t);
    while (!stopping_) {
        t = TrueNowLocked();
        // Read together with t, so that waits worked out in true time can be added to it.
        const int64_t mono = MonoNs();
        // True time set back: the next mark is the next second from now.
        if (nextMark - t > kNsPerSecond)
            nextMark = (FloorDiv(t, kNsPerSecond) + 1) * kNsPerSecond;
        // An alarm more than one period away means that true time was set back, and it is planned
        // anew just as after a change of settings.
        if (alarmPeriod != cfg_.frameAlarmPeriodMs || alarmPhase != cfg_.frameAlarmPhaseMs ||
            (nextAlarm != INT64_MAX && nextAlarm - t > static_cast<int64_t>(alarmPeriod) * kNsPerMs)) {
            alarmPeriod = cfg_.frameAlarmPeriodMs;
            alarmPhase = cfg_.frameAlarmPhaseMs;
            nextAlarm = nextAlarmAfter(t);
        }
        if (t >= nextMark) {
            // After a jump forward, the second that has just begun.
            const int64_t second = FloorDiv(t, kNsPerSecond) * kNsPerSecond;
            // If true time jumps from 10.4 s to 15.2 s, one mark is made for second 15 and the
            // next is due at 16; seconds 11 to 14 get none.
            nextMark = second + kNsPerSecond;
            // DoMark takes mu_ itself. It also takes time, so the loop goes round and reads both
            // clocks again instead of using the old values.
            lk.unlock();
            DoMark(second, false);
            lk.lock();
            continue;
        }
        if (t >= nextAlarm) {
            // Planned before the lock is dropped, so the alarm just due is not sent twice.
            nextAlarm = nextAlarmAfter(t);
            lk.unlock();
            SendFrameAlarm();
            lk.lock();
            continue;
        }
        if (!bursts_.empty() && mono >= bursts_.front()) {
            bursts_.pop_front();
            lk.unlock();
            DoMark(t, true);
            lk.lock();
            continue;
        }
        // The remaining spans are in true time but the wait is in steady time. At 100 ppm a true
        // second passes in about 0.9999 s.
        const double rate = 1.0 + drift_ * 1e-6;
        int64_t wait = static_cast<int64_t>(static_cast<double>(nextMark - t) / rate);
        if (nextAlarm != INT64_MAX)
            wait = std::min(wait, static_cast<int64_t>(static_cast<double>(nextAlarm - t) / rate));
        if (!bursts_.empty())
            wait = std::min(wait, bursts_.front() - mono);
        // Re-read the clock now and then: the time source may be a clock that
        // is itself adjusted.
        wait = std::clamp<int64_t>(wait, 0, 250 * kNsPerMs);
        // A notification or a stray wake-up ends the wait early, and the loop then judges
        // everything afresh.
        schedCv_.wait_until(lk, MonoPoint(mono + wait));
    }
}

// ---- Observations

Status SimCard::GetStatus()
{
    std::lock_guard<std::mutex> lk(mu_);
    Status s = counters_;
    s.running = running_;
    s.trueNs = TrueNowLocked();
    s.ownNs = s.trueNs + cfg_.ownClockOffsetNs;
    s.pcLines = pcLines_;
    s.tcStatus = cfg_.status[0];
    // Uses the Locked builders because mu_ is already held, and builds uncorrupted answers,
    // leaving the counters and the random sequence alone.
    s.exchangeBytes =
        6 + TimeAnswerLocked(false).size() + StatusAnswerLocked(false).size() + FrameAnswerLocked(false).size();
    // The port's queue lock is taken inside mu_ here. That order holds because the port calls back
    // into the card with none of its own locks held.
    if (command_) {
        s.commandConnected = command_->Connected();
        s.commandServed = command_->Served();
        s.commandRefused = command_->Refused();
        s.commandBacklog = command_->Backlog();
    }
    if (nmea_) {
        s.nmeaConnected = nmea_->Connected();
        s.nmeaServed = nmea_->Served();
        s.nmeaRefused = nmea_->Refused();
        s.nmeaBacklog = nmea_->Backlog();
    }
    return s;
}

// Passing the last number already seen returns only newer records. They are copied, since old
// entries may be trimmed once the lock is gone.
std::vector<Record> SimCard::Records(uint64_t afterSeq) const
{
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<Record> out;
    for (const Record& r : records_)
        if (r.seq > afterSeq)
            out.push_back(r);
    return out;
}

std::vector<Mark> SimCard::Marks() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return {marks_.begin(), marks_.end()};
}

std::vector<DtrPulse> SimCard::Pulses() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return {pulses_.begin(), pulses_.end()};
}

std::optional<PcTime> SimCard::LastPcTime() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return pcTime_;
}

std::optional<TimeCodeConfig> SimCard::LastTimeCodeConfig() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return timeCodeConfig_;
}

NmeaOutput SimCard::Nmea() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return nmeaOut_;
}

// Finds the oldest record still held that is newer than afterSeq; letter 0 matches any, and out
// may be null.
bool SimCard::WaitForRecord(char letter, uint64_t afterSeq, int timeoutMs, Record* out)
{
    std::unique_lock<std::mutex> lk(mu_);
    // One deadline for the whole call, because changed_ is also notified for marks and line
    // changes, which must not prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (const Record& r : records_) {
            if (r.seq > afterSeq && (letter == 0 || r.letter == letter)) {
                if (out)
                    *out = r;
                return true;
            }
        }
        if (changed_.wait_until(lk, deadline) == std::cv_status::timeout) {
            // One last look: the record may have come with the time-out.
            for (const Record& r : records_)
                if (r.seq > afterSeq && (letter == 0 || r.letter == letter)) {
                    if (out)
                        *out = r;
                    return true;
                }
            return false;
        }
    }
}

bool SimCard::WaitFor(const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Called without mu_, so the condition may use locking methods such as GetStatus. It is
        // tested at least once, even with a time-out of 0.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::unique_lock<std::mutex> lk(mu_);
        // The short wait covers changes that notify nobody, and a notification that came between
        // the test and this wait.
        changed_.wait_for(lk, std::chrono::milliseconds(20));
    }
}

} // namespace vz::card
