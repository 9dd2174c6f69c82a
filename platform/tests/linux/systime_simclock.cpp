// The simulated system clock of a machine root: the model seen through the
// system time calls, in this process and in a second one, the time
// privilege, and the root's time zone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "time/clock.h"
#include "vyr_platform.h"
#include "vz/fault.h"
#include "vz/simclock.h"
#include "vzt.h"

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;
// 2026-03-29 00:00:00 UTC, a whole number of 15.625 ms ticks after 1970.
constexpr int64_t kStart = 1774742400LL * kNsPerSecond;

int64_t FileTimeNs(const FILETIME& ft)
{
    ULONGLONG value = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return (static_cast<int64_t>(value) - 116444736000000000LL) * 100;
}

int64_t ClockNs()
{
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    return FileTimeNs(ft);
}

vz::simclock::Reading Read()
{
    vz::simclock::Reading reading;
    EXPECT_TRUE(vz::simclock::Read(reading));
    return reading;
}

// Enables or disables the time privilege; the last error after the call.
DWORD SetTimePrivilege(bool enable)
{
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    EXPECT_TRUE(LookupPrivilegeValue(nullptr, SE_SYSTEMTIME_NAME, &privileges.Privileges[0].Luid));
    EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr));
    DWORD error = GetLastError();
    EXPECT_TRUE(CloseHandle(token));
    return error;
}

class SimClockTest : public ::testing::Test {
protected:
    void SetUp() override { SetTimePrivilege(false); }
    void TearDown() override { SetTimePrivilege(false); }

    // A held clock at kStart with SETTINGS' offset, drift and granularity.
    void Provision(vz::simclock::Settings settings = {})
    {
        settings.held = true;
        settings.startTrueNs = kStart;
        std::string error;
        ASSERT_TRUE(vz::simclock::Provision(settings, &error)) << error;
    }

    vzt::TempRoot root;
};

TEST_F(SimClockTest, WithoutOneTheHostClockIsRead)
{
    EXPECT_FALSE(vz::simclock::Present());
    vz::simclock::Reading reading;
    EXPECT_FALSE(vz::simclock::Read(reading));
    EXPECT_FALSE(vz::simclock::SetOffset(1));
    timespec host{};
    clock_gettime(CLOCK_REALTIME, &host);
    int64_t hostNs = static_cast<int64_t>(host.tv_sec) * kNsPerSecond + host.tv_nsec;
    EXPECT_LT(std::llabs(ClockNs() - hostNs), 5 * kNsPerSecond);
    // A root of its own never sets the host's clock, whoever runs it.
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED), SetTimePrivilege(true));
}

TEST_F(SimClockTest, OffsetAndDriftShowInTheErrorAfterAHeldAdvance)
{
    struct Case {
        int64_t offsetNs;
        double driftPpm;
        int64_t advanceNs;
        int64_t errorNs;
    };
    // A granularity of 1 us, so the drift shows to the microsecond.
    const Case cases[] = {
        {2 * kNsPerMs, 0, 10 * kNsPerSecond, 2 * kNsPerMs},
        {0, 50, 10 * kNsPerSecond, 500000},
        {-3 * kNsPerMs, -20, 100 * kNsPerSecond, -3 * kNsPerMs - 2 * kNsPerMs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.driftPpm);
        vz::simclock::Settings settings;
        settings.offsetNs = c.offsetNs;
        settings.driftPpm = c.driftPpm;
        settings.granularity = 10;
        Provision(settings);
        EXPECT_EQ(c.offsetNs, Read().errorNs);
        EXPECT_EQ(kStart + c.offsetNs, ClockNs());
        ASSERT_TRUE(vz::simclock::Advance(c.advanceNs));
        vz::simclock::Reading reading = Read();
        EXPECT_EQ(kStart + c.advanceNs, reading.trueNs);
        EXPECT_NEAR(static_cast<double>(c.errorNs), static_cast<double>(reading.errorNs), 1000.0);
        EXPECT_EQ(reading.clockNs, ClockNs());
    }
}

TEST_F(SimClockTest, AdjustmentRunsTheClockByTheModelExactly)
{
    Provision();
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), SetTimePrivilege(true));
    // Into a tick, so that the re-anchoring has a phase to keep.
    ASSERT_TRUE(vz::simclock::Advance(5 * kNsPerMs));
    ASSERT_TRUE(SetSystemTimeAdjustment(156250 + 80, FALSE));
    DWORD adjustment = 0, increment = 0;
    BOOL disabled = TRUE;
    ASSERT_TRUE(GetSystemTimeAdjustment(&adjustment, &increment, &disabled));
    EXPECT_EQ(156330u, adjustment);
    EXPECT_EQ(156250u, increment);
    EXPECT_FALSE(disabled);

    int64_t before = Read().errorNs;
    ASSERT_TRUE(vz::simclock::Advance(kNsPerSecond));
    // 64 ticks of 80 x 100 ns each.
    EXPECT_EQ(before + 512000, Read().errorNs);

    // Disabled: back to the nominal rate, and the clock does not jump.
    int64_t clock = ClockNs();
    ASSERT_TRUE(SetSystemTimeAdjustment(0, TRUE));
    EXPECT_EQ(clock, ClockNs());
    ASSERT_TRUE(GetSystemTimeAdjustment(&adjustment, &increment, &disabled));
    EXPECT_EQ(156250u, adjustment);
    EXPECT_TRUE(disabled);
    before = Read().errorNs;
    ASSERT_TRUE(vz::simclock::Advance(kNsPerSecond));
    EXPECT_EQ(before, Read().errorNs);

    // Slower by 32 per tick.
    ASSERT_TRUE(SetSystemTimeAdjustment(156250 - 32, FALSE));
    ASSERT_TRUE(vz::simclock::Advance(2 * kNsPerSecond));
    EXPECT_EQ(before - 2 * 64 * 3200, Read().errorNs);
}

TEST_F(SimClockTest, ReadingStaysWithinATickAndStepsAtItsEnd)
{
    Provision();
    const int64_t tick = 15625000;
    EXPECT_EQ(kStart, ClockNs());
    ASSERT_TRUE(vz::simclock::Advance(tick - 1));
    EXPECT_EQ(kStart, ClockNs());
    ASSERT_TRUE(vz::simclock::Advance(1));
    EXPECT_EQ(kStart + tick, ClockNs());
    // A new parameter mid-tick moves nothing now, and the tick schedule stays.
    ASSERT_TRUE(vz::simclock::Advance(tick / 2));
    ASSERT_TRUE(vz::simclock::SetDrift(100));
    EXPECT_EQ(kStart + tick, ClockNs());
    ASSERT_TRUE(vz::simclock::Advance(tick / 2 - 1000));
    EXPECT_EQ(kStart + 2 * tick, ClockNs()); // the next tick came 1.5 us early
}

TEST_F(SimClockTest, SetSystemTimeStepsTheClock)
{
    Provision();
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), SetTimePrivilege(true));
    ASSERT_TRUE(vz::simclock::Advance(3 * kNsPerMs));
    SYSTEMTIME target{2026, 3, 0, 29, 0, 0, 2, 345};
    ASSERT_TRUE(SetSystemTime(&target));
    SYSTEMTIME now{};
    GetSystemTime(&now);
    EXPECT_EQ(0, std::memcmp(&target, &now, sizeof now)) << now.wSecond; // a Sunday, day 0
    EXPECT_EQ(2 * kNsPerSecond + 345 * kNsPerMs - 3 * kNsPerMs, Read().errorNs);

    // A field out of range is refused and changes nothing.
    SYSTEMTIME bad = target;
    bad.wHour = 24;
    EXPECT_FALSE(SetSystemTime(&bad));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

    // SetOffset steps it to true time + offset.
    ASSERT_TRUE(vz::simclock::SetOffset(-7 * kNsPerMs));
    EXPECT_EQ(-7 * kNsPerMs, Read().errorNs);
}

TEST_F(SimClockTest, SettingNeedsThePrivilegeEnabled)
{
    Provision();
    SYSTEMTIME target{2027, 1, 0, 1, 0, 0, 0, 0};
    EXPECT_FALSE(SetSystemTime(&target));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD), GetLastError());
    EXPECT_FALSE(SetSystemTimeAdjustment(156300, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD), GetLastError());
    EXPECT_EQ(kStart, ClockNs());

    // Taken away: AdjustTokenPrivileges succeeds but assigns nothing.
    VzInjectFault(VZ_FAULT_TIME_PRIVILEGE, 0, 1, 0);
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED), SetTimePrivilege(true));
    EXPECT_FALSE(SetSystemTime(&target));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD), GetLastError());

    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), SetTimePrivilege(true));
    EXPECT_TRUE(SetSystemTime(&target));
    // Disabled again: refused again.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), SetTimePrivilege(false));
    EXPECT_FALSE(SetSystemTimeAdjustment(156300, FALSE));
}

TEST_F(SimClockTest, ASecondProcessSeesAndSetsTheSameClock)
{
    Provision();
    ASSERT_TRUE(vz::simclock::Advance(kNsPerSecond));
    vzt::Child child(vzt::ProgramPath("time_child"), {});
    auto asNs = [](const std::string& fileTime) {
        return (static_cast<int64_t>(std::stoull(fileTime)) - 116444736000000000LL) * 100;
    };
    EXPECT_EQ(ClockNs(), asNs(child.Ask("now")));
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    EXPECT_EQ(std::to_string(counter.QuadPart), child.Ask("counter"));

    ASSERT_EQ("ok 0", child.Ask("priv 1"));
    ASSERT_EQ("ok", child.Ask("set 2026 3 29 12 0 0 0"));
    EXPECT_EQ(kStart + 12 * 3600 * kNsPerSecond, ClockNs());
    ASSERT_EQ("ok", child.Ask("adjust 156400 0"));
    DWORD adjustment = 0, increment = 0;
    BOOL disabled = TRUE;
    ASSERT_TRUE(GetSystemTimeAdjustment(&adjustment, &increment, &disabled));
    EXPECT_EQ(156400u, adjustment);
    EXPECT_FALSE(disabled);
    // What this process changes, the child reads.
    ASSERT_TRUE(vz::simclock::SetDrift(10));
    EXPECT_EQ(std::to_string(adjustment) + " 156250 0", child.Ask("adjustment"));
}

TEST_F(SimClockTest, ARecordPutInPlaceByOtherMeansIsReadSoon)
{
    // Reads of the system time do not look at the record's path every
    // time; a record renamed into place by hand (not through Provision,
    // which tells the old one's readers at once) must still be found.
    vz::simclock::Settings settings;
    settings.offsetNs = 5 * kNsPerSecond;
    Provision(settings);
    const std::string path = vz::simclock::RecordPath();
    const std::string saved = path + ".saved";
    ASSERT_EQ(0, std::system(("cp " + path + " " + saved).c_str()));
    Provision();
    ASSERT_EQ(kStart, ClockNs());
    ASSERT_EQ(0, std::rename(saved.c_str(), path.c_str()));
    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {
        seen = ClockNs() == kStart + 5 * kNsPerSecond;
        if (!seen)
            Sleep(10);
    }
    EXPECT_TRUE(seen);
}

TEST_F(SimClockTest, AChildWithoutTheRightCannotSetTheClock)
{
    Provision();
    // Even a root process loses the right through the fault point.
    vzt::Child child(vzt::ProgramPath("time_child"), {}, {"VYRZIDI_FAULTS=timepriv:0:1000"});
    EXPECT_EQ("ok 1300", child.Ask("priv 1"));
    EXPECT_EQ("fail 1314", child.Ask("set 2027 1 1 0 0 0 0"));
    EXPECT_EQ("fail 1314", child.Ask("adjust 156300 0"));
    EXPECT_EQ(kStart, ClockNs());
}

TEST_F(SimClockTest, HoldingTrueTimeMovesNothing)
{
    // On the host's true time first, with a 1 us tick and an offset.
    vz::simclock::Settings settings;
    settings.granularity = 10;
    settings.offsetNs = 40 * kNsPerMs;
    std::string error;
    ASSERT_TRUE(vz::simclock::Provision(settings, &error)) << error;
    int64_t before = ClockNs();
    ASSERT_TRUE(vz::simclock::Hold(true));
    vz::simclock::Reading held = Read();
    EXPECT_TRUE(held.held);
    EXPECT_GE(held.clockNs, before);
    EXPECT_LT(held.clockNs, before + 5 * kNsPerSecond);
    EXPECT_NEAR(40.0 * kNsPerMs, static_cast<double>(held.errorNs), 1000.0);
    // Held: nothing moves until the test moves it.
    EXPECT_EQ(held.clockNs / 100 * 100, ClockNs()); // the API counts 100 ns
    ASSERT_TRUE(vz::simclock::Advance(kNsPerSecond));
    EXPECT_NEAR(static_cast<double>(held.clockNs + kNsPerSecond), static_cast<double>(ClockNs()), 1000.0);
}

TEST_F(SimClockTest, PerformanceCounterFollowsHeldTrueTime)
{
    Provision();
    LARGE_INTEGER before{}, after{};
    ASSERT_TRUE(QueryPerformanceCounter(&before));
    ASSERT_TRUE(vz::simclock::Advance(1234567800));
    ASSERT_TRUE(QueryPerformanceCounter(&after));
    EXPECT_EQ(12345678, after.QuadPart - before.QuadPart);

    // Let go: true time is the host's again, and neither the counter nor the
    // clock goes back.
    int64_t clock = ClockNs();
    ASSERT_TRUE(vz::simclock::Hold(false));
    ASSERT_TRUE(QueryPerformanceCounter(&after));
    EXPECT_GE(after.QuadPart, before.QuadPart + 12345678);
    EXPECT_GE(ClockNs(), clock);
    EXPECT_LT(ClockNs(), clock + 5 * kNsPerSecond);
    EXPECT_FALSE(vz::simclock::Advance(1)); // only while held
    EXPECT_FALSE(Read().held);
}

// ---- the root's time zone ---------------------------------------------------------

struct ZoneRules {
    const wchar_t* keyName;
    LONG bias, standardBias, daylightBias;
    SYSTEMTIME standardDate, daylightDate;
};

// Writes one zone of the Windows time zone database into the root's registry.
void AddZone(const ZoneRules& zone)
{
    std::wstring path = std::wstring(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\") + zone.keyName;
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    BYTE tzi[44];
    std::memcpy(tzi, &zone.bias, 4);
    std::memcpy(tzi + 4, &zone.standardBias, 4);
    std::memcpy(tzi + 8, &zone.daylightBias, 4);
    std::memcpy(tzi + 12, &zone.standardDate, 16);
    std::memcpy(tzi + 28, &zone.daylightDate, 16);
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"TZI", 0, REG_BINARY, tzi, sizeof tzi));
    std::wstring std = zone.keyName;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"Std", 0, REG_SZ, reinterpret_cast<const BYTE*>(std.c_str()),
                                            static_cast<DWORD>((std.size() + 1) * sizeof(wchar_t))));
    RegCloseKey(key);
}

const ZoneRules kWestEurope{L"W. Europe Standard Time", -60, 0, -60, {0, 10, 0, 5, 3, 0, 0, 0},
                            {0, 3, 0, 5, 2, 0, 0, 0}};
const ZoneRules kAusEastern{L"AUS Eastern Standard Time", -600, 0, -60, {0, 4, 0, 1, 3, 0, 0, 0},
                            {0, 10, 0, 1, 2, 0, 0, 0}};

TEST_F(SimClockTest, TheRootsZoneWithDaylightTime)
{
    AddZone(kWestEurope);
    AddZone(kAusEastern);
    struct Case {
        const char* zone;
        int64_t utcNs;
        DWORD id;
        SYSTEMTIME local;
    };
    const int64_t hour = 3600 * kNsPerSecond;
    const int64_t day = 24 * hour;
    const Case cases[] = {
        // Sunday 29 March 2026: Europe goes to daylight time at 01:00 UTC.
        {"W. Europe Standard Time",
         kStart + hour - kNsPerSecond,
         TIME_ZONE_ID_STANDARD,
         {2026, 3, 0, 29, 1, 59, 59, 0}},
        {"W. Europe Standard Time", kStart + hour, TIME_ZONE_ID_DAYLIGHT, {2026, 3, 0, 29, 3, 0, 0, 0}},
        // Sunday 25 October 2026, 01:00 UTC: back to standard time.
        {"W. Europe Standard Time",
         kStart + 210 * day + hour - kNsPerSecond,
         TIME_ZONE_ID_DAYLIGHT,
         {2026, 10, 0, 25, 2, 59, 59, 0}},
        {"W. Europe Standard Time", kStart + 210 * day + hour, TIME_ZONE_ID_STANDARD, {2026, 10, 0, 25, 2, 0, 0, 0}},
        // Local midnight, the last second of a day.
        {"W. Europe Standard Time",
         kStart + 100 * day - 2 * hour - kNsPerSecond,
         TIME_ZONE_ID_DAYLIGHT,
         {2026, 7, 0, 6, 23, 59, 59, 0}},
        // The southern hemisphere: daylight time over the new year.
        {"AUS Eastern Standard Time", kStart - 60 * day, TIME_ZONE_ID_DAYLIGHT, {2026, 1, 0, 28, 11, 0, 0, 0}},
        {"AUS Eastern Standard Time", kStart + 60 * day, TIME_ZONE_ID_STANDARD, {2026, 5, 0, 28, 10, 0, 0, 0}},
        {"UTC", kStart, TIME_ZONE_ID_UNKNOWN, {2026, 3, 0, 29, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.utcNs / kNsPerSecond));
        vz::simclock::Settings settings;
        settings.held = true;
        settings.startTrueNs = c.utcNs;
        ASSERT_TRUE(vz::simclock::Provision(settings));
        ASSERT_TRUE(vz::simclock::SetZone(c.zone));
        TIME_ZONE_INFORMATION tz{};
        EXPECT_EQ(c.id, GetTimeZoneInformation(&tz));
        SYSTEMTIME local{};
        GetLocalTime(&local);
        local.wDayOfWeek = 0;
        EXPECT_EQ(0, std::memcmp(&c.local, &local, sizeof local))
            << local.wYear << "-" << local.wMonth << "-" << local.wDay << " " << local.wHour << ":" << local.wMinute
            << ":" << local.wSecond;
    }

    ASSERT_TRUE(vz::simclock::SetZone("W. Europe Standard Time"));
    TIME_ZONE_INFORMATION tz{};
    GetTimeZoneInformation(&tz);
    EXPECT_EQ(-60, tz.Bias);
    EXPECT_EQ(-60, tz.DaylightBias);
    EXPECT_EQ(3, tz.DaylightDate.wMonth);
    EXPECT_EQ(5, tz.DaylightDate.wDay);
    EXPECT_EQ(std::u16string(u"W. Europe Standard Time"), std::u16string(tz.StandardName));

    // A zone the database lacks, and no zone file: the host's zone.
    ASSERT_TRUE(vz::simclock::SetZone("Nowhere Standard Time"));
    EXPECT_EQ(TIME_ZONE_ID_INVALID, GetTimeZoneInformation(&tz));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    ASSERT_TRUE(vz::simclock::SetZone(""));
    EXPECT_NE(TIME_ZONE_ID_INVALID, GetTimeZoneInformation(&tz));
}

// Without a zone file the host's zone applies, turned into Windows rules; TZ
// stands in for /etc/localtime so that the test does not depend on the host.
TEST_F(SimClockTest, TheHostsZoneAsWindowsRules)
{
    struct Case {
        const char* tz;
        int64_t utcNs;
        DWORD id;
        LONG bias, daylightBias;
        SYSTEMTIME standardDate, daylightDate;
    };
    const int64_t hour = 3600 * kNsPerSecond;
    const Case cases[] = {
        {"Europe/Berlin", kStart + hour, TIME_ZONE_ID_DAYLIGHT, -60, -60, kWestEurope.standardDate,
         kWestEurope.daylightDate},
        {"Europe/Berlin", kStart + hour - 1, TIME_ZONE_ID_STANDARD, -60, -60, kWestEurope.standardDate,
         kWestEurope.daylightDate},
        {"Australia/Sydney", kStart, TIME_ZONE_ID_DAYLIGHT, -600, -60, kAusEastern.standardDate,
         kAusEastern.daylightDate},
        {"Asia/Kolkata", kStart, TIME_ZONE_ID_UNKNOWN, -330, 0, {}, {}},
    };
    const char* saved = std::getenv("TZ");
    std::string previous = saved ? saved : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        setenv("TZ", c.tz, 1);
        vz::simclock::Settings settings;
        settings.held = true;
        settings.startTrueNs = c.utcNs;
        ASSERT_TRUE(vz::simclock::Provision(settings));
        TIME_ZONE_INFORMATION tz{};
        EXPECT_EQ(c.id, GetTimeZoneInformation(&tz));
        EXPECT_EQ(c.bias, tz.Bias);
        EXPECT_EQ(0, tz.StandardBias);
        EXPECT_EQ(c.daylightBias, tz.DaylightBias);
        EXPECT_EQ(0, std::memcmp(&c.standardDate, &tz.StandardDate, sizeof tz.StandardDate));
        EXPECT_EQ(0, std::memcmp(&c.daylightDate, &tz.DaylightDate, sizeof tz.DaylightDate));
    }
    if (saved)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
}

// The host clock's rate goes to the kernel as tick and frequency; the test
// checks the mapping only, never the host's clock.
TEST(HostClockRate, AdjustmentsMapOntoTickAndFrequency)
{
    struct Case {
        DWORD adjustment;
        long tick;
        long freq;
    };
    const Case cases[] = {
        {156250, 10000, 0},
        {156250 - 32, 10000, -13421773}, // -204.8 ppm: the frequency alone
        {156250 + 78, 10000, 32715571},  // +499.2 ppm: still the frequency
        {156250 + 80, 10005, 786432},    // +512 ppm: 5 tick steps and 12 ppm
        {156250 - 1600, 9898, -2621440}, // -10240 ppm: 102 tick steps and -40 ppm
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adjustment);
        vz::systime::KernelRate rate{};
        ASSERT_TRUE(vz::systime::KernelRateFor(c.adjustment, 10000, rate));
        EXPECT_EQ(c.tick, rate.tick);
        EXPECT_EQ(c.freq, rate.freq);
        EXPECT_EQ(c.adjustment, vz::systime::AdjustmentFor(rate, 10000));
    }
    // Beyond 10 % the kernel takes no tick.
    vz::systime::KernelRate rate{};
    EXPECT_FALSE(vz::systime::KernelRateFor(156250 + 20000, 10000, rate));
    EXPECT_FALSE(vz::systime::KernelRateFor(156250 - 20000, 10000, rate));
}

} // namespace
