// Clocks of the simulated card: where its true time comes from, and civil
// (calendar) conversion of nanosecond time stamps.
#pragma once

#include <cstdint>

namespace vz::card {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;

// A wall clock read in nanoseconds since 1970-01-01 00:00:00 UTC. The card
// builds its true time on one of these, so that a simulated system clock can
// stand in for the host clock.
class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual int64_t NowNs() = 0;
};

// The host's CLOCK_REALTIME.
class HostClock final : public TimeSource {
public:
    int64_t NowNs() override;
};

// The monotonic clock (the same as std::chrono::steady_clock) used for every
// interval the card measures and for pacing.
int64_t MonoNs();

// A calendar date and time of day in UTC.
struct CivilTime {
    int year = 1970;
    int month = 1; // 1 to 12
    int day = 1;   // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    int dayOfYear = 1; // 1 to 366
    int dayOfWeek = 4; // 0 Sunday
};

bool IsLeapYear(int year);
// Floors to the millisecond; works before 1970 too.
CivilTime ToCivil(int64_t ns);
int64_t FromCivil(int year, int month, int day, int hour, int minute, int second, int millisecond);

// Floor division that rounds towards minus infinity.
inline int64_t FloorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

} // namespace vz::card
