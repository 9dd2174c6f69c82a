// The sample chronyd gets for a second, from held clock readings, and which
// seconds are trusted.
#include <gtest/gtest.h>

#include "refclock.h"

namespace {

using vzrefclock::SockSample;

constexpr int64_t kMark = 1798894800;                     // 2027-01-02 13:00:00 UTC
constexpr uint64_t kMarkFileTime = 134433684000000000ull; // the same, 100 ns since 1601
constexpr int64_t kFrequency = 10000000;

// An IRIG-B record (frame type 4) of the date and time given, valid, its
// reference count an arbitrary counter reading.
_VYR_TIME_REV_A Record(WORD year = 2027, WORD month = 1, WORD day = 2, WORD hours = 13, WORD minutes = 0,
                       WORD seconds = 0)
{
    return _VYR_TIME_REV_A{3, {}, 5000000000, hours, minutes, seconds, 0, month, day, year, 1, 0};
}

TEST(RefclockSample, TheSystemTimeOfTheMarkIsNowLessTheCountersAdvance)
{
    // The callback runs 12.3456 ms after the mark; the system clock then reads
    // 13:00:00.0125, so at the mark it read 13:00:00.0001544: 154.4 us fast.
    const auto r = Record();
    const SockSample s = vzrefclock::MakeSample(r, r.referenceCount + 123456, kFrequency, kMarkFileTime + 125000);
    EXPECT_EQ(s.tvSec, kMark);
    EXPECT_EQ(s.tvUsec, 154);
    EXPECT_DOUBLE_EQ(s.offset, -0.000154); // against tv as sent
    EXPECT_EQ(s.pulse, 0);
    EXPECT_EQ(s.leap, 0);
    EXPECT_EQ(s.magic, 0x534f434b);
}

TEST(RefclockSample, ASlowClockMarksTheSecondInTheSecondBefore)
{
    // At the mark the clock read 12:59:59.985: the card is 15 ms ahead.
    const auto r = Record();
    const SockSample s = vzrefclock::MakeSample(r, r.referenceCount + 50000, kFrequency, kMarkFileTime - 100000);
    EXPECT_EQ(s.tvSec, kMark - 1);
    EXPECT_EQ(s.tvUsec, 985000);
    EXPECT_NEAR(s.offset, 0.015, 1e-12);
}

TEST(RefclockSample, ACounterFrequencyThatDoesNotDivideASecondStaysExact)
{
    // 3.579545 MHz (the ACPI timer): 3579545 ticks are one second exactly,
    // and a large count since the mark must not overflow on the way.
    const auto r = Record();
    const SockSample s = vzrefclock::MakeSample(r, r.referenceCount + 3579545, 3579545, kMarkFileTime + 10000000 + 20);
    EXPECT_EQ(s.tvSec, kMark);
    EXPECT_EQ(s.tvUsec, 2);
}

TEST(RefclockSample, TheCardsDateAndTimeAsSecondsSince1970)
{
    struct Case {
        _VYR_TIME_REV_A record;
        bool ok;
        int64_t seconds;
    } cases[] = {
        {Record(), true, kMark},
        {Record(2000, 2, 29, 0, 0, 0), true, 951782400},
        {Record(1970, 1, 1, 0, 0, 0), true, 0},
        {Record(2027, 12, 31, 23, 59, 59), true, 1830297599},
        {Record(2027, 2, 29), false, 0}, // not a leap year
        {Record(2027, 13, 1), false, 0},
        {Record(2027, 1, 0), false, 0},
        {Record(2027, 1, 2, 24), false, 0}, // the library passes hours up to 60
        {Record(2027, 1, 2, 13, 60), false, 0},
        {Record(2027, 1, 2, 13, 0, 60), false, 0},
        {Record(1969, 12, 31), false, 0},
    };
    for (const auto& c : cases) {
        int64_t seconds = -1;
        EXPECT_EQ(vzrefclock::CardSeconds(c.record, seconds), c.ok)
            << c.record.year << "-" << c.record.month << "-" << c.record.day << " " << c.record.hours << ":"
            << c.record.minutes << ":" << c.record.seconds;
        if (c.ok) {
            EXPECT_EQ(seconds, c.seconds);
        }
    }
}

TEST(RefclockTrust, OnlyALockedCardWithAValidFrameCounts)
{
    auto noFrame = Record();
    noFrame.timeCodeType = 0; // the frame request went unanswered: the link is down
    auto unknownType = Record();
    unknownType.timeCodeType = 4;
    auto invalid = Record();
    invalid.valid = 0;
    auto badDate = Record(2027, 2, 30);
    auto smpte = Record();
    smpte.timeCodeType = 1;
    struct Case {
        const char* what;
        _VYR_TIME_REV_A record;
        BYTE status;
        bool trusted;
    } cases[] = {
        {"IRIG-B, locked (3)", Record(), 3, true}, {"IRIG-B, locked (4)", Record(), 4, true},
        {"SMPTE, locked", smpte, 3, true},         {"not locked (2)", Record(), 2, false},
        {"not locked (0)", Record(), 0, false},    {"status 5", Record(), 5, false},
        {"no frame", noFrame, 3, false},           {"unknown frame type", unknownType, 3, false},
        {"record not valid", invalid, 3, false},   {"no such date", badDate, 3, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vzrefclock::Trusted(c.record, c.status), c.trusted) << c.what;
}

} // namespace
