// Time code decoding: frame bytes and the time record, for SMPTE and IRIG-B.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "VyrLink.h"

namespace {

using Data = std::array<BYTE, 13>;

// IRIG-B data bytes with the given fields (first frame bit, value) set;
// frame bit 8k + j is bit j of data byte k.
Data IrigBits(std::initializer_list<std::pair<int, unsigned>> fields)
{
    // Each value goes in from its lowest bit up and may cross into the next byte: 12 at frame bit
    // 30 sets bits 32 and 33, which makes byte 4 0x03. A value of 0 sets nothing.
    Data d{};
    for (auto [first, value] : fields)
        for (int i = 0; value >> i; ++i)
            if ((value >> i) & 1u)
                d[static_cast<std::size_t>((first + i) / 8)] |= static_cast<BYTE>(1u << ((first + i) % 8));
    return d;
}

// 12:34:56 on DAYOFYEAR, with YEARS since 2000 in the year bits.
Data IrigAt(unsigned dayOfYear, unsigned years, unsigned hours = 12)
{
    // The year's tens do not fit in one field: the low three bits start at frame bit 49 and the
    // fourth is bit 60. For 159 the tens are 15, so 7 goes to bit 49 and 1 to bit 60. From 160 on
    // the tens would spill into bit 61, which the frame byte test uses as a control bit.
    return IrigBits({{1, 6},
                     {6, 5},
                     {10, 4},
                     {15, 3},
                     {20, hours % 10},
                     {25, hours / 10},
                     {30, dayOfYear % 10},
                     {35, dayOfYear / 10 % 10},
                     {40, dayOfYear / 100},
                     {52, years % 10},
                     {49, years / 10 & 7},
                     {60, years / 10 >> 3}});
}

// 12:48:54 at frame 29. The low nibbles of the bytes are the time, units before tens (9 and 2, 4
// and 5, 8 and 4, 2 and 1); the high nibbles are user bit groups 1 to 8, here 1, 0, 3, 3, 5, 0, 3,
// 6. The five bytes not listed are zero.
const Data kSmpte = {0x19, 0x02, 0x34, 0x35, 0x58, 0x04, 0x32, 0x61};

// Takes the data through both stages, snapshot to frame bytes and frame bytes to record, so a
// wrong field in the tests below can come from either. FrameBytes tests the first stage alone.
_VYR_TIME_REV_A Decode(BYTE status, const Data& data, DWORD* result = nullptr, LONGLONG reference = 0)
{
    FRAME_SNAPSHOT snapshot{};
    snapshot.frameStatus = status;
    std::memcpy(snapshot.data, data.data(), 13);
    BYTE frame[8];
    FormFrameBytes(snapshot, frame);
    // Zeroed so that a field the decoder skips reads as 0. That is where the month 0 expected for
    // day 366 of a common year comes from.
    _VYR_TIME_REV_A record{};
    DWORD r = DecodeTimeFrame(status, frame, reference, &record);
    if (result)
        *result = r;
    return record;
}

TEST(FrameBytes, AreFormedByFrameType)
{
    // In the IRIG-B rows byte 4 holds the year's units above the day's hundreds, and byte 5 the
    // year's tens shifted left by one: day 366 of 2159 gives 0x93 and 15 << 1 = 0x1E. The day that
    // carries is 5 * 10 + 12 = 62.
    struct Case {
        const char* why;
        BYTE status;
        Data data;
        std::array<BYTE, 8> frame;
    } cases[] = {
        {"SMPTE: time digits low, user bit groups high", 0x81, kSmpte, {0x29, 0x54, 0x48, 0x12, 0x01, 0x33, 0x05, 0x63}},
        {"SMPTE at 24 frames, bits 4 to 6 of the status ignored", 0xF3, kSmpte, {0x29, 0x54, 0x48, 0x12, 0x01, 0x33, 0x05, 0x63}},
        {"IRIG-B, 2024", 0x84, IrigAt(60, 24), {0x56, 0x34, 0x12, 0x60, 0x40, 0x04, 0, 0}},
        {"IRIG-B, day 366 of 2159", 0x85, IrigAt(366, 159), {0x56, 0x34, 0x12, 0x66, 0x93, 0x1E, 0, 0}},
        {"IRIG-B: a day digit above 9 carries", 0x84, IrigBits({{30, 12}, {35, 5}}), {0, 0, 0, 0x62, 0, 0, 0, 0}},
        {"IRIG-B: the control bits", 0x84, IrigBits({{56, 0x9}, {64, 0xA}, {68, 0xB}, {76, 0xC}, {61, 0x7}}),
         {0, 0, 0, 0, 0, 0xE0, 0xB9, 0xCA}},
        {"no time code in the frame", 0x01, kSmpte, {}},
        {"unknown type 6", 0x86, kSmpte, {}},
        {"unknown type 0", 0x80, kSmpte, {}},
    };
    for (const auto& c : cases) {
        FRAME_SNAPSHOT snapshot{};
        snapshot.frameStatus = c.status;
        std::memcpy(snapshot.data, c.data.data(), 13);
        std::array<BYTE, 8> frame;
        // Without this fill the rows that expect zeros could not tell a frame that was cleared
        // from one that was never written.
        frame.fill(0xEE);
        FormFrameBytes(snapshot, frame.data());
        EXPECT_EQ(frame, c.frame) << c.why;
    }
}

// -1: not checked.
struct Expect {
    // The type is the record's own code, not the frame type in the status byte: 0x84 reads as 3,
    // 0x85 as 2, and the SMPTE types as 1.
    int type, hours, minutes, seconds, milliseconds, month, day, year, valid;
};

void Check(const _VYR_TIME_REV_A& r, DWORD result, const Expect& e, const char* why)
{
    auto check = [why](int expected, int actual, const char* field) {
        if (expected >= 0) {
            EXPECT_EQ(actual, expected) << why << ": " << field;
        }
    };
    check(e.type, static_cast<int>(r.timeCodeType), "timeCodeType");
    check(e.hours, r.hours, "hours");
    check(e.minutes, r.minutes, "minutes");
    check(e.seconds, r.seconds, "seconds");
    check(e.milliseconds, r.milliseconds, "milliseconds");
    check(e.month, r.month, "month");
    check(e.day, r.day, "day");
    check(e.year, r.year, "year");
    check(e.valid, r.valid, "valid");
    // Ties the return code to the record's own flag: 0 goes with a valid time, 1 with one that is
    // not.
    EXPECT_EQ(result, r.valid ? 0u : 1u) << why;
}

TEST(TimeFrames, DecodeAsTheRecordSays)
{
    // SMPTE milliseconds are the frame number times 1000 over the rate, rounded down: frame 29
    // gives 966 at 30 frames, but 1160 at 25 and 1208 at 24, and those two are not valid. A value
    // of 60 still passes for seconds while 61 fails for minutes. Years are valid up to 2100; later
    // ones are decoded in full but flagged. Day 62 of 2001 is 3 March, since January and February
    // take 59 days.
    struct Case {
        const char* why;
        BYTE status;
        Data data;
        Expect expect;
    } cases[] = {
        {"SMPTE at 30 frames", 0x81, kSmpte, {1, 12, 48, 54, 966, 3, 30, 2060, 1}},
        {"SMPTE at 25 frames: frame 29 is past the second", 0x82, kSmpte, {1, 12, 48, 54, 1160, 3, 30, 2060, 0}},
        {"SMPTE at 24 frames", 0x83, kSmpte, {1, 12, 48, 54, 1208, 3, 30, 2060, 0}},
        {"no time code: zero frame bytes", 0x01, kSmpte, {1, 0, 0, 0, 0, 0, 0, 2000, 0}},
        {"SMPTE hours 45 (tens 3 units 15) are within the bound of 60", 0x81,
         {0x01, 0x10, 0x11, 0x00, 0x01, 0x00, 0x0F, 0x03}, {1, 45, 1, 1, 33, 1, 1, 2000, 1}},
        {"IRIG-B type 4", 0x84, IrigAt(60, 24), {3, 12, 34, 56, 0, 2, 29, 2024, 1}},
        {"IRIG-B type 5", 0x85, IrigAt(60, 24), {2, 12, 34, 56, 0, 2, 29, 2024, 1}},
        {"IRIG-B hours 45", 0x84, IrigBits({{20, 15}, {25, 3}, {30, 1}}), {3, 45, 0, 0, 0, 1, 1, 2000, 1}},
        {"IRIG-B minutes 61", 0x84, IrigBits({{10, 1}, {15, 6}, {30, 1}}), {3, 0, 61, 0, 0, 1, 1, 2000, 0}},
        {"IRIG-B seconds 60", 0x84, IrigBits({{6, 6}, {30, 1}}), {3, 0, 0, 60, 0, 1, 1, 2000, 1}},
        {"IRIG-B: day 60 of a common year", 0x84, IrigAt(60, 1), {3, 12, 34, 56, 0, 3, 1, 2001, 1}},
        {"IRIG-B: day 366 of a common year", 0x84, IrigAt(366, 1), {3, -1, -1, -1, -1, 0, 366, 2001, 0}},
        {"IRIG-B: day 365 of a common year", 0x84, IrigAt(365, 1), {3, -1, -1, -1, -1, 12, 31, 2001, 1}},
        {"IRIG-B: day 0", 0x84, IrigAt(0, 1), {3, -1, -1, -1, -1, 1, 0, 2001, 0}},
        {"IRIG-B: a day digit above 9 carries", 0x84, IrigBits({{30, 12}, {35, 5}, {52, 1}}),
         {3, 0, 0, 0, 0, 3, 3, 2001, 1}},
        {"IRIG-B: no time code", 0x04, IrigAt(60, 24), {3, 0, 0, 0, 0, 1, 0, 2000, 0}},
        {"IRIG-B: the last year of the code", 0x84, IrigAt(1, 159), {3, -1, -1, -1, -1, 1, 1, 2159, 0}},
        // 2000 is a leap year (divisible by 400), 2100 is not (by 100 only).
        {"2000: day 60 is 29 February", 0x84, IrigAt(60, 0), {3, -1, -1, -1, -1, 2, 29, 2000, 1}},
        {"2000: day 366 is 31 December", 0x84, IrigAt(366, 0), {3, -1, -1, -1, -1, 12, 31, 2000, 1}},
        {"2100: day 59 is 28 February", 0x84, IrigAt(59, 100), {3, -1, -1, -1, -1, 2, 28, 2100, 1}},
        {"2100: day 60 is 1 March", 0x84, IrigAt(60, 100), {3, -1, -1, -1, -1, 3, 1, 2100, 1}},
        {"2100: day 365 is 31 December", 0x84, IrigAt(365, 100), {3, -1, -1, -1, -1, 12, 31, 2100, 1}},
        {"2100: there is no day 366", 0x84, IrigAt(366, 100), {3, -1, -1, -1, -1, 0, 366, 2100, 0}},
        {"2104 is a leap year again (past the valid years)", 0x85, IrigAt(60, 104), {2, -1, -1, -1, -1, 2, 29, 2104, 0}},
    };
    for (const auto& c : cases) {
        // Neither of the two return codes, so a result that was not stored fails in Check.
        DWORD result = 7;
        const _VYR_TIME_REV_A r = Decode(c.status, c.data, &result, 1234567);
        Check(r, result, c.expect, c.why);
        // EXPECT_EQ takes its arguments by reference, so it is given an aligned copy instead of
        // the packed field.
        const LONGLONG reference = r.referenceCount; // packed: not 8-byte aligned
        EXPECT_EQ(reference, 1234567) << c.why;
    }
}

TEST(TimeFrames, DigitsCarryTheFramesNibbles)
{
    // Each byte gives two digits, low nibble first. The SMPTE digits run in the order of the data
    // bytes, so 0x19 gives 9 and 1, and time digits alternate with user groups. The IRIG-B digits
    // run in the order of the formed frame bytes, where 0x56 gives 6 and 5.
    const std::array<BYTE, 16> smpte = {9, 1, 2, 0, 4, 3, 5, 3, 8, 5, 4, 0, 2, 3, 1, 6};
    const std::array<BYTE, 16> irig = {6, 5, 4, 3, 2, 1, 0, 6, 0, 4, 4, 0, 0, 0, 0, 0};
    // The flag bits of the tens digits are masked off the digits only.
    Data flagged = kSmpte;
    // The tens of frames and hours keep two bits, those of seconds and minutes three. With the
    // flags set the four low nibbles are 0xE, 0xD, 0xC and 0xD, and must still read as 2, 5, 4 and
    // 1.
    flagged[1] |= 0x0C;
    flagged[3] |= 0x08;
    flagged[5] |= 0x08;
    flagged[7] |= 0x0C;
    struct Case {
        BYTE status;
        Data data;
        const std::array<BYTE, 16>& digits;
    } cases[] = {{0x81, kSmpte, smpte}, {0x81, flagged, smpte}, {0x84, IrigAt(60, 24), irig}};
    for (const auto& c : cases) {
        _VYR_TIME_REV_A r = Decode(c.status, c.data);
        EXPECT_EQ(std::memcmp(r.digits, c.digits.data(), 16), 0) << int{c.status};
    }
    // The hours must lose the flags as well: a tens nibble of 0xD counts as 1, so 10 + 2 = 12.
    EXPECT_EQ(Decode(0x81, flagged).hours, 12);
}

TEST(TimeFrames, GpsStatusFollowsTheLastSmpteFrame)
{
    // The status is global and outlives a decode, so this frame, whose user group 1 is 1, first
    // brings it to a known value.
    Decode(0x81, kSmpte);
    EXPECT_EQ(g_vyrState.gpsStatus, 1u);
    Decode(0x84, IrigAt(60, 24)); // IRIG-B leaves it alone
    EXPECT_EQ(g_vyrState.gpsStatus, 1u);
    Data even = kSmpte;
    even[0] = 0xE9; // user group 1 = 14: bit 0 clear
    Decode(0x81, even);
    EXPECT_EQ(g_vyrState.gpsStatus, 0u);
    // Puts the status back to 1; otherwise the 0 from the frame before would hide a next decode
    // that changed nothing.
    Decode(0x81, kSmpte);
    Decode(0x01, kSmpte); // no time code: group 1 reads as 0
    EXPECT_EQ(g_vyrState.gpsStatus, 0u);
}

TEST(TimeFrames, WhatADecodeLeavesAsTheCallerPassedIt)
{
    _VYR_TIME_REV_A before;
    // A field that still equals this pattern after a call was not written. Decode could not show
    // that, as it starts from a zeroed record.
    std::memset(&before, 0xAB, sizeof(before));
    const BYTE frame[8] = {0x29, 0x54, 0x48, 0x12, 0x01, 0x33, 0x05, 0x63};

    // An unknown type writes nothing.
    _VYR_TIME_REV_A r = before;
    EXPECT_EQ(DecodeTimeFrame(0x86, frame, 5, &r), 1u);
    EXPECT_EQ(std::memcmp(&r, &before, sizeof(r)), 0);

    // A day past the year's end leaves the month; the last byte is never written.
    r = before;
    BYTE irig[8];
    FRAME_SNAPSHOT snapshot{};
    snapshot.frameStatus = 0x84;
    const Data d = IrigAt(366, 1);
    std::memcpy(snapshot.data, d.data(), 13);
    FormFrameBytes(snapshot, irig);
    // A call that returns 1 may still have changed the record: here the day is stored as 366 and
    // only the month keeps the pattern.
    EXPECT_EQ(DecodeTimeFrame(0x84, irig, 5, &r), 1u);
    EXPECT_EQ(r.month, before.month);
    EXPECT_EQ(r.day, 366);
    EXPECT_EQ(r.reserved, before.reserved);
    r = before;
    DecodeTimeFrame(0x81, frame, 5, &r);
    EXPECT_EQ(r.reserved, before.reserved);
}

} // namespace
