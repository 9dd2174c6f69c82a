// The decoder against the simulated card's encoder: frames of known times
// from 2000 to 2159, every frame type, read back through the frame report
// text, compared with the true time and with the independent transcription
// of the decoding rules in tests/card.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "VyrLink.h"
#include "VyrMessages.h"
#include "reference_decoder.h"
#include "vz/card/timecode.h"

using namespace vz::card;

namespace {

// The data bytes, as the card sends them and the library stores them.
FRAME_SNAPSHOT ThroughTheReport(const FrameReport& report)
{
    const std::string text = FormatFrameReport(report); // k<...>
    EXPECT_TRUE(ParseFrameReport(text.substr(2, text.size() - 3).c_str())) << text;
    return LoadFrameSnapshot();
}

void CheckAt(int year, int month, int day, int hour, int minute, int second, int millisecond)
{
    const int64_t ns = FromCivil(year, month, day, hour, minute, second, millisecond);
    const CivilTime truth = ToCivil(ns);
    for (FrameType type : {FrameType::Smpte30, FrameType::Smpte25, FrameType::Smpte24, FrameType::IrigB4,
                           FrameType::IrigB5}) {
        FrameOptions options;
        options.type = type;
        const FrameReport report = EncodeFrame(ns, options);
        const FRAME_SNAPSHOT snapshot = ThroughTheReport(report);
        BYTE frame[8];
        FormFrameBytes(snapshot, frame);
        _VYR_TIME_REV_A r{};
        const DWORD result = DecodeTimeFrame(snapshot.frameStatus, frame, 99, &r);

        const std::string where = std::to_string(year) + "-" + std::to_string(month) + "-" + std::to_string(day) +
                                  " " + std::to_string(hour) + ":" + std::to_string(minute) + ":" +
                                  std::to_string(second) + "." + std::to_string(millisecond) + " type " +
                                  std::to_string(static_cast<int>(type));
        const int fps = FramesPerSecond(type);
        const int expectedMs = IsSmpte(type) ? millisecond * fps / 1000 * 1000 / fps : 0;
        EXPECT_EQ(r.year, truth.year) << where;
        EXPECT_EQ(r.month, truth.month) << where;
        EXPECT_EQ(r.day, truth.day) << where;
        EXPECT_EQ(r.hours, truth.hour) << where;
        EXPECT_EQ(r.minutes, truth.minute) << where;
        EXPECT_EQ(r.seconds, truth.second) << where;
        EXPECT_EQ(r.milliseconds, expectedMs) << where;
        EXPECT_EQ(r.valid, year <= 2100 ? 1 : 0) << where;

        const cardtest::DecodedFrame ref = cardtest::ReferenceDecode(report.status, report.data.data());
        EXPECT_EQ(r.timeCodeType, ref.timeCodeType) << where;
        EXPECT_EQ(std::memcmp(r.digits, ref.digits.data(), 16), 0) << where;
        EXPECT_EQ(r.year, ref.year) << where;
        EXPECT_EQ(r.month, ref.month) << where;
        EXPECT_EQ(r.day, ref.day) << where;
        EXPECT_EQ(r.valid, ref.valid) << where;
        EXPECT_EQ(static_cast<int>(result), ref.result) << where;
        if (IsSmpte(type)) {
            EXPECT_EQ(static_cast<int>(g_vyrState.gpsStatus), ref.gpsStatus) << where;
        }
    }
}

TEST(TimeCodeAgainstTheCard, EveryYearOfTheCodeReadsBackAsEncoded)
{
    g_vyrState.ports = nullptr;
    for (int year = 2000; year <= 2159; ++year) {
        const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
        const int lengths[12] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // Each month's first and last day, and a day that moves with the year.
        for (int month = 1; month <= 12; ++month) {
            const int v = year + month;
            CheckAt(year, month, 1, v % 24, v % 60, (v * 7) % 60, (v * 37) % 1000);
            CheckAt(year, month, lengths[month - 1], 23, 59, 59, 999);
            CheckAt(year, month, 1 + v % lengths[month - 1], (v * 5) % 24, (v * 11) % 60, (v * 13) % 60,
                    (v * 101) % 1000);
        }
        if (::testing::Test::HasFailure())
            return; // one year's faults tell enough
    }
}

} // namespace
