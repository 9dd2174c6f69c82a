// The message set as the card sees it on its line: acknowledgements,
// rejects, the computer's time, requests, and the NMEA relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "CSerial.h"
#include "VyrLink.h"
#include "VyrMessages.h"
#include "VyrProcessState.h"
#include "card_line_fixture.h"
#include "linepeer.h"
#include "port_doubles.h"
#include "vzt.h"

namespace {

class MessagesOnTheLine : public CardOnTheLine {
protected:
    // Waits until the line has carried TEXT's length and takes it.
    std::string Line(const std::string& text)
    {
        card_.WaitBytes(text.size());
        return card_.Take();
    }
};

TEST_F(MessagesOnTheLine, ReportsAreAcknowledgedOrRejectedByKind)
{
    struct Case {
        bool (*parse)(const char*);
        const char* payload;
        const char* reply;
    } cases[] = {
        {ParseTimeReport, "7,4,2026,13,5,9,120", "Y"},
        {ParseTimeReport, "13,1,2026,0,0,0,0", "Z<b,2>"},
        {ParseTimeReport, "1,1,2026,0,0,0,", "Z<b,2>"},
        {ParseStatusReport, "3,0,0,0,0,0,0,0,0,0,0,1,2,3,0,0,0,0", "Y"},
        {ParseStatusReport, "10,0,0,0,0,0,0,0,0,0,0,1,2,3,0,0,0,0", "Z<f,2>"},
        {ParseFrameReport, "129,0,25,2,52,53,88,4,50,97,0,0,0,0,0", "Y"},
        {ParseFrameReport, "129,0,25,2,52,53,88,4,50,97,0,0,0,0,256", "Z<b,2>"},
        {ParseFrameReport, "129,300,25,2,52,53,88,4,50,97,0,0,0,0,0", "Z<b,2>"},
    };
    for (const auto& c : cases) {
        c.parse(c.payload);
        EXPECT_EQ(Line(c.reply), c.reply) << c.payload;
    }
}

// Sets the process's local time zone for a scope.
class LocalZone {
public:
    explicit LocalZone(const char* zone)
    {
        if (const char* previous = std::getenv("TZ")) {
            previous_ = previous;
            hadPrevious_ = true;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~LocalZone()
    {
        if (hadPrevious_)
            setenv("TZ", previous_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string previous_;
    bool hadPrevious_ = false;
};

TEST_F(MessagesOnTheLine, TheCardsTimeRequestIsAnsweredWithUtcFarFromIt)
{
    // Fourteen hours east of UTC: local time differs in hour and date.
    LocalZone zone("Pacific/Kiritimati");
    const std::time_t before = std::time(nullptr);
    AnswerTimeRequest();
    // The whole message: its last bytes may still be on the line when the
    // write has completed.
    std::string reply = card_.WaitBytes(16);
    while (reply.back() != '>' && reply.size() < 64) {
        const std::string more = card_.WaitBytes(reply.size() + 1);
        if (more.size() == reply.size())
            break;
        reply = more;
    }
    const std::time_t after = std::time(nullptr);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reply, m, std::regex(R"(b<(\d+),(\d+),(\d+),(\d+),(\d+),(\d+),(\d+)>)"))) << reply;
    // No leading zeros, fields in month, day, year order.
    for (int i = 1; i <= 7; ++i)
        EXPECT_TRUE(m[i].str() == "0" || m[i].str()[0] != '0') << reply;
    std::tm sent{};
    sent.tm_mon = std::stoi(m[1]) - 1;
    sent.tm_mday = std::stoi(m[2]);
    sent.tm_year = std::stoi(m[3]) - 1900;
    sent.tm_hour = std::stoi(m[4]);
    sent.tm_min = std::stoi(m[5]);
    sent.tm_sec = std::stoi(m[6]);
    EXPECT_LT(std::stoi(m[7]), 1000) << reply;
    const std::time_t sentTime = timegm(&sent);
    EXPECT_GE(sentTime, before - 2) << reply;
    EXPECT_LE(sentTime, after + 2) << reply;
}

TEST_F(MessagesOnTheLine, RequestsAndTheSetTimeMessage)
{
    SendLetter('l');
    EXPECT_EQ(Line("l"), "l");
    SYSTEMTIME st{2026, 7, 6, 4, 13, 5, 9, 120};
    SendDateTime('c', st);
    EXPECT_EQ(Line("c<7,4,2026,13,5,9,120>"), "c<7,4,2026,13,5,9,120>");
    SendNmeaConfiguration(TRUE, 4800, 0x44);
    EXPECT_EQ(Line("p<1,4800,1,0,2,0,4,0,0,0,0>"), "p<1,4800,1,0,2,0,4,0,0,0,0>");
}

TEST_F(MessagesOnTheLine, MessagesFromSeveralThreadsNeverInterleave)
{
    // The platform queues each write whole; this port hands the line one
    // byte at a time, so only portLock keeps messages whole. The answer to
    // the card's time request (written under portLock alone) races a
    // message of another thread (written under portLock and the card
    // port's writer lock): without portLock on either side their bytes
    // mix. The two senders start each round together, one message each, as
    // the link's threads do: a waiter is never kept past its last try for
    // the flag.
    vzt::ByteWiseWrites byteWise;
    const int kRounds = 20;
    std::barrier start(2);
    std::thread answers([&] {
        for (int i = 0; i < kRounds; ++i) {
            start.arrive_and_wait();
            AnswerTimeRequest();
        }
    });
    std::thread setTimes([&] {
        const SYSTEMTIME st{2026, 12, 1, 14, 23, 59, 58, 999};
        for (int i = 0; i < kRounds; ++i) {
            start.arrive_and_wait();
            SendDateTime('c', st);
        }
    });
    answers.join();
    setTimes.join();
    std::string all;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::count(all.begin(), all.end(), '>') < 2 * kRounds && std::chrono::steady_clock::now() < end) {
        all += card_.Take();
        Sleep(10);
    }
    const std::regex message(R"(c<12,14,2026,23,59,58,999>|b<\d+,\d+,\d+,\d+,\d+,\d+,\d+>)");
    int timeAnswers = 0, setTimeMessages = 0;
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t close = all.find('>', at);
        ASSERT_NE(close, std::string::npos) << all.substr(at);
        const std::string one = all.substr(at, close + 1 - at);
        ASSERT_TRUE(std::regex_match(one, message)) << "mixed: " << one;
        (one[0] == 'b' ? timeAnswers : setTimeMessages) += 1;
        at = close + 1;
    }
    EXPECT_EQ(timeAnswers, kRounds);
    EXPECT_EQ(setTimeMessages, kRounds);
}

// The card port closed (the link lost) while another thread writes to it is
// closed between two messages, never inside one: the card port's writer lock
// holds the close until the message under way is out. The port hands the
// line one byte at a time, so a close inside a message would cut it short.
TEST_F(MessagesOnTheLine, TheCardPortClosesBetweenTwoMessagesNeverInsideOne)
{
    vzt::ByteWiseWrites byteWise;
    // Long messages with short pauses between: a close that did not wait
    // would nearly always fall inside one.
    std::string one = "<";
    while (one.size() < 159)
        one += static_cast<char>('0' + one.size() % 10);
    one += ">";
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            ASSERT_TRUE(fnSerialComPortInit(&ports_, 5));
            ASSERT_TRUE(card_.WaitConnected(true));
        }
        std::atomic<int> sent{0};
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            while (!stop) {
                WriteCardMessage(one.c_str());
                ++sent;
                Sleep(1);
            }
        });
        // Into the third message (a close that waits passes whenever it
        // comes).
        while (sent < 2)
            Sleep(1);
        Sleep(5);
        CloseCardPort();
        stop = true;
        writer.join();
        ASSERT_TRUE(card_.WaitConnected(false));
        const std::string all = card_.Take();
        ASSERT_GE(all.size(), 2 * one.size());
        EXPECT_EQ(all.size() % one.size(), 0u) << all;
        for (std::size_t at = 0; at + one.size() <= all.size(); at += one.size())
            EXPECT_EQ(all.substr(at, one.size()), one);
    }
}

TEST_F(MessagesOnTheLine, NmeaSentencesAreRelayedOnlyWhenShortAndThePortIsOpen)
{
    vzt::LinePeer nmea(6);
    ASSERT_TRUE(nmea.Started());
    std::string sentence99(99, 'N');
    RelayNmeaSentence(sentence99.c_str()); // port closed: dropped
    ASSERT_EQ(ports_.nmeaPort.Open(L"COM6", L"\\\\.\\COM6", 0, 0, true), 0);
    ASSERT_EQ(ports_.nmeaPort.Setup(9600, 8, NOPARITY, ONESTOPBIT), 0);
    RelayNmeaSentence(std::string(100, 'X').c_str()); // too long: dropped
    RelayNmeaSentence(sentence99.c_str());
    // The relay does not wait for its write; the next sentence goes once it is done.
    ASSERT_EQ(WaitForSingleObject(ports_.nmeaRelay.overlapped.hEvent, 5000), WAIT_OBJECT_0);
    RelayNmeaSentence("$GPZDA,1*00");
    std::string expected = sentence99 + "$GPZDA,1*00";
    EXPECT_EQ(nmea.WaitBytes(expected.size()), expected);
    EXPECT_EQ(card_.Take(), ""); // nothing went to the card
}

TEST_F(MessagesOnTheLine, TheRelayNeverWaitsForAHeldNmeaPort)
{
    vzt::LinePeer nmea(6);
    ASSERT_TRUE(nmea.Started());
    ASSERT_EQ(ports_.nmeaPort.Open(L"COM6", L"\\\\.\\COM6", 0, 0, true), 0);
    ASSERT_EQ(ports_.nmeaPort.Setup(9600, 8, NOPARITY, ONESTOPBIT), 0);
    ASSERT_EQ(ports_.nmeaPort.SetupHandshaking(1), 0);
    ASSERT_TRUE(nmea.WaitConnected(true));
    nmea.SetLines(true, false); // the far end holds CTS low
    Sleep(50);                  // the line change travels to the port first

    // Each relay on a thread of its own; one that has not returned after
    // seconds blocks the card link. The far end then lets it go, so that
    // the test ends either way.
    auto relayReturns = [&](const char* sentence) {
        auto done = std::async(std::launch::async, [sentence] { RelayNmeaSentence(sentence); });
        if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
            return true;
        nmea.SetLines(true, true);
        done.wait();
        return false;
    };
    EXPECT_TRUE(relayReturns("$GPZDA,1*00"));
    EXPECT_TRUE(relayReturns("$GPZDA,2*00")); // the first is still pending: dropped
    EXPECT_TRUE(relayReturns("$GPZDA,3*00"));
    Sleep(50);
    EXPECT_EQ(nmea.Take(), "");

    nmea.SetLines(true, true);
    EXPECT_EQ(nmea.WaitBytes(11), "$GPZDA,1*00");
    // Once the first write has ended, the next sentence goes out.
    ASSERT_EQ(WaitForSingleObject(ports_.nmeaRelay.overlapped.hEvent, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(relayReturns("$GPZDA,4*00"));
    EXPECT_EQ(nmea.WaitBytes(22), "$GPZDA,1*00$GPZDA,4*00");
    Sleep(100);
    EXPECT_EQ(nmea.Take(), "$GPZDA,1*00$GPZDA,4*00");
    EXPECT_EQ(card_.Take(), "");
}

} // namespace
