// The wait for the system clock's next tick before each correction, on a
// running simulated clock: the wait must end just after a tick, as a spin
// does, whether it slept through most of the tick or not, and must not hold
// the caller on a clock that does not tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "VyrTime.h"
#include "vz/simclock.h"
#include "vzt.h"

namespace {

constexpr int64_t kNsPerMs = 1000000;

void Provision(uint32_t granularity, bool held)
{
    vz::simclock::Settings s;
    s.granularity = granularity;
    s.increment = 156250;
    s.driftPpm = 50;
    s.held = held;
    std::string error;
    ASSERT_TRUE(vz::simclock::Provision(s, &error)) << error;
}

struct Waits {
    std::vector<double> sinceTickMs; // true time from the clock's last tick to the wait's end
    std::vector<double> tookMs;      // true time the wait took
};

// Waits ROUNDS times, each after a pause that lands the call at another
// point of a tick.
Waits Measure(int rounds)
{
    Waits w;
    CVyrTickWait wait;
    for (int i = 0; i < rounds; ++i) {
        Sleep(20 + static_cast<DWORD>(i * 7 % 23));
        vz::simclock::Reading before;
        EXPECT_TRUE(vz::simclock::Read(before));
        wait.Wait();
        vz::simclock::Reading after;
        EXPECT_TRUE(vz::simclock::Read(after));
        w.sinceTickMs.push_back(static_cast<double>(after.trueNs - after.tickTrueNs) / kNsPerMs);
        w.tookMs.push_back(static_cast<double>(after.trueNs - before.trueNs) / kNsPerMs);
    }
    return w;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

TEST(TickWait, EndsJustAfterATickOfACoarseClock)
{
    vzt::TempRoot root;
    Provision(156250, false); // 15.625 ms, as Windows
    const Waits w = Measure(30);
    // Anywhere in the tick would give a median near 7.8 ms; a loaded
    // machine's late wakes may take some waits past 2 ms, not half of them
    // past 6.
    EXPECT_LT(Median(w.sinceTickMs), 6.0);
    for (double took : w.tookMs)
        EXPECT_LT(took, 100.0 + 50.0);
}

TEST(TickWait, AFineClockIsNotWaitedForLong)
{
    vzt::TempRoot root;
    Provision(10, false); // 1 us: the tick period of the interrupt must not be waited out
    const Waits w = Measure(20);
    // A wait for a 15.625 ms tick would take 7.8 ms in the median.
    EXPECT_LT(Median(w.tookMs), 6.0);
}

TEST(TickWait, AClockThatDoesNotTickReleasesTheCaller)
{
    vzt::TempRoot root;
    Provision(156250, true);
    CVyrTickWait wait;
    const ULONGLONG start = GetTickCount64();
    wait.Wait();
    wait.Wait();
    const ULONGLONG took = GetTickCount64() - start;
    EXPECT_GE(took, 190u);
    EXPECT_LT(took, 5000u);
}

} // namespace
