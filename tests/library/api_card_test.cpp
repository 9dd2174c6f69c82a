// The exports against the simulated card, from a client that binds them by
// name (tests/library/apiclient.cpp): the status the card reports, the poll
// with its own reference moment, the messages the exports send, callbacks
// that call the exports, and an unload while the owner's threads run.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "card_silence.h"
#include "client_process.h"
#include "config_values.h"
#include "vyr_platform.h"
#include "vz/card/simcard.h"
#include "vzt.h"

namespace {

using namespace std::chrono_literals;

using vzlib::Field;
using vzlib::SetDword;

class ApiClient : public vzlib::ClientProcess {
public:
    ApiClient() : ClientProcess("apiclient") {}
};

class ApiCard : public ::testing::Test {
protected:
    // The port the library reads from the registry must equal commandPort, here 5 in both places,
    // or the library would not find the simulated card.
    void SetUp() override
    {
        config_.commandPort = 5;
        config_.nmeaPort = 6;
        config_.applySetTime = false;
        config_.frame.type = vz::card::FrameType::IrigB4;
        SetDword(L"PCI COM Port Number", 5);
    }

    // Kept apart from SetUp so that a test can first change config_, from which the card is built;
    // later changes go through card_->Configure. The card runs before the client loads the
    // library. The return type is void because gtest's ASSERT macros return without a value.
    void Start()
    {
        card_ = std::make_unique<vz::card::SimCard>(config_);
        std::string error;
        ASSERT_TRUE(card_->Start(&error)) << error;
        client_ = std::make_unique<ApiClient>();
        ASSERT_EQ(client_->Ask("load"), "ok");
        // "0" is the answer of the process that owns the card link; a second process gets "255".
        ASSERT_EQ(client_->Ask("init"), "0");
    }

    // Asks COMMAND until ACCEPT holds for its answer, or the time runs out;
    // the last answer.
    template <class Accept>
    std::string AskUntil(const std::string& command, Accept accept, std::chrono::seconds limit = 30s)
    {
        std::string answer;
        const auto end = std::chrono::steady_clock::now() + limit;
        // The command is asked at least once, and the time is checked only between questions, so
        // one slow answer can overrun the limit. On a timeout the last, unaccepted answer comes
        // back, so callers check it again.
        do {
            answer = client_->Ask(command);
            if (accept(answer))
                break;
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < end);
        return answer;
    }

    std::string AskUntilEqual(const std::string& command, const std::string& wanted)
    {
        return AskUntil(command, [&](const std::string& a) { return a == wanted; });
    }

    size_t CountOf(const std::vector<std::string>& lines, const std::string& prefix)
    {
        size_t n = 0;
        // rfind with position 0 can match only at the start of the line, so this is a starts-with
        // test; the bool adds 0 or 1.
        for (const std::string& l : lines)
            n += l.rfind(prefix, 0) == 0;
        return n;
    }

    // Collects callback lines until N tops of second arrived.
    std::vector<std::string> TopsOfSecond(size_t n, std::chrono::seconds limit = 30s)
    {
        std::vector<std::string> all;
        const auto end = std::chrono::steady_clock::now() + limit;
        // The space after 20 keeps a status such as 200 from counting. On a timeout the lines
        // gathered so far are returned, so callers check the count.
        while (CountOf(all, "cb 20 ") < n && std::chrono::steady_clock::now() < end) {
            // The client hands over its lines and clears them, so they have to be gathered here
            // across calls.
            auto more = client_->List("events");
            all.insert(all.end(), more.begin(), more.end());
            std::this_thread::sleep_for(200ms);
        }
        return all;
    }

    // Members are destroyed in reverse order: the client first, then the card, with the root it
    // all ran on last.
    vzt::TempRoot root_;
    vz::card::Config config_;
    std::unique_ptr<vz::card::SimCard> card_;
    std::unique_ptr<ApiClient> client_;
};

TEST_F(ApiCard, StatusExportsFollowTheCardsStatusReport)
{
    // Device ready (field 11 = 0), firmware 2.5.7.
    config_.status[10] = 0;
    config_.status[11] = 2;
    config_.status[12] = 5;
    config_.status[13] = 7;
    Start();
    // The first status report may still be on its way, so this question is repeated. Once it is
    // answered, the report is in, and the next two questions are asked once.
    EXPECT_EQ(AskUntilEqual("firmware", "0 2 5 7"), "0 2 5 7");
    EXPECT_EQ(client_->Ask("driver"), "0 2 5 7");
    EXPECT_EQ(client_->Ask("device"), "0");

    struct Case {
        int status;
        const char* answer;
    };
    // Pairs of the status the card sends and the answer of "tcstatus": 3 and 4 give 0, 0 gives 1,
    // 2 gives 2, and 1, 5 and 9 give 4. Neighbouring cases differ in status, so the wait on "lock"
    // can tell a new report from the one before.
    const Case cases[] = {{3, "0"}, {4, "0"}, {9, "4"}, {0, "1"}, {1, "4"}, {2, "2"}, {5, "4"}};
    for (const Case& c : cases) {
        card_->Configure([&](vz::card::Config& cfg) { cfg.status[0] = c.status; });
        // "lock" answers with ten bytes; the first is the status, one digit in these cases, so
        // comparing one character is enough. "tcstatus" is asked only after the new status has
        // shown up here.
        EXPECT_EQ(AskUntil("lock", [&](const std::string& a) { return Field(a, 0) == c.status; }).substr(0, 1),
                  std::to_string(c.status).substr(0, 1));
        EXPECT_EQ(client_->Ask("tcstatus"), c.answer) << "status " << c.status;
    }

    // A card that says it is not ready: 1, and the pointers are not written.
    card_->Configure([](vz::card::Config& cfg) { cfg.status[10] = 1; });
    EXPECT_EQ(AskUntilEqual("device", "1"), "1");
    // 99 is what the client puts in its variables before the call, so it shows that the export
    // wrote nothing.
    EXPECT_EQ(client_->Ask("firmware"), "1 99 99 99");
    EXPECT_EQ(client_->Ask("driver"), "1 99 99 99");
}

TEST_F(ApiCard, PollAnswersByTheStatusThatCameWithTheFrame)
{
    Start();
    // Locked (3): 0, with a decoded IRIG-B record referring to the call.
    std::string answer = AskUntil("poll", [](const std::string& a) { return Field(a, 0) == 0; });
    EXPECT_EQ(Field(answer, 0), 0) << answer;
    EXPECT_EQ(Field(answer, 2), 3) << "IRIG-B frame type 4";
    EXPECT_EQ(Field(answer, 4), 1) << "referenceCount is the moment of the call";

    card_->Configure([](vz::card::Config& cfg) { cfg.status[0] = 1; });
    answer = AskUntil("poll", [](const std::string& a) { return Field(a, 0) == 2; });
    EXPECT_EQ(Field(answer, 0), 2) << answer;

    // Silent card: 3 after the 5000 ms wait, the record untouched. A frame
    // report already on its way when the silence began (an earlier poll's,
    // or the top-of-second thread's) may still answer a poll; the answer
    // looked at is that of a poll the silence reached.
    ASSERT_TRUE(vzlib::SilenceCard(*card_));
    answer = AskUntil(
        "poll", [](const std::string& a) { return Field(a, 0) == 3; }, 40s);
    EXPECT_EQ(Field(answer, 0), 3) << answer;
    EXPECT_GE(Field(answer, 1), 4000) << answer;
    EXPECT_EQ(Field(answer, 2), 99) << answer;
}

TEST_F(ApiCard, MessageExportsSendTheirMessageOthersSendNothing)
{
    Start();
    ASSERT_TRUE(card_->WaitForRecord('p', 0, 20000)) << "the start-up push";
    uint64_t seq = card_->Records().back().seq;

    EXPECT_EQ(client_->Ask("settime 3 30 2060 12 48 54 966"), "1");
    vz::card::Record record;
    ASSERT_TRUE(card_->WaitForRecord('c', seq, 10000, &record));
    EXPECT_EQ(record.fields, (std::vector<int64_t>{3, 30, 2060, 12, 48, 54, 966}));

    EXPECT_EQ(client_->Ask("recal"), "1");
    ASSERT_TRUE(card_->WaitForRecord('l', seq, 10000, &record));
    EXPECT_FALSE(record.hasPayload);

    seq = card_->Records().back().seq;
    EXPECT_EQ(client_->Ask("framerate"), "1");
    EXPECT_EQ(client_->Ask("checksum"), "1 0");
    // Null pointers send nothing either: no time, no configuration.
    const std::string nulls = client_->Ask("nulls");
    EXPECT_NE(nulls.find(" settime 1"), std::string::npos) << nulls;
    std::this_thread::sleep_for(1500ms);
    for (const auto& r : card_->Records(seq))
        EXPECT_TRUE(r.letter == 'a' || r.letter == 'd' || r.letter == 'j' || r.letter == 'Y')
            << "unexpected '" << r.letter << "'";
}

TEST_F(ApiCard, AcceptedConfigurationIsPushedRejectedOneIsNot)
{
    Start();
    ASSERT_TRUE(card_->WaitForRecord('p', 0, 20000));
    uint64_t seq = card_->Records().back().seq;

    // NMEA baud 14400 is rejected: nothing stored, nothing sent.
    std::string rejected = "setcfg 0 0 0 0 5 6 0 14400 8 0 1 6 12 14 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
    // 1048576 is 0x100000, a single bit: one reason for the rejection.
    EXPECT_EQ(client_->Ask(rejected), "1048576");
    std::this_thread::sleep_for(1000ms);
    for (const auto& r : card_->Records(seq))
        EXPECT_TRUE(r.letter != 'm' && r.letter != 'p') << "rejected record was sent";

    std::string accepted = "setcfg 0 0 0 0 5 6 3 38400 8 0 1 6 12 14 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
    EXPECT_EQ(client_->Ask(accepted), "0");
    vz::card::Record p;
    // The mark from before the rejected record still serves, since the loop above found no 'm' or
    // 'p' after it.
    ASSERT_TRUE(card_->WaitForRecord('m', seq, 10000));
    ASSERT_TRUE(card_->WaitForRecord('p', seq, 10000, &p));
    ASSERT_GE(p.fields.size(), 3u);
    EXPECT_EQ(p.fields[1], 38400) << "the new configuration, read back from the registry";
}

TEST_F(ApiCard, CallbacksMayCallTheExports)
{
    config_.status[11] = 2;
    config_.status[12] = 1;
    Start();
    ASSERT_EQ(client_->Ask("enableinside 20"), "20");
    // The client notes the event before it calls the exports, so the third "inside" line can come
    // slightly later than the third event. The sleep that ends each round of TopsOfSecond gives it
    // time.
    TopsOfSecond(3);
    auto inside = client_->List("inside");
    ASSERT_GE(inside.size(), 3u);
    // Initialised, locked, ready, firmware 2.1.0, lock byte 3, frame rate 1.
    EXPECT_EQ(inside.back(), "0 0 0 0 2.1.0 3 1");
}

TEST_F(ApiCard, ARegistrationOutlivesItsThread)
{
    Start();
    ASSERT_EQ(client_->Ask("enablethread 20"), "20");
    auto calls = TopsOfSecond(3);
    // 20 is the status in hex and 44 the length of the data in decimal. The registering thread was
    // joined before "enablethread" answered.
    EXPECT_GE(CountOf(calls, "cb 20 44"), 3u);
}

TEST_F(ApiCard, TheOwnerUnloadsWhileCallbacksRunAndTheThreadsGoOn)
{
    Start();
    ASSERT_EQ(client_->Ask("enable 20"), "20");
    ASSERT_GE(CountOf(TopsOfSecond(2), "cb 20 "), 2u);
    // FreeLibrary's result: nonzero is success.
    EXPECT_EQ(client_->Ask("unload"), "1");
    // The module stays: its threads keep delivering to the registration.
    client_->List("events");
    // The lines from before the unload were dropped above, so these three arrived after it.
    EXPECT_GE(CountOf(TopsOfSecond(3), "cb 20 "), 3u);
    // Loading again finds the running library, not a fresh one.
    ASSERT_EQ(client_->Ask("load"), "ok");
    // "0" again means this process still owns the card link, and "0" from "disable" that the
    // registration was still there; without one the answer is 80000000.
    EXPECT_EQ(client_->Ask("init"), "0");
    EXPECT_EQ(client_->Ask("disable 20"), "0");
}

} // namespace
