// The card driven over the raw wire, as the computer end drives it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "reference_decoder.h"
#include "vz/card/simcard.h"
#include "vzt.h"
#include "wire_client.h"

using namespace vz::card;
using cardtest::WireClient;
using cardtest::WireFrame;
using cardtest::WireMessage;

namespace {

constexpr int kGuardMs = 5000; // hang guard only

// Each test gets its own temporary root and, through StartCard, a real card serving its ports
// there. The tests act as the computer through WireClient, then compare two views of the same
// exchange: the bytes and frames the client collected, and the card's own status, records, marks
// and pulses.
class CardWire : public ::testing::Test {
protected:
    // Starts the card on the temporary root. `edit` runs after the root is set and before the card
    // is built, so it sees the final root and its changes count from the start. ASSERT in a helper
    // ends only the helper, not the test that called it.
    void StartCard(const std::function<void(Config&)>& edit = {})
    {
        Config c;
        c.root = root_.Path();
        // An empty std::function tests false, so the default argument leaves the configuration as
        // it is.
        if (edit)
            edit(c);
        card_ = std::make_unique<SimCard>(c);
        std::string error;
        ASSERT_TRUE(card_->Start(&error)) << error;
    }

    // Connects and waits for the card's first frame.
    void Open(WireClient& client, const std::string& link)
    {
        ASSERT_TRUE(client.Connect(link)) << link;
        // Connecting alone proves little: a refused opening connects too and is then closed
        // without a frame. The first frame shows that the card is serving this client.
        ASSERT_TRUE(client.WaitFor([](const std::vector<WireFrame>& f) { return !f.empty(); }, kGuardMs));
    }

    // Sends `request` and returns the next message `letter` after `cursor`.
    WireMessage Ask(WireClient& client, const std::string& request, char letter, size_t& cursor)
    {
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void. The cursor
        // moves past the answer found, so a repeated request waits for a new answer instead of
        // finding the old one again.
        EXPECT_TRUE(client.SendData(request));
        WireMessage m;
        EXPECT_TRUE(client.WaitForMessage(letter, m, &cursor, kGuardMs)) << "no '" << letter << "' after " << request;
        return m;
    }

    // True-time offset that puts the card's true time at this instant now.
    static int64_t OffsetTo(int y, int mo, int d, int h, int mi, int s)
    {
        // The wanted instant minus the host's present time. The card's time runs on from there, so
        // by the time a test reads it, it is slightly past the date given.
        return FromCivil(y, mo, d, h, mi, s, 0) - HostClock().NowNs();
    }

    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        // The search resumes one byte after each match, so overlapping matches count: "aa" is
        // found twice in "aaa".
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
            ++n;
        return n;
    }

    // Declared before card_ so that it is destroyed after it: the card shuts down while its
    // directory still exists.
    vzt::TempRoot root_;
    std::unique_ptr<SimCard> card_;
};

// The first lines frame of a connection gives the state at opening, so the number of changes seen
// is one less than this count.
size_t LinesFrames(const std::vector<WireFrame>& frames)
{
    return static_cast<size_t>(
        std::count_if(frames.begin(), frames.end(), [](const WireFrame& f) { return f.type == 0x02; }));
}

// The wire order is month, day, year, hour, minute, second, millisecond, hence the year from f[2].
// "b<7,4,2026,13,5,9,120>" is 4 July 2026, 13:05:09.120. All seven fields must be there, as the
// indexing does not check.
int64_t FieldsToNs(const WireMessage& b)
{
    const auto& f = b.fields;
    return FromCivil(static_cast<int>(f[2]), static_cast<int>(f[0]), static_cast<int>(f[1]), static_cast<int>(f[3]),
                     static_cast<int>(f[4]), static_cast<int>(f[5]), static_cast<int>(f[6]));
}

// A 'k' message carries 15 fields: the type byte, one more field, then 13 data bytes starting at
// field 2. The loop also stops at the end of a short message, leaving the remaining bytes zero, so
// the size check reports the failure without a read past the end.
cardtest::DecodedFrame DecodeK(const WireMessage& k)
{
    EXPECT_EQ(k.fields.size(), 15u);
    uint8_t data[13] = {};
    for (size_t i = 0; i < 13 && i + 2 < k.fields.size(); ++i)
        data[i] = static_cast<uint8_t>(k.fields[i + 2]);
    return cardtest::ReferenceDecode(static_cast<uint8_t>(k.fields.at(0)), data);
}

} // namespace

// ---- Connections

TEST_F(CardWire, ServesOneConnectionAtATimeWithTheLinesFrameFirst)
{
    StartCard();
    WireClient first;
    Open(first, card_->CommandLink());
    const WireFrame lines = first.Frames().at(0);
    EXPECT_EQ(lines.type, 0x02);
    ASSERT_EQ(lines.payload.size(), 1u);
    EXPECT_EQ(lines.payload[0] & 0x02, 0x02); // RTS on

    // A second opening while the first is served: closed, nothing sent.
    WireClient second;
    // The refused connection still succeeds at first; the refusal shows only in the card closing
    // it without sending a frame.
    ASSERT_TRUE(second.Connect(card_->CommandLink()));
    EXPECT_TRUE(second.WaitForEnd(kGuardMs));
    EXPECT_TRUE(second.Frames().empty());

    size_t cursor = 0;
    EXPECT_EQ(Ask(first, "d", 'e', cursor).fields.size(), 18u);

    // Closed and opened again at once, as a port probe does: served.
    first.Close();
    WireClient third;
    Open(third, card_->CommandLink());
    EXPECT_EQ(third.Frames().at(0).type, 0x02);
    // The cursor is an offset into one client's data, and the new client's data start empty.
    cursor = 0;
    EXPECT_EQ(Ask(third, "d", 'e', cursor).fields.size(), 18u);

    const Status s = card_->GetStatus();
    // The first and third openings were served; the second is the one refused.
    EXPECT_EQ(s.commandServed, 2u);
    EXPECT_EQ(s.commandRefused, 1u);
}

TEST_F(CardWire, QuickReopeningsAreAllServed)
{
    StartCard();
    // The client goes out of scope at the end of each turn and the next opens at once. The card
    // must therefore notice the end of one connection before it judges the next, or it would count
    // a refusal.
    for (int i = 0; i < 20; ++i) {
        WireClient c;
        Open(c, card_->CommandLink());
        ASSERT_EQ(c.Frames().at(0).type, 0x02) << "opening " << i;
    }
    EXPECT_EQ(card_->GetStatus().commandRefused, 0u);
}

TEST_F(CardWire, AHalfMessageDoesNotOutliveItsConnection)
{
    StartCard();
    {
        WireClient c;
        Open(c, card_->CommandLink());
        c.SendData("c<1,2");
        ASSERT_TRUE(card_->WaitFor([&] { return card_->GetStatus().commandConnected; }, kGuardMs));
    }
    WireClient c;
    Open(c, card_->CommandLink());
    size_t cursor = 0;
    // If the half message survived, "3>" would complete it to "c<1,23>" and a 'c' would be on
    // record. On a fresh connection those bytes are skipped and only the 'a' counts.
    Ask(c, "3>a", 'b', cursor);
    for (const Record& r : card_->Records())
        EXPECT_NE(r.letter, 'c');
}

TEST_F(CardWire, LinksComeAndGoWithTheCard)
{
    const std::string link = root_.Path() + "/dev/com5";
    // A stale link from a card that is gone is replaced.
    ::mkdir((root_.Path() + "/dev").c_str(), 0755);
    // The target does not exist, so the link dangles as one left by a dead card would.
    ASSERT_EQ(::symlink((root_.Path() + "/nothing-here").c_str(), link.c_str()), 0);
    StartCard();
    EXPECT_EQ(card_->CommandLink(), link);
    EXPECT_EQ(card_->NmeaLink(), root_.Path() + "/dev/com6");

    // A second card on the same port is refused.
    Config again;
    again.root = root_.Path();
    // Only the NMEA port is moved, so the clash left to detect is the one on the command port.
    again.nmeaPort = 7;
    SimCard other(again);
    std::string error;
    EXPECT_FALSE(other.Start(&error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;

    card_->Stop();
    struct stat st {};
    // lstat looks at the link itself. stat would also fail on a link that is still there but
    // dangling, and so could not show that the card removed it.
    EXPECT_NE(::lstat(link.c_str(), &st), 0);
    EXPECT_NE(::lstat((root_.Path() + "/dev/com6").c_str(), &st), 0);

    // A port link that is not the card's is left alone.
    {
        // The temporary stream is closed at the end of the statement, so a plain file stands at
        // the port's path before the next Start.
        std::ofstream(root_.Path() + "/dev/com5") << "not a port";
    }
    SimCard third(again);
    EXPECT_FALSE(third.Start(&error));
    EXPECT_NE(error.find("not a link"), std::string::npos) << error;
}

// ---- Requests and answers

TEST_F(CardWire, AnswersTimeStatusAndFrameRequests)
{
    // The values mostly differ from each other, so a shifted or swapped field shows up.
    const std::array<int64_t, 18> status{4, 1, 2, 3, 4, 200, 7, 8, 9, 10, 0, 3, 2, 1, 15, 16, 17, 18};
    StartCard([&](Config& c) {
        c.status = status;
        c.frame.type = FrameType::Smpte25;
    });
    WireClient c;
    Open(c, card_->CommandLink());
    size_t cursor = 0;

    // The card's clock is read before and after the request, so the reported time must lie between
    // the two readings whatever the delay on the way.
    const int64_t ownBefore = card_->OwnNowNs();
    const WireMessage b = Ask(c, "a", 'b', cursor);
    const int64_t ownAfter = card_->OwnNowNs();
    ASSERT_EQ(b.fields.size(), 7u);
    // The message carries whole milliseconds, so the reported time can fall up to one millisecond
    // below the first reading.
    EXPECT_GE(FieldsToNs(b), ownBefore - kNsPerMs);
    EXPECT_LE(FieldsToNs(b), ownAfter);

    const WireMessage e = Ask(c, "d", 'e', cursor);
    ASSERT_EQ(e.fields.size(), 18u);
    for (size_t i = 0; i < 18; ++i)
        EXPECT_EQ(e.fields[i], status[i]) << "field " << i + 1;

    const int64_t before = card_->TrueNowNs();
    const WireMessage k = Ask(c, "j", 'k', cursor);
    const int64_t after = card_->TrueNowNs();
    const auto d = DecodeK(k);
    // The high bit 0x80 combined with the frame type.
    EXPECT_EQ(k.fields[0], 0x82);
    EXPECT_EQ(k.fields[1], 0);
    EXPECT_EQ(d.valid, 1);
    const int64_t decoded = FromCivil(d.year, d.month, d.day, d.hours, d.minutes, d.seconds, d.milliseconds);
    EXPECT_GE(decoded, before - 40 * kNsPerMs); // the start of the frame then running
    EXPECT_LE(decoded, after);

    const Status s = card_->GetStatus();
    EXPECT_EQ(s.requestsA, 1u);
    EXPECT_EQ(s.requestsD, 1u);
    EXPECT_EQ(s.requestsJ, 1u);
    EXPECT_EQ(s.answers, 3u);
}

TEST_F(CardWire, StatusAsFAndOwnClockSetByC)
{
    StartCard([](Config& c) {
        c.statusLetter = 'f';
        c.ownClockOffsetNs = 3600 * kNsPerSecond;
    });
    WireClient c;
    Open(c, card_->CommandLink());
    size_t cursor = 0;
    EXPECT_EQ(Ask(c, "d", 'f', cursor).fields.size(), 18u);

    // The own clock runs an hour ahead of true time.
    int64_t t = card_->TrueNowNs();
    // The margins of ten seconds around the hour are wider than the five-second guard on the
    // answer, so a slow machine does not fail the test.
    int64_t reported = FieldsToNs(Ask(c, "a", 'b', cursor));
    EXPECT_GT(reported - t, 3590 * kNsPerSecond);
    EXPECT_LT(reported - t, 3610 * kNsPerSecond);

    // 'c' sets it.
    c.SendData("c<7,4,2026,13,5,9,120>");
    ASSERT_TRUE(card_->WaitForRecord('c', 0, kGuardMs));
    reported = FieldsToNs(Ask(c, "a", 'b', cursor));
    EXPECT_GE(reported, FromCivil(2026, 7, 4, 13, 5, 9, 120));
    // The clock runs on after being set, so the reading may be later than the time sent, here by
    // less than ten seconds.
    EXPECT_LT(reported, FromCivil(2026, 7, 4, 13, 5, 19, 120));

    // Not when told to ignore it; nor an impossible date.
    card_->Configure([](Config& cfg) { cfg.applySetTime = false; });
    // The count of records is read before sending, so the wait is met only by the new 'c' and not
    // by the one already recorded.
    uint64_t seq = card_->GetStatus().records;
    c.SendData("c<1,1,2030,0,0,0,0>");
    ASSERT_TRUE(card_->WaitForRecord('c', seq, kGuardMs));
    // Switched back only once the first 'c' is on record. The second must then be turned down for
    // its date, 30 February, and not because of the setting.
    card_->Configure([](Config& cfg) { cfg.applySetTime = true; });
    seq = card_->GetStatus().records;
    c.SendData("c<2,30,2030,0,0,0,0>");
    ASSERT_TRUE(card_->WaitForRecord('c', seq, kGuardMs));
    reported = FieldsToNs(Ask(c, "a", 'b', cursor));
    // Both rejected messages name the year 2030, so a reading still within ten seconds of the time
    // set in 2026 shows that neither took effect.
    EXPECT_LT(reported, FromCivil(2026, 7, 4, 13, 5, 19, 120));
}

TEST_F(CardWire, RecordsWhatTheComputerSends)
{
    StartCard();
    WireClient c;
    Open(c, card_->CommandLink());
    // Split at awkward places, as reads of a line cut it.
    c.SendData("c<7,4,20");
    c.SendData("26,13,5,9,120>lY");
    c.SendData("Z<b,2>m<13,14,0,1,3600,3600,0,3,5,0,0,2,0,0,10,5,0,0,3,0,0>p<0,4800,1,1,0,0,0,0,6,0,8>");
    ASSERT_TRUE(card_->WaitForRecord('p', 0, kGuardMs));

    const auto records = card_->Records();
    std::string letters;
    for (const Record& r : records)
        letters += r.letter;
    // Each message is recorded once, in the order sent, although "c" was split in the middle of
    // its year and 'l', 'Y' and 'Z' followed without separators.
    EXPECT_EQ(letters, "clYZmp");
    EXPECT_EQ(records[0].fields, (std::vector<int64_t>{7, 4, 2026, 13, 5, 9, 120}));
    EXPECT_FALSE(records[1].hasPayload);
    // A payload that is not all numbers is kept as text.
    EXPECT_EQ(records[3].payload, "b,2");

    const auto tc = card_->LastTimeCodeConfig();
    ASSERT_TRUE(tc.has_value());
    EXPECT_EQ(tc->smpteSource, 13);
    EXPECT_EQ(tc->irigSource, 14);
    EXPECT_EQ(tc->biasNegative, 1);
    EXPECT_EQ(tc->biasSeconds, 3600);
    // Counting from 0, daylightDate starts at field 7 of the 'm' message and standardDate at field
    // 14, so standardDate[4] is field 18, the value 3.
    EXPECT_EQ(tc->daylightDate[0], 3);
    EXPECT_EQ(tc->daylightDate[1], 5);
    EXPECT_EQ(tc->standardDate[0], 10);
    EXPECT_EQ(tc->standardDate[4], 3);

    const NmeaOutput n = card_->Nmea();
    EXPECT_TRUE(n.configured);
    EXPECT_FALSE(n.secondPort);
    EXPECT_EQ(n.baud, 4800u);
    EXPECT_TRUE(n.enabled);
    // After port, baud rate and the on/off field come eight code slots, here 1,0,0,0,0,6,0,8. Zero
    // slots are empty and are left out; the order of the others is kept.
    EXPECT_EQ(n.codes, (std::vector<int>{1, 6, 8}));
}

TEST_F(CardWire, SkipsBytesThatAreNoMessage)
{
    StartCard();
    WireClient c;
    Open(c, card_->CommandLink());
    size_t cursor = 0;
    // A payload letter without '<' is dropped and the next letter counts.
    Ask(c, "x\r\n>ba", 'b', cursor);
    // 'Q' is not recorded and its bracketed payload is skipped with it, so the 'd' right after is
    // still answered.
    Ask(c, "Q<1>d", 'e', cursor);
    std::string letters;
    for (const Record& r : card_->Records())
        letters += r.letter;
    EXPECT_EQ(letters, "ad");
    EXPECT_GE(card_->GetStatus().ignoredBytes, 7u);
}

TEST_F(CardWire, PacesItsBytesAtTheLineRate)
{
    // Each byte takes ten bits on the line, hence 1200 / 10 = 120 bytes a second.
    StartCard([](Config& c) { c.commandBaud = 1200; }); // 120 bytes a second
    WireClient c;
    Open(c, card_->CommandLink());
    const std::string answer = card_->StatusAnswer();
    const int64_t sent = MonoNs();
    size_t cursor = 0;
    Ask(c, "d", 'e', cursor);
    const int64_t done = MonoNs();
    // Each byte leaves once its ten bits are on the line.
    EXPECT_GE(done - sent, static_cast<int64_t>(answer.size()) * kNsPerSecond / 120);
    size_t dataFrames = 0;
    for (const WireFrame& f : c.Frames())
        dataFrames += f.type == 0x01;
    // An answer sent in one piece would arrive as a single data frame; pacing spreads it over
    // several.
    EXPECT_GT(dataFrames, 1u);
}

// ---- Frames of the true time

struct FrameCase {
    // Becomes part of the test's name, so it must be unique and hold only characters that
    // GoogleTest allows there.
    const char* name;
    FrameType type;
    SmpteDate smpteDate;
    IrigDate irigDate;
    int year, month, day, hour, minute;
    // Added to true time before it is put into the frame; negative values are behind it.
    int zoneSeconds;
    bool dated; // the reader finds the date
};

// Joins the card fixture with a parameter, so that one test body runs once for each frame case.
class CardFrames : public CardWire, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(CardFrames, DecodeToTheTrueTime)
{
    const FrameCase& fc = GetParam();
    StartCard([&](Config& c) {
        c.frame.type = fc.type;
        c.frame.smpteDate = fc.smpteDate;
        c.frame.irigDate = fc.irigDate;
        c.timeCodeZoneSeconds = fc.zoneSeconds;
        c.trueOffsetNs = OffsetTo(fc.year, fc.month, fc.day, fc.hour, fc.minute, 0);
    });
    WireClient c;
    Open(c, card_->CommandLink());
    size_t cursor = 0;
    const int64_t zone = static_cast<int64_t>(fc.zoneSeconds) * kNsPerSecond;
    // The frame carries zone time, so both readings are shifted by the zone before they are
    // compared with it.
    const int64_t before = card_->TrueNowNs() + zone;
    const WireMessage k = Ask(c, "j", 'k', cursor);
    const int64_t after = card_->TrueNowNs() + zone;
    EXPECT_EQ(k.fields.at(0), 0x80 | static_cast<int>(fc.type));
    const auto d = DecodeK(k);

    const int64_t frame = kNsPerSecond / FramesPerSecond(fc.type);
    // The answer describes the frame then running, which may have begun up to one frame before the
    // request. At 25 frames a second that is 40 ms, so the lower bound moves back by that much.
    const CivilTime lo = ToCivil(before - frame), hi = ToCivil(after);
    // Only the time of day is compared, in milliseconds, because undated frames carry nothing
    // more.
    const int64_t tod = ((d.hours * 60 + d.minutes) * 60 + d.seconds) * 1000LL + d.milliseconds;
    auto todOf = [](const CivilTime& t) { return ((t.hour * 60 + t.minute) * 60 + t.second) * 1000LL + t.millisecond; };
    EXPECT_GE(tod, todOf(lo));
    EXPECT_LE(tod, todOf(hi));
    // There are three outcomes: a full date, no date at all, or a day of the year without a year.
    // In the last, digits 6, 7 and 8 are units, tens and hundreds: 23 November 2027 is day 327,
    // read as 7, 2, 3.
    if (fc.dated) {
        EXPECT_EQ(d.valid, 1);
        EXPECT_EQ(d.year, hi.year);
        EXPECT_EQ(d.month, hi.month);
        EXPECT_EQ(d.day, hi.day);
    } else if (IsSmpte(fc.type) || fc.irigDate == IrigDate::None) {
        EXPECT_EQ(d.valid, 0);
    } else {
        // Day of year only.
        EXPECT_EQ(d.digits[6] + 10 * d.digits[7] + 100 * d.digits[8], hi.dayOfYear);
    }
}

// The comparison by time of day and date holds only if both bounds fall on the same day, so a new
// case must keep clear of midnight after its zone is added. Here 07:00 with -7200 seconds gives
// 05:00, and 12:00 with 3600 gives 13:00.
INSTANTIATE_TEST_SUITE_P(
    Types, CardFrames,
    ::testing::Values(
        FrameCase{"Smpte30", FrameType::Smpte30, SmpteDate::DayMonthYear, IrigDate::None, 2026, 7, 4, 13, 5, 0, true},
        FrameCase{"Smpte25LeapDay", FrameType::Smpte25, SmpteDate::DayMonthYear, IrigDate::None, 2024, 2, 29, 22, 10, 0,
                  true},
        FrameCase{"Smpte24InAZone", FrameType::Smpte24, SmpteDate::DayMonthYear, IrigDate::None, 2031, 12, 31, 12, 0,
                  3600, true},
        FrameCase{"Smpte30Undated", FrameType::Smpte30, SmpteDate::None, IrigDate::None, 2026, 7, 4, 13, 5, 0, false},
        FrameCase{"Irig4", FrameType::IrigB4, SmpteDate::None, IrigDate::DayOfYearAndYear, 2024, 2, 29, 12, 34, 0,
                  true},
        FrameCase{"Irig5InAZone", FrameType::IrigB5, SmpteDate::None, IrigDate::DayOfYearAndYear, 2025, 10, 1, 7, 0,
                  -7200, true},
        FrameCase{"Irig4DayOfYearOnly", FrameType::IrigB4, SmpteDate::None, IrigDate::DayOfYear, 2027, 11, 23, 8, 0, 0,
                  false},
        FrameCase{"Irig5Undated", FrameType::IrigB5, SmpteDate::None, IrigDate::None, 2027, 11, 23, 8, 0, 0, false}),
    [](const ::testing::TestParamInfo<FrameCase>& param) { return std::string(param.param.name); });

// ---- Second marks and the computer's acknowledgement

TEST_F(CardWire, MarksEachTrueSecondByOneDtrChange)
{
    StartCard();
    WireClient c;
    Open(c, card_->CommandLink());
    // One frame for the starting state and three changes, which is why at least three marks are
    // expected below.
    ASSERT_TRUE(c.WaitFor([](const std::vector<WireFrame>& f) { return LinesFrames(f) >= 4; }, kGuardMs));
    const auto levels = c.DtrLevels();
    for (size_t i = 1; i < levels.size(); ++i)
        EXPECT_NE(levels[i], levels[i - 1]) << "frame " << i << " is no change";
    for (const WireFrame& f : c.Frames()) {
        if (f.type == 0x02) {
            EXPECT_EQ(f.payload.at(0) & 0x02, 0x02); // RTS stays on
        }
    }

    const auto marks = card_->Marks();
    ASSERT_GE(marks.size(), 3u);
    for (size_t i = 0; i < marks.size(); ++i) {
        EXPECT_EQ(marks[i].trueNs % kNsPerSecond, 0);
        EXPECT_FALSE(marks[i].burst);
        if (i) {
            // Exact equality works because trueNs is the whole second being marked, not the moment
            // the frame went out.
            EXPECT_EQ(marks[i].trueNs - marks[i - 1].trueNs, kNsPerSecond);
        }
    }
}

TEST_F(CardWire, MarksWithIAndBursts)
{
    StartCard([](Config& c) {
        c.iMarks = true;
        c.dsrMarks = false;
    });
    WireClient c;
    Open(c, card_->CommandLink());
    ASSERT_GE(c.WaitForText("i", 0, kGuardMs), 0);
    // The inner call finds the first 'i' again at once, as the data are kept; the outer one
    // searches from the byte after it and so waits for a second mark.
    ASSERT_GE(c.WaitForText("i", static_cast<size_t>(c.WaitForText("i")) + 1, kGuardMs), 0);
    EXPECT_EQ(c.DtrLevels().size(), 1u); // only the first lines frame

    card_->Configure([](Config& cfg) { cfg.dsrMarks = true; });
    // Counts taken before the burst. Ordinary second marks may fall among the burst's, so the
    // waits ask for at least three more, while the burst flag below gives exactly three.
    const size_t is = Count(c.Data(), "i");
    const size_t changes = c.DtrLevels().size();
    card_->Burst(3, 20);
    EXPECT_TRUE(c.WaitFor([&](const std::vector<WireFrame>& f) { return LinesFrames(f) >= changes + 3; }, kGuardMs));
    EXPECT_TRUE(card_->WaitFor([&] { return Count(c.Data(), "i") >= is + 3; }, kGuardMs));
    const auto marks = card_->Marks();
    EXPECT_EQ(std::count_if(marks.begin(), marks.end(), [](const Mark& m) { return m.burst; }), 3);
}

TEST_F(CardWire, MeasuresTheComputersDtrPulse)
{
    StartCard();
    WireClient c;
    Open(c, card_->CommandLink());
    c.SendLines(false, true); // the starting state: no change
    const size_t seen = c.DtrLevels().size();
    // Waits for a fresh mark before pulsing, so that the card has a mark to measure the pulse
    // from.
    ASSERT_TRUE(c.WaitFor([&](const std::vector<WireFrame>& f) { return LinesFrames(f) > seen; }, kGuardMs));
    c.SendLines(true, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    c.SendLines(false, true);
    ASSERT_TRUE(card_->WaitFor([&] { return card_->Pulses().size() == 1; }, kGuardMs));

    const DtrPulse p = card_->Pulses()[0];
    EXPECT_EQ(p.widthNs, p.fallMono - p.riseMono);
    // Only the sign is checked: the width comes from arrival times, and the two-millisecond sleep
    // says little about how far apart the frames arrive.
    EXPECT_GE(p.widthNs, 0);
    ASSERT_GE(p.markIndex, 1u);
    ASSERT_GE(p.delayNs, 0);
    bool found = false;
    for (const Mark& m : card_->Marks())
        if (m.index == p.markIndex) {
            found = true;
            // The delay runs from the mark's monotonic time to the rise of DTR, so adding it to
            // the mark gives the rise exactly.
            EXPECT_EQ(m.mono + p.delayNs, p.riseMono);
        }
    EXPECT_TRUE(found);

    // A connection that starts with DTR high: its first drop is no pulse.
    c.Close();
    WireClient d;
    Open(d, card_->CommandLink());
    d.SendLines(true, false);
    d.SendLines(false, false);
    // Sent after the line frames on the same connection, so once the 'a' is on record both line
    // changes have been handled and a wrongly counted pulse would show.
    d.SendData("a");
    ASSERT_TRUE(card_->WaitForRecord('a', 0, kGuardMs));
    EXPECT_EQ(card_->Pulses().size(), 1u);
    EXPECT_EQ(card_->GetStatus().pcLines, 0);
}

// ---- Messages the card starts

TEST_F(CardWire, AsksTheComputerForItsTimeAndChecksTheAnswer)
{
    StartCard();
    WireClient c;
    Open(c, card_->CommandLink());
    card_->SendTimeRequest();
    ASSERT_GE(c.WaitForText("a", 0, kGuardMs), 0);
    c.SendData("b<7,4,2026,13,5,9,120>");
    ASSERT_TRUE(card_->WaitForRecord('b', 0, kGuardMs));
    auto pc = card_->LastPcTime();
    ASSERT_TRUE(pc.has_value());
    EXPECT_TRUE(pc->valid);
    EXPECT_EQ(pc->pcNs, FromCivil(2026, 7, 4, 13, 5, 9, 120));
    // The difference is the computer's time minus true time, so it is positive when the computer
    // is ahead.
    EXPECT_EQ(pc->differenceNs, pc->pcNs - pc->trueNs);

    // A month 13, an empty last field, and 29 February in a year that is not a leap year. Each is
    // still recorded, but as an invalid time.
    for (const char* bad : {"b<13,1,2026,0,0,0,0>", "b<1,1,2026,0,0,0,>", "b<2,29,2025,0,0,0,0>"}) {
        uint64_t last = card_->GetStatus().records;
        c.SendData(bad);
        ASSERT_TRUE(card_->WaitForRecord('b', last, kGuardMs));
        pc = card_->LastPcTime();
        EXPECT_FALSE(pc->valid) << bad;
    }
    // Only the card's own request counts; the later 'b' messages came without one.
    EXPECT_EQ(card_->GetStatus().timeRequests, 1u);
}

TEST_F(CardWire, SendsFrameAlarmsOnDemandAndPeriodically)
{
    StartCard();
    WireClient c;
    Open(c, card_->CommandLink());
    card_->SendFrameAlarm();
    ASSERT_GE(c.WaitForText("g", 0, kGuardMs), 0);
    card_->Configure([](Config& cfg) {
        cfg.frameAlarmPeriodMs = 200;
        cfg.frameAlarmPhaseMs = 50;
    });
    // One alarm came on demand, so four need at least three from the period.
    EXPECT_TRUE(card_->WaitFor([&] { return Count(c.Data(), "g") >= 4; }, kGuardMs));
    // The card may count an alarm before the client has received it, so the two counts are polled
    // until they agree.
    EXPECT_TRUE(card_->WaitFor([&] { return Count(c.Data(), "g") == card_->GetStatus().frameAlarms; }, kGuardMs));
}

// ---- NMEA output

namespace {

// Returns only sentences that have their line end; an unfinished tail is left out, as it may still
// be arriving.
std::vector<std::string> Sentences(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0, end;
    while ((end = text.find("\r\n", start)) != std::string::npos) {
        out.push_back(text.substr(start, end + 2 - start));
        start = end + 2;
    }
    return out;
}

// The checksum is the XOR of the characters between '$' and '*', written as two hex digits:
// "$A*41" passes, since 'A' is 0x41. The length test makes sure that both digits are there before
// they are read.
bool ChecksumOk(const std::string& s)
{
    const size_t star = s.rfind('*');
    if (s.empty() || s[0] != '$' || star == std::string::npos || star + 3 > s.size())
        return false;
    unsigned sum = 0;
    for (size_t i = 1; i < star; ++i)
        sum ^= static_cast<unsigned char>(s[i]);
    return std::stoul(s.substr(star + 1, 2), nullptr, 16) == sum;
}

} // namespace

TEST_F(CardWire, ProbeFormPutsGgaAndVtgOnTheSecondPort)
{
    StartCard();
    WireClient cmd, nmea;
    Open(cmd, card_->CommandLink());
    Open(nmea, card_->NmeaLink());
    EXPECT_EQ(nmea.Frames().at(0).payload, std::string(1, '\x03'));

    // The leading 1 chooses the second port; slots holding codes 2 and 4 ask for the two sentences
    // expected below.
    cmd.SendData("p<1,9600,1,0,2,0,4,0,0,0,0>");
    // The computer gives up after about two seconds.
    ASSERT_GE(nmea.WaitForText("$GP", 0, 2000), 0);
    ASSERT_TRUE(card_->WaitFor([&] { return Sentences(nmea.Data()).size() >= 4; }, kGuardMs));
    for (const std::string& s : Sentences(nmea.Data())) {
        EXPECT_TRUE(ChecksumOk(s)) << s;
        EXPECT_TRUE(s.rfind("$GPGGA,", 0) == 0 || s.rfind("$GPVTG,", 0) == 0) << s;
    }
    EXPECT_TRUE(cmd.Data().find('h') == std::string::npos);

    // All off (also: field 3 = 0 with a code still set).
    cmd.SendData("p<1,9600,0,0,0,0,0,0,0,7,0>");
    ASSERT_TRUE(card_->WaitFor([&] { return !card_->Nmea().enabled; }, kGuardMs));
    // The new setting stops new sentences, but those already queued still go out. The size is
    // taken only after the queue is empty, or they would look like output that went on.
    ASSERT_TRUE(card_->WaitFor([&] { return card_->GetStatus().nmeaBacklog == 0; }, kGuardMs));
    const size_t quiet = nmea.Data().size();
    // Longer than a second, so a sentence sent every second would show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(nmea.Data().size(), quiet);
}

TEST_F(CardWire, SentencesGoAsHMessagesUnlessTheSecondPortIsChosen)
{
    StartCard([](Config& c) { c.trueOffsetNs = OffsetTo(2026, 7, 4, 13, 5, 0); });
    WireClient cmd, nmea;
    Open(cmd, card_->CommandLink());
    Open(nmea, card_->NmeaLink());
    cmd.SendData("p<0,9600,1,1,0,0,0,0,0,0,8>");
    // Both waits share the cursor, so the second takes the next 'h' message. The sentences come in
    // the order of the code slots, 1 before 8.
    size_t cursor = 0;
    WireMessage zda, rmc;
    ASSERT_TRUE(cmd.WaitForMessage('h', zda, &cursor, kGuardMs));
    ASSERT_TRUE(cmd.WaitForMessage('h', rmc, &cursor, kGuardMs));
    EXPECT_EQ(zda.payload.rfind("$GPZDA,", 0), 0u) << zda.payload;
    EXPECT_NE(zda.payload.find(",04,07,2026,"), std::string::npos) << zda.payload;
    EXPECT_EQ(rmc.payload.rfind("$GPRMC,", 0), 0u) << rmc.payload;
    for (const WireMessage* m : {&zda, &rmc}) {
        EXPECT_LT(m->payload.size(), 100u);
        // The line end belongs to the sentence and so sits inside the payload, before the closing
        // '>'.
        EXPECT_EQ(m->payload.substr(m->payload.size() - 2), "\r\n");
        EXPECT_TRUE(ChecksumOk(m->payload)) << m->payload;
    }
    EXPECT_EQ(nmea.Data(), "");
}

// ---- Misbehaviour

TEST_F(CardWire, SilenceAnswersNothingUntilLifted)
{
    StartCard([](Config& c) { c.misbehaviour.silent = true; });
    WireClient c;
    Open(c, card_->CommandLink());
    c.SendData("adj");
    ASSERT_TRUE(card_->WaitFor([&] { return card_->GetStatus().answersSilenced == 3; }, kGuardMs));
    // Second marks travel as line frames by default, so the data stay empty while the answers are
    // held back.
    EXPECT_EQ(c.Data(), "");
    card_->Configure([](Config& cfg) { cfg.misbehaviour.silent = false; });
    size_t cursor = 0;
    Ask(c, "d", 'e', cursor);
}

TEST_F(CardWire, DropsEveryNthAnswer)
{
    StartCard([](Config& c) { c.misbehaviour.dropEvery = 2; });
    WireClient c;
    Open(c, card_->CommandLink());
    c.SendData("dddd");
    ASSERT_TRUE(card_->WaitFor([&] { return card_->GetStatus().answersDropped == 2; }, kGuardMs));
    // Of four answers every second one is dropped: two are lost and two arrive.
    ASSERT_TRUE(card_->WaitFor([&] { return Count(c.Data(), "e<") == 2; }, kGuardMs));

    card_->Configure([](Config& cfg) {
        // Turned off so that the probability acts alone; at 1.0 it drops all three new answers,
        // taking the count from 2 to 5.
        cfg.misbehaviour.dropEvery = 0;
        cfg.misbehaviour.dropProbability = 1.0;
    });
    c.SendData("ddd");
    ASSERT_TRUE(card_->WaitFor([&] { return card_->GetStatus().answersDropped == 5; }, kGuardMs));
    // Dropped answers are not counted as answers, so the total stays at the two sent before.
    EXPECT_EQ(card_->GetStatus().answers, 2u);
}

TEST_F(CardWire, GarbageAndOutOfRangeFields)
{
    StartCard([](Config& c) {
        c.misbehaviour.garbageBytes = 7;
        c.misbehaviour.corrupt = "bek";
    });
    WireClient c;
    Open(c, card_->CommandLink());
    size_t cursor = 0;
    const WireMessage b = Ask(c, "a", 'b', cursor);
    const std::string data = c.Data();
    const size_t at = data.find('b');
    // The seven garbage bytes come first and must lie outside 'a' to 'k'; otherwise a reader could
    // take one for the start of a message.
    ASSERT_EQ(at, 7u);
    for (size_t i = 0; i < at; ++i)
        EXPECT_FALSE(data[i] >= 'a' && data[i] <= 'k') << "garbage byte " << data[i];
    // Each corrupted answer keeps its form but has one field out of range: here a month of 13, and
    // below a 'k' field of 300, which does not fit a byte.
    EXPECT_EQ(b.fields.at(0), 13);
    EXPECT_EQ(Ask(c, "d", 'e', cursor).fields.at(0), 10);
    EXPECT_EQ(Ask(c, "j", 'k', cursor).fields.at(1), 300);
}

TEST_F(CardWire, SlowAnswersComeNoSoonerThanTheDelay)
{
    StartCard([](Config& c) { c.misbehaviour.delayMs = 400; });
    WireClient c;
    Open(c, card_->CommandLink());
    // Taken before sending, so the time measured covers the whole delay. There is no upper bound,
    // as a loaded machine may add to it.
    const int64_t sent = MonoNs();
    size_t cursor = 0;
    Ask(c, "a", 'b', cursor);
    EXPECT_GE(MonoNs() - sent, 400 * kNsPerMs);
}
