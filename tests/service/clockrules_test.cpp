// The clock-setting arithmetic: the adjustment for an offset, the choice
// between slewing, counting down and stepping, the latency carried into the
// target, and the runs of failures reported once.
#include <gtest/gtest.h>

#include "ClockRules.h"
#include "records_fixture.h"

namespace {

using svct::St;

TEST(ClockRules, AdjustmentForAnOffset)
{
    struct Case {
        DWORD increment;
        int slow; // the clock reads later than the card
        DWORD difference;
        DWORD adjustment;
    } cases[] = {
        {156250, 0, 250, 156250 + 80}, // behind 250 ms: base 16, five times
        {156250, 1, 40, 156250 - 32},  // ahead 40 ms: twice the base
        {156250, 1, 10, 156250 - 16},  // ahead 10 ms: the base
        {156250, 0, 0, 156250},        // on time: the nominal rate
        {156250, 1, 0, 156250},
        {156250, 0, 25, 156250 + 16}, // the step's bounds
        {156250, 0, 26, 156250 + 32},
        {156250, 0, 50, 156250 + 32},
        {156250, 0, 51, 156250 + 48},
        {156250, 0, 200, 156250 + 48},
        {156250, 0, 201, 156250 + 80},
        {100000, 0, 10, 100000 + 16}, // 100 interrupts a second: base 10, raised to 16
        {312500, 1, 10, 312500 - 31}, // 32 interrupts a second: base 31
        {312500, 0, 300, 312500 + 155},
        {10000, 1, 40, 10000 - 32}, // 1 ms ticks (the held test clock's): base 1, raised to 16
        {10000, 1, 300, 10000 - 80},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VyrSkewAdjustment(c.increment, c.slow, c.difference), c.adjustment)
            << "increment " << c.increment << " slow " << c.slow << " difference " << c.difference;
}

TEST(ClockRules, SmallOffsetsOnTheSameDateSlew)
{
    // 300 ms is the largest difference that slews, in both directions, and 301 is counted. The
    // difference is taken over the whole time and not the millisecond field: 1.010 s against 0.900
    // s gives 110. Equal times come out as slow 1 with difference 0, which VyrSkewAdjustment turns
    // into the nominal rate.
    struct Case {
        SYSTEMTIME now, target;
        VYR_CLOCK_ACTION action;
        int slow;
        DWORD difference;
    } cases[] = {
        {St(2026, 5, 1, 12, 0, 0, 0), St(2026, 5, 1, 12, 0, 0, 300), VYR_CLOCK_SLEW, 0, 300},
        {St(2026, 5, 1, 12, 0, 0, 300), St(2026, 5, 1, 12, 0, 0, 0), VYR_CLOCK_SLEW, 1, 300},
        {St(2026, 5, 1, 12, 0, 0, 0), St(2026, 5, 1, 12, 0, 0, 301), VYR_CLOCK_COUNTED, 0, 0},
        {St(2026, 5, 1, 12, 0, 0, 301), St(2026, 5, 1, 12, 0, 0, 0), VYR_CLOCK_COUNTED, 0, 0},
        {St(2026, 5, 1, 12, 0, 1, 10), St(2026, 5, 1, 12, 0, 0, 900), VYR_CLOCK_SLEW, 1, 110},
        {St(2026, 5, 1, 12, 0, 0, 5), St(2026, 5, 1, 12, 0, 0, 5), VYR_CLOCK_SLEW, 1, 0},
        // 70 ms apart, across midnight: another date counts as large.
        {St(2026, 5, 1, 23, 59, 59, 950), St(2026, 5, 2, 0, 0, 0, 20), VYR_CLOCK_COUNTED, 0, 0},
        {St(2026, 12, 31, 12, 0, 0, 0), St(2027, 12, 31, 12, 0, 0, 0), VYR_CLOCK_COUNTED, 0, 0},
    };
    for (const Case& c : cases) {
        // Starts partway through the count so that both outcomes show: a slew refills it, a
        // counted second takes it down to 1.
        WORD countdown = 2;
        // Neither this value nor the 12345 below occurs in the table, so a slewing row passes only
        // if the call stores both.
        int slow = -1;
        DWORD difference = 12345;
        EXPECT_EQ(VyrChooseClockAction(c.now, c.target, &countdown, &slow, &difference), c.action);
        if (c.action == VYR_CLOCK_SLEW) {
            EXPECT_EQ(countdown, VYR_STEP_COUNTDOWN) << "a slewed second restarts the count";
            EXPECT_EQ(slow, c.slow);
            EXPECT_EQ(difference, c.difference);
        } else {
            // Slow and difference are not compared here; their zeros in the counted rows are only
            // fillers.
            EXPECT_EQ(countdown, 1);
        }
    }
}

TEST(ClockRules, LargeOffsetStepsOnTheFourthSecondInARow)
{
    const SYSTEMTIME now = St(2026, 5, 1, 12, 0, 0, 0);
    const SYSTEMTIME farTarget = St(2026, 5, 1, 12, 0, 2, 0);
    const SYSTEMTIME nearTarget = St(2026, 5, 1, 12, 0, 0, 100);
    WORD countdown = VYR_STEP_COUNTDOWN;
    int slow = 0;
    DWORD difference = 0;
    // The step refills the count, so the fifth second is counted again and does not step a second
    // time.
    const VYR_CLOCK_ACTION expected[] = {VYR_CLOCK_COUNTED, VYR_CLOCK_COUNTED, VYR_CLOCK_COUNTED, VYR_CLOCK_STEP,
                                         VYR_CLOCK_COUNTED};
    for (VYR_CLOCK_ACTION action : expected)
        EXPECT_EQ(VyrChooseClockAction(now, farTarget, &countdown, &slow, &difference), action);
    // A slewed second in between starts the count again.
    EXPECT_EQ(VyrChooseClockAction(now, nearTarget, &countdown, &slow, &difference), VYR_CLOCK_SLEW);
    // One far second was already counted before the slew. Had the slew not refilled the count, the
    // third of these calls would step.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(VyrChooseClockAction(now, farTarget, &countdown, &slow, &difference), VYR_CLOCK_COUNTED);
    EXPECT_EQ(VyrChooseClockAction(now, farTarget, &countdown, &slow, &difference), VYR_CLOCK_STEP);
    EXPECT_EQ(countdown, VYR_STEP_COUNTDOWN);
}

// A latency of a second or more carries into the target's seconds and date
// instead of an out-of-range millisecond field.
TEST(ClockRules, LatencyCarriesIntoTheTarget)
{
    CTzLib lib(nullptr);
    // Latency is added to the full date and time: 58 s plus 2500 ms is 60.5 s, so the minute goes
    // up and 0.500 s remains. 65535, the most a 16-bit field holds, is 1 minute, 5 seconds and 535
    // ms.
    struct Case {
        SYSTEMTIME target;
        DWORD latency;
        SYSTEMTIME expected;
    } cases[] = {
        {St(2026, 5, 1, 12, 0, 0, 0), 0, St(2026, 5, 1, 12, 0, 0, 0)},
        {St(2026, 5, 1, 12, 0, 0, 0), 999, St(2026, 5, 1, 12, 0, 0, 999)},
        {St(2026, 5, 1, 12, 0, 0, 0), 1000, St(2026, 5, 1, 12, 0, 1, 0)},
        {St(2026, 5, 1, 12, 0, 58, 0), 2500, St(2026, 5, 1, 12, 1, 0, 500)},
        {St(1999, 12, 31, 23, 59, 59, 0), 1500, St(2000, 1, 1, 0, 0, 0, 500)},
        {St(2024, 2, 28, 23, 59, 59, 0), 1001, St(2024, 2, 29, 0, 0, 0, 1)},
        {St(2026, 5, 1, 12, 0, 0, 0), 65535, St(2026, 5, 1, 12, 1, 5, 535)},
    };
    for (const Case& c : cases) {
        SYSTEMTIME t = c.target;
        // The target is changed in place, hence the copy of the table's constant row.
        VyrAddLatency(&lib, &t, c.latency);
        EXPECT_EQ(t.wYear, c.expected.wYear) << c.latency;
        EXPECT_EQ(t.wMonth, c.expected.wMonth) << c.latency;
        EXPECT_EQ(t.wDay, c.expected.wDay) << c.latency;
        EXPECT_EQ(t.wHour, c.expected.wHour) << c.latency;
        EXPECT_EQ(t.wMinute, c.expected.wMinute) << c.latency;
        EXPECT_EQ(t.wSecond, c.expected.wSecond) << c.latency;
        EXPECT_EQ(t.wMilliseconds, c.expected.wMilliseconds) << c.latency;
    }
}

TEST(ClockRules, FailureRunIsReportedAtItsStartAndEnd)
{
    CVyrFailureRun run;
    const struct {
        BOOL ok;
        CVyrFailureRun::Change change;
    } steps[] = {
        {TRUE, CVyrFailureRun::NONE},     {FALSE, CVyrFailureRun::STARTED}, {FALSE, CVyrFailureRun::NONE},
        {FALSE, CVyrFailureRun::NONE},    {TRUE, CVyrFailureRun::ENDED},    {TRUE, CVyrFailureRun::NONE},
        {FALSE, CVyrFailureRun::STARTED},
    };
    int i = 0;
    for (const auto& s : steps)
        EXPECT_EQ(run.Record(s.ok), s.change) << "step " << i++;
    EXPECT_EQ(run.Failures(), 1u);
}

} // namespace
