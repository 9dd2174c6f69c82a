// Clock setting in the service, on a root whose simulated clock the test
// holds: one service object (bound to the stand-in library beside this
// test) takes the top-of-second records that the test builds from the
// clock's true time, and the test reads the clock's error and adjustment.
#include "service_fixture.h"

#include "ServiceHost.h"
#include "vz/fault.h"
#include "vzt.h"

namespace {

using namespace svct;

// 2026-05-01 12:00:00.400 UTC: a latency of 400 ms at every record.
const int64_t kStart = UtcNs(2026, 5, 1, 12, 0, 0, 400);

class ServiceClock : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root = new vzt::TempRoot();
        ProvisionClock(kStart, 0);
        VyrCreateEventSource();
        suiteStartMs = EventMark();
        service = new CVyrService(nullptr);
        initResult = service->OnInit();
    }
    // The service object and its threads live to the process's end, as in
    // the service.

    void SetUp() override
    {
        ASSERT_NE(service, nullptr);
        ASSERT_EQ(initResult, 1);
        time = service->pCVyrTime;
        time->stepCountdown = VYR_STEP_COUNTDOWN;
        time->localZone = _WCA_TIME_ZONE_INFORMATION{};
        // No restore of an earlier test's slew while this one runs.
        time->slewInForce = false;
    }

    static vzt::TempRoot* root;
    static CVyrService* service;
    static int initResult;
    static size_t suiteStartMs;
    CVyrTime* time = nullptr;
};

vzt::TempRoot* ServiceClock::root = nullptr;
CVyrService* ServiceClock::service = nullptr;
int ServiceClock::initResult = 0;
size_t ServiceClock::suiteStartMs = 0;

TEST_F(ServiceClock, StartUpReportsTheLibraryAndRegisters)
{
    const auto events = ServiceEvents(suiteStartMs);
    EXPECT_TRUE(HasEntry(events, 1002, "information", {"VYR dll init okay"}));
    EXPECT_TRUE(HasEntry(events, 1004, "warning", {"!!!No time code detected at time of initialization."}));
    auto enabledBits =
        reinterpret_cast<DWORD (*)()>(reinterpret_cast<void*>(GetProcAddress(hVyrDllInstanceLib, "VzStubEnabledBits")));
    ASSERT_NE(enabledBits, nullptr);
    EXPECT_EQ(enabledBits(), VYR_CB_TOP_OF_SECOND | VYR_CB_LOCK_GAINED | VYR_CB_LOCK_LOST);
    EXPECT_EQ(service->firmwareMajor, 7u);
    EXPECT_EQ(service->firmwareMinor, 8u);
    EXPECT_EQ(service->firmwareRevision, 9u);
    EXPECT_EQ(time->configured, 1u);
}

// Only the leading run of strings is written, each cut to 1023 characters.
TEST_F(ServiceClock, LogEventXWritesTheLeadingStrings)
{
    const std::wstring longText(1500, L'x');
    struct Case {
        LPCWSTR s1, s2, s3;
        std::vector<std::string> strings;
    } cases[] = {
        {L"a", L"b", L"c", {"a", "b", "c"}},
        {L"a", nullptr, L"c", {"a"}},
        {nullptr, L"b", L"c", {}},
        {L"a", L"b", nullptr, {"a", "b"}},
        {longText.c_str(), L"", nullptr, {std::string(1023, 'x'), ""}},
    };
    for (const Case& c : cases) {
        const size_t mark = EventMark();
        service->LogEventX(EVENTLOG_WARNING_TYPE, 1005, c.s1, c.s2, c.s3);
        const auto events = ServiceEvents(mark, 1005);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, "warning");
        EXPECT_EQ(events[0].log, "VYRPCI Log - Vantrel");
        EXPECT_EQ(events[0].strings, c.strings);
    }
}

// A small offset on the same date slews: the service measures the offset
// and its sign and sets the adjustment the rule gives for the clock's own
// increment (the rule's values are its own table's), up to 300 ms.
TEST_F(ServiceClock, SlewsASmallOffset)
{
    struct Case {
        int64_t offsetMs; // clock minus true time
        uint32_t granularity;
    } cases[] = {
        {-250, 156250},              // behind: faster
        {-250, 10000},  {40, 10000}, // ahead: slower
        {0, 10000},                  // on time: the nominal rate, enabled
        {300, 10000},                // the largest offset slewed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offsetMs) + " ms, increment " + std::to_string(c.granularity));
        ProvisionClock(kStart, c.offsetMs, c.granularity);
        const DWORD sets = service->zidiStatistics.timeSetCount;
        DeliverTopOfSecond(TrueRecord());
        const auto r = ReadClock();
        EXPECT_FALSE(r.disabled);
        EXPECT_EQ(r.adjustment, VyrSkewAdjustment(c.granularity, c.offsetMs > 0,
                                                  static_cast<DWORD>(c.offsetMs < 0 ? -c.offsetMs : c.offsetMs)));
        EXPECT_EQ(time->stepCountdown, VYR_STEP_COUNTDOWN);
        EXPECT_EQ(service->zidiStatistics.timeSetCount, sets + 1);
        EXPECT_EQ(time->timeValid, 1u);
    }
}

// Beyond 300 ms, or on another date, nothing is corrected until the
// fourth second in a row, which resets the rate and steps.
TEST_F(ServiceClock, LargeOffsetIsSteppedOnTheFourthSecond)
{
    struct Case {
        const char* what;
        int64_t startNs;
        int64_t offsetMs;
    } cases[] = {
        {"301 ms ahead", kStart, 301},
        {"2 s behind", kStart, -2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProvisionClock(c.startNs, c.offsetMs);
        for (int second = 1; second <= 3; ++second) {
            DeliverTopOfSecond(TrueRecord());
            const auto r = ReadClock();
            EXPECT_TRUE(r.disabled) << "no slew on second " << second;
            EXPECT_NEAR(static_cast<double>(r.errorNs), static_cast<double>(c.offsetMs * kNsPerMs), 2.0 * kNsPerMs)
                << "second " << second;
            EXPECT_EQ(time->stepCountdown, VYR_STEP_COUNTDOWN - second);
            ASSERT_TRUE(vz::simclock::Advance(kNsPerSecond));
        }
        DeliverTopOfSecond(TrueRecord());
        const auto r = ReadClock();
        EXPECT_NEAR(static_cast<double>(r.errorNs), 0.0, 2.0 * kNsPerMs);
        EXPECT_FALSE(r.disabled) << "the nominal rate, set before the step";
        EXPECT_EQ(r.adjustment, r.increment);
        EXPECT_EQ(time->stepCountdown, VYR_STEP_COUNTDOWN);
        const TIMESET_HISTORY& h = service->timesetHistory;
        EXPECT_EQ(h.setTime[0].wMilliseconds, 400) << "the latency";
        EXPECT_EQ(h.setTime[0].wDayOfWeek, 1);
    }
}

// 70 ms apart, but on two dates: counted as a large offset.
TEST_F(ServiceClock, OffsetAcrossMidnightCountsAsLarge)
{
    time->localZone.Bias = -600; // UTC midnight is 10:00 local, far from local midnight
    ProvisionClock(UtcNs(2026, 5, 2, 0, 0, 0, 20), -70);
    const DWORD sets = service->zidiStatistics.timeSetCount;
    DeliverTopOfSecond(TrueRecord());
    EXPECT_EQ(service->zidiStatistics.timeSetCount, sets + 1);
    EXPECT_EQ(time->stepCountdown, VYR_STEP_COUNTDOWN - 1);
    EXPECT_TRUE(ReadClock().disabled);
}

// A latency of a second or more is carried into the time that is set.
TEST_F(ServiceClock, LatencyOfSecondsIsCarried)
{
    time->localZone.Bias = -600; // far from local midnight
    ProvisionClock(UtcNs(2026, 12, 31, 23, 59, 59, 700), -5000);
    for (int second = 0; second < 4; ++second) {
        DeliverTopOfSecond(TrueRecord(1));
        ASSERT_TRUE(vz::simclock::Advance(second < 3 ? kNsPerSecond : 0));
    }
    const auto r = ReadClock();
    EXPECT_NEAR(static_cast<double>(r.errorNs), 0.0, 2.0 * kNsPerMs) << "stepped to record + 1.7 s";
    EXPECT_EQ(service->timesetHistory.setTime[0].wMilliseconds, 1700);
}

TEST_F(ServiceClock, NoCorrectionNearLocalMidnight)
{
    time->localZone.Bias = -120; // two hours east of UTC, no daylight time
    struct Case {
        int64_t startNs;
        bool corrected;
    } cases[] = {
        {UtcNs(2026, 5, 1, 21, 59, 50, 400), false}, // 23:59:50 local
        {UtcNs(2026, 5, 1, 22, 0, 14, 400), false},  // 00:00:14
        {UtcNs(2026, 5, 1, 21, 59, 45, 400), true},  // 23:59:45
        {UtcNs(2026, 5, 1, 22, 0, 15, 400), true},   // 00:00:15
    };
    for (const Case& c : cases) {
        ProvisionClock(c.startNs, -100);
        const DWORD sets = service->zidiStatistics.timeSetCount;
        DeliverTopOfSecond(TrueRecord());
        EXPECT_EQ(time->timeValid, 1u);
        EXPECT_EQ(service->zidiStatistics.timeSetCount, sets + (c.corrected ? 1 : 0));
        EXPECT_EQ(ReadClock().disabled, !c.corrected);
    }
}

TEST_F(ServiceClock, OutOfRangeRecordIsNotUsed)
{
    ProvisionClock(kStart, -100);
    for (int field = 0; field < 2; ++field) {
        _VYR_TIME_REV_A rec = TrueRecord();
        if (field == 0)
            rec.hours = 24;
        else
            rec.month = 13;
        rec.timeCodeType = 2;
        rec.digits[3] = 0x45;
        const DWORD sets = service->zidiStatistics.timeSetCount;
        EXPECT_EQ(time->ConvertvyrTime(hVyrDllInstanceLib, &rec, VYR_CB_TOP_OF_SECOND), 5);
        EXPECT_EQ(time->timeValid, 0u);
        DeliverTopOfSecond(rec);
        EXPECT_EQ(time->timeValid, 0u);
        EXPECT_EQ(service->zidiStatistics.timeSetCount, sets);
        EXPECT_TRUE(ReadClock().disabled);
        EXPECT_EQ(service->zidiStatistics.timeCodeType, 2u) << "the statistics still take the record";
        EXPECT_EQ(service->zidiStatistics.digits[3], 0x45);
    }
}

TEST_F(ServiceClock, DateComesFromTheConfiguredSource)
{
    ProvisionClock(kStart, 0); // system date 2026-05-01
    struct Case {
        DWORD type;
        DWORD smpte, irig;
        WORD year, month, day; // receivedTime's date
    } cases[] = {
        {1, 8, 0, 2031, 7, 9},     {1, 12, 0, 2031, 7, 9}, {1, 13, 0, 2031, 7, 9}, {1, 9, 14, 2026, 5, 1},
        {0x11, 9, 14, 2026, 5, 1}, {3, 9, 14, 2031, 7, 9}, {2, 8, 15, 2026, 7, 9}, {3, 8, 16, 2026, 5, 1},
    };
    REGISTRY_KEYS keys = service->srMyKeys;
    const REGISTRY_KEYS saved = keys;
    for (const Case& c : cases) {
        keys.timeCodeSourceSmpte = c.smpte;
        keys.timeCodeSourceIrig = c.irig;
        time->SetTimeConfiguration(&keys, 0x8000);
        _VYR_TIME_REV_A rec = TrueRecord();
        rec.timeCodeType = c.type;
        rec.year = 2031;
        rec.month = 7;
        rec.day = 9;
        ASSERT_EQ(time->ConvertvyrTime(hVyrDllInstanceLib, &rec, VYR_CB_TOP_OF_SECOND), 0);
        EXPECT_EQ(time->receivedTime.year, c.year) << c.type << " " << c.smpte << " " << c.irig;
        EXPECT_EQ(time->receivedTime.month, c.month) << c.type << " " << c.smpte << " " << c.irig;
        EXPECT_EQ(time->receivedTime.day, c.day) << c.type << " " << c.smpte << " " << c.irig;
        EXPECT_EQ(time->utcTime.wYear, 2031) << "the clock is set from the record's date";
        EXPECT_EQ(time->utcTime.wDay, 9);
    }
    time->SetTimeConfiguration(&saved, 0x8000);
}

TEST_F(ServiceClock, LockChangesAndTheNextRecord)
{
    ProvisionClock(kStart, 0);
    DeliverTopOfSecond(TrueRecord());
    EXPECT_EQ(time->timeValid, 1u);
    HandleVyrInterrupt(VYR_CB_LOCK_LOST, nullptr, 0);
    EXPECT_EQ(time->timeValid, 0u);
    EXPECT_EQ(service->zidiStatistics.timeCodeType, 0x8000u);
    EXPECT_EQ(service->zidiStatistics.digits[0], 0);
    DeliverTopOfSecond(TrueRecord());
    EXPECT_EQ(time->timeValid, 1u);
    EXPECT_EQ(service->zidiStatistics.timeCodeType, 3u);
    HandleVyrInterrupt(VYR_CB_LOCK_LOST, nullptr, 0);
    HandleVyrInterrupt(VYR_CB_LOCK_GAINED, nullptr, 0);
    EXPECT_EQ(time->timeValid, 1u);
}

// A run of failed clock settings writes one entry as it starts and one as
// it ends, not one a second.
TEST_F(ServiceClock, FailureRunIsLoggedOnce)
{
    ProvisionClock(kStart, -100);
    const size_t since = EventMark();
    VzInjectFault(VZ_FAULT_TIME_PRIVILEGE, 0, 100000, 0);
    for (int second = 0; second < 6; ++second)
        DeliverTopOfSecond(TrueRecord());
    VzInjectFault(VZ_FAULT_TIME_PRIVILEGE, 0, 0, 0);
    const auto failed = ServiceEvents(since, 1003);
    ASSERT_FALSE(failed.empty());
    EXPECT_LE(failed.size(), 4u) << "at most one entry for each operation that failed";
    for (int second = 0; second < 3; ++second)
        DeliverTopOfSecond(TrueRecord());
    const auto all = ServiceEvents(since, 1003);
    EXPECT_EQ(all.size(), failed.size() * 2) << "each run's end is written once";
    size_t errors = 0;
    for (const auto& e : all)
        errors += e.type == "error" ? 1 : 0;
    EXPECT_EQ(errors, failed.size());
}

// The slew is handed back to the system when notifications stop.
TEST_F(ServiceClock, RateIsRestoredAfterTwoSilentSeconds)
{
    ProvisionClock(kStart, -100);
    DeliverTopOfSecond(TrueRecord());
    ASSERT_FALSE(ReadClock().disabled);
    // The service thread checks at least every 1.5 s.
    bool restored = false;
    for (int i = 0; i < 100 && !restored; ++i) {
        Sleep(100);
        restored = ReadClock().disabled;
    }
    EXPECT_TRUE(restored);
}

TEST_F(ServiceClock, RateLeftBehindIsRestoredAtStart)
{
    ProvisionClock(kStart, 0);
    HANDLE hToken = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &hToken));
    ASSERT_EQ(SetPrivilege(hToken, L"SeSystemtimePrivilege", TRUE), 1);
    ASSERT_TRUE(SetSystemTimeAdjustment(10000 + 80, FALSE));
    SetPrivilege(hToken, L"SeSystemtimePrivilege", FALSE);
    CloseHandle(hToken);
    ASSERT_FALSE(ReadClock().disabled);
    CVyrTime fresh(nullptr);
    EXPECT_TRUE(ReadClock().disabled);
}

} // namespace
