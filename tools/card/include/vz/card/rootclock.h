// The card's true time from the machine root: the root's simulated clock's
// true time when the root has one, else the host clock. So the card marks
// true seconds while the system reads (and sets) the simulated clock, and a
// test reads the clock's error directly.
#pragma once

#include <memory>

#include "vz/card/clock.h"

namespace vz::card {

// True time of the current machine root's simulated clock, read at each
// call; the host clock while the root has none.
class SimulatedTrueTime final : public TimeSource {
public:
    int64_t NowNs() override;
};

// The time source a card of the current root should use.
std::shared_ptr<TimeSource> RootTimeSource();

} // namespace vz::card
