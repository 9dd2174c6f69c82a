// The clock-setting decisions, apart from the calls that read and set the
// clock, so that each rule is plain arithmetic on the values it is given.
#pragma once

#include "TzLib.h"
#include "vyr_platform.h"

// Largest offset, in milliseconds, that is slewed rather than counted
// towards a step.
#define VYR_SLEW_LIMIT_MS 300u
// Calls with a large offset before the clock is stepped on the next one.
#define VYR_STEP_COUNTDOWN 3u

// The system time adjustment for a clock DIFFERENCE milliseconds off:
// BISSYSTEMTIMESLOW nonzero means the clock reads later than the card and
// must run slower. INCREMENT is the clock's time increment (100 ns units
// per clock interrupt).
DWORD VyrSkewAdjustment(DWORD increment, int bIsSystemTimeSlow, DWORD iMsecDifference);

enum VYR_CLOCK_ACTION {
    VYR_CLOCK_SLEW,    // slew by *pDifference, *pbIsSystemTimeSlow telling the way
    VYR_CLOCK_COUNTED, // large offset, counted down; no correction
    VYR_CLOCK_STEP,    // large offset for the fourth time: set the time
};

// What to do when the clock reads NOW and should read TARGET. A small offset
// on the same date restarts the countdown; a large one or another date
// counts *PSTEPCOUNTDOWN down and steps when it has reached 0.
VYR_CLOCK_ACTION VyrChooseClockAction(const SYSTEMTIME& now, const SYSTEMTIME& target, WORD* pStepCountdown,
                                      int* pbIsSystemTimeSlow, DWORD* pDifference);

// Puts LATENCYMS milliseconds of latency into TARGET, whose milliseconds
// are taken as 0: whole seconds carry into the seconds, the date included,
// so that the milliseconds field stays below 1000.
void VyrAddLatency(CTzLib* pTzLib, SYSTEMTIME* pTarget, DWORD latencyMs);

// Counts a run of failures of one clock operation, so that a run is
// reported once when it starts and once when it ends.
class CVyrFailureRun {
public:
    enum Change { NONE, STARTED, ENDED };
    // The outcome of one attempt; STARTED on the first failure of a run,
    // ENDED on the first success after one.
    Change Record(BOOL bSucceeded)
    {
        if (!bSucceeded) {
            ++failures;
            return failures == 1 ? STARTED : NONE;
        }
        const bool wasFailing = failures != 0;
        failures = 0;
        return wasFailing ? ENDED : NONE;
    }
    DWORD Failures() const { return failures; }

private:
    DWORD failures = 0;
};
