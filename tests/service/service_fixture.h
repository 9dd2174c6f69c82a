// Shared pieces of the service's in-process tests: a machine root with a
// held simulated clock, time records of its true time, and the service's
// event log entries.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "VyrService.h"
#include "events_fixture.h"
#include "records_fixture.h"
#include "vz/simclock.h"

namespace svct {

// A held clock with 1 ms ticks, OFFSETMS off true time, true time at START.
inline void ProvisionClock(int64_t startNs, int64_t offsetMs, uint32_t granularity = 10000)
{
    vz::simclock::Settings s;
    s.offsetNs = offsetMs * kNsPerMs;
    s.granularity = granularity;
    s.held = true;
    s.startTrueNs = startNs;
    std::string error;
    ASSERT_TRUE(vz::simclock::Provision(s, &error)) << error;
}

inline vz::simclock::Reading ReadClock()
{
    vz::simclock::Reading r;
    EXPECT_TRUE(vz::simclock::Read(r));
    return r;
}

// The card's record of the true second EXTRASECONDS before the current one,
// stamped at its top: record plus the latency the service measures (the
// true time's milliseconds plus EXTRASECONDS) is true time.
inline _VYR_TIME_REV_A TrueRecord(int64_t extraSeconds = 0)
{
    const vz::simclock::Reading r = ReadClock();
    const int64_t intoSecondNs = r.trueNs % kNsPerSecond;
    const time_t second = static_cast<time_t>(r.trueNs / kNsPerSecond - extraSeconds);
    std::tm tm{};
    gmtime_r(&second, &tm);
    _VYR_TIME_REV_A rec{};
    rec.timeCodeType = 3;
    rec.digits[0] = 0x12;
    rec.hours = static_cast<WORD>(tm.tm_hour);
    rec.minutes = static_cast<WORD>(tm.tm_min);
    rec.seconds = static_cast<WORD>(tm.tm_sec);
    rec.milliseconds = 0;
    rec.month = static_cast<WORD>(tm.tm_mon + 1);
    rec.day = static_cast<WORD>(tm.tm_mday);
    rec.year = static_cast<WORD>(tm.tm_year + 1900);
    rec.valid = 1;
    LARGE_INTEGER freq;
    LARGE_INTEGER now;
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&now);
    const int64_t latencyNs = intoSecondNs + extraSeconds * kNsPerSecond;
    rec.referenceCount = now.QuadPart - static_cast<LONGLONG>(static_cast<long double>(latencyNs) *
                                                              static_cast<long double>(freq.QuadPart) / kNsPerSecond);
    return rec;
}

inline void DeliverTopOfSecond(_VYR_TIME_REV_A rec)
{
    HandleVyrInterrupt(VYR_CB_TOP_OF_SECOND, &rec, sizeof rec);
}

} // namespace svct
