/*
 * Supplies true time from the simulated clock where one is present, and from the host clock
 * otherwise or when a reading fails.
 */
#include "vz/card/rootclock.h"

#include "vz/simclock.h"

namespace vz::card {

int64_t SimulatedTrueTime::NowNs()
{
    vz::simclock::Reading reading;
    if (vz::simclock::Read(reading))
        return reading.trueNs;
    return HostClock().NowNs();
}

std::shared_ptr<TimeSource> RootTimeSource()
{
    if (vz::simclock::Present())
        return std::make_shared<SimulatedTrueTime>();
    return std::make_shared<HostClock>();
}

} // namespace vz::card
