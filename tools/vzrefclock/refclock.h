// The card as a reference clock of chrony: one sample a second for chronyd's
// SOCK driver, built from the library's top-of-second record. Apart from the
// program so that tests hold the clock readings.
#pragma once

#include <cstdint>

#include "VyrZidi.h"

namespace vzrefclock {

// chronyd's SOCK sample, one datagram each: "at system time tv the reference
// read tv + offset". Native byte order, 40 bytes on 64-bit Linux; chronyd
// drops a datagram of any other length or with another magic number.
struct SockSample {
    int64_t tvSec;
    int64_t tvUsec;
    double offset; // seconds
    int32_t pulse; // 0: the sample carries the whole time, not only the second's edge
    int32_t leap;  // 0 normal, 1 insert, 2 delete
    int32_t pad;
    int32_t magic;
};
static_assert(sizeof(SockSample) == 40);

constexpr int32_t kSockMagic = 0x534f434b;

// Whether the service itself would set the clock from this second: the card
// answered the frame request with a time code frame (no frame: the link is
// down), the record's date and time are in range, and the card is locked
// (time code status 3 or 4).
bool Trusted(const _VYR_TIME_REV_A& record, BYTE timeCodeStatus);

// The card's time of the record's second mark as seconds since 1970 (UTC);
// false when the date or time is not one.
bool CardSeconds(const _VYR_TIME_REV_A& record, int64_t& seconds);

// The sample for RECORD: the system time of its second mark is the system
// time now (FILETIMENOW, 100 ns since 1601) less the counter's advance since
// the record's reference count (COUNTERNOW, FREQUENCY); the offset is the
// card's time of that mark less it. The record must be one CardSeconds
// takes.
SockSample MakeSample(const _VYR_TIME_REV_A& record, int64_t counterNow, int64_t frequency, uint64_t fileTimeNow);

} // namespace vzrefclock
