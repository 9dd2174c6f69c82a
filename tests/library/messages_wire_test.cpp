// The message set as the card sees it on its line: acknowledgements,
// rejects, the computer's time, requests, and the NMEA relay.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "CSerial.h"
#include "VyrMessages.h"
#include "VyrProcessState.h"
#include "linepeer.h"
#include "vzt.h"

namespace {

class MessagesOnTheLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(card_.Started());
        ASSERT_TRUE(fnSerialComPortInit(&ports_, 5));
        ASSERT_TRUE(card_.WaitConnected(true));
        g_vyrState.ports = &ports_;
    }
    void TearDown() override { g_vyrState.ports = nullptr; }

    // Waits until the line has carried TEXT's length and takes it.
    std::string Line(const std::string& text)
    {
        card_.WaitBytes(text.size());
        return card_.Take();
    }

    vzt::TempRoot root_;
    vzt::LinePeer card_{5};
    SerialPortSet ports_;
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

TEST_F(MessagesOnTheLine, TheCardsTimeRequestIsAnsweredWithUtc)
{
    SYSTEMTIME before;
    GetSystemTime(&before);
    AnswerTimeRequest();
    std::string reply = card_.WaitBytes(16);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reply, m, std::regex(R"(b<(\d+),(\d+),(\d+),(\d+),(\d+),(\d+),(\d+)>)"))) << reply;
    // No leading zeros, fields in month, day, year order.
    for (int i = 1; i <= 7; ++i)
        EXPECT_TRUE(m[i].str() == "0" || m[i].str()[0] != '0') << reply;
    EXPECT_EQ(std::stoi(m[3]), before.wYear);
    EXPECT_EQ(std::stoi(m[1]), before.wMonth);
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
    const int kEach = 40;
    auto sender = [](char letter) {
        SYSTEMTIME st{2026, 12, 1, 14, 23, 59, 58, 999};
        for (int i = 0; i < kEach; ++i)
            SendDateTime(letter, st);
    };
    std::thread a(sender, 'c'), b(sender, 'b');
    a.join();
    b.join();
    const std::string one = "c<12,14,2026,23,59,58,999>";
    std::string all = card_.WaitBytes(one.size() * 2 * kEach, 20000);
    ASSERT_EQ(all.size(), one.size() * 2 * kEach);
    for (std::size_t at = 0; at < all.size(); at += one.size()) {
        std::string message = all.substr(at, one.size());
        EXPECT_TRUE(message == one || message == "b" + one.substr(1)) << message;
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
    RelayNmeaSentence("$GPZDA,1*00");
    std::string expected = sentence99 + "$GPZDA,1*00";
    EXPECT_EQ(nmea.WaitBytes(expected.size()), expected);
    EXPECT_EQ(card_.Take(), ""); // nothing went to the card
}

} // namespace
