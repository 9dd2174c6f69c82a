// The library's exports as a client process reaches them: bound by name at
// run time (tests/library/apiclient.cpp). What needs no card runs in both
// builds (under Wine against the Windows build's DLL); the rest runs against
// the simulated card on a private machine root.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VyrZidi.h"
#include "vzt.h"
#include "client_process.h"
#include "config_values.h"

namespace {

using namespace std::chrono_literals;

using vzlib::Field;
using vzlib::GetDword;

// Drives the library's exports without a simulated card: each test starts one or more client
// processes, sends them text commands and compares the text answers. A client must be told to load
// before it can answer for an export, and the first process to load under a machine root becomes
// the owner, so the order of the load commands decides which role a client plays. Configuration
// tests build a record as a vector of words, send it as one command line, then read it back both
// through the client and from the registry. The closing exit check shows that the process survived
// the calls.
class ApiClient : public vzlib::ClientProcess {
public:
    ApiClient() : ClientProcess("apiclient") {}
};

// A record every check accepts: UTC, IRIG-B, NMEA off at 9600 8N1.
std::vector<long long> GoodRecord()
{
    // Starts from zeros, so a word not set below is sent as 0 and must come back as 0 from getcfg.
    std::vector<long long> w(VYR_CFG_WORDS, 0);
    w[VYR_CFG_DST_ENCODED] = 1;
    w[VYR_CFG_FREEWHEEL_DISPLAY] = 0;
    w[VYR_CFG_FREEWHEEL_SYNCHRONIZE] = 1;
    w[VYR_CFG_TIME_CODE_LOSS_NOTIFY] = 1;
    w[VYR_CFG_PCI_COM_PORT] = 5;
    w[VYR_CFG_PCI_VIRTUAL_COM_PORT] = 6;
    w[VYR_CFG_NMEA_MESSAGES] = 3;
    w[VYR_CFG_NMEA_BAUD_RATE] = 19200;
    w[VYR_CFG_NMEA_DATA_BITS] = 8;
    w[VYR_CFG_NMEA_PARITY] = 2;
    w[VYR_CFG_NMEA_STOP_BITS] = 1;
    w[VYR_CFG_NMEA_COM_PORT] = 6;
    w[VYR_CFG_SOURCE_SMPTE] = 12;
    w[VYR_CFG_SOURCE_IRIG] = 14;
    w[VYR_CFG_BIAS] = -60;
    w[VYR_CFG_STANDARD_BIAS] = 0;
    w[VYR_CFG_DAYLIGHT_BIAS] = -60;
    // Six consecutive words per date, copied from the date's base index on. Index 1 is the month,
    // so standard time has month 10 and daylight time month 3; the negative month case below
    // overwrites that same word.
    const long long standard[6] = {0, 10, 0, 5, 3, 0};
    const long long daylight[6] = {0, 3, 0, 5, 2, 0};
    for (int i = 0; i < 6; ++i) {
        w[VYR_CFG_STANDARD_DATE + i] = standard[i];
        w[VYR_CFG_DAYLIGHT_DATE + i] = daylight[i];
    }
    return w;
}

// The words go out in index order with no names, so a value's position alone tells the client
// which setting it is.
std::string SetCommand(const std::vector<long long>& words)
{
    std::ostringstream out;
    out << "setcfg";
    for (long long w : words)
        out << ' ' << w;
    return out.str();
}

// Puts no space before the first word: the result is compared with the whole getcfg answer as
// text, so a stray blank would fail the test.
std::string Joined(const std::vector<long long>& words)
{
    std::ostringstream out;
    for (size_t i = 0; i < words.size(); ++i)
        out << (i ? " " : "") << words[i];
    return out.str();
}

class ApiClients : public ::testing::Test {
protected:
    // Built before the test body and destroyed after it, so the root outlives the clients, which
    // are locals of the body.
    vzt::TempRoot root_;
};

TEST_F(ApiClients, EveryExportIsFoundByNameAndTheFirmwareNamesShareOneAddress)
{
    ApiClient client;
    ASSERT_EQ(client.Ask("load"), "ok");
    EXPECT_TRUE(client.List("missing").empty());
    EXPECT_EQ(client.Ask("alias"), "same");
    EXPECT_EQ(client.Exit(), 0);
}

TEST_F(ApiClients, ConstantExportsAnswerWithoutACard)
{
    ApiClient client;
    ASSERT_EQ(client.Ask("load"), "ok");
    vzlib::ExpectAnswers(client, {
        {"version", "1 1 1"},
        {"version null", "-"},
        {"type", "32768"},
        {"checksum", "1 0"},
        {"framerate", "1"},
        {"shutdown", "-"},
        {"gps", "0"},
        // Nothing is sent without the card link; the answers stay.
        {"recal", "1"},
        {"settime 3 30 2060 12 48 54 966", "1"},
    });
    EXPECT_EQ(client.Exit(), 0);
}

// Null pointers are answered without effect, in the owner and in a
// process that is not: nothing is written, the process goes on.
TEST_F(ApiClients, NullPointersAreAnsweredWithoutEffect)
{
    ApiClient owner, other;
    ASSERT_EQ(owner.Ask("load"), "ok");
    ASSERT_EQ(other.Ask("load"), "ok");
    // The nulls command gives all its results in one line, so one comparison covers every export
    // called. In the partial case the two 99s are values the call left as they were.
    const std::string answer = "getcfg - lock - firmware 1 driver 1 partial 1 99 99 checksum 1 poll 3 setcfg " +
                               std::to_string(VYR_CFG_NO_CONFIGURATION) + " settime 1";
    for (ApiClient* c : {&owner, &other}) {
        EXPECT_EQ(c->Ask("nulls"), answer);
        EXPECT_EQ(c->Ask("checksum"), "1 0") << "still answering";
    }
    EXPECT_EQ(owner.Exit(), 0);
    EXPECT_EQ(other.Exit(), 0);
}

TEST_F(ApiClients, WithoutTheCardLinkPollAnswers3AtOnceAndLeavesTheRecord)
{
    ApiClient owner, other;
    ASSERT_EQ(owner.Ask("load"), "ok");
    ASSERT_EQ(other.Ask("load"), "ok");
    for (ApiClient* c : {&owner, &other}) {
        const std::string answer = c->Ask("poll");
        EXPECT_EQ(Field(answer, 0), 3) << answer;
        // Field 1 is the time the call took. With a silent card the poll waits about 5000 ms
        // before it answers 3, so a bound of 1000 tells the two cases apart.
        EXPECT_LT(Field(answer, 1), 1000) << "no wait for a card that cannot answer";
        EXPECT_EQ(Field(answer, 2), 99) << "record untouched";
    }
    EXPECT_EQ(owner.Exit(), 0);
    EXPECT_EQ(other.Exit(), 0);
}

TEST_F(ApiClients, ASecondProcessAnswersFromTheInitialValues)
{
    ApiClient owner, other;
    ASSERT_EQ(owner.Ask("load"), "ok");
    EXPECT_EQ(owner.Ask("init"), "0");
    ASSERT_EQ(other.Ask("load"), "ok");
    // The second process gets 255 from init, where the owner got 0. Its lock bytes are all zero,
    // and a status byte of 0 gives the tcstatus answer 1.
    vzlib::ExpectAnswers(other, {
        {"init", "255"},
        {"tcstatus", "1"},
        {"device", "0"},
        {"lock", "0 0 0 0 0 0 0 0 0 0"},
        // The status is 0 (ready) yet the firmware is what the initial
        // status holds: nothing.
        {"firmware", "0 0 0 0"},
    });
    EXPECT_EQ(owner.Exit(), 0);
    EXPECT_EQ(other.Exit(), 0);
}

TEST_F(ApiClients, AcceptedConfigurationIsStoredAndReadBackRejectedOneChangesNothing)
{
    ApiClient client;
    ASSERT_EQ(client.Ask("load"), "ok");
    const std::vector<long long> good = GoodRecord();
    ASSERT_EQ(client.Ask(SetCommand(good)), "0");
    EXPECT_EQ(client.Ask("getcfg"), Joined(good));
    EXPECT_EQ(GetDword(L"Nmea Baud Rate"), 19200);
    EXPECT_EQ(GetDword(L"Time Code Source Irig"), 14);

    struct Case {
        const char* what;
        std::vector<std::pair<int, long long>> changes;
        const char* answer;
    };
    // Each refused setting contributes its own bit to the answer, so two bad values add up: DST 2
    // and IRIG source 9 together give 16 + 1 = 17, while the single faults give 1048576, 256 and
    // 32.
    const Case cases[] = {
        {"a baud rate of 14400", {{VYR_CFG_NMEA_BAUD_RATE, 14400}}, "1048576"},
        {"DST encoded 2 and IRIG source 9", {{VYR_CFG_DST_ENCODED, 2}, {VYR_CFG_SOURCE_IRIG, 9}}, "17"},
        {"a negative month", {{VYR_CFG_STANDARD_DATE + 1, -1}}, "256"},
        {"a bias of -90001", {{VYR_CFG_BIAS, -90001}}, "32"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that one case's bad values cannot add bits to the next
        // one's answer.
        std::vector<long long> record = good;
        for (const auto& [index, value] : c.changes)
            record[static_cast<size_t>(index)] = value;
        record[VYR_CFG_NMEA_COM_PORT] = 9; // would show if anything were stored
        EXPECT_EQ(client.Ask(SetCommand(record)), c.answer) << c.what;
        EXPECT_EQ(client.Ask("getcfg"), Joined(good)) << c.what;
        EXPECT_EQ(GetDword(L"Nmea Baud Rate"), 19200) << c.what;
    }
    EXPECT_EQ(client.Exit(), 0);
}

TEST_F(ApiClients, ExportsFromManyThreadsAtOnceAnswerAndLeaveNoRegistration)
{
    ApiClient client;
    ASSERT_EQ(client.Ask("load"), "ok");
    EXPECT_EQ(client.Ask("hammer 8 200", 120000), "ok");
    // Each thread removed its own registration: this thread has none.
    EXPECT_EQ(client.Ask("disable 20"), "80000000");
    EXPECT_EQ(client.Exit(), 0);
}

TEST_F(ApiClients, ANullFunctionRegistersNothing)
{
    ApiClient client;
    ASSERT_EQ(client.Ask("load"), "ok");
    // A successful enable echoes the event number, here 20; 0 means that nothing was registered,
    // which the 80000000 from disable then confirms.
    EXPECT_EQ(client.Ask("enablenull 20"), "0");
    EXPECT_EQ(client.Ask("disable 20"), "80000000");
    EXPECT_EQ(client.Exit(), 0);
}

TEST_F(ApiClients, ANonOwnerUnloadsWithARegistrationAndGoesOn)
{
    ApiClient owner, other;
    ASSERT_EQ(owner.Ask("load"), "ok");
    ASSERT_EQ(other.Ask("load"), "ok");
    // The order matters: the registration has to exist before the unload, and the library must be
    // loaded again before init and disable can be asked. Init still answers 255 after the reload
    // because the owner is running throughout.
    vzlib::ExpectAnswers(other, {
        {"enable 20", "20"},
        {"unload", "1"},
        {"load", "ok"},
        {"init", "255"},
        // The registration went with the unload.
        {"disable 20", "80000000"},
    });
    EXPECT_EQ(other.Exit(), 0);
    EXPECT_EQ(owner.Exit(), 0);
}

} // namespace
