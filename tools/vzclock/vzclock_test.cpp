// vzclock as its users run it: provisioning, steering and showing a root's
// simulated clock.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "vz/simclock.h"
#include "vzt.h"

namespace {

// Runs the vzclock program in a temporary root and checks its exit status and output, then reads
// the same clock directly through simclock to confirm what the program did. Joined turns a run's
// output lines back into one text for searching and for failure messages. The steps of the longer
// test build on each other: each run starts from the clock the one before it left.
std::string Joined(const vzt::Outcome& outcome)
{
    std::string text;
    for (const auto& line : outcome.lines)
        text += line + "\n";
    return text;
}

TEST(VzClock, WithoutASimulatedClockItSaysSo)
{
    vzt::TempRoot root;
    vzt::Outcome outcome = vzt::RunProgram("vzclock", {"--json"});
    EXPECT_EQ(1, outcome.status);
    // Bad usage is found before the program looks for a clock, so the status is 2 although this
    // root has none.
    outcome = vzt::RunProgram("vzclock", {"--set-offset-ms", "x"});
    EXPECT_EQ(2, outcome.status);
    EXPECT_FALSE(vz::simclock::Present());
}

TEST(VzClock, ProvisionsSteersAndShows)
{
    vzt::TempRoot root;
    vzt::Outcome outcome = vzt::RunProgram("vzclock", {"--provision", "--held", "--offset-ms", "2.5", "--drift-ppm",
                                                       "50", "--granularity-us", "1", "--json"});
    ASSERT_EQ(0, outcome.status) << Joined(outcome);
    ASSERT_EQ(1u, outcome.lines.size());
    // With exceptions off, bad JSON gives a value that is no object, and the next check can show
    // the line.
    const auto json = nlohmann::json::parse(outcome.lines[0], nullptr, false);
    ASSERT_TRUE(json.is_object()) << outcome.lines[0];
    // 2.5 ms is 2500000 ns. True time is held, so the drift has not yet added to it.
    EXPECT_EQ(2500000, json.value("error_ns", 0)) << json;
    // 1 us is 10 units of 100 ns, and the increment defaults to the granularity.
    EXPECT_EQ(10, json.value("increment", 0)) << json;
    EXPECT_EQ(50.0, json.value("drift_ppm", 0.0)) << json;
    EXPECT_EQ(true, json.value("held", false)) << json;

    // 10 s of held true time at +50 ppm: 500 us more error.
    outcome = vzt::RunProgram("vzclock", {"--advance-ms", "10000", "--json"});
    ASSERT_EQ(0, outcome.status) << Joined(outcome);
    vz::simclock::Reading reading;
    ASSERT_TRUE(vz::simclock::Read(reading));
    // 10 s is 1e10 ns; times 50e-6 that is 500000 ns, on top of the 2500000 at the start.
    EXPECT_NEAR(3000000.0, static_cast<double>(reading.errorNs), 1000.0);

    outcome = vzt::RunProgram("vzclock", {"--set-offset-ms", "-4", "--set-drift-ppm", "0", "--zone", "UTC"});
    ASSERT_EQ(0, outcome.status) << Joined(outcome);
    ASSERT_TRUE(vz::simclock::Read(reading));
    // Exact, since time stands still and the drift is now 0.
    EXPECT_EQ(-4000000, reading.errorNs);
    EXPECT_EQ(0.0, reading.driftPpm);
    std::string text = Joined(outcome);
    // The spaces belong to the column layout in Show; changing it there breaks these searches.
    EXPECT_NE(std::string::npos, text.find("error       -4.000000 ms")) << text;
    EXPECT_NE(std::string::npos, text.find("zone        UTC")) << text;
    EXPECT_NE(std::string::npos, text.find("(held)")) << text;
}

} // namespace
