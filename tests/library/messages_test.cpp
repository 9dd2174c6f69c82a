// The message set's formats, field rule, checks and stores, in-process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "VyrMessages.h"
#include "VyrProcessState.h"

namespace {

std::string Fields(const char* payload, int count)
{
    DWORD f[32];
    ParseReportFields(payload, f, count);
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i)
            out += ',';
        out += f[i] == VYR_NO_DIGITS ? std::string("-") : std::to_string(f[i]);
    }
    return out;
}

TEST(ReportFields, FollowTheFieldRule)
{
    struct Case {
        const char* payload;
        int count;
        const char* expected;
    } cases[] = {
        {"1,2,3", 3, "1,2,3"},
        {"", 3, "-,-,-"},
        {"1,,3", 3, "1,-,3"},
        {"1,2", 4, "1,2,-,-"},
        {"x1,2", 2, "-,1"},             // the letter is the skipped separator of an empty field
        {"12a34", 2, "12,34"},          // any character separates
        {"1,2,3>junk", 3, "1,2,3"},     // trailing bytes are never read
        {"007,0", 2, "7,0"},
        {"4294967295", 1, "-"},         // the largest value reads as the no-digit value
        {"4294967294", 1, "4294967294"},
        {"4294967296,5", 2, "-,5"},     // past 2^32 saturates instead of wrapping to 0
        {"99999999999999999999,1", 2, "-,1"},
        // At most 31 digits: the 32nd is skipped as the separator and the
        // rest starts the next field.
        {"0000000000000000000000000000001234,9", 2, "1,34"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Fields(c.payload, c.count), c.expected) << c.payload;
}

TEST(ReportFields, NeverReadPastTheEndOfThePayload)
{
    // A payload with no terminator inside its buffer would be a framing
    // fault; the field rule still stops at the NUL right after the text.
    char buffer[4] = {'1', ',', '2', '\0'};
    DWORD f[18];
    ParseReportFields(buffer, f, 18);
    EXPECT_EQ(f[0], 1u);
    EXPECT_EQ(f[1], 2u);
    for (int i = 2; i < 18; ++i)
        EXPECT_EQ(f[i], VYR_NO_DIGITS);
}

class Reports : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_vyrState.ports = nullptr;
        std::memset(&g_vyrState.cardTime, 0, sizeof(g_vyrState.cardTime));
        for (auto& b : g_vyrState.statusReport)
            b = 0;
        std::memset(&g_vyrState.frameSnapshot, 0, sizeof(g_vyrState.frameSnapshot));
    }
    static std::string Status()
    {
        std::string s;
        for (int i = 0; i < VYR_STATUS_REPORT_SIZE; ++i) {
            if (i)
                s += ',';
            s += std::to_string(g_vyrState.statusReport[i]);
        }
        return s;
    }
};

TEST_F(Reports, TimeReportIsStoredOnlyWhenEveryFieldIsInRange)
{
    ParseTimeReport("0,0,1900,24,60,60,999");
    const SYSTEMTIME& t = g_vyrState.cardTime;
    EXPECT_EQ(t.wYear, 1900);
    EXPECT_EQ(t.wMonth, 0);
    EXPECT_EQ(t.wDayOfWeek, 0);
    EXPECT_EQ(t.wDay, 0);
    EXPECT_EQ(t.wHour, 24);
    EXPECT_EQ(t.wMinute, 60);
    EXPECT_EQ(t.wSecond, 60);
    EXPECT_EQ(t.wMilliseconds, 999);

    ParseTimeReport("7,4,2026,13,5,9,120");
    ASSERT_EQ(g_vyrState.cardTime.wYear, 2026);
    for (const char* bad : {"13,1,2026,0,0,0,0", "1,32,2026,0,0,0,0", "1,1,1899,0,0,0,0", "1,1,2101,0,0,0,0",
                            "1,1,2026,25,0,0,0", "1,1,2026,0,61,0,0", "1,1,2026,0,0,61,0", "1,1,2026,0,0,0,1000",
                            "1,1,2026,0,0,0,", "1,1,2026", "", "1,1,2026,0,0,0,4294967296"}) {
        ParseTimeReport(bad);
        EXPECT_EQ(g_vyrState.cardTime.wYear, 2026) << bad;
        EXPECT_EQ(g_vyrState.cardTime.wMonth, 7) << bad;
        EXPECT_EQ(g_vyrState.cardTime.wMilliseconds, 120) << bad;
    }
}

TEST_F(Reports, StatusReportChecksItsRangesAndStoresLowBytes)
{
    ParseStatusReport("3,1,2,3,4,255,300,7,8,9,0,2,5,7,1000,15,16,17");
    EXPECT_EQ(Status(), "3,1,2,3,4,255,44,7,8,9,0,2,5,7,232,15,16,17");

    struct Case {
        const char* payload;
        const char* why;
    } rejected[] = {
        {"10,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0", "time code status above 9"},
        {"3,10,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0", "lock detail 2 above 9"},
        {"3,0,0,0,10,0,0,0,0,0,0,0,0,0,0,0,0,0", "lock detail 5 above 9"},
        {"3,0,0,0,0,256,0,0,0,0,0,0,0,0,0,0,0,0", "lock detail 6 above 255"},
        {"3,0,0,0,0,0,0,0,0,0,256,0,0,0,0,0,0,0", "device status above 255"},
        {"3,0,0,0,0,0,0,0,0,0,0,0,0,256,0,0,0,0", "firmware revision above 255"},
        {"3,0,0,0,0,0,0,0,0,0,0,0,0", "firmware revision missing"},
        {"", "empty"},
    };
    for (const auto& c : rejected) {
        ParseStatusReport(c.payload);
        EXPECT_EQ(Status(), "3,1,2,3,4,255,44,7,8,9,0,2,5,7,232,15,16,17") << c.why;
    }

    // Fields without a range test take the no-digit value's low byte.
    ParseStatusReport("4,0,0,0,0,0,,0,0,0,1,1,2,3,,,,");
    EXPECT_EQ(Status(), "4,0,0,0,0,0,255,0,0,0,1,1,2,3,255,255,255,255");
}

TEST_F(Reports, FrameReportKeepsTheStatusOfItsArrival)
{
    g_vyrState.statusReport[0] = 3;
    ParseFrameReport("129,0,25,2,52,53,88,4,50,97,0,0,0,0,0");
    FRAME_SNAPSHOT s = g_vyrState.frameSnapshot;
    EXPECT_EQ(s.timeCodeStatus, 3);
    EXPECT_EQ(s.frameStatus, 129);
    const BYTE expected[13] = {25, 2, 52, 53, 88, 4, 50, 97, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(s.data, expected, 13), 0);

    g_vyrState.statusReport[0] = 1;
    for (const char* bad : {"129,0,25,2,52,53,88,4,50,97,0,0,0,0,256", "129,300,25,2,52,53,88,4,50,97,0,0,0,0,0",
                            "256,0,25,2,52,53,88,4,50,97,0,0,0,0,0", "129,0,25,2,52", ""}) {
        ParseFrameReport(bad);
        EXPECT_EQ(g_vyrState.frameSnapshot.timeCodeStatus, 3) << bad;
        EXPECT_EQ(g_vyrState.frameSnapshot.frameStatus, 129) << bad;
    }
}

TEST(NmeaConfiguration, CarriesEachSelectedSentenceAsItsCode)
{
    struct Case {
        BOOL cardPort;
        DWORD baud, bitMap;
        const char* expected;
    } cases[] = {
        {FALSE, 9600, 0x80, "p<0,9600,0,0,0,0,0,0,0,7,0>"}, // GST alone does not switch the output on
        {TRUE, 4800, 0x44, "p<1,4800,1,0,2,0,4,0,0,0,0>"},  // the probe's GGA and VTG
        {TRUE, 4800, 0x00, "p<1,4800,0,0,0,0,0,0,0,0,0>"},
        {FALSE, 115200, 0xFF, "p<0,115200,1,1,2,3,4,5,6,7,8>"},
        {FALSE, 19200, 0x01, "p<0,19200,1,1,0,0,0,0,0,0,0>"},
        {FALSE, 19200, 0x20, "p<0,19200,1,0,0,0,0,0,0,0,8>"},
        {FALSE, 19200, 0x02, "p<0,19200,1,0,0,0,0,0,6,0,0>"},
        {FALSE, 19200, 0x10, "p<0,19200,1,0,0,0,0,5,0,0,0>"},
    };
    for (const auto& c : cases) {
        char buffer[128];
        FormatNmeaConfiguration(buffer, sizeof(buffer), c.cardPort, c.baud, c.bitMap);
        EXPECT_STREQ(buffer, c.expected);
    }
}

TEST(TimeCodeConfiguration, CarriesTheZoneAsTheCardReadsIt)
{
    REGISTRY_KEYS keys{};
    keys.timeCodeSourceSmpte = 0x108; // only the low 8 bits are sent
    keys.timeCodeSourceIrig = 14;
    char buffer[256];
    FormatTimeCodeConfiguration(buffer, sizeof(buffer), keys);
    EXPECT_STREQ(buffer, "m<8,14,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0>");

    // Pacific: UTC = local + 480 minutes; daylight from the 2nd Sunday of
    // March 2:00 to the 1st Sunday of November 2:00, 60 minutes ahead.
    TIME_ZONE_INFORMATION& tz = keys.sourceTimeZone;
    tz.Bias = 480;
    tz.DaylightBias = -60;
    tz.StandardDate = SYSTEMTIME{0, 11, 0, 1, 2, 0, 0, 0};
    tz.DaylightDate = SYSTEMTIME{0, 3, 0, 2, 2, 0, 0, 0};
    keys.timeCodeSourceSmpte = 12;
    keys.timeCodeSourceIrig = 7;
    FormatTimeCodeConfiguration(buffer, sizeof(buffer), keys);
    EXPECT_STREQ(buffer, "m<12,7,0,0,28800,3600,0,3,2,0,0,2,0,0,11,1,0,0,2,0,0>");

    // East of UTC: the sign goes in field 4, the magnitude in field 5.
    tz = TIME_ZONE_INFORMATION{};
    tz.Bias = -345;
    FormatTimeCodeConfiguration(buffer, sizeof(buffer), keys);
    EXPECT_STREQ(buffer, "m<12,7,0,1,20700,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0>");

    // A standard bias alone is not UTC, though it is not sent itself.
    tz = TIME_ZONE_INFORMATION{};
    tz.StandardBias = 5;
    FormatTimeCodeConfiguration(buffer, sizeof(buffer), keys);
    EXPECT_STREQ(buffer, "m<12,7,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0>");
}

} // namespace
