// The exports under load from many threads of a client while the owner's
// threads deliver and the card's link drops and returns, and the card goes
// away and comes back (its port closed and opened again under the threads
// that write to it). Built with
// ThreadSanitizer (VZ_TSAN) it is the library's race check: the client halts
// at the first report. VZ_STRESS_SECONDS sets the length (20 s by default).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "vyr_platform.h"
#include "vz/card/simcard.h"
#include "vzt.h"

namespace {

using namespace std::chrono_literals;

int StressSeconds()
{
    const char* psz = std::getenv("VZ_STRESS_SECONDS");
    const int n = psz ? std::atoi(psz) : 0;
    return n > 0 ? n : 20;
}

void StoreCardPort()
{
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vantrel\\VyrZidiConfiguration\\Parameters", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr),
              ERROR_SUCCESS);
    const DWORD dwPort = 5;
    RegSetValueExW(hKey, L"PCI COM Port Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwPort), sizeof(dwPort));
    RegCloseKey(hKey);
}

// The card on COM5 (its NMEA port COM6), stored as the library's card port.
vz::card::Config CardOnPort5()
{
    StoreCardPort();
    vz::card::Config config;
    config.commandPort = 5;
    config.nmeaPort = 6;
    config.applySetTime = false;
    return config;
}

// The owner's delivery thread may reach its first top of second before the
// loading thread touches the library again: what it locks must have been
// made before the thread started (a race report ends the client with 66).
TEST(ApiStress, TheOwnersFirstDeliveryFollowsTheLoadAlone)
{
    vzt::TempRoot root;
    vz::card::SimCard card(CardOnPort5());
    std::string error;
    ASSERT_TRUE(card.Start(&error)) << error;

    vzt::Child client(vzt::ProgramPath("apiclient"), {}, {"TSAN_OPTIONS=halt_on_error=1:exitcode=66"});
    ASSERT_EQ(client.Ask("load"), "ok");
    ASSERT_TRUE(card.WaitForRecord('a', 0, 30000)) << "the owner asked the card for its time";
    std::this_thread::sleep_for(2s); // the deliveries of two seconds, nothing else in the client
    ASSERT_TRUE(client.Send("exit")) << "the client ended (exit " << client.Wait(1000) << ")";
    EXPECT_EQ(client.Wait(20000), 0);
}

TEST(ApiStress, ExportsFromManyThreadsWhileDeliveriesRunAndTheLinkDrops)
{
    vzt::TempRoot root;
    vz::card::Config config = CardOnPort5();
    config.frameAlarmPeriodMs = 700;
    auto card = std::make_unique<vz::card::SimCard>(config);
    std::string error;
    ASSERT_TRUE(card->Start(&error)) << error;

    // A race report ends the client at once, with an exit code of its own.
    vzt::Child client(vzt::ProgramPath("apiclient"), {}, {"TSAN_OPTIONS=halt_on_error=1:exitcode=66"});
    ASSERT_EQ(client.Ask("load"), "ok");
    ASSERT_EQ(client.Ask("init"), "0");

    const int nSeconds = StressSeconds();
    ASSERT_TRUE(client.Send("stress " + std::to_string(nSeconds)));
    // Meanwhile the link drops (the card falls silent, frames go
    // unanswered) and returns, the lock comes and goes, and the card is
    // unplugged and plugged in again: the library closes its port and opens
    // it anew while clients write to the card.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    int round = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (round % 5 == 4) {
            card->Stop();
            card.reset();
            std::this_thread::sleep_for(3s);
            card = std::make_unique<vz::card::SimCard>(config);
            ASSERT_TRUE(card->Start(&error)) << error;
        }
        card->Configure([&](vz::card::Config& c) {
            c.misbehaviour.silent = round % 4 == 1;
            c.misbehaviour.dropEvery = round % 4 == 2 ? 3 : 0;
            c.status[0] = round % 3 == 0 ? 3 : 2;
        });
        std::this_thread::sleep_for(round % 4 == 1 ? 6s : 2s);
        ++round;
    }
    // The last round may have left the card silent: a card that answers
    // again must get the link back.
    card->Configure([](vz::card::Config& c) {
        c.misbehaviour.silent = false;
        c.misbehaviour.dropEvery = 0;
        c.status[0] = 3;
    });
    std::string answer;
    ASSERT_TRUE(client.ReadLine(answer, 120000)) << "the client ended (exit " << client.Wait(1000) << ")";
    std::istringstream in(answer);
    std::string ok;
    unsigned calls = 0;
    in >> ok >> calls;
    EXPECT_EQ(ok, "ok") << answer;
    EXPECT_GT(calls, 0u) << "deliveries ran during the stress";
    EXPECT_TRUE(card->WaitForRecord('a', 0, 30000)) << "the link runs on the card plugged in last";
    EXPECT_EQ(client.Ask("init"), "0") << "still answering";
    client.Send("exit");
    EXPECT_EQ(client.Wait(20000), 0);
}

} // namespace
