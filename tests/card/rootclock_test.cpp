// The card on a machine root with a simulated system clock: its true time is
// that clock's true time, so a test reads the clock's error against the card.
#include <gtest/gtest.h>

#include <memory>

#include "vz/card/rootclock.h"
#include "vz/card/simcard.h"
#include "vz/simclock.h"
#include "vzt.h"
#include "wire_client.h"

using namespace vz::card;
using cardtest::WireClient;
using cardtest::WireFrame;
using cardtest::WireMessage;

namespace {

constexpr int kGuardMs = 5000; // hang guard only

TEST(CardRootClock, TheCardKeepsTheSimulatedTrueTime)
{
    vzt::TempRoot root;
    // Without a simulated clock: the host's.
    EXPECT_EQ(nullptr, std::dynamic_pointer_cast<SimulatedTrueTime>(RootTimeSource()));

    vz::simclock::Settings settings;
    settings.held = true;
    settings.startTrueNs = FromCivil(2026, 7, 4, 12, 0, 0, 900);
    settings.offsetNs = 250 * kNsPerMs; // the system clock is off; the card is not
    settings.granularity = 10;          // 1 us ticks: the clock reads true time + offset
    ASSERT_TRUE(vz::simclock::Provision(settings));

    Config config;
    config.root = root.Path();
    config.timeSource = RootTimeSource();
    SimCard card(config);
    std::string error;
    ASSERT_TRUE(card.Start(&error)) << error;
    WireClient client;
    ASSERT_TRUE(client.Connect(card.CommandLink()));
    ASSERT_TRUE(client.WaitFor([](const std::vector<WireFrame>& f) { return !f.empty(); }, kGuardMs));

    size_t cursor = 0;
    auto askTime = [&]() {
        EXPECT_TRUE(client.SendData("a"));
        WireMessage b;
        EXPECT_TRUE(client.WaitForMessage('b', b, &cursor, kGuardMs));
        return b.fields;
    };
    EXPECT_EQ((std::vector<long long>{7, 4, 2026, 12, 0, 0, 900}), askTime());
    ASSERT_TRUE(vz::simclock::Advance(61 * kNsPerSecond + 50 * kNsPerMs));
    EXPECT_EQ((std::vector<long long>{7, 4, 2026, 12, 1, 1, 950}), askTime());
    EXPECT_EQ(card.TrueNowNs() + 250 * kNsPerMs, [] {
        vz::simclock::Reading reading;
        vz::simclock::Read(reading);
        return reading.clockNs;
    }());
    card.Stop();
}

} // namespace
