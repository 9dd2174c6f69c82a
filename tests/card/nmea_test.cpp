// NMEA sentences of the card: checksums, fields, selection.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "vz/card/nmea.h"

using namespace vz::card;

namespace {

// Checks the sentence's frame and checksum independently of the card's
// checksum function.
::testing::AssertionResult WellFormed(const std::string& s)
{
    // The length test comes first because the reads of s[0] and of the last two characters need
    // it. Nine is the '$', the '*', two digits, the line end and at least three characters of
    // content.
    if (s.size() < 9 || s[0] != '$' || s.substr(s.size() - 2) != "\r\n")
        return ::testing::AssertionFailure() << "framing: " << s;
    const size_t star = s.rfind('*');
    // Searching from the back finds the last star, and exactly four characters must follow it: two
    // digits, CR and LF.
    if (star == std::string::npos || star + 5 != s.size())
        return ::testing::AssertionFailure() << "no checksum: " << s;
    unsigned sum = 0;
    // The sum is the XOR of what lies between '$' and '*', with neither of them included.
    for (size_t i = 1; i < star; ++i)
        sum ^= static_cast<unsigned char>(s[i]);
    unsigned given = 0;
    if (std::sscanf(s.c_str() + star + 1, "%2X", &given) != 1 || given != sum)
        return ::testing::AssertionFailure() << "checksum of " << s;
    if (s.size() >= 100)
        return ::testing::AssertionFailure() << "100 characters or more: " << s;
    return ::testing::AssertionSuccess();
}

} // namespace

TEST(Nmea, ChecksumOfAKnownSentence)
{
    // NmeaChecksum takes the text without '$' and '*' and returns the two hexadecimal digits as
    // text.
    EXPECT_EQ(NmeaChecksum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"), "47");
    // With false no line end is added, so the last character is the second checksum digit.
    EXPECT_EQ(NmeaSentence("GPVTG,0.0,T,,M,0.0,N,0.0,K,A", false).back(), 'D');
}

TEST(Nmea, EachCodeGivesItsSentenceWithTheSecondItReports)
{
    const CivilTime t = ToCivil(FromCivil(2026, 7, 4, 13, 5, 9, 0));
    const struct {
        int code;
        const char* head;
        const char* contains;
        size_t count;
    } cases[] = {
        {kNmeaZda, "$GPZDA,", "$GPZDA,130509.00,04,07,2026,00,00*", 1},
        {kNmeaGga, "$GPGGA,", "$GPGGA,130509.00,4807.0380,N,01131.0020,E,1,", 1},
        {kNmeaGll, "$GPGLL,", ",130509.00,A,A*", 1},
        {kNmeaVtg, "$GPVTG,", "$GPVTG,", 1},
        {kNmeaGsa, "$GPGSA,", "$GPGSA,A,3,", 1},
        {kNmeaGsv, "$GPGSV,", "$GPGSV,2,", 2},
        {kNmeaGst, "$GPGST,", "$GPGST,130509.00,", 1},
        {kNmeaRmc, "$GPRMC,", ",040726,", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(NmeaCodeName(c.code));
        const auto sentences = BuildNmeaSentences({c.code}, t, NmeaFix{});
        // Fatal, because sentences[0] is read below and must exist.
        ASSERT_EQ(sentences.size(), c.count);
        for (const std::string& s : sentences) {
            EXPECT_TRUE(WellFormed(s));
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            EXPECT_EQ(s.rfind(c.head, 0), 0u) << s;
        }
        EXPECT_NE(sentences[0].find(c.contains), std::string::npos) << sentences[0];
    }
}

TEST(Nmea, SelectionComesInCodeOrderEachOnce)
{
    const CivilTime t = ToCivil(FromCivil(2026, 1, 1, 0, 0, 0, 0));
    // The repeated code gives one sentence, and 0 and 9 give none. ZDA comes out first although
    // RMC was asked for first.
    const auto s = BuildNmeaSentences({kNmeaRmc, kNmeaZda, kNmeaRmc, 0, 9}, t, NmeaFix{});
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].substr(0, 6), "$GPZDA");
    EXPECT_EQ(s[1].substr(0, 6), "$GPRMC");
    EXPECT_TRUE(BuildNmeaSentences({}, t, NmeaFix{}).empty());
}

TEST(Nmea, CoordinatesInEveryHemisphere)
{
    const CivilTime t = ToCivil(0);
    NmeaFix fix;
    fix.latitude = -33.8568;
    fix.longitude = -151.2153;
    std::string gll = BuildNmeaSentences({kNmeaGll}, t, fix)[0];
    // Degrees and minutes are run together: 0.8568 of a degree is 51.4080 minutes, giving
    // 3351.4080, and the sign appears only as S or W. Longitude has three digits of degrees.
    EXPECT_EQ(gll.substr(0, 32), "$GPGLL,3351.4080,S,15112.9180,W,");
    // A minute value that rounds up carries into the degrees.
    fix.latitude = 9.999999999;
    fix.longitude = 0.5;
    // 0.999999999 of a degree is 59.99999994 minutes, which four decimals would round to 60.0000;
    // the sentence must show 10 degrees and 0 minutes instead.
    gll = BuildNmeaSentences({kNmeaGll}, t, fix)[0];
    EXPECT_EQ(gll.substr(0, 32), "$GPGLL,1000.0000,N,00030.0000,E,");
    EXPECT_TRUE(WellFormed(gll));
}

TEST(Nmea, WithoutLineEnds)
{
    const auto s = BuildNmeaSentences({kNmeaZda}, ToCivil(0), NmeaFix{}, false);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].find('\r'), std::string::npos);
    // Putting the line end back makes the sentence well formed, so the checksum is still there
    // when the line end is left out.
    EXPECT_TRUE(WellFormed(s[0] + "\r\n"));
}
