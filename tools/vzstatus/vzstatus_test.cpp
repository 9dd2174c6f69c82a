// vzstatus against a fake service: a thread in this process that serves the
// pipe as the service does (header, optional data message, reply) with
// records the test chooses, or replies the service would never send.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vyr_platform.h"
#include "vzstatus_core.h"
#include "vzt.h"

namespace {

using namespace vzstatus;
using Bytes = std::vector<uint8_t>;

// Widens each byte to one wide character without decoding, so it is right only for plain ASCII
// names such as the test pipe names built here.
std::wstring Wide(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

// Builds a whole reply message: the header, then the record's bytes. The header's length counts
// the record alone, so two 32-bit words give a length of 8 in a message of 16 bytes. The record is
// copied by memcpy and so must be trivially copyable. An array passed here keeps its full size
// because it is taken by reference.
template <class T> Bytes Reply(uint32_t command, const T& record)
{
    Bytes b(sizeof(PIPE_CONTROL) + sizeof record);
    const PIPE_CONTROL h{command, sizeof record};
    std::memcpy(b.data(), &h, sizeof h);
    std::memcpy(b.data() + sizeof h, &record, sizeof record);
    return b;
}

// Gives the header by itself with length 0, the answer to a command that has no record to return.
Bytes HeaderOnly(uint32_t command)
{
    const PIPE_CONTROL h{command, 0};
    return Bytes(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + sizeof h);
}

// One request as the fake service saw it. The length is what the header announced and data is what
// then arrived, kept apart so that a test can compare the two.
struct Request {
    uint32_t command;
    uint32_t length;
    Bytes data;
};

// One pipe instance that serves one client at a time until it is destroyed.
// The responder gives the whole reply message; an empty one closes the
// connection without answering.
class FakeService {
public:
    using Responder = std::function<Bytes(const Request&)>;

    // A pipe that cannot be created throws nothing here: the handle stays invalid, no thread
    // starts, and the test learns of it from Running().
    FakeService(const std::string& name, Responder responder)
        : path_(L"\\\\.\\pipe\\" + Wide(name)), responder_(std::move(responder))
    {
        pipe_ = CreateNamedPipeW(path_.c_str(),
                                 PIPE_ACCESS_DUPLEX,                                    // requests in, replies out
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, // as the service's
                                 1,          // one instance: busy is testable
                                 1024, 1024, // out and in buffers
                                 5000,       // default wait
                                 nullptr);
        // The thread starts in the body, when every member has been constructed, because Serve
        // uses the lock and the request list, which are declared after the thread.
        if (pipe_ != INVALID_HANDLE_VALUE)
            thread_ = std::thread([this] { Serve(); });
    }

    // Stops the thread in a fixed order: raise the flag, connect once to end a waiting connect,
    // join, then close the handles. The responder may refer to the test's locals, so these must be
    // declared before the service in order to outlive the thread.
    ~FakeService()
    {
        if (pipe_ == INVALID_HANDLE_VALUE)
            return;
        // Set before the waking connect below, since Serve looks at the flag as soon as its
        // connect returns. The other way round, it could take the waking client for a real one and
        // wait for a header from it.
        stop_ = true;
        // Wakes a connect that waits for a client; the instance is busy for
        // a moment while it lets the last client go.
        HANDLE h = INVALID_HANDLE_VALUE;
        // Tries up to 500 times with 10 ms between, so about five seconds, and stops at the first
        // open that succeeds.
        for (int i = 0; i < 500 && h == INVALID_HANDLE_VALUE; ++i) {
            h = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE)
                Sleep(10);
        }
        // The join comes before the pipe is closed because Serve still uses that handle, and
        // because destroying a thread that is still joinable ends the process.
        thread_.join();
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        CloseHandle(pipe_);
    }

    bool Running() const { return pipe_ != INVALID_HANDLE_VALUE; }

    // Returns a copy made under the lock, since the service thread may append at the same time. A
    // request is stored before its reply is written, so a caller that has received a reply finds
    // its request here.
    std::vector<Request> Requests()
    {
        std::lock_guard<std::mutex> lock(requestsLock_);
        return requests_;
    }

private:
    // The outer loop takes one client after another, and the inner loop answers requests on one
    // connection until the client leaves or a step fails. One client can therefore send several
    // commands without connecting again.
    void Serve()
    {
        // Stop is asked by a client that connects only to wake the connect.
        for (;;) {
            // The connect is tried first and the flag is read after it, so the client made by the
            // destructor ends the loop instead of being served.
            if (!ConnectNamedPipeW() || stop_)
                break;
            for (;;) {
                uint8_t buffer[2048];
                DWORD n = 0;
                // In message mode one read returns at most one message, so a header arrives alone
                // even if its data message is already queued. A closed client makes the read fail,
                // and a message of any other size than the header drops the connection.
                if (!ReadFile(pipe_, buffer, sizeof buffer, &n, nullptr) || n != sizeof(PIPE_CONTROL))
                    break;
                Request r{};
                PIPE_CONTROL h{};
                std::memcpy(&h, buffer, sizeof h);
                r.command = h.command;
                r.length = h.length;
                if (h.length) {
                    // A data message is read only when the header announced one. Without that test
                    // a plain query would leave the thread waiting here for a message that the
                    // client does not send, and the client waiting for its reply.
                    if (!ReadFile(pipe_, buffer, sizeof buffer, &n, nullptr) || n == 0)
                        break;
                    r.data.assign(buffer, buffer + n);
                }
                {
                    // The request is recorded before the responder runs, so it is listed even when
                    // the responder blocks or gives no answer. The lock is held only for the
                    // append, not while the responder works.
                    std::lock_guard<std::mutex> lock(requestsLock_);
                    requests_.push_back(r);
                }
                const Bytes reply = responder_(r);
                // An empty reply leaves the inner loop, and the disconnect below is what the
                // client then sees in place of an answer.
                if (reply.empty())
                    break;
                // One write makes one message, so header and record reach the client together.
                if (!WriteFile(pipe_, reply.data(), static_cast<DWORD>(reply.size()), &n, nullptr))
                    break;
            }
            // The single instance must be disconnected before it can take another client. Until
            // the next connect call, a new client finds the pipe busy.
            DisconnectNamedPipe(pipe_);
        }
    }

    // A client may open the pipe between its creation, or the last disconnect, and this call. The
    // system then reports failure with ERROR_PIPE_CONNECTED although the client is there, so that
    // case counts as success.
    bool ConnectNamedPipeW() { return ConnectNamedPipe(pipe_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED; }

    std::wstring path_;
    Responder responder_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    // Atomic because the destructor writes it in the test's thread while Serve reads it in its
    // own.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards requests_, which Serve appends to and Requests() copies from another thread.
    std::mutex requestsLock_;
    std::vector<Request> requests_;
};

// Takes the date in reading order, but the record holds the weekday between month and day, so the
// arguments are reordered here. The weekday defaults to 0; a test that wants one passes it last,
// as 1 for Monday, 2026-12-14.
WCATIME Wca(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms = 0, uint16_t dow = 0)
{
    return WCATIME{y, mo, dow, d, h, mi, s, ms, 0};
}

// Reorders like Wca, with the weekday word fixed at 0.
WIRE_SYSTEMTIME Sys(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms = 0)
{
    return WIRE_SYSTEMTIME{y, mo, 0, d, h, mi, s, ms};
}

struct Result {
    int code;
    std::string out;
    std::string err;
};

// Holds one record for each query command. A test changes a record and calls Run, and the service
// thread copies the record into its reply. Run returns after the tool is done with the reply, so
// changes made between runs do not meet a read in the service thread.
class Vzstatus : public ::testing::Test {
protected:
    // Answers every command as a service with the test's records does.
    Bytes Answer(const Request& r)
    {
        switch (r.command) {
        case kCmdPing: {
            const uint32_t words[2] = {1, 2};
            return Reply(r.command, words);
        }
        case kCmdHistory:
            return Reply(r.command, history);
        case kCmdCurrentTime:
            return Reply(r.command, now);
        case kCmdStatistics:
            return Reply(r.command, stats);
        case kCmdFirmware:
            return Reply(r.command, firmware);
        case kCmdLockStatus:
            return Reply(r.command, lock);
        // Echo, recalibrate and set-card-time end up here: they get a header with their own
        // command number and no record.
        default:
            return HeaderOnly(r.command);
        }
    }

    // Runs the tool's own code inside the test process, parsing and then executing, with both
    // output streams collected in strings. An empty pipe argument stands for the fixture's own
    // pipe.
    Result Run(std::vector<std::string> args, const std::string& pipe = "")
    {
        args.push_back("--pipe");
        args.push_back(pipe.empty() ? name : pipe);
        Options o;
        Result r{};
        r.code = ParseArgs(args, o, r.out, r.err);
        // A negative code from the parser means the options are good and the command is still to
        // be run. Zero or more is already the exit status, as after --help or a usage error, and
        // then nothing is executed.
        if (r.code < 0)
            r.code = Execute(o, r.out, r.err);
        return r;
    }

    vzt::TempRoot root;
    // Needs root, so it must stay declared after it: members are initialised in the order of their
    // declaration.
    std::string name = root.Unique("vzstatus");
    VYRSYNC_IPC_CURTIME now{};
    TIMESET_HISTORY history{};
    ZIDI_STATISTICS stats{};
    FIRMWARE_VERSION firmware{};
    API_LAST_LOCK_STATUS lock{};
};

// Reports a missing part together with the whole text and lets the test go on, so one run can show
// several mismatches.
void ExpectHas(const std::string& text, const std::string& part)
{
    EXPECT_NE(std::string::npos, text.find(part)) << "'" << part << "' not in:\n" << text;
}

// Runs the default command once for each pair of state and reason. State 0 exits with success and
// the others with a problem. Values the tool does not know are shown with their number instead of
// being refused.
TEST_F(Vzstatus, StatusShowsStateReasonAndTimesInWords)
{
    FakeService service(name, [this](const Request& r) { return Answer(r); });
    ASSERT_TRUE(service.Running());
    struct Case {
        uint8_t state, reason;
        const char* stateText;
        const char* reasonText;
        int code;
    } cases[] = {
        {0, 0, "State:              synchronised", "Reason:             none", kExitOk},
        {1, 1, "State:              fault", "Reason:             no valid time code or no lock", kExitProblem},
        {1, 2, "State:              fault", "watchdog alarm: no time code for more than three minutes", kExitProblem},
        {2, 5, "State:              clock not yet set", "clock not set since the service started", kExitProblem},
        {1, 4, "State:              fault", "unknown reason (4)", kExitProblem},
        {7, 9, "unknown state (7)", "unknown reason (9)", kExitProblem},
    };
    now.secondsSinceTimeCode = 3;
    now.lastTimeCode = Wca(2026, 12, 14, 20, 45, 23);
    // The weekday comes from the date: the record's own word is 0 within
    // the first second after a time code.
    now.estimatedUtc = Wca(2026, 12, 14, 20, 45, 26, 125, 0);
    now.estimatedLocal = Sys(2026, 12, 14, 21, 45, 26, 125);
    for (const Case& c : cases) {
        // Packs both numbers into the trace of a failure: state 2 with reason 5 appears as 25.
        SCOPED_TRACE(int(c.state) * 10 + c.reason);
        now.state = c.state;
        now.reason = c.reason;
        const Result r = Run({});
        EXPECT_EQ(c.code, r.code) << r.err;
        ExpectHas(r.out, c.stateText);
        ExpectHas(r.out, c.reasonText);
        ExpectHas(r.out, "Estimated time:     2026-12-14 20:45:26.125 UTC (Monday)");
        ExpectHas(r.out, "Local time:         2026-12-14 21:45:26.125");
        ExpectHas(r.out, "Since time code:    3 s");
        ExpectHas(r.out, "Last time code:     2026-12-14 20:45:23 UTC");
    }
    const auto requests = service.Requests();
    // Each run sends exactly one request, so there are as many requests as cases. The size is
    // asserted first because the lines below index the list.
    ASSERT_EQ(std::size(cases), requests.size());
    EXPECT_EQ(kCmdCurrentTime, requests[0].command);
    EXPECT_EQ(0u, requests[0].length);
}

TEST_F(Vzstatus, StatusBeforeTheFirstTimeCodeAndWithoutLocalTime)
{
    FakeService service(name, [this](const Request& r) { return Answer(r); });
    // The time records are still all zeros here, which the tool must take as not set instead of
    // printing as a date.
    now.state = 2;
    now.reason = 5;
    now.secondsSinceTimeCode = 4000000; // from a top-of-second stamp never set
    Result r = Run({"status"});
    EXPECT_EQ(kExitProblem, r.code);
    ExpectHas(r.out, "Last time code:     none received since service started");
    // The seconds count has no meaning without a last time code, so the number must not reach the
    // text, and the JSON below gives null for it.
    EXPECT_EQ(std::string::npos, r.out.find("4000000")) << r.out;
    r = Run({"--json"});
    EXPECT_EQ("{\"state\":2,\"state_text\":\"clock not yet set\",\"reason\":5,\"reason_text\":\"clock not set since "
              "the service started\",\"seconds_since_time_code\":null,\"last_time_code\":null,\"estimated_utc\":null,"
              "\"estimated_local\":null}\n",
              r.out);

    // A time the local conversion rejected comes as zeros.
    now.state = 0;
    now.reason = 0;
    // Zero seconds with a time code present is a real age, so the JSON must say 0 here where it
    // said null above.
    now.secondsSinceTimeCode = 0;
    now.lastTimeCode = Wca(2026, 3, 29, 1, 0, 0);
    now.estimatedUtc = Wca(2026, 3, 29, 1, 0, 0, 400, 0);
    r = Run({"--json"});
    EXPECT_EQ(kExitOk, r.code);
    EXPECT_EQ("{\"state\":0,\"state_text\":\"synchronised\",\"reason\":0,\"reason_text\":\"none\","
              "\"seconds_since_time_code\":0,\"last_time_code\":\"2026-03-29T01:00:00Z\",\"estimated_utc\":\"2026-03-"
              "29T01:00:00.400Z\",\"estimated_local\":null}\n",
              r.out);
    r = Run({});
    ExpectHas(r.out, "Local time:         unavailable");
    ExpectHas(r.out, "2026-03-29 01:00:00.400 UTC (Sunday)");
    // The two dates test the century rule of the calendar. 2000 has a 29 February, a Tuesday; 2100
    // has none, so 1 March 2100 is a Monday and would come out as Tuesday if a leap day were
    // counted.
    now.estimatedUtc = Wca(2000, 2, 29, 0, 0, 0);
    ExpectHas(Run({}).out, "(Tuesday)");
    now.estimatedUtc = Wca(2100, 3, 1, 0, 0, 0);
    ExpectHas(Run({}).out, "(Monday)");
}

TEST_F(Vzstatus, HistoryIsATableNewestFirst)
{
    FakeService service(name, [this](const Request& r) { return Answer(r); });
    // Index 0 is the newest entry and is printed as row 1.
    history.count = 2;
    history.sourceTime[0] = Wca(2026, 12, 14, 20, 45, 24);
    // The milliseconds of the set time are the latency: 18 here appears in the latency column and
    // as latency_ms, while the set time itself is printed to the second.
    history.setTime[0] = Wca(2026, 12, 14, 20, 45, 24, 18, 1);
    history.systemTimeAfter[0] = Sys(2026, 12, 14, 20, 45, 24, 19);
    history.sourceTime[1] = Wca(2026, 12, 14, 20, 45, 23);
    history.setTime[1] = Wca(2026, 12, 14, 20, 45, 23, 250, 1);
    history.systemTimeAfter[1] = Sys(2026, 12, 14, 20, 45, 23, 251);
    Result r = Run({"history"});
    EXPECT_EQ(kExitOk, r.code) << r.err;
    ExpectHas(r.out, "(2 of 10 kept)");
    ExpectHas(r.out, "   1  2026-12-14 20:45:24  2026-12-14 20:45:24          18  2026-12-14 20:45:24.019\n"
                     "   2  2026-12-14 20:45:23  2026-12-14 20:45:23         250  2026-12-14 20:45:23.251\n");
    r = Run({"history", "--json"});
    EXPECT_EQ(
        "{\"count\":2,\"entries\":[{\"source_time\":\"2026-12-14T20:45:24\",\"set_time\":\"2026-12-14T20:45:24Z\","
        "\"latency_ms\":18,\"system_time_after\":\"2026-12-14T20:45:24.019Z\"},{\"source_time\":\"2026-12-"
        "14T20:45:23\",\"set_time\":\"2026-12-14T20:45:23Z\",\"latency_ms\":250,\"system_time_after\":\"2026-12-"
        "14T20:45:23.251Z\"}]}\n",
        r.out);

    // An empty history is a normal answer with a sentence of its own, not an error.
    history.count = 0;
    EXPECT_EQ("No clock settings since the service started.\n", Run({"history"}).out);
    // One more than the ten entries kept. The count comes from the other side of the pipe, so it
    // has to be checked before it is used to walk the entries.
    history.count = 11;
    r = Run({"history"});
    EXPECT_EQ(kExitProblem, r.code);
    ExpectHas(r.err, "malformed: a history of 11 entries");
}

TEST_F(Vzstatus, StatsShowCountsAndTheLastTimeCode)
{
    FakeService service(name, [this](const Request& r) { return Answer(r); });
    stats.serviceStart = Sys(2026, 12, 14, 20, 45, 19, 125);
    stats.corrections = 12;
    stats.watchdogAlarms = 1;
    stats.timeCodeType = 1;
    // SMPTE 12:48:54 frame 29, units first.
    const uint8_t digits[16] = {9, 1, 2, 0, 4, 3, 5, 3, 8, 5, 4, 0, 2, 3, 1, 6};
    // The frame time uses every second digit, units before tens: 9 and 2 give frame 29, 4 and 5
    // give 54 seconds, 8 and 4 give 48 minutes, 2 and 1 give 12 hours. The digits between them
    // appear in the list but not in the time.
    std::memcpy(stats.digits, digits, 16);
    Result r = Run({"stats"});
    EXPECT_EQ(kExitOk, r.code) << r.err;
    EXPECT_EQ("Service started:    2026-12-14 20:45:19.125 UTC\n"
              "Clock corrections:  12\n"
              "Watchdog alarms:    1\n"
              "Last time code:     SMPTE\n"
              "  digits:           9 1 2 0 4 3 5 3 8 5 4 0 2 3 1 6\n"
              "  frame time:       12:48:54 frame 29\n",
              r.out);
    r = Run({"stats", "--json"});
    EXPECT_EQ("{\"service_start\":\"2026-12-14T20:45:19.125Z\",\"corrections\":12,\"watchdog_alarms\":1,"
              "\"time_code_type\":1,\"time_code_type_text\":\"SMPTE\",\"digits\":[9,1,2,0,4,3,5,3,8,5,4,0,2,3,1,6]}\n",
              r.out);

    // After a lock change the service clears the type and digits.
    stats.timeCodeType = 0x8000;
    std::memset(stats.digits, 0, 16);
    // With this type the text names no code and leaves out the digits line, so a row of zeros
    // cannot be mistaken for a time of midnight.
    r = Run({"stats"});
    ExpectHas(r.out, "Last time code:     none since the last lock change\n");
    EXPECT_EQ(std::string::npos, r.out.find("digits")) << r.out;
}

TEST_F(Vzstatus, FirmwareAndLock)
{
    FakeService service(name, [this](const Request& r) { return Answer(r); });
    // The record is still all zeros, which the tool takes as a version that was never read. The
    // JSON tells the two cases apart by its read field.
    EXPECT_EQ("Card firmware:      0.0.0 (not read: no card answered when the service started)\n",
              Run({"firmware"}).out);
    firmware = {2, 7, 13};
    EXPECT_EQ("Card firmware:      2.7.13\n", Run({"firmware"}).out);
    EXPECT_EQ("{\"major\":2,\"minor\":7,\"revision\":13,\"read\":true}\n", Run({"firmware", "--json"}).out);

    struct Case {
        uint8_t status;
        const char* words;
    } cases[] = {{3, "locked"}, {4, "locked"}, {0, "not locked"}, {2, "not locked"}, {5, "not locked"}};
    // Statuses 3 and 4 count as locked and the other three tried here do not. The exit status is
    // success either way, since lock only reports what it finds.
    for (const Case& c : cases) {
        // The first byte is the time code status and the other nine are shown as they come. The
        // 255 shows that bytes are printed as unsigned numbers and not as characters.
        lock = {{c.status, 1, 2, 3, 4, 255, 6, 7, 8, 9}};
        const Result r = Run({"lock"});
        EXPECT_EQ(kExitOk, r.code);
        EXPECT_EQ(std::string("Time code lock:     ") + c.words + " (time code status " + std::to_string(c.status) +
                      ")\nLock status bytes:  " + std::to_string(c.status) + " 1 2 3 4 255 6 7 8 9\n",
                  r.out);
    }
    lock = {{4, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    EXPECT_EQ("{\"locked\":true,\"time_code_status\":4,\"bytes\":[4,0,0,0,0,0,0,0,0,1]}\n",
              Run({"lock", "--json"}).out);
}

TEST_F(Vzstatus, PingAsksTwentyAndTwentyFour)
{
    FakeService service(name, [this](const Request& r) { return Answer(r); });
    Result r = Run({"ping"});
    EXPECT_EQ(kExitOk, r.code) << r.err;
    ExpectHas(r.out, "The service answers on \\\\.\\pipe\\" + name);
    // Taken before the second run, so the list holds the two commands of a single ping: one
    // answered with a record, the other with a bare header.
    const auto requests = service.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(kCmdPing, requests[0].command);
    EXPECT_EQ(kCmdEcho, requests[1].command);
    r = Run({"ping", "--json"});
    // The time itself is left out of the comparison because it differs from run to run.
    ExpectHas(r.out, "\"answers\":true,\"round_trip_ms\":");
}

TEST_F(Vzstatus, RequestsSayThatARefusalLooksTheSame)
{
    FakeService service(name, [this](const Request& r) { return Answer(r); });
    Result r = Run({"recalibrate"});
    EXPECT_EQ(kExitOk, r.code) << r.err;
    ExpectHas(r.out, "The service took the recalibration request.\n");
    ExpectHas(r.out, "alike when it carried a request out and when it refused it");
    r = Run({"set-card-time", "2028-02-29T23:59:58.250", "--json"});
    EXPECT_EQ(kExitOk, r.code) << r.err;
    // The reply is a bare header that carries no outcome, so the JSON gives null for carried_out
    // instead of claiming true or false.
    EXPECT_EQ("{\"request\":\"card time\",\"delivered\":true,\"carried_out\":null}\n", r.out);

    const auto requests = service.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(kCmdRecalibrate, requests[0].command);
    EXPECT_EQ(0u, requests[0].length);
    EXPECT_TRUE(requests[0].data.empty());
    EXPECT_EQ(kCmdSetCardTime, requests[1].command);
    // The header announces the data message, which is the 28-byte record.
    EXPECT_EQ(28u, requests[1].length);
    ASSERT_EQ(28u, requests[1].data.size());
    // The words in the order they are sent, with the weekday as 0 between month and day. They fill
    // 16 of the 28 bytes.
    const uint16_t want[8] = {2028, 2, 0, 29, 23, 59, 58, 250};
    uint16_t got[8];
    std::memcpy(got, requests[1].data.data(), sizeof got);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(want[i], got[i]) << "word " << i;
    // The 12 bytes after the time must go out as zeros.
    for (size_t i = 16; i < 28; ++i)
        EXPECT_EQ(0, requests[1].data[i]);
}

TEST_F(Vzstatus, MalformedRepliesAreNamed)
{
    Bytes reply;
    // The responder holds a reference to reply, so each assignment below changes what the next run
    // receives. It is declared before the service because the service's thread reads it until the
    // join.
    FakeService service(name, [&](const Request&) { return reply; });
    struct Case {
        const char* what;
        Bytes reply;
        const char* complaint;
    } cases[] = {
        {"short", {22, 0, 0, 0}, "malformed: a reply of 4 bytes, shorter than its header"},
        {"other command", Reply(23, now), "malformed: a reply to command 23 instead of 22"},
        {"length lies",
         [] {
             Bytes b = Reply(22, VYRSYNC_IPC_CURTIME{});
             // Changes the lowest byte of the header's length from 68 to 60 while the message
             // keeps its 68 bytes of record, so only the announcement is wrong.
             b[4] = 60;
             return b;
         }(),
         "malformed: a reply announcing 60 bytes with 68"},
        {"wrong size", Reply(22, ZIDI_STATISTICS{}.reserved3),
         "malformed: a reply to command 22 of 16 bytes instead of 68"},
        {"longer than the buffer", Bytes(3000, 0), "malformed: a reply to command 0 instead of 22"},
        {"no answer", {}, "the service closed the connection without answering"},
    };
    // The checks have an order, which the cases depend on: first the header's size, then the
    // command, then the announced length, then the size expected for the command. The 3000 zero
    // bytes are wrong in command and length alike and are reported for the command.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reply = c.reply;
        Result r = Run({"status"});
        EXPECT_EQ(kExitProblem, r.code);
        ExpectHas(r.err, c.complaint);
        r = Run({"status", "--json"});
        ExpectHas(r.out, "{\"error\":");
    }
    // The long reply was read whole, in parts, before it was judged.
    reply = Bytes(3000, 0);
    // 2992 is 3000 less the 8 bytes of the header. With command and length now consistent, the
    // reply passes the earlier checks and fails on the expected record size of 68.
    const PIPE_CONTROL h{22, 2992};
    std::memcpy(reply.data(), &h, sizeof h);
    ExpectHas(Run({"status"}).err, "malformed: a reply to command 22 of 2992 bytes instead of 68");

    // A ping must answer 1, 2.
    const uint32_t words[2] = {2, 1};
    reply = Reply(20, words);
    ExpectHas(Run({"ping"}).err, "a ping answered 2, 1 instead of 1, 2");
    // The layout of this reply is right, so the complaint comes from comparing the two values and
    // not from the checks on the message.
    ExpectHas(Run({"ping", "--json"}).out, "{\"error\":\"the service's reply is malformed: a ping answered 2, 1");
}

TEST_F(Vzstatus, NoServiceAndBusyService)
{
    // No FakeService exists yet in this test, so there is no pipe of this name to open. It is
    // created only after these two runs.
    Result r = Run({"status"});
    EXPECT_EQ(kExitProblem, r.code);
    EXPECT_EQ("vzstatus: the time synchronization service is not running (no pipe \\\\.\\pipe\\" + name + ")\n", r.err);
    r = Run({"lock", "--json"});
    ExpectHas(r.out, "{\"error\":\"the time synchronization service is not running");
    EXPECT_EQ(kExitProblem, r.code);

    FakeService service(name, [this](const Request& rq) { return Answer(rq); });
    const std::wstring path = L"\\\\.\\pipe\\" + Wide(name);
    // This client holds the only instance.
    HANDLE holder = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // The open may come before the service thread has reached its connect, which Serve accepts as
    // a connected client. The test must stop if it fails, because a free instance would serve the
    // next run instead of being busy.
    ASSERT_NE(INVALID_HANDLE_VALUE, holder) << GetLastError();
    // The short time-out bounds the wait for a free instance, which the holder keeps taken for the
    // whole run.
    r = Run({"status", "--timeout", "300"});
    EXPECT_EQ(kExitProblem, r.code);
    ExpectHas(r.err, "the service is busy: every instance of \\\\.\\pipe\\" + name + " stayed taken by other clients");
    // Once it is free again the next client is served, waiting for the
    // instance to be offered anew.
    CloseHandle(holder);
    r = Run({"firmware"});
    EXPECT_EQ(kExitOk, r.code) << r.err;
}

TEST_F(Vzstatus, AServiceThatTakesARequestButNeverAnswers)
{
    // The service thread is stuck (in a call into the card, say): the tool
    // must give up after its time-out instead of hanging.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The event is of the manual-reset kind and stays set once signalled, so the responder passes
    // whether it waits before or after the signal.
    ASSERT_NE(nullptr, release);
    {
        // The inner block makes the service's destructor join its thread before the event handle
        // is closed. The ten-second limit lets the thread end even if the event were never set.
        FakeService service(name, [&](const Request& rq) {
            WaitForSingleObject(release, 10000);
            return Answer(rq);
        });
        const Result r = Run({"status", "--json", "--timeout", "300"});
        EXPECT_EQ(kExitProblem, r.code);
        ExpectHas(r.out, "{\"error\":\"the service took the request");
        // With --json the error goes to both streams, as JSON on standard output and as a sentence
        // on standard error.
        ExpectHas(r.err, "the service took the request on \\\\.\\pipe\\" + name +
                             " but did not answer (no answer within 300 ms)");
        // Must come before the block ends: the destructor joins a thread that may still be in the
        // responder, and would otherwise wait for the rest of its ten seconds.
        SetEvent(release);
    }
    CloseHandle(release);
}

TEST(VzstatusArgs, UsageErrorsAndHelp)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* text; // in standard output for 0, standard error else
    } cases[] = {
        {{"--help"}, kExitOk, "Exit status: 0 done; 1 the service is not running"},
        {{"history", "--help"}, kExitOk, "Usage: vzstatus history"},
        {{"set-card-time", "--help"}, kExitOk, "The service decides whether"},
        {{"frobnicate"}, kExitUsage, "unknown command 'frobnicate'"},
        {{"--verbose"}, kExitUsage, "unknown option '--verbose'"},
        {{"--pipe"}, kExitUsage, "--pipe needs a value"},
        {{"--pipe", "\\\\.\\pipe\\X"}, kExitUsage, "a pipe name is a plain name"},
        {{"--timeout", "soon"}, kExitUsage, "--timeout takes milliseconds"},
        {{"--timeout", "-1"}, kExitUsage, "--timeout takes milliseconds"},
        {{"status", "now"}, kExitUsage, "'now' is not an argument of status"},
        {{"set-card-time"}, kExitUsage, "set-card-time needs one date and time"},
        {{"set-card-time", "2026-13-01T00:00:00"}, kExitUsage, "is not a date and time"},
        {{"recalibrate", "--watch"}, kExitUsage, "--watch is for queries"},
    };
    for (const Case& c : cases) {
        Options o;
        std::string out, err;
        const int code = ParseArgs(c.args, o, out, err);
        EXPECT_EQ(c.code, code) << c.args[0];
        // Chooses the stream by the expected code: help is ordinary output, while usage errors
        // belong on standard error.
        ExpectHas(c.code == kExitOk ? out : err, c.text);
    }
    Options o;
    std::string out, err;
    // Options may stand on either side of the command, and -1 tells the caller to go on and
    // execute.
    EXPECT_EQ(-1, ParseArgs({"--json", "stats", "--watch", "--timeout", "250", "--pipe", "OTHER"}, o, out, err));
    EXPECT_EQ("stats", o.command);
    EXPECT_TRUE(o.json && o.watch);
    EXPECT_EQ(250u, o.timeoutMs);
    EXPECT_EQ("OTHER", o.pipe);
    Options d;
    // No arguments at all is valid and means a status query with the default pipe and time-out.
    EXPECT_EQ(-1, ParseArgs({}, d, out, err));
    EXPECT_EQ("status", d.command);
    EXPECT_EQ("VYRSYNC_PIPE", d.pipe);
    EXPECT_EQ(5000u, d.timeoutMs);
}

TEST(VzstatusArgs, CardTimes)
{
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"2026-12-14T20:45:23", true},      {"2026-12-14T20:45:23.007", true}, {"1900-01-01T00:00:00", true},
        {"2100-12-31T23:59:59.999", true},  {"2024-02-29T12:00:00", true},     {"2100-02-29T12:00:00", false},
        {"2026-02-29T12:00:00", false},     {"1899-12-31T23:59:59", false},    {"2101-01-01T00:00:00", false},
        {"2026-04-31T00:00:00", false},     {"2026-12-14T24:00:00", false},    {"2026-12-14T23:60:00", false},
        {"2026-12-14T23:59:60", false},     {"2026-12-14 20:45:23", false},    {"2026-12-14T20:45:23.5", false},
        {"2026-12-14T20:45:23,500", false}, {"2026-1-14T20:45:23", false},     {"", false},
    };
    // The cases mark the edges: years 1900 to 2100 are taken, and 2100 has no leap day. A fraction
    // needs a point and three digits, the separator must be T, months take two digits, and hour 24
    // and second 60 are refused.
    for (const Case& c : cases) {
        VYRSYNC_IPC_SETTIME t{};
        EXPECT_EQ(c.ok, ParseCardTime(c.text, t)) << c.text;
    }
    VYRSYNC_IPC_SETTIME t{};
    ASSERT_TRUE(ParseCardTime("2026-12-14T20:45:23.007", t));
    EXPECT_EQ(2026, t.year);
    EXPECT_EQ(12, t.month);
    EXPECT_EQ(14, t.day);
    EXPECT_EQ(20, t.hour);
    EXPECT_EQ(45, t.minute);
    EXPECT_EQ(23, t.second);
    // The fraction is read as a count of milliseconds, so .007 gives 7.
    EXPECT_EQ(7, t.milliseconds);
}

std::string ReadAll(const std::string& path)
{
    // Read in binary so that the comparison sees the line ends as they were written. A file that
    // cannot be opened gives an empty string.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A service a few seconds into its run, slewing: the records the metrics
// are made of.
void FillRunningService(VYRSYNC_IPC_CURTIME& now, TIMESET_HISTORY& history, ZIDI_STATISTICS& stats,
                        API_LAST_LOCK_STATUS& lock)
{
    now.state = 0;
    now.reason = 0;
    now.secondsSinceTimeCode = 1;
    now.lastTimeCode = Wca(2026, 12, 14, 20, 45, 23);
    // Only entry 0 is filled below; entry 1 stays as the fixture made it. The metrics describe the
    // last correction, which is the newest entry.
    history.count = 2;
    // The set time's milliseconds are the latency (18 ms); the clock read
    // 1.75 ms ahead of the card right after.
    history.setTime[0] = Wca(2026, 12, 14, 20, 45, 23, 18, 1);
    // The offset is this time less the set time: 23.020 less 23.018 seconds gives the 0.002000
    // that the metrics test expects.
    history.systemTimeAfter[0] = Sys(2026, 12, 14, 20, 45, 23, 20);
    stats.serviceStart = Sys(2026, 12, 14, 20, 45, 19, 125);
    stats.corrections = 17;
    stats.watchdogAlarms = 2;
    stats.timeCodeType = 3;
    lock.bytes[0] = 3;
}

#ifndef _WIN32
// Runs COMMAND by the shell; its exit status, with its output in OUT.
int Shell(const std::string& command, std::string& out)
{
    out.clear();
    // Standard error is merged into the output, so a failing assertion can print the program's own
    // complaint.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    const int status = pclose(p);
    // A command ended by a signal has no exit status and gives -1, as does a shell that could not
    // be started, so neither can pass for a success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Installed(const char* program)
{
    std::string out;
    // The shell's command -v exits with 0 when it finds the program, and what it prints is not
    // needed.
    return Shell(std::string("command -v ") + program, out) == 0;
}
#endif

TEST_F(Vzstatus, MetricsShowTheServicesStateForPrometheus)
{
    FakeService service(name, [this](const Request& r) { return Answer(r); });
    FillRunningService(now, history, stats, lock);
    const Result r = Run({"metrics"});
    ASSERT_EQ(kExitOk, r.code) << r.err;
    // Pairs of a TYPE line and its sample are searched as one string, so they must stand directly
    // after each other. The timestamps are Unix seconds in UTC: 20:45:23.020 on 2026-12-14 is
    // 1797281123.020000.
    for (const char* line : {
             "# TYPE vyrzidi_up gauge\nvyrzidi_up 1\n",
             "vyrzidi_synchronised 1\n",
             "vyrzidi_sync_state 0\n",
             "vyrzidi_sync_reason 0\n",
             "vyrzidi_sync_info{state=\"synchronised\",reason=\"none\"} 1\n",
             "vyrzidi_time_code_age_seconds 1\n",
             "vyrzidi_last_correction_latency_seconds 0.018000\n",
             "vyrzidi_last_correction_offset_seconds 0.002000\n",
             "vyrzidi_last_correction_timestamp_seconds 1797281123.020000\n",
             "# TYPE vyrzidi_corrections_total counter\nvyrzidi_corrections_total 17\n",
             "# TYPE vyrzidi_watchdog_alarms_total counter\nvyrzidi_watchdog_alarms_total 2\n",
             "vyrzidi_card_locked 1\n",
             "vyrzidi_card_time_code_status 3\n",
             "vyrzidi_card_link_up 1\n",
             "vyrzidi_service_start_time_seconds 1797281119.125000\n",
         })
        ExpectHas(r.out, line);

    // A fault: not synchronised, its reason, the card unlocked, its link
    // gone (no time code for ten seconds), and no correction yet.
    now.state = 1;
    now.reason = 1;
    now.secondsSinceTimeCode = 10;
    history.count = 0;
    lock.bytes[0] = 2;
    const Result fault = Run({"metrics"});
    // Unlike status, metrics exits with success during a fault, because the fault is carried by
    // the values and the scrape itself worked.
    ASSERT_EQ(kExitOk, fault.code) << fault.err;
    for (const char* line :
         {"vyrzidi_synchronised 0\n", "vyrzidi_sync_reason 1\n", "reason=\"no valid time code or no lock\"} 1\n",
          "vyrzidi_card_locked 0\n", "vyrzidi_card_link_up 0\n"})
        ExpectHas(fault.out, line);
    // Without a correction the metrics about the last one are left out altogether, since a zero
    // would read as a measured value.
    EXPECT_EQ(std::string::npos, fault.out.find("vyrzidi_last_correction")) << fault.out;
    // One connection for all four records.
    EXPECT_EQ(8u, service.Requests().size());
}

TEST_F(Vzstatus, MetricsFileIsReplacedAndSaysWhenTheServiceIsDown)
{
    const std::string file = root.Path() + "/vyrzidi.prom";
    {
        // The block ends the service before the second run, which then finds no pipe under the
        // same name.
        FakeService service(name, [this](const Request& r) { return Answer(r); });
        FillRunningService(now, history, stats, lock);
        const Result r = Run({"metrics", "--output", file});
        ASSERT_EQ(kExitOk, r.code) << r.err;
        EXPECT_EQ("", r.out);
        ExpectHas(ReadAll(file), "vyrzidi_corrections_total 17\n");
    }
    // The service gone: the file says so, with nothing of the last run left.
    const Result down = Run({"metrics", "--output", file});
    // A service that is down is a result to publish and not a failure of the command, so the exit
    // status stays 0 as long as the file could be written.
    EXPECT_EQ(kExitOk, down.code);
    ExpectHas(down.err, "not running");
    const std::string text = ReadAll(file);
    EXPECT_EQ("# HELP vyrzidi_up Whether the time synchronization service answered on its pipe (1) or not (0).\n"
              "# TYPE vyrzidi_up gauge\nvyrzidi_up 0\n",
              text);
    // The new text goes through a temporary file beside the target, which must be gone once the
    // target is in place.
    std::ifstream temporary(file + ".tmp");
    EXPECT_FALSE(temporary.good()) << "the temporary file stays behind";
    // A folder that is not there cannot take the file.
    EXPECT_EQ(kExitProblem, Run({"metrics", "--output", root.Path() + "/no/such/vyrzidi.prom"}).code);
}

TEST(VzstatusArgs, MetricsOptions)
{
    struct Case {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"metrics", "--json"}, kExitUsage},
        {{"metrics", "--watch"}, kExitUsage},
        {{"status", "--output", "x.prom"}, kExitUsage},
        {{"metrics", "--output"}, kExitUsage},
        {{"metrics", "--output", "x.prom"}, -1},
        {{"metrics", "--help"}, kExitOk},
    };
    for (const auto& c : cases) {
        Options o;
        std::string out, err;
        // The message uses the second argument, so every case in the table needs at least two.
        EXPECT_EQ(c.code, ParseArgs(c.args, o, out, err)) << c.args[1] << " " << err;
    }
}

#ifndef _WIN32
// promtool (Debian's prometheus) checks the exposition and its naming.
TEST_F(Vzstatus, PromtoolAcceptsTheMetrics)
{
    if (!Installed("promtool"))
        GTEST_SKIP() << "promtool not installed (scripts/deps.sh installs prometheus)";
    const std::string file = root.Path() + "/check.prom";
    {
        // While this block lasts the full set of metrics is checked; after it the same command
        // writes the short file of a service that is down, which must pass as well.
        FakeService service(name, [this](const Request& r) { return Answer(r); });
        FillRunningService(now, history, stats, lock);
        ASSERT_EQ(kExitOk, Run({"metrics", "--output", file}).code);
        std::string out;
        EXPECT_EQ(0, Shell("promtool check metrics < '" + file + "'", out)) << out << ReadAll(file);
        // Accepted metrics produce no output, and Shell also captures standard error, so even a
        // remark with exit status 0 fails here.
        EXPECT_EQ("", out);
    }
    ASSERT_EQ(kExitOk, Run({"metrics", "--output", file}).code);
    std::string out;
    EXPECT_EQ(0, Shell("promtool check metrics < '" + file + "'", out)) << out;
}

// A real node_exporter on a loopback port with only its textfile collector
// serves the file that vzstatus writes.
TEST_F(Vzstatus, NodeExporterServesTheMetricsFile)
{
    if (!Installed("prometheus-node-exporter") || !Installed("curl"))
        GTEST_SKIP() << "prometheus-node-exporter or curl not installed (scripts/deps.sh)";
    const std::string dir = root.Path() + "/textfile";
    std::string out;
    ASSERT_EQ(0, Shell("mkdir -p '" + dir + "'", out));
    FakeService service(name, [this](const Request& r) { return Answer(r); });
    FillRunningService(now, history, stats, lock);
    ASSERT_EQ(kExitOk, Run({"metrics", "--output", dir + "/vyrzidi.prom"}).code);

    // A port the kernel just handed out and took back: free in practice.
    ASSERT_EQ(0, Shell("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\", 0)); "
                       "print(s.getsockname()[1])'",
                       out));
    // The output ends with a newline, which would break the address, so only the text before it is
    // used.
    const std::string address = "127.0.0.1:" + out.substr(0, out.find('\n'));
    vzt::Child exporter("/usr/bin/prometheus-node-exporter",
                        {"--web.listen-address=" + address, "--collector.disable-defaults", "--collector.textfile",
                         "--collector.textfile.directory=" + dir});
    ASSERT_TRUE(exporter.Started());
    std::string scraped;
    // The exporter needs a moment to open its port, so the scrape is repeated up to 100 times with
    // 100 ms between. It ends early only when a scrape succeeds and already contains the metrics.
    for (int i = 0; i < 100; ++i) {
        if (Shell("curl -sf http://" + address + "/metrics", scraped) == 0 &&
            scraped.find("vyrzidi_up") != std::string::npos)
            break;
        Sleep(100);
    }
    // The checks below work on the saved text, so the exporter can be ended first and does not
    // outlive a failed check.
    exporter.Kill();
    ExpectHas(scraped, "vyrzidi_up 1\n");
    ExpectHas(scraped, "vyrzidi_corrections_total 17\n");
    ExpectHas(scraped, "vyrzidi_card_link_up 1\n");
    // The collector read the file without complaint.
    ExpectHas(scraped, "node_textfile_scrape_error 0\n");
}
#endif

// The program itself: its output and exit status as a script sees them.
TEST_F(Vzstatus, ProgramAnswersAndExits)
{
    // The service runs in this process and the tool in a child process, so these calls also cover
    // the real pipe between processes and the program's own main.
    FakeService service(name, [this](const Request& r) { return Answer(r); });
    firmware = {1, 2, 3};
    auto got = vzt::RunProgram("vzstatus", {"firmware", "--json", "--pipe", name});
    EXPECT_EQ(0, got.status);
    ASSERT_EQ(1u, got.lines.size());
    EXPECT_EQ("{\"major\":1,\"minor\":2,\"revision\":3,\"read\":true}", got.lines[0]);
    now.state = 1;
    now.reason = 1;
    got = vzt::RunProgram("vzstatus", {"--pipe", name});
    // Exit status 1 stands for a fault the service reports and, in the last call, for no service
    // at all, while 2 is kept for usage errors. A script that must tell the first two apart has to
    // read the output.
    EXPECT_EQ(1, got.status);
    got = vzt::RunProgram("vzstatus", {"--pipe", name, "bogus"});
    EXPECT_EQ(2, got.status);
    got = vzt::RunProgram("vzstatus", {"--pipe", root.Unique("nobody")});
    EXPECT_EQ(1, got.status);
}

} // namespace
