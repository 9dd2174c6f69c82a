// A Sleep that the test holds (Linux): defined in the executable, so that
// the library's lock flag code calls it instead of the platform's. On a
// thread that has enrolled, every Sleep is counted and lasts until the test
// lets it end; on every other thread it is the platform's own.
#pragma once

#include <vector>

namespace vzt {

class SteppedSleeps {
public:
    // The calling thread's sleeps are held from now on.
    static void Enroll();
    // Sleeps begun on enrolled threads so far.
    static int Begun();
    // The lengths asked for by the sleeps begun so far, in order.
    static std::vector<unsigned> Lengths();
    // Waits until at least COUNT sleeps have begun.
    static bool WaitBegun(int count, unsigned timeoutMs = 20000);
    // Lets one more sleep end (the next to begin, or one that waits now).
    static void Step();
    // Lets every sleep end from now on, and forgets the counts.
    static void Reset();
};

} // namespace vzt
