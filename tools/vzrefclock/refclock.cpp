/*
 * Turns a card record's calendar fields into seconds since 1970 and pairs them with the system
 * time of the same second mark. Trusted and MakeSample both use CardSeconds, but only Trusted
 * heeds its verdict, so check the record before sampling it.
 */
#include "refclock.h"

namespace vzrefclock {

namespace {

constexpr int64_t kFileTimeUnixEpoch = 116444736000000000; // 1970-01-01 in 100 ns since 1601

// Days since 1970-01-01 of a Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Years run from March here, which puts a leap day last: 2024-02-29 becomes day 365, counted
    // from 0, of year 2023.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeapYear(unsigned y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

} // namespace

bool CardSeconds(const _VYR_TIME_REV_A& r, int64_t& seconds)
{
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes kDays. Second 60 is refused, so 23:59:60 yields no
    // time.
    if (r.year < 1970 || r.month < 1 || r.month > 12 || r.day < 1 ||
        r.day > kDays[r.month - 1] + (r.month == 2 && IsLeapYear(r.year) ? 1u : 0u) || r.hours > 23 || r.minutes > 59 ||
        r.seconds > 59)
        return false;
    seconds = ((DaysFromCivil(r.year, r.month, r.day) * 24 + r.hours) * 60 + r.minutes) * 60 + r.seconds;
    return true;
}

bool Trusted(const _VYR_TIME_REV_A& r, BYTE timeCodeStatus)
{
    int64_t seconds = 0;
    const bool frame = r.timeCodeType >= 1 && r.timeCodeType <= 3;
    const bool locked = timeCodeStatus == 3 || timeCodeStatus == 4;
    return frame && locked && r.valid && CardSeconds(r, seconds);
}

SockSample MakeSample(const _VYR_TIME_REV_A& r, int64_t counterNow, int64_t frequency, uint64_t fileTimeNow)
{
    // In nanoseconds since 1970 throughout: 64 bits hold them to 2262.
    const int64_t ticks = counterNow - r.referenceCount;
    // Whole seconds and the remainder are scaled apart: at 10 MHz, ticks * 1000000000 would
    // overflow after about 922 seconds.
    const int64_t sinceMarkNs = ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
    const int64_t markNs = (static_cast<int64_t>(fileTimeNow) - kFileTimeUnixEpoch) * 100 - sinceMarkNs;
    int64_t sec = markNs / 1000000000;
    int64_t nsInSec = markNs % 1000000000;
    // Division truncates toward zero, so a mark at -1 ns gives 0 and -1, corrected here to second
    // -1 and 999999999 ns.
    if (nsInSec < 0) {
        --sec;
        nsInSec += 1000000000;
    }
    SockSample s{};
    s.tvSec = sec;
    s.tvUsec = nsInSec / 1000;
    int64_t card = 0;
    CardSeconds(r, card);
    // Against tv as sent, whose nanoseconds below the microsecond are gone.
    const int64_t diffNs = (card - s.tvSec) * 1000000000 - s.tvUsec * 1000;
    // Positive when the card is ahead of the system clock.
    s.offset = static_cast<double>(diffNs) / 1e9;
    s.magic = kSockMagic;
    return s;
}

} // namespace vzrefclock
