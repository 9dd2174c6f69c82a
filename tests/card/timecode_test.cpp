// Frames the card encodes, read back the way the computer reads them.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <vector>

#include "reference_decoder.h"
#include "vz/card/timecode.h"

using namespace vz::card;
using cardtest::DecodedFrame;
using cardtest::ReferenceDecode;

namespace {

DecodedFrame Decode(const FrameReport& r)
{
    return ReferenceDecode(r.status, r.data.data());
}

// IRIG-B data bytes with the given frame bits set.
std::array<uint8_t, 13> IrigBits(const std::vector<std::pair<int, unsigned>>& fields)
{
    std::array<uint8_t, 13> d{};
    for (auto [first, value] : fields)
        for (int i = 0; value >> i; ++i)
            if ((value >> i) & 1)
                d[(first + i) / 8] |= static_cast<uint8_t>(1 << ((first + i) % 8));
    return d;
}

// The date and time of day a reader shows, compared as one so that a
// failure prints every field.
struct Shown {
    int year, month, day, hours, minutes, seconds;
    bool operator==(const Shown&) const = default;
};

Shown ShownBy(const DecodedFrame& d)
{
    return {d.year, d.month, d.day, d.hours, d.minutes, d.seconds};
}

[[maybe_unused]] void PrintTo(const Shown& s, std::ostream* os)
{
    *os << s.year << "-" << s.month << "-" << s.day << " " << s.hours << ":" << s.minutes << ":" << s.seconds;
}

} // namespace

// The decoding rules' own examples, read by the transcription in this test;
// they show that the reference reads frames as the computer does.
TEST(ReferenceDecoder, ReadsTheWorkedSmpteExamples)
{
    const uint8_t d[13] = {0x19, 0x02, 0x34, 0x35, 0x58, 0x04, 0x32, 0x61};
    DecodedFrame r = ReferenceDecode(0x81, d);
    EXPECT_EQ(r.timeCodeType, 1u);
    EXPECT_EQ(ShownBy(r), (Shown{2060, 3, 30, 12, 48, 54}));
    EXPECT_EQ(r.milliseconds, 966);
    EXPECT_EQ(r.valid, 1);
    EXPECT_EQ(r.gpsStatus, 1);
    const std::array<uint8_t, 16> digits{9, 1, 2, 0, 4, 3, 5, 3, 8, 5, 4, 0, 2, 3, 1, 6};
    EXPECT_EQ(r.digits, digits);

    r = ReferenceDecode(0x82, d);
    EXPECT_EQ(r.milliseconds, 1160);
    EXPECT_EQ(r.valid, 0);
    r = ReferenceDecode(0x83, d);
    EXPECT_EQ(r.milliseconds, 1208);
    EXPECT_EQ(r.valid, 0);

    // Bit 7 clear: the frame bytes are all zero.
    r = ReferenceDecode(0x01, d);
    EXPECT_EQ(r.hours + r.minutes + r.seconds + r.milliseconds + r.day + r.month, 0);
    EXPECT_EQ(r.year, 2000);
    EXPECT_EQ(r.valid, 0);
    EXPECT_EQ(r.gpsStatus, 0);
}

TEST(ReferenceDecoder, ReadsTheWorkedIrigExamples)
{
    // 12:34:56 on day of year 60, frame bits 50 and 54: 2024.
    const std::vector<std::pair<int, unsigned>> time = {{1, 6},  {6, 5},  {10, 4}, {15, 3},
                                                        {20, 2}, {25, 1}, {30, 0}, {35, 6}};
    auto with = [&](std::vector<std::pair<int, unsigned>> extra) {
        auto fields = time;
        fields.insert(fields.end(), extra.begin(), extra.end());
        return IrigBits(fields);
    };
    auto d = with({{50, 1}, {54, 1}});
    DecodedFrame r = ReferenceDecode(0x84, d.data());
    EXPECT_EQ(r.timeCodeType, 3u);
    EXPECT_EQ(ShownBy(r), (Shown{2024, 2, 29, 12, 34, 56}));
    EXPECT_EQ(r.valid, 1);
    const std::array<uint8_t, 16> digits{6, 5, 4, 3, 2, 1, 0, 6, 0, 4, 4, 0, 0, 0, 0, 0};
    EXPECT_EQ(r.digits, digits);

    d = with({{52, 1}});
    r = ReferenceDecode(0x84, d.data());
    EXPECT_EQ(r.year, 2001);
    EXPECT_EQ(r.month, 3);
    EXPECT_EQ(r.day, 1);

    auto d366 = IrigBits({{30, 6}, {35, 6}, {40, 3}, {52, 1}});
    EXPECT_EQ(ReferenceDecode(0x85, d366.data()).valid, 0);
    EXPECT_EQ(ReferenceDecode(0x85, d366.data()).timeCodeType, 2u);
}

TEST(Encoder, IrigFrameHasExactlyTheBitsOfTheWorkedExample)
{
    CivilTime t = ToCivil(FromCivil(2024, 2, 29, 12, 34, 56, 0));
    FrameOptions o;
    o.type = FrameType::IrigB4;
    const FrameReport r = EncodeIrigB(t, o);
    const auto expected =
        IrigBits({{1, 6}, {6, 5}, {10, 4}, {15, 3}, {20, 2}, {25, 1}, {30, 0}, {35, 6}, {50, 1}, {54, 1}});
    EXPECT_EQ(r.status, 0x84);
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(r.data[k], expected[k]) << "data byte " << k;
    // Straight binary seconds of the day after the 80 bits the reader uses.
    EXPECT_EQ(GetBits(r.data.data(), 80, 9) | GetBits(r.data.data(), 90, 8) << 9, 12u * 3600 + 34 * 60 + 56);
}

// Frames of many instants, for every frame type, read back to the instant.
struct Instant {
    int year, month, day, hour, minute, second, ms;
};

class EncodeDecode : public ::testing::TestWithParam<FrameType> {};

TEST_P(EncodeDecode, ReadsBackTheTimeAndDate)
{
    const FrameType type = GetParam();
    const Instant instants[] = {
        {2026, 7, 4, 13, 5, 9, 120}, {2024, 2, 29, 23, 59, 59, 999}, {2023, 12, 31, 23, 59, 59, 999},
        {2000, 1, 1, 0, 0, 0, 0},    {2024, 12, 31, 12, 0, 0, 500},  {2096, 12, 31, 19, 45, 30, 33},
        {2030, 10, 19, 9, 9, 9, 41}, {2025, 3, 1, 0, 0, 1, 0},       {2099, 6, 15, 20, 30, 40, 966},
    };
    FrameOptions o;
    o.type = type;
    for (const Instant& i : instants) {
        SCOPED_TRACE(::testing::Message() << i.year << "-" << i.month << "-" << i.day << " " << i.hour << ":"
                                          << i.minute << ":" << i.second << "." << i.ms);
        const int64_t ns = FromCivil(i.year, i.month, i.day, i.hour, i.minute, i.second, i.ms) + 123456;
        const FrameReport report = EncodeFrame(ns, o);
        const DecodedFrame d = Decode(report);
        EXPECT_EQ(report.status, 0x80 | static_cast<int>(type));
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(ShownBy(d), (Shown{i.year, i.month, i.day, i.hour, i.minute, i.second}));
        if (IsSmpte(type)) {
            // The frame running at that moment: its start, in whole frames.
            const int fps = FramesPerSecond(type);
            EXPECT_EQ(d.milliseconds, i.ms * fps / 1000 * 1000 / fps);
            EXPECT_EQ(d.gpsStatus, 1);
        } else {
            EXPECT_EQ(d.milliseconds, 0);
            EXPECT_EQ(d.timeCodeType, type == FrameType::IrigB5 ? 2u : 3u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllTypes, EncodeDecode,
                         ::testing::Values(FrameType::Smpte30, FrameType::Smpte25, FrameType::Smpte24,
                                           FrameType::IrigB4, FrameType::IrigB5));

TEST(Encoder, LastFrameOfTheSecondForEachRate)
{
    const int64_t ns = FromCivil(2026, 1, 2, 3, 4, 5, 999) + 999999;
    const struct {
        FrameType type;
        int frame;
    } cases[] = {{FrameType::Smpte30, 29}, {FrameType::Smpte25, 24}, {FrameType::Smpte24, 23}};
    for (const auto& c : cases) {
        FrameOptions o;
        o.type = c.type;
        const FrameReport r = EncodeFrame(ns, o);
        const unsigned frame = GetBits(r.data.data(), 0, 4) + 10 * GetBits(r.data.data(), 8, 2);
        EXPECT_EQ(frame, static_cast<unsigned>(c.frame));
        EXPECT_EQ(Decode(r).seconds, 5);
    }
}

TEST(Encoder, DateEncodingsAndStatusBits)
{
    const int64_t ns = FromCivil(2026, 11, 23, 8, 0, 0, 0);
    FrameOptions o;

    // SMPTE without a date: the reader finds month and day 0.
    o.smpteDate = SmpteDate::None;
    DecodedFrame d = Decode(EncodeFrame(ns, o));
    EXPECT_EQ(d.month, 0);
    EXPECT_EQ(d.day, 0);
    EXPECT_EQ(d.valid, 0);
    EXPECT_EQ(d.hours, 8);

    // GPS status off.
    o = FrameOptions{};
    o.gpsLocked = false;
    EXPECT_EQ(Decode(EncodeFrame(ns, o)).gpsStatus, 0);

    // A frame without time code reads as zero frame bytes.
    o = FrameOptions{};
    o.holdsTimeCode = false;
    FrameReport r = EncodeFrame(ns, o);
    EXPECT_EQ(r.status, 0x01);
    d = Decode(r);
    EXPECT_EQ(d.hours, 0);
    EXPECT_EQ(d.year, 2000);
    EXPECT_EQ(d.valid, 0);

    // An override goes out as it is.
    o = FrameOptions{};
    o.statusOverride = 0x8F;
    EXPECT_EQ(EncodeFrame(ns, o).status, 0x8F);

    // IRIG-B with the day of year only: the day of year is read, the year
    // is not (the reader then counts from 2000, a leap year).
    o = FrameOptions{};
    o.type = FrameType::IrigB5;
    o.irigDate = IrigDate::DayOfYear;
    d = Decode(EncodeFrame(ns, o));
    EXPECT_EQ(d.year, 2000);
    EXPECT_EQ(d.digits[6] + 10 * d.digits[7] + 100 * d.digits[8], 327); // 23 November 2026
    EXPECT_EQ(d.hours, 8);

    // IRIG-B without a date: day 0, not valid.
    o.irigDate = IrigDate::None;
    d = Decode(EncodeFrame(ns, o));
    EXPECT_EQ(d.day, 0);
    EXPECT_EQ(d.valid, 0);
}

TEST(Encoder, YearsOutsideTheCodeKeepTheirLastTwoDigits)
{
    FrameOptions o;
    // The code reaches 2159; the reader takes years up to 2100 only.
    const DecodedFrame last = Decode(EncodeFrame(FromCivil(2159, 5, 6, 7, 8, 9, 0), o));
    EXPECT_EQ(last.year, 2159);
    EXPECT_EQ(last.valid, 0);
    EXPECT_EQ(Decode(EncodeFrame(FromCivil(1999, 5, 6, 7, 8, 9, 0), o)).year, 2099);
    o.type = FrameType::IrigB4;
    EXPECT_EQ(Decode(EncodeFrame(FromCivil(2160, 5, 6, 7, 8, 9, 0), o)).year, 2060);
}

TEST(Encoder, FrameReportHasFifteenByteFields)
{
    FrameOptions o;
    const FrameReport r = EncodeFrame(FromCivil(2026, 7, 4, 13, 5, 9, 120), o);
    const std::string text = FormatFrameReport(r);
    ASSERT_EQ(text.substr(0, 2), "k<");
    ASSERT_EQ(text.back(), '>');
    int fields = 1;
    for (char c : text)
        fields += c == ',';
    EXPECT_EQ(fields, 15);
    EXPECT_EQ(text.substr(0, 8), "k<129,0,");
}

TEST(Civil, RoundTripsAndDayOfYear)
{
    const CivilTime t = ToCivil(FromCivil(2024, 12, 31, 23, 59, 59, 999));
    EXPECT_EQ(t.dayOfYear, 366);
    EXPECT_EQ(t.dayOfWeek, 2);                                           // a Tuesday
    EXPECT_EQ(ToCivil(FromCivil(2100, 3, 1, 0, 0, 0, 0)).dayOfYear, 60); // 2100 is no leap year
    const CivilTime before = ToCivil(-1 * kNsPerMs);
    EXPECT_EQ(before.year, 1969);
    EXPECT_EQ(before.second, 59);
    EXPECT_EQ(before.millisecond, 999);
}
