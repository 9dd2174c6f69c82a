// The card link end to end: the library, loaded by a client process as any
// client loads it, finds and runs the simulated card on a virtual
// null-modem of a private machine root, and calls the client back.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "card_silence.h"
#include "client_process.h"
#include "config_values.h"
#include "linepeer.h"
#include "vyr_platform.h"
#include "vz/card/devices.h"
#include "vz/card/simcard.h"
#include "vzt.h"

namespace {

using namespace std::chrono_literals;

using vzlib::GetDword;
using vzlib::SetDword;

// One call the client received.
struct Call {
    // A call of length 0 has no record behind it, so all fields from type on keep these zeros.
    // Check length before reading a zero as a value the card sent.
    unsigned status = 0;
    unsigned length = 0;
    unsigned type = 0, hours = 0, minutes = 0, seconds = 0, ms = 0, day = 0, month = 0, year = 0, valid = 0;
    std::string digits;

    // Reads one line of the client's "events" answer. The first word is skipped, the status is
    // hexadecimal and the length decimal. The switch back to decimal matters because the base
    // sticks to the stream: a length of "44" would otherwise be read as 68.
    static Call Parse(const std::string& line)
    {
        Call c;
        std::istringstream in(line);
        std::string cb;
        in >> cb >> std::hex >> c.status >> std::dec >> c.length;
        // Time and date are read as whole words first, since their parts are joined by ':', '.'
        // and '/' and not by blanks. A part that sscanf cannot match stays 0.
        if (c.length) {
            std::string time, date;
            in >> c.type >> time >> date >> c.valid >> c.digits;
            std::sscanf(time.c_str(), "%u:%u:%u.%u", &c.hours, &c.minutes, &c.seconds, &c.ms);
            std::sscanf(date.c_str(), "%u/%u/%u", &c.day, &c.month, &c.year);
        }
        return c;
    }
};

class LinkClient : public vzlib::ClientProcess {
public:
    explicit LinkClient(const std::vector<std::string>& extraEnv = {}) : ClientProcess("linkclient", 5000, extraEnv) {}
    std::vector<Call> Events()
    {
        std::vector<Call> calls;
        for (const std::string& line : List("events"))
            calls.push_back(Call::Parse(line));
        return calls;
    }
};

// Compares the whole status word and does not test bits, so a call that carried two bits at once
// would match neither. The order of arrival is kept.
std::vector<Call> WithStatus(const std::vector<Call>& calls, unsigned status)
{
    std::vector<Call> out;
    for (const Call& c : calls)
        if (c.status == status)
            out.push_back(c);
    return out;
}

class CardLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Port 5 is the number most tests store as "PCI COM Port Number", so the library finds the
        // card without a search. Port 6 is the card's own second port, for NMEA.
        config_.commandPort = 5;
        config_.nmeaPort = 6;
        config_.frame.type = vz::card::FrameType::IrigB4;
    }

    void StartCard()
    {
        card_ = std::make_unique<vz::card::SimCard>(config_);
        std::string error;
        ASSERT_TRUE(card_->Start(&error)) << error;
    }

    // Loads the library in a fresh client and enables BITS.
    void StartClient(const std::string& bits = "20", const std::vector<std::string>& extraEnv = {})
    {
        client_ = std::make_unique<LinkClient>(extraEnv);
        ASSERT_EQ(client_->Ask("load"), "ok");
        ASSERT_EQ(client_->Ask("enable " + bits), bits);
    }

    // Collects calls until PREDICATE holds for everything collected, or
    // the time runs out.
    template <class Predicate>
    std::vector<Call> CollectUntil(Predicate predicate, std::chrono::seconds limit)
    {
        // Running out of time is not a failure here: the calls gathered so far are returned, and
        // the caller must assert what it needs. The predicate sees all calls since the start of
        // this collection, not just the latest answer.
        std::vector<Call> calls;
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto more = client_->Events();
            calls.insert(calls.end(), more.begin(), more.end());
            if (predicate(calls))
                break;
            std::this_thread::sleep_for(200ms);
        }
        return calls;
    }

    // The card's records of LETTER.
    size_t CountRecords(char letter)
    {
        size_t n = 0;
        for (const auto& r : card_->Records())
            n += r.letter == letter;
        return n;
    }

    // Holds once n calls of status 0x20 are in. One poll can bring several calls, so the result
    // may hold more than n, and tests compare with "at least". n is captured by value because the
    // predicate outlives this function.
    static auto TopsOfSecond(size_t n)
    {
        return [n](const std::vector<Call>& calls) { return WithStatus(calls, 0x20).size() >= n; };
    }

    // Members are destroyed in reverse order: the client goes first, then the card, and the
    // machine root last. Keep root_ first, or the other two would outlive the root they work in.
    vzt::TempRoot root_;
    vz::card::Config config_;
    std::unique_ptr<vz::card::SimCard> card_;
    std::unique_ptr<LinkClient> client_;
};

TEST_F(CardLink, ConfiguredPortRunsEverySecondWithoutDiscovery)
{
    SetDword(L"PCI COM Port Number", 5);
    // 9 is not the card's NMEA port, which is 6. A search that stored its findings would replace
    // these values, and the last checks of the test would show it.
    SetDword(L"PCI Virtual COM Port Number", 9);
    SetDword(L"Nmea Com Port Number", 9);
    StartCard();
    StartClient();
    auto calls = CollectUntil(TopsOfSecond(4), 20s);
    auto tops = WithStatus(calls, 0x20);
    ASSERT_GE(tops.size(), 4u);

    // The link is reported up once, right after the first top of second.
    ASSERT_GE(calls.size(), 2u);
    // Only bit 0x20 was enabled, yet the link report 0x80 is expected too: link reports reach the
    // client without being asked for.
    EXPECT_EQ(calls[0].status, 0x20u);
    EXPECT_EQ(calls[1].status, 0x80u);
    EXPECT_EQ(calls[1].length, 0u);
    EXPECT_EQ(WithStatus(calls, 0x80).size(), 1u);
    EXPECT_TRUE(WithStatus(calls, 0x40).empty());

    // Each record carries the card's own time and the decoded frame of the
    // same second (the digits' seconds are the frame's).
    for (const Call& c : tops) {
        EXPECT_EQ(c.length, 44u);
        EXPECT_EQ(c.valid, 1u);
        EXPECT_EQ(c.type, 3u) << "IRIG-B frame type 4";
        EXPECT_GE(c.year, 2026u);
        EXPECT_LT(c.ms, 1000u);
        ASSERT_EQ(c.digits.size(), 16u);
        // The digits run from the lowest place up, so the units of the seconds come first. A
        // string starting "65" gives 5 * 10 + 6 = 56. The size check above must stay fatal, as
        // these indexes rely on it.
        unsigned frameSeconds = (c.digits[1] - '0') * 10 + (c.digits[0] - '0');
        EXPECT_EQ(frameSeconds, c.seconds);
    }

    // Every second the card saw a, d and j, and a DTR pulse after its mark.
    auto records = card_->Records();
    // Counts the requests by letter. A letter the card did not receive counts as 0, because
    // operator[] creates it with that value, so the checks need no lookup first.
    std::map<char, int> letters;
    for (const auto& r : records)
        ++letters[r.letter];
    EXPECT_GE(letters['a'], 4);
    EXPECT_GE(letters['d'], 5) << "one at the start, one every second";
    EXPECT_GE(letters['j'], 4);
    EXPECT_EQ(letters['m'], 1) << "the configuration is pushed once";
    EXPECT_EQ(letters['p'], 1);
    EXPECT_GE(card_->Pulses().size(), 4u);

    // Nothing was searched or written back.
    EXPECT_EQ(GetDword(L"PCI COM Port Number"), 5);
    EXPECT_EQ(GetDword(L"PCI Virtual COM Port Number"), 9);
    EXPECT_EQ(GetDword(L"Nmea Com Port Number"), 9);
}

TEST_F(CardLink, ASecondMarkWithin300MsIsNotAcknowledgedOneLaterIs)
{
    SetDword(L"PCI COM Port Number", 5);
    StartCard();
    StartClient();
    CollectUntil(TopsOfSecond(2), 20s);

    // An extra mark some 100 ms after a true second's mark (its pulse is
    // over by then), and another some 700 ms after the next one.
    auto extraMarkAfter = [&](std::chrono::milliseconds delay) {
        // Counting the marks first and waiting for one more makes the delay start at a fresh mark,
        // whatever the moment of the call.
        auto before = card_->Marks().size();
        EXPECT_TRUE(card_->WaitFor([&] { return card_->Marks().size() > before; }, 3000));
        std::this_thread::sleep_for(delay);
        card_->Burst(1, 0);
        // The pause lets the extra mark be recorded before the last one is read. At 100 or 700 ms
        // plus 50 ms the next true second is still at least 250 ms away, so the last mark should
        // be the extra one. The burst flags are checked below in case it is not.
        std::this_thread::sleep_for(50ms);
        return card_->Marks().back();
    };
    const auto early = extraMarkAfter(100ms);
    const auto late = extraMarkAfter(700ms);
    ASSERT_TRUE(early.burst && late.burst);
    // Leaves time for the pulse that answers the late mark. Counting at once could miss it and
    // report 0.
    std::this_thread::sleep_for(500ms);
    int earlyPulses = 0, latePulses = 0;
    for (const auto& p : card_->Pulses()) {
        // Each comparison adds 0 or 1. Pulses are tied to their mark by index, so the pulses that
        // answer true seconds do not enter either count.
        earlyPulses += p.markIndex == early.index;
        latePulses += p.markIndex == late.index;
    }
    EXPECT_EQ(earlyPulses, 0) << "a mark within 300 ms of the last was acknowledged";
    EXPECT_EQ(latePulses, 1) << "a mark 700 ms after the last was not acknowledged";
}

TEST_F(CardLink, AnUnansweredFrameRequestReportsTheLinkDownOnce)
{
    SetDword(L"PCI COM Port Number", 5);
    StartCard();
    StartClient();
    CollectUntil(TopsOfSecond(2), 20s);
    // From the first unanswered frame request on: a second whose frame was
    // already on its way is still delivered with it.
    ASSERT_TRUE(vzlib::SilenceCard(*card_, "j"));
    client_->Events();
    auto calls = CollectUntil(TopsOfSecond(2), 30s);
    auto tops = WithStatus(calls, 0x20);
    ASSERT_GE(tops.size(), 2u);
    // Still delivered: no frame, but the card's time and valid 1.
    EXPECT_EQ(tops[0].type, 0u);
    EXPECT_EQ(tops[0].valid, 1u);
    EXPECT_EQ(WithStatus(calls, 0x40).size(), 1u);

    // The card answers again: the link is reported up once more.
    card_->Configure([](vz::card::Config& c) { c.misbehaviour = {}; });
    calls = CollectUntil([](const std::vector<Call>& cs) { return !WithStatus(cs, 0x80).empty(); }, 30s);
    EXPECT_EQ(WithStatus(calls, 0x80).size(), 1u);
}

TEST_F(CardLink, ALateFrameAnswerIsNotTakenForTheNextOne)
{
    SetDword(L"PCI COM Port Number", 5);
    StartCard();
    StartClient();
    CollectUntil(TopsOfSecond(2), 20s);
    // One frame answer comes after its request has given up.
    auto seq = card_->Records().back().seq;
    card_->Configure([](vz::card::Config& c) {
        c.misbehaviour.delayMs = 6000;
        c.misbehaviour.requests = "j";
    });
    ASSERT_TRUE(card_->WaitForRecord('j', seq, 5000));
    std::this_thread::sleep_for(200ms);
    // The delay is lifted as soon as one 'j' has met it, so only that answer is late. The 0x40
    // awaited next shows that its request was given up.
    card_->Configure([](vz::card::Config& c) { c.misbehaviour = {}; });
    CollectUntil([](const std::vector<Call>& cs) { return !WithStatus(cs, 0x40).empty(); }, 20s);
    client_->Events();

    // From then on every record's frame is the one of its own second.
    auto tops = WithStatus(CollectUntil(TopsOfSecond(6), 30s), 0x20);
    ASSERT_GE(tops.size(), 6u);
    // A record without a frame counts as a mismatch, and the test of type keeps its digits from
    // being read. One mismatch is tolerated: of 6 tops at least 5 must match. A late answer taken
    // for the next request would shift the frames and fail nearly all of them.
    int matching = 0;
    for (const Call& c : tops)
        matching += c.type != 0 && (c.digits[1] - '0') * 10u + (c.digits[0] - '0') == c.seconds;
    EXPECT_GE(matching, static_cast<int>(tops.size()) - 1);
}

TEST_F(CardLink, TheCardUnpluggedAndBackIsFoundAgain)
{
    SetDword(L"PCI COM Port Number", 5);
    StartCard();
    StartClient();
    CollectUntil(TopsOfSecond(2), 20s);

    // Empties the client's list while the card still runs, so that whileGone holds no second from
    // before the loss, or at most one that falls between these two lines.
    client_->Events();
    card_->Stop();
    card_.reset();
    std::this_thread::sleep_for(3s);
    // The loss is told at once, though no second comes to carry it.
    auto whileGone = client_->Events();
    EXPECT_EQ(WithStatus(whileGone, 0x40).size(), 1u);
    EXPECT_TRUE(WithStatus(whileGone, 0x20).empty());
    // This is a new SimCard, so its records begin with the new connection. That is why the first
    // of them can be checked for the probe's 'd' at the end.
    StartCard();

    // Both conditions are needed: the link report alone would not prove that seconds flow again,
    // and three seconds alone might end the collection before the report is in.
    auto calls = CollectUntil(
        [](const std::vector<Call>& cs) { return !WithStatus(cs, 0x80).empty() && WithStatus(cs, 0x20).size() >= 3; },
        40s);
    EXPECT_GE(WithStatus(calls, 0x20).size(), 3u);
    EXPECT_EQ(WithStatus(calls, 0x80).size(), 1u);
    EXPECT_EQ(card_->Records().front().letter, 'd') << "the probe's status request";
}

TEST_F(CardLink, ASilentCardSkipsSecondsAndIsUsedAgainWhenItAnswers)
{
    SetDword(L"PCI COM Port Number", 5);
    StartCard();
    StartClient();
    CollectUntil(TopsOfSecond(2), 20s);
    card_->Configure([](vz::card::Config& c) { c.misbehaviour.silent = true; });
    // The first 6 seconds let a second already under way finish or give up. Its calls are then
    // discarded, and only the following 3 seconds are judged.
    std::this_thread::sleep_for(6s);
    client_->Events();
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(WithStatus(client_->Events(), 0x20).empty()) << "no answer to 'a', no delivery";
    card_->Configure([](vz::card::Config& c) { c.misbehaviour = {}; });
    auto tops = WithStatus(CollectUntil(TopsOfSecond(2), 30s), 0x20);
    EXPECT_GE(tops.size(), 2u);
}

// A time report with a field out of range is rejected ("Z<b,2>") and gives
// no card time: that second is not delivered (it would carry the previous
// second's time as valid). The seconds after it are, once the reports are
// good again.
TEST_F(CardLink, ARejectedTimeReportSkipsItsSecond)
{
    SetDword(L"PCI COM Port Number", 5);
    StartCard();
    StartClient();
    ASSERT_GE(WithStatus(CollectUntil(TopsOfSecond(2), 20s), 0x20).size(), 2u);

    const uint64_t before = card_->Records().back().seq;
    card_->Configure([](vz::card::Config& c) { c.misbehaviour.corrupt = "b"; });
    vz::card::Record reject;
    ASSERT_TRUE(card_->WaitForRecord('Z', before, 10000, &reject));
    EXPECT_EQ(reject.payload, "b,2");
    // Every second before the rejected one has been delivered by now: the
    // deliveries and the requests run on one thread, one second after the
    // other.
    client_->Events();
    const uint64_t firstReject = reject.seq;
    ASSERT_TRUE(card_->WaitForRecord('Z', firstReject, 10000, &reject));
    ASSERT_TRUE(card_->WaitForRecord('Z', reject.seq, 10000, &reject));
    EXPECT_TRUE(WithStatus(client_->Events(), 0x20).empty()) << "a second with a rejected time report was delivered";

    card_->Configure([](vz::card::Config& c) { c.misbehaviour.corrupt.clear(); });
    EXPECT_GE(WithStatus(CollectUntil(TopsOfSecond(2), 30s), 0x20).size(), 2u);
}

} // namespace

namespace {

// Fixed frames of the test's choosing, answered to every frame request, and
// what a client sees of them after a frame alarm.
struct FrameCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters and
    // digits only.
    const char* name;
    const char* payload; // the 15 fields of 'k'
    unsigned type, hours, minutes, seconds, day, month, year, valid;
    const char* digits;
};

// The first two cases differ only in the first payload field, 129 or 130: the same time and digits
// are expected, but valid changes from 1 to 0. The last case keeps the other fields of the first
// as well and starts with 1, which must give zero digits, a zero time and the year 2000.
const FrameCase kFrameCases[] = {
    {"SmpteAt30Frames", "129,0,25,2,52,53,88,4,50,97,0,0,0,0,0", 1, 12, 48, 54, 30, 3, 2060, 1, "9120435385402316"},
    {"SmpteAt25FramesIsInvalid", "130,0,25,2,52,53,88,4,50,97,0,0,0,0,0", 1, 12, 48, 54, 30, 3, 2060, 0,
     "9120435385402316"},
    {"IrigBLeapDay2024", "132,0,76,145,33,2,48,0,68,0,0,0,0,0,0", 3, 12, 34, 56, 29, 2, 2024, 1, "6543210604400000"},
    {"NoTimeCode", "1,0,25,2,52,53,88,4,50,97,0,0,0,0,0", 1, 0, 0, 0, 0, 0, 2000, 0, "0000000000000000"},
};

class CardLinkFrames : public CardLink, public ::testing::WithParamInterface<FrameCase> {};

} // namespace

TEST_P(CardLinkFrames, AFrameAlarmDeliversTheDecodedFrameExThenPlain)
{
    const FrameCase& fc = GetParam();
    // Must be set before StartCard, which builds the card from config_.
    config_.fixedFramePayload = fc.payload;
    SetDword(L"PCI COM Port Number", 5);
    StartCard();
    // The tops of second are left out, so after the list is emptied the frame alarm should be the
    // only source of calls and exactly two can be demanded.
    StartClient("18");
    // The link runs once the configuration has been pushed.
    ASSERT_TRUE(card_->WaitForRecord('p', 0, 20000));
    client_->Events();
    card_->SendFrameAlarm();
    auto calls = CollectUntil([](const std::vector<Call>& cs) { return cs.size() >= 2; }, 15s);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].status, 0x10u);
    EXPECT_EQ(calls[1].status, 0x08u);
    for (const Call& c : calls) {
        EXPECT_EQ(c.length, 44u);
        EXPECT_EQ(c.type, fc.type);
        EXPECT_EQ(c.hours, fc.hours);
        EXPECT_EQ(c.minutes, fc.minutes);
        EXPECT_EQ(c.seconds, fc.seconds);
        EXPECT_EQ(c.day, fc.day);
        EXPECT_EQ(c.month, fc.month);
        EXPECT_EQ(c.year, fc.year);
        EXPECT_EQ(c.valid, fc.valid);
        EXPECT_EQ(c.digits, fc.digits);
        EXPECT_LT(c.ms, 1000u) << "milliseconds since the alarm";
    }
}

INSTANTIATE_TEST_SUITE_P(WorkedExamples, CardLinkFrames, ::testing::ValuesIn(kFrameCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(CardLink, LockGainedAndLostFollowTheCardsStatus)
{
    // The card starts at 2, which must not count as locked. The test then goes 2 to 3 (one 0x02),
    // 3 to 3 (nothing) and 3 to 1 (one 0x04): changes are reported, not states.
    config_.status[0] = 2;
    SetDword(L"PCI COM Port Number", 5);
    StartCard();
    StartClient("26");
    CollectUntil(TopsOfSecond(2), 20s);
    // Waits for three more tops of second after the change, so the library has had several chances
    // to see the new status before the calls are judged.
    auto setStatus = [&](int status) {
        card_->Configure([status](vz::card::Config& c) { c.status[0] = status; });
        return CollectUntil(TopsOfSecond(3), 20s);
    };
    auto locked = setStatus(3);
    auto stillLocked = setStatus(3);
    auto lost = setStatus(1);
    EXPECT_EQ(WithStatus(locked, 0x02).size(), 1u);
    EXPECT_TRUE(WithStatus(locked, 0x04).empty());
    EXPECT_TRUE(WithStatus(stillLocked, 0x02).empty());
    EXPECT_TRUE(WithStatus(stillLocked, 0x04).empty());
    EXPECT_EQ(WithStatus(lost, 0x04).size(), 1u);
    EXPECT_TRUE(WithStatus(lost, 0x02).empty());
    for (const Call& c : WithStatus(locked, 0x02))
        EXPECT_EQ(c.length, 0u);
}

TEST_F(CardLink, SecondThirtyOfTheCardsClockGivesTheHalfMinuteAfterTheTopOfSecond)
{
    SetDword(L"PCI COM Port Number", 5);
    StartCard();
    StartClient("21");
    CollectUntil(TopsOfSecond(1), 20s);
    // The card's own clock a few seconds before its second 30.
    const int64_t kSecond = 1000000000;
    // The offset moves the card's clock to second 27, three seconds before the half minute. At
    // second 40 it is (27 - 40 + 60) % 60 = 47, and 40 + 47 = 87 is second 27 of the next minute.
    // Adding 60 keeps the value from going negative.
    const int64_t second = (card_->TrueNowNs() / kSecond) % 60;
    card_->SetOwnClockOffsetNs(((27 - second + 60) % 60) * kSecond);
    client_->Events();
    auto calls = CollectUntil([](const std::vector<Call>& cs) { return !WithStatus(cs, 0x01).empty(); }, 20s);
    auto halves = WithStatus(calls, 0x01);
    ASSERT_EQ(halves.size(), 1u);
    EXPECT_EQ(halves[0].seconds, 30u);
    EXPECT_EQ(halves[0].length, 44u);
    // Right after that second's top of second (and its link report, if any).
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].status == 0x01) {
            // Steps back over link reports, which may stand between the two calls. The check that
            // j is at least 1 must come before j - 1 is used, since j is unsigned and would wrap.
            size_t j = i;
            while (j > 0 && (calls[j - 1].status == 0x80 || calls[j - 1].status == 0x40))
                --j;
            ASSERT_GE(j, 1u);
            EXPECT_EQ(calls[j - 1].status, 0x20u);
            EXPECT_EQ(calls[j - 1].seconds, 30u);
        }
    }
}

TEST_F(CardLink, TheStoredConfigurationIsPushedAsTheCardReceivesIt)
{
    SetDword(L"PCI COM Port Number", 5);
    SetDword(L"Time Code Source Smpte", 1);
    SetDword(L"Time Code Source Irig", 0);
    SetDword(L"Nmea Messages Bit Map", 0x21); // ZDA and RMC
    SetDword(L"Nmea Baud Rate", 19200);
    // Both values name port 6, the card's second port, so the card itself must send the sentences
    // there. The relay test below stores 6 and 9 instead and expects secondPort to be false.
    SetDword(L"Nmea Com Port Number", 6);
    SetDword(L"PCI Virtual COM Port Number", 6);
    StartCard();
    StartClient();
    ASSERT_TRUE(card_->WaitForRecord('p', 0, 20000));
    auto tc = card_->LastTimeCodeConfig();
    ASSERT_TRUE(tc.has_value());
    EXPECT_EQ(tc->smpteSource, 1);
    EXPECT_EQ(tc->irigSource, 0);
    auto nmea = card_->Nmea();
    EXPECT_TRUE(nmea.configured);
    EXPECT_TRUE(nmea.secondPort) << "the NMEA port is the card's own";
    EXPECT_EQ(nmea.baud, 19200u);
    EXPECT_TRUE(nmea.enabled);
    // The bits 0x01 and 0x20 of the stored map reach the card as the two codes 1 and 8.
    EXPECT_EQ(nmea.codes, (std::vector<int>{1, 8}));
    // 'm' came first.
    char first = 0;
    for (const auto& r : card_->Records())
        if (!first && (r.letter == 'm' || r.letter == 'p'))
            first = r.letter;
    EXPECT_EQ(first, 'm');
}

TEST_F(CardLink, NoCardOnTheConfiguredPortAndNoneToDiscoverGivesNoCalls)
{
    enum class Kind { NothingListens, PortInUse, CardSilent };
    for (Kind kind : {Kind::NothingListens, Kind::PortInUse, Kind::CardSilent}) {
        SCOPED_TRACE(static_cast<int>(kind));
        // Each round gets its own root inside the fixture's, so the registry values must be
        // written after this line.
        vzt::TempRoot root;
        SetDword(L"PCI COM Port Number", 5);
        HANDLE hHeld = INVALID_HANDLE_VALUE;
        if (kind != Kind::NothingListens) {
            config_.misbehaviour.silent = kind == Kind::CardSilent;
            StartCard();
        }
        if (kind == Kind::PortInUse) {
            // Share mode 0 keeps the port to this handle alone. It must be opened before the
            // client starts, or the library could take the port first.
            hHeld = CreateFileW(L"\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(hHeld, INVALID_HANDLE_VALUE);
        }
        StartClient();
        std::this_thread::sleep_for(4s);
        EXPECT_TRUE(client_->Events().empty());
        EXPECT_EQ(GetDword(L"PCI COM Port Number"), 5) << "nothing written back";
        if (kind == Kind::CardSilent) {
            auto records = card_->Records();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].letter, 'd') << "only the probe's status request";
        }
        if (kind == Kind::PortInUse) {
            EXPECT_GE(card_->GetStatus().commandRefused, 1u);
        }
        // The client is ended before the port is released and the card removed. Otherwise it could
        // still find the port free, or lose its card, while the round is being taken down.
        client_.reset();
        if (hHeld != INVALID_HANDLE_VALUE)
            CloseHandle(hHeld);
        card_.reset();
    }
}

TEST_F(CardLink, NmeaSentencesFromTheCardAreRelayedToTheComputersPort)
{
    SetDword(L"PCI COM Port Number", 5);
    SetDword(L"PCI Virtual COM Port Number", 6);
    SetDword(L"Nmea Com Port Number", 9);
    SetDword(L"Nmea Messages Bit Map", 0x01); // ZDA
    SetDword(L"Nmea Baud Rate", 9600);
    // Stands for the program on the computer's port 9. It is started before the client, so the far
    // end is there when the library opens that port.
    vzt::LinePeer relay(9);
    ASSERT_TRUE(relay.Started());
    StartCard();
    StartClient();
    ASSERT_TRUE(relay.WaitConnected(true, 20000)) << "the NMEA output port was not opened";
    const std::string bytes = relay.WaitBytes(40, 20000);
    EXPECT_NE(bytes.find("$GPZDA,"), std::string::npos) << bytes;
    auto nmea = card_->Nmea();
    EXPECT_FALSE(nmea.secondPort) << "the card sends its sentences as 'h' messages";
}

TEST_F(CardLink, DiscoveryFindsTheCommandPortAndTheCardsOwnNmeaPort)
{
    struct Case {
        const char* name;
        int nmeaPort; // the card's second port; 0: none
        long long stored;
    };
    for (const Case& c : {Case{"SecondPortOnCom7", 7, 7}, Case{"NoNmeaAnywhere", 0, 0}}) {
        SCOPED_TRACE(c.name);
        vzt::TempRoot root;
        config_.commandPort = 8;
        config_.nmeaPort = c.nmeaPort;
        vz::card::PortRecords records;
        std::string error;
        ASSERT_TRUE(records.Register(config_, &error)) << error;
        // A stale port that names nothing: the search runs.
        SetDword(L"PCI COM Port Number", 3);
        SetDword(L"Nmea Com Port Number", 12);
        SetDword(L"Time Code Loss Notify", 0);
        StartCard();
        StartClient();
        // Another value changes (the configuration program saves) while the
        // candidates are probed: the write-back of the port numbers keeps it.
        ASSERT_TRUE(card_->WaitForRecord('d', 0, 20000));
        SetDword(L"Time Code Loss Notify", 1);
        auto calls = CollectUntil(TopsOfSecond(2), 40s);
        EXPECT_EQ(GetDword(L"Time Code Loss Notify"), 1);
        EXPECT_GE(WithStatus(calls, 0x20).size(), 2u);
        EXPECT_EQ(GetDword(L"PCI COM Port Number"), 8);
        EXPECT_EQ(GetDword(L"PCI Virtual COM Port Number"), c.stored);
        EXPECT_EQ(GetDword(L"Nmea Com Port Number"), c.stored);
        client_.reset();
        card_.reset();
    }
}

namespace {

std::vector<unsigned> Statuses(const std::vector<Call>& calls, std::initializer_list<unsigned> wanted)
{
    std::vector<unsigned> out;
    for (const Call& c : calls)
        for (unsigned w : wanted)
            if (c.status == w)
                out.push_back(c.status);
    return out;
}

} // namespace

TEST_F(CardLink, APortThatDoesNotOpenAfterItsProbeIsTriedAgainAndReportedDownThenUp)
{
    // The probe's open goes through; the open after it is refused once, as
    // a card end still winding up the probe's connection refuses it.
    SetDword(L"PCI COM Port Number", 5);
    StartCard();
    StartClient("20", {"VYRZIDI_FAULTS=port:5:1:1"});
    auto calls = CollectUntil(
        [](const std::vector<Call>& cs) { return !WithStatus(cs, 0x80).empty() && WithStatus(cs, 0x20).size() >= 2; },
        40s);
    EXPECT_GE(WithStatus(calls, 0x20).size(), 2u) << "the link never came up";
    EXPECT_EQ(Statuses(calls, {0x40, 0x80}), (std::vector<unsigned>{0x40, 0x80}));
    EXPECT_GE(CountRecords('m'), 1u) << "the configuration reaches the card once the link is up";
}

TEST_F(CardLink, AnOutageWithinOneWaitIsStillReportedDownThenUp)
{
    SetDword(L"PCI COM Port Number", 5);
    StartCard();
    StartClient();
    CollectUntil(TopsOfSecond(2), 20s);
    // The top-of-second thread waits for an answer to 'a' that never comes;
    // meanwhile the card goes and is back well within that wait.
    auto seq = card_->Records().back().seq;
    card_->Configure([](vz::card::Config& c) {
        c.misbehaviour.silent = true;
        c.misbehaviour.requests = "a";
    });
    ASSERT_TRUE(card_->WaitForRecord('a', seq, 5000));
    client_->Events();
    card_->Stop();
    card_.reset();
    StartCard();
    auto calls = CollectUntil(
        [](const std::vector<Call>& cs) { return !WithStatus(cs, 0x80).empty() && WithStatus(cs, 0x20).size() >= 2; },
        40s);
    EXPECT_EQ(Statuses(calls, {0x40, 0x80}), (std::vector<unsigned>{0x40, 0x80}));
    EXPECT_GE(WithStatus(calls, 0x20).size(), 2u);
}

TEST_F(CardLink, ACardFoundAgainByDiscoveryKeepsTheStoredPortsAndTheRelayAndGetsTheConfiguration)
{
    // The card's ports are 5 and 6, its NMEA sentences relayed to the
    // computer's COM9; the device records let discovery run.
    SetDword(L"PCI COM Port Number", 5);
    SetDword(L"PCI Virtual COM Port Number", 6);
    SetDword(L"Nmea Com Port Number", 9);
    SetDword(L"Nmea Messages Bit Map", 0x01); // ZDA
    SetDword(L"Nmea Baud Rate", 9600);
    vzt::LinePeer relay(9);
    ASSERT_TRUE(relay.Started());
    auto records = std::make_unique<vz::card::PortRecords>();
    std::string error;
    ASSERT_TRUE(records->Register(config_, &error)) << error;
    StartCard();
    StartClient();
    CollectUntil(TopsOfSecond(2), 20s);
    ASSERT_NE(relay.WaitBytes(10, 20000).find("$GPZDA,"), std::string::npos);

    // The card goes, and comes back on COM8 and COM7: the stored port does
    // not answer, so the restore must discover it.
    card_->Stop();
    card_.reset();
    records.reset();
    config_.commandPort = 8;
    config_.nmeaPort = 7;
    records = std::make_unique<vz::card::PortRecords>();
    ASSERT_TRUE(records->Register(config_, &error)) << error;
    client_->Events();
    StartCard();
    auto calls = CollectUntil(
        [](const std::vector<Call>& cs) { return !WithStatus(cs, 0x80).empty() && WithStatus(cs, 0x20).size() >= 2; },
        40s);
    EXPECT_GE(WithStatus(calls, 0x20).size(), 2u) << "the card was not found again";

    // The relay goes on, on the stored port.
    relay.Take();
    EXPECT_NE(relay.WaitBytes(10, 20000).find("$GPZDA,"), std::string::npos) << "the relay port was closed";
    EXPECT_TRUE(relay.WaitConnected(true, 0));
    // Nothing was written back, and the card's own NMEA output was left alone.
    EXPECT_EQ(GetDword(L"PCI COM Port Number"), 5);
    EXPECT_EQ(GetDword(L"PCI Virtual COM Port Number"), 6);
    EXPECT_EQ(GetDword(L"Nmea Com Port Number"), 9);
    // The card that came back was told the stored configuration.
    EXPECT_TRUE(card_->WaitForRecord('m', 0, 10000));
    EXPECT_TRUE(card_->WaitForRecord('p', 0, 10000));
    auto nmea = card_->Nmea();
    EXPECT_FALSE(nmea.secondPort) << "the sentences come as 'h' messages, for the relay";
    EXPECT_TRUE(nmea.enabled);
}
