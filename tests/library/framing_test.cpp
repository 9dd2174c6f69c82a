// The receive framing in-process: what it cuts out of a byte stream and
// hands to which handler, however the stream is split into passes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "VyrMessages.h"
#include "VyrProcessState.h"
#include "framing_recorder.h"

using framingtest::Feed;
using framingtest::HandlerScope;
using framingtest::Take;

namespace {

const std::string kStatus = "e<3,0,0,0,0,0,0,0,0,0,0,1,2,3,0,0,0,0>";
const std::string kStatusHanded = "e:3,0,0,0,0,0,0,0,0,0,0,1,2,3,0,0,0,0\nsignal e 1\n";

struct StreamCase {
    const char* why;
    std::string stream;
    std::string handed;
    bool dropsBytes = false; // an over-long payload ends its pass
};

const StreamCase kStreams[] = {
    {"a time request is answered at once", "a", "a\n"},
    {"frame alarm and second mark", "gi", "g\ni\n"},
    {"a time report, then its answer", "b<7,4,2026,13,5,9,120>", "b:7,4,2026,13,5,9,120\nsignal b 1\n"},
    {"a status report", kStatus, kStatusHanded},
    {"'f' is a status report that answers 'e'", "f<1>", "e:1\nsignal e 1\n"},
    {"a frame report", "k<129,0,1>", "k:129,0,1\nsignal k 1\n"},
    {"a rejected report still answers, as rejected", "k<!>b<!>f<!>", "k:!\nsignal k 0\nb:!\nsignal b 0\ne:!\nsignal e 0\n"},
    {"an NMEA sentence is handed over and answers nothing", "h<$GPZDA,1*00>", "h:$GPZDA,1*00\n"},
    {"an empty payload is handed over", "b<>", "b:\nsignal b 1\n"},
    {"letters inside a payload are payload", "h<abgik<>", "h:abgik<\n"},
    {"the computer's letters, capitals, brackets and line ends are noise", "cdjxA>\r\n<Y", ""},
    {"noise between messages", "\r\nk<1>\r\nxyz>k<2>", "k:1\nsignal k 1\nk:2\nsignal k 1\n"},
    {"'ba': the 'a' is consumed by the reset and not answered", "ba", ""},
    {"'ba' then 'a': only the second is answered", "baa", "a\n"},
    {"a letter without '<' drops its message", "bb<1>e1>", ""},
    {"several messages in one pass, in order", "ab<1>gk<2>ie<3>", "a\nb:1\nsignal b 1\ng\nk:2\nsignal k 1\ni\ne:3\nsignal e 1\n"},
    // The payload buffer is zero-filled behind each message: a short one
    // after a long one must not read the long one's tail.
    {"a short payload after a long one", "e<123456789>e<9>", "e:123456789\nsignal e 1\ne:9\nsignal e 1\n"},
    {"198 payload bytes are accepted", "h<" + std::string(198, 'N') + ">", "h:" + std::string(198, 'N') + "\n"},
    {"a 199th payload byte drops the message and the rest of the pass",
     "h<" + std::string(199, 'N') + ">ag" + kStatus, "", true},
};

TEST(Framing, HandsOverEachCompleteMessageToItsHandler)
{
    HandlerScope scope;
    for (const auto& c : kStreams) {
        ResetFraming();
        Feed(c.stream);
        EXPECT_EQ(Take(), c.handed) << c.why;
    }
}

TEST(Framing, SplittingAStreamIntoPassesChangesNothing)
{
    // Every stream above that drops no bytes, cut at every point into two
    // passes, and fed one byte a pass.
    HandlerScope scope;
    for (const auto& c : kStreams) {
        if (c.dropsBytes)
            continue; // see AnOverLongPayloadDiscardsOnlyTheRestOfItsOwnPass
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            ResetFraming();
            Feed(c.stream.substr(0, cut));
            Feed(c.stream.substr(cut));
            EXPECT_EQ(Take(), c.handed) << c.why << ", cut at " << cut;
        }
        ResetFraming();
        for (char ch : c.stream)
            Feed(std::string(1, ch));
        EXPECT_EQ(Take(), c.handed) << c.why << ", a byte a pass";
    }
}

TEST(Framing, AReportSplitOverPassesIsHandedOverOnceWhole)
{
    HandlerScope scope;
    Feed("e<3,0,0,0,0,0,0,0,0,0,");
    EXPECT_EQ(Take(), "");
    Feed("0,1,2,3,0,0,0,0>");
    EXPECT_EQ(Take(), kStatusHanded);
}

TEST(Framing, AnOverLongPayloadDiscardsOnlyTheRestOfItsOwnPass)
{
    HandlerScope scope;
    // The 199th byte arrives in the second pass: the rest of that pass
    // goes, the next pass is read as usual.
    Feed("h<" + std::string(150, 'N'));
    Feed(std::string(49, 'N') + "a>" + kStatus);
    EXPECT_EQ(Take(), "");
    EXPECT_EQ(g_vyrState.rxState, 1u);
    EXPECT_EQ(g_vyrState.payloadCount, 0u);
    Feed("a" + kStatus);
    EXPECT_EQ(Take(), "a\n" + kStatusHanded);

    // Exactly 198 bytes, then '>' in the next pass.
    Feed("h<" + std::string(198, 'N'));
    Feed(">");
    EXPECT_EQ(Take(), "h:" + std::string(198, 'N') + "\n");
}

TEST(Framing, ResetFramingForgetsAMessageUnderWay)
{
    HandlerScope scope;
    Feed("b<12");
    ResetFraming();
    EXPECT_EQ(g_vyrState.pendingLetter, 0);
    for (char ch : g_vyrState.payload)
        ASSERT_EQ(ch, 0);
    Feed("3>b<4>");
    EXPECT_EQ(Take(), "b:4\nsignal b 1\n");
}

TEST(Framing, AnUnknownStateResetsAndDiscardsThePass)
{
    HandlerScope scope;
    g_vyrState.rxState = 0; // as the state stands before the serial event thread sets it
    Feed("ab<1>");
    EXPECT_EQ(Take(), "");
    Feed("ab<1>");
    EXPECT_EQ(Take(), "a\nb:1\nsignal b 1\n");
}

// The report parsers' verdict is what the waiting thread is told: a rejected
// time report must not pass for a fresh card time.
void RecordAnswer(char letter, bool accepted)
{
    framingtest::Events().push_back(std::string("signal ") + letter + (accepted ? " 1" : " 0"));
}

TEST(Framing, TheParsersVerdictReachesTheAnswer)
{
    FRAMING_HANDLERS table = g_libraryFramingHandlers;
    table.signalAnswer = RecordAnswer;
    HandlerScope scope(&table);
    g_vyrState.ports = nullptr; // no card port: acknowledgements go nowhere
    struct Case {
        const char* message;
        const char* answer;
    } cases[] = {
        {"b<7,4,2026,13,5,9,120>", "signal b 1\n"},
        {"b<13,1,2026,0,0,0,0>", "signal b 0\n"},
        {"b<1,1,2026,0,0,0,>", "signal b 0\n"},
        {"e<3,0,0,0,0,0,0,0,0,0,0,1,2,3,0,0,0,0>", "signal e 1\n"},
        {"f<10,0,0,0,0,0,0,0,0,0,0,1,2,3,0,0,0,0>", "signal e 0\n"},
        {"k<129,0,25,2,52,53,88,4,50,97,0,0,0,0,0>", "signal k 1\n"},
        {"k<129,0,25,2,52,53,88,4,50,97,0,0,0,0,256>", "signal k 0\n"},
    };
    for (const auto& c : cases) {
        Feed(c.message);
        EXPECT_EQ(Take(), c.answer) << c.message;
    }
    // The rejected time report left the accepted one in place.
    EXPECT_EQ(LoadCardTime().wMonth, 7);
}

} // namespace
