// The main job end to end: on a machine root with the simulated card and a
// simulated clock started 2.5 s off true time and drifting 50 ppm, the
// service installed with "-Install" and started as a service, with the real
// card access library beside it. Its start-up entries are in the event log,
// the clock is stepped no earlier than the fourth second after the callback
// registration, then corrected every second, and the error is held; a stop
// hands the clock's rate back, and the service starts again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "events_fixture.h"
#include "pipe_client.h"
#include "vyr_platform.h"
#include "vz/eventlog.h"
#include "vz/simclock.h"
#include "vzt.h"

namespace {

using namespace svct;

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kOffsetMs = 2500;

int RunProgram(const std::string& program, const std::vector<std::string>& args)
{
    vzt::Child child(vzt::ProgramPath(program), args);
    if (!child.Started())
        return -1;
    std::string line;
    while (child.ReadLine(line, 60000)) {
    }
    return child.Wait(60000);
}

vz::simclock::Reading Clock()
{
    vz::simclock::Reading r;
    EXPECT_TRUE(vz::simclock::Read(r));
    return r;
}

// The clock's own error at its last tick, in ms.
double ErrorMs(const vz::simclock::Reading& r)
{
    return static_cast<double>(r.clockNs - r.tickTrueNs) / kNsPerMs;
}

// Waits up to 30 s for the service to report STOPPED (a stop control only
// asks; the service stops once its shutdown is done).
bool WaitForStopped()
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, L"VyrZidi_x64", SERVICE_QUERY_STATUS) : nullptr;
    bool stopped = false;
    for (int i = 0; service && i < 300 && !stopped; ++i) {
        SERVICE_STATUS status{};
        stopped = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED;
        if (!stopped)
            Sleep(100);
    }
    if (service)
        CloseServiceHandle(service);
    if (manager)
        CloseServiceHandle(manager);
    return stopped;
}

class ServiceEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.KeepOperatorMessagesInside();

        vz::simclock::Settings clock;
        clock.offsetNs = kOffsetMs * kNsPerMs;
        clock.driftPpm = 50;
        clock.increment = 156250;
        std::string error;
        ASSERT_TRUE(vz::simclock::Provision(clock, &error)) << error;

        card = std::make_unique<vzt::Child>(
            vzt::ProgramPath("vzcard"),
            std::vector<std::string>{"--root", root.Path(), "--port", "8", "--nmea-port", "7", "--register"});
        ASSERT_TRUE(card->Started());
        std::string ready;
        ASSERT_TRUE(card->ReadLine(ready, 20000));
        ASSERT_EQ(0u, ready.rfind("ready", 0)) << ready;
        ASSERT_EQ(0, RunProgram("VyrZidiService", {"-Install"}));
    }

    void TearDown() override
    {
        RunProgram("sc", {"stop", "VyrZidi_x64"});
        if (card)
            card->Kill();
    }

    vzt::TempRoot root;
    std::unique_ptr<vzt::Child> card;
};

TEST_F(ServiceEndToEnd, StepsOnTheFourthSecondThenHoldsTheClock)
{
    size_t mark = vz::ReadEvents().size();
    ASSERT_EQ(0, RunProgram("sc", {"start", "VyrZidi_x64"}));
    vz::EventRecord initialised;
    ASSERT_TRUE(WaitForEntry(mark, 1000, "VYR Service initialization successful", 60, &initialised));
    // Stamped by the clock before its step: true time is OFFSET earlier.
    const int64_t registeredTrueMs = initialised.timeMs - kOffsetMs;
    const auto entries = vz::ReadEvents();
    std::vector<std::string> startup;
    for (size_t k = mark; k < entries.size(); ++k)
        if (entries[k].source == kEventSource)
            startup.push_back(entries[k].strings.empty() ? "" : entries[k].strings[0]);
    const std::vector<std::string> expected = {"VYR service Initialized", "Start VYR service", "VYR dll init okay",
                                               "VYR Service initialization successful"};
    // In this order; the link's entry may come between them.
    size_t next = 0;
    for (const std::string& s : startup)
        if (next < expected.size() && s == expected[next])
            ++next;
    EXPECT_EQ(next, expected.size()) << "start-up entries in order";

    // The step: the clock's error falls from 2.5 s to a few ms.
    int64_t stepTrueMs = 0;
    for (int i = 0; i < 300 && !stepTrueMs; ++i) {
        const auto r = Clock();
        if (std::abs(ErrorMs(r)) < 100)
            stepTrueMs = r.trueNs / kNsPerMs;
        else
            Sleep(50);
    }
    ASSERT_NE(stepTrueMs, 0) << "the clock was never stepped";
    // The first notification comes within a second of the registration; the
    // fourth with a large offset, three seconds after it, steps.
    EXPECT_GE(stepTrueMs - registeredTrueMs, 2000) << "stepped before the fourth second";
    EXPECT_TRUE(WaitForEntry(mark, 1008, "PCI communication okay. ", 10));

    // Held from then on, and corrected every second (a slew, or the nominal
    // rate set again when the clock is on time).
    int corrections = 0;
    int64_t lastSet = Clock().lastSetTrueNs;
    for (int second = 0; second < 10; ++second) {
        Sleep(1000);
        const auto r = Clock();
        EXPECT_LT(std::abs(ErrorMs(r)), 20.0) << "second " << second;
        if (r.lastSetTrueNs != lastSet)
            ++corrections;
        lastSet = r.lastSetTrueNs;
    }
    EXPECT_GE(corrections, 7);

    ASSERT_EQ(0, RunProgram("sc", {"stop", "VyrZidi_x64"}));
    ASSERT_TRUE(WaitForStopped());
    EXPECT_TRUE(Clock().disabled) << "the stop hands the clock's rate back";

    // And again: a second start finds the card and initialises.
    mark = vz::ReadEvents().size();
    ASSERT_EQ(0, RunProgram("sc", {"start", "VyrZidi_x64"}));
    EXPECT_TRUE(WaitForEntry(mark, 1000, "VYR Service initialization successful", 60));
    EXPECT_EQ(0, RunProgram("sc", {"stop", "VyrZidi_x64"}));
    EXPECT_TRUE(WaitForStopped());
}

// The card's records of the messages it received, one JSON object each.
std::vector<std::string> CardRecords(vzt::Child& card)
{
    std::vector<std::string> lines;
    EXPECT_TRUE(card.Send("records"));
    std::string line;
    while (card.ReadLine(line, 10000)) {
        if (line.rfind("ok", 0) == 0 || line.rfind("error", 0) == 0)
            break;
        lines.push_back(line);
    }
    return lines;
}

bool CardReceived(vzt::Child& card, char letter)
{
    const std::string key = std::string("\"letter\":\"") + letter + "\"";
    for (const std::string& r : CardRecords(card))
        if (r.find(key) != std::string::npos)
            return true;
    return false;
}

// An administrator's client asks for a recalibration and sets the card's
// time through the pipe: the card receives both requests.
TEST_F(ServiceEndToEnd, PipeCommandsReachTheCard)
{
    const size_t mark = vz::ReadEvents().size();
    ASSERT_EQ(0, RunProgram("sc", {"start", "VyrZidi_x64"}));
    ASSERT_TRUE(WaitForEntry(mark, 1000, "VYR Service initialization successful", 60));

    svct::PipeClient client;
    ASSERT_EQ(client.Open(), 0u);
    const std::vector<BYTE> header25 = {25, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(client.Ask(25), header25);
    std::vector<BYTE> setTime(28, 0);
    const WORD when[8] = {2027, 3, 0, 4, 5, 6, 7, 0};
    std::memcpy(setTime.data(), when, sizeof when);
    const std::vector<BYTE> header26 = {26, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(client.Ask(26, setTime), header26);

    bool recalibrated = false;
    bool timeSet = false;
    for (int i = 0; i < 100 && !(recalibrated && timeSet); ++i) {
        recalibrated = recalibrated || CardReceived(*card, 'l');
        timeSet = timeSet || CardReceived(*card, 'c');
        if (!(recalibrated && timeSet))
            Sleep(100);
    }
    EXPECT_TRUE(recalibrated) << "the card received 'l'";
    EXPECT_TRUE(timeSet) << "the card received 'c'";
    client.Close();

    ASSERT_EQ(0, RunProgram("sc", {"stop", "VyrZidi_x64"}));
    EXPECT_TRUE(WaitForStopped());
}

} // namespace
