// The receive framing behind the card port: passes read from a line whose
// card end the test holds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "CSerial.h"
#include "VyrMessages.h"
#include "VyrProcessState.h"
#include "card_line_fixture.h"
#include "framing_recorder.h"
#include "linepeer.h"
#include "vzt.h"

using framingtest::HandlerScope;
using framingtest::Take;

namespace {

class FramingOnTheLine : public CardOnTheLine {
protected:
    DWORD InQueue()
    {
        DWORD errors = 0;
        COMSTAT stat{};
        ClearCommError(ports_.cardPort.GetHandle(), &errors, &stat);
        return stat.cbInQue;
    }
    // The card sends BYTES; returns once they all wait in the port's input
    // queue, so that the next pass finds them together.
    void Arrive(const std::string& bytes)
    {
        const DWORD target = InQueue() + static_cast<DWORD>(bytes.size());
        card_.Send(bytes);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (InQueue() < target && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GE(InQueue(), target);
    }
};

const std::string kStatus = "e<3,0,0,0,0,0,0,0,0,0,0,1,2,3,0,0,0,0>";
const std::string kStatusHanded = "e:3,0,0,0,0,0,0,0,0,0,0,1,2,3,0,0,0,0\nsignal e 1\n";

TEST_F(FramingOnTheLine, AReportSplitOverTwoPassesIsHandedOverOnce)
{
    HandlerScope scope;
    Arrive("g" + kStatus.substr(0, 22));
    ProcessReceivedBytes();
    EXPECT_EQ(Take(), "g\n");
    Arrive(kStatus.substr(22) + "a");
    ProcessReceivedBytes();
    EXPECT_EQ(Take(), kStatusHanded + "a\n");
    ProcessReceivedBytes(); // nothing new has arrived
    EXPECT_EQ(Take(), "");
}

TEST_F(FramingOnTheLine, BytesDroppedFromAFullPassNeverJoinTwoMessages)
{
    HandlerScope scope;
    // More than a pass keeps (1016 to 1024 bytes): the pass ends inside
    // the time report, whose end and the start of a status report are dropped.
    std::string burst = "k<1>" + std::string(986, 'x') + "b<7,4,2026,13,5,9,120";
    ASSERT_EQ(burst.size(), 1011u);
    for (int i = 0; i < 20; ++i)
        burst += ",0";
    burst += ">e<";
    for (int i = 0; i < 20; ++i)
        burst += "0,";
    Arrive(burst);
    ProcessReceivedBytes();
    EXPECT_EQ(Take(), "k:1\nsignal k 1\n");

    // The status report's tail would complete a time report stitched from
    // the two; it must start the next pass afresh.
    Arrive("3,0,0>");
    ProcessReceivedBytes();
    EXPECT_EQ(Take(), "");

    Arrive(kStatus);
    ProcessReceivedBytes();
    EXPECT_EQ(Take(), kStatusHanded);
}

TEST_F(FramingOnTheLine, TheLibrarysHandlersAnswerAndRelay)
{
    HandlerScope scope(&g_libraryFramingHandlers);
    vzt::LinePeer nmea(6);
    ASSERT_TRUE(nmea.Started());
    ASSERT_EQ(ports_.nmeaPort.Open(L"COM6", L"\\\\.\\COM6", 0, 0, true), 0);
    ASSERT_EQ(ports_.nmeaPort.Setup(9600, 8, NOPARITY, ONESTOPBIT), 0);

    // The relay never waits for the NMEA port: a sentence that comes while
    // the previous one is still being written is dropped, so the second
    // sentence comes in a pass of its own once the first is out.
    Arrive("h<$GPZDA,1*00>h<" + std::string(100, 'X') + ">b<7,4,2026,13,5,9,120>");
    ProcessReceivedBytes();
    EXPECT_EQ(nmea.WaitBytes(11), "$GPZDA,1*00");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Arrive("h<$GPGGA,2*00>k<1,2,256>");
    ProcessReceivedBytes();
    EXPECT_EQ(card_.WaitBytes(7), "YZ<b,2>");
    const std::string relayed = "$GPZDA,1*00$GPGGA,2*00";
    EXPECT_EQ(nmea.WaitBytes(relayed.size()), relayed);
    const SYSTEMTIME t = LoadCardTime();
    EXPECT_EQ(t.wYear, 2026);
    EXPECT_EQ(t.wMilliseconds, 120);
    ports_.nmeaPort.Close();
}

} // namespace
