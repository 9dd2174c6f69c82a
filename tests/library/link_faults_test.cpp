// The card link under faults, in-process against the library's core: writes
// the card does not drain, a port that streams without end, writers that
// meet the port being probed, the restore's back-off, the order of a second
// mark and received bytes, and the link state across a drop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "CSerial.h"
#include "VyrLink.h"
#include "VyrProcessState.h"
#include "VyrShared.h"
#include "card_line_fixture.h"
#include "config_values.h"
#include "linepeer.h"
#include "port_doubles.h"
#include "sleep_steps.h"
#include "vzt.h"

namespace {

using namespace std::chrono_literals;

// Runs FN on a thread of its own; true when it returned within LIMIT. When
// it did not, RELEASE lets it end, so that the test ends either way.
template <class Fn, class Release> bool ReturnsWithin(std::chrono::seconds limit, Fn fn, Release release)
{
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(limit) == std::future_status::ready)
        return true;
    release();
    done.wait();
    return false;
}

class LinkFaults : public CardOnTheLine {
protected:
    void TearDown() override
    {
        SetCardLinkBusy(false);
        CardOnTheLine::TearDown();
    }
};

TEST_F(LinkFaults, AWriteTheCardDoesNotDrainGivesUpAndTheNextMessageGoesOut)
{
    ASSERT_EQ(ports_.cardPort.SetupHandshaking(1), 0);
    card_.SetLines(true, false); // the card holds CTS low
    Sleep(50);                   // the line change travels to the port first
    EXPECT_TRUE(ReturnsWithin(
        10s, [] { WriteCardMessage("l"); }, [&] { card_.SetLines(true, true); }))
        << "a held write blocks every writer of the card port";
    EXPECT_EQ(ports_.cardPort.GetLastErrorCode(), ERROR_TIMEOUT);

    card_.SetLines(true, true);
    WriteCardMessage("d");
    EXPECT_EQ(card_.WaitBytes(1), "d") << "the held message was cancelled, not sent late";
    Sleep(50);
    EXPECT_EQ(card_.Take(), "d");
}

TEST_F(LinkFaults, AProbeOfAPortThatStreamsWithoutEndGivesUp)
{
    std::atomic<bool> bFound{true};
    auto* endless = new vzt::EndlessReads;
    EXPECT_TRUE(ReturnsWithin(
        20s, [&] { bFound = ProbeCardPort(5); },
        [&] {
            delete endless;
            endless = nullptr;
        }))
        << "the probe reads a streaming port for ever";
    delete endless;
    EXPECT_FALSE(bFound);
}

TEST_F(LinkFaults, AWriterThatWaitedWhileThePortWasProbedSendsNothingIntoTheProbe)
{
    // The writer passes while the link is up, then waits for portLock (held
    // here); meanwhile this thread, as the serial event thread, starts
    // probing the port, and lets the writer go once the probe's port is open.
    volatile LONG& portLock = VyrSharedState()->portLock;
    portLock = 1;
    std::thread writer([] { WriteCardMessage("c<1,2,2026,3,4,5,6>"); });
    Sleep(50);
    EnterLinkThread();
    SetCardLinkBusy(true);
    CloseCardPort();
    ASSERT_TRUE(card_.WaitConnected(false));
    card_.Take();
    // The card stays silent: the probe reads for 500 empty reads.
    auto probe = std::async(std::launch::async, [] { return ProbeCardPort(5); });
    EXPECT_TRUE(card_.WaitConnected(true));
    Sleep(20);
    portLock = 0;
    writer.join();
    EXPECT_FALSE(probe.get());
    EXPECT_EQ(card_.Take(), "d") << "only the probe's status request reaches the card";
}

TEST_F(LinkFaults, TheSecondMarkIsHandledBeforeTheBytesThatCameWithIt)
{
    // A frame alarm waits in the input queue as the mark is reported: the
    // mark's time stamp must come first.
    ResetFraming();
    card_.Send("g");
    COMSTAT stat{};
    for (int i = 0; i < 500 && stat.cbInQue == 0; ++i) {
        Sleep(10);
        ASSERT_TRUE(ClearCommError(ports_.cardPort.GetHandle(), nullptr, &stat));
    }
    ASSERT_EQ(stat.cbInQue, 1u);
    g_vyrState.topOfSecondCount = 0;
    g_vyrState.frameAlarmCount = 0;
    HandleCommEvents(EV_DSR | EV_RXCHAR);
    EXPECT_NE(g_vyrState.topOfSecondCount, 0);
    EXPECT_NE(g_vyrState.frameAlarmCount, 0);
    EXPECT_LT(g_vyrState.topOfSecondCount, g_vyrState.frameAlarmCount);
}

TEST_F(LinkFaults, AnUnansweredFrameRequestFromBeforeADropLeavesTheRestoredLinkUp)
{
    SetCardLinkReady(true);
    SetLinkUp();
    // The card never answers; the link drops and comes back while the
    // request waits.
    auto poll = std::async(std::launch::async, [] {
        _VYR_TIME_REV_A record{};
        return PollTimeFrame(0, &record);
    });
    ASSERT_EQ(card_.WaitBytes(1), "j");
    SetLinkLost();
    SetLinkUp();
    EXPECT_EQ(poll.get(), 3u);
    EXPECT_EQ(g_vyrState.linkState, VYR_LINK_UP);

    // Under the current drops an unanswered request marks the link failed.
    card_.Take();
    poll = std::async(std::launch::async, [] {
        _VYR_TIME_REV_A record{};
        return PollTimeFrame(0, &record);
    });
    EXPECT_EQ(poll.get(), 3u);
    EXPECT_EQ(g_vyrState.linkState, VYR_LINK_FAILED);
    SetCardLinkReady(false);
}

// The restore runs on a thread whose sleeps the test holds; without a card
// every attempt fails at once.
TEST(LinkRestore, BacksOffFromHalfASecondDoublingToEightSeconds)
{
    vzt::TempRoot root;
    vzlib::SetDword(L"PCI COM Port Number", 5);
    SerialPortSet ports;
    g_vyrState.ports = &ports;
    vzt::SteppedSleeps::Reset();
    std::thread restore([] {
        vzt::SteppedSleeps::Enroll();
        RestoreCardLink(true);
    });
    const int kAttempts = 7;
    for (int i = 1; i <= kAttempts; ++i) {
        ASSERT_TRUE(vzt::SteppedSleeps::WaitBegun(i));
        if (i == 1) {
            EXPECT_EQ(g_vyrState.linkState, VYR_LINK_FAILED);
            EXPECT_FALSE(HasCardLink());
        }
        vzt::SteppedSleeps::Step();
    }
    std::vector<unsigned> lengths = vzt::SteppedSleeps::Lengths();
    lengths.resize(kAttempts);
    EXPECT_EQ(lengths, (std::vector<unsigned>{500, 1000, 2000, 4000, 8000, 8000, 8000}));

    // The card comes back: the next attempt finds it (its probe's short
    // sleeps let go as they come).
    vzt::LinePeer card(5);
    ASSERT_TRUE(card.Started());
    std::thread answer([&] {
        card.WaitBytes(1);
        card.Send("e<");
    });
    std::atomic<bool> bDone{false};
    std::thread pump([&] {
        while (!bDone) {
            vzt::SteppedSleeps::Step();
            std::this_thread::sleep_for(1ms);
        }
    });
    restore.join();
    bDone = true;
    pump.join();
    answer.join();
    EXPECT_EQ(g_vyrState.linkState, VYR_LINK_UP);
    EXPECT_TRUE(HasCardLink());
    EXPECT_TRUE(ports.cardPort.IsOpen());
    EXPECT_EQ(vzlib::GetDword(L"PCI COM Port Number"), 5) << "nothing written back";

    SetCardLinkReady(false);
    SetCardLinkBusy(false);
    CloseCardPort();
    g_vyrState.ports = nullptr;
    vzt::SteppedSleeps::Reset();
}

} // namespace
