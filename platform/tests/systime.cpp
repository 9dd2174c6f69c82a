// The system time's adjustment, calendar conversions, time zone information
// and the time privilege, as the service uses them; the clock is only read.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "kernel_helpers.h"

namespace {

using SysTimeTest = kt::KernelTest;

ULONGLONG Value(const FILETIME& ft)
{
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

TEST_F(SysTimeTest, AdjustmentReportsTheIncrement)
{
    DWORD adjustment = 0, increment = 0;
    BOOL disabled = FALSE;
    ASSERT_TRUE(GetSystemTimeAdjustment(&adjustment, &increment, &disabled));
    EXPECT_GT(increment, 0u);
#ifndef _WIN32
    EXPECT_EQ(156250u, increment);
#endif
    // The nominal rate is an adjustment of one increment per tick.
    if (disabled) {
        EXPECT_EQ(increment, adjustment);
    }
    // Within 10 % of the increment whatever the clock's discipline.
    EXPECT_LT(adjustment, increment + increment / 10);
    EXPECT_GT(adjustment, increment - increment / 10);
}

TEST_F(SysTimeTest, SystemTimeAndFileTimeRoundTrip)
{
    struct Case {
        SYSTEMTIME st;
        ULONGLONG value;
    };
    const Case cases[] = {
        {{1601, 1, 1, 1, 0, 0, 0, 0}, 0ull},
        {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
        {{2024, 2, 4, 29, 23, 59, 59, 999}, 133537247999990000ull},
        {{2100, 3, 1, 1, 0, 0, 0, 1}, 157520160000010000ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.st.wYear);
        FILETIME ft{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
        EXPECT_EQ(c.value, Value(ft));
        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(0, std::memcmp(&c.st, &back, sizeof back)) << back.wDayOfWeek;
    }
    // Out of range fields are refused; the day of week is not checked.
    const SYSTEMTIME bad[] = {
        {2024, 13, 0, 1, 0, 0, 0, 0}, {2023, 2, 0, 29, 0, 0, 0, 0},   {2024, 1, 0, 1, 24, 0, 0, 0},
        {2024, 1, 0, 1, 0, 60, 0, 0}, {2024, 1, 0, 1, 0, 0, 0, 1000}, {2024, 1, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& st : bad) {
        // Wine takes a day past the month's end (29 February 2023) and rolls it over.
        if (kt::UnderWine() && st.wMonth == 2)
            continue;
        FILETIME ft{};
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wMonth << "/" << st.wDay;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    }
    SYSTEMTIME anyWeekday{2024, 2, 6, 29, 0, 0, 0, 0};
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&anyWeekday, &ft));
}

TEST_F(SysTimeTest, LocalTimeFollowsTheZoneInformation)
{
    TIME_ZONE_INFORMATION tz{};
    DWORD id = GetTimeZoneInformation(&tz);
    ASSERT_NE(TIME_ZONE_ID_INVALID, id);
    EXPECT_TRUE(id == TIME_ZONE_ID_UNKNOWN || id == TIME_ZONE_ID_STANDARD || id == TIME_ZONE_ID_DAYLIGHT);
    if (id == TIME_ZONE_ID_UNKNOWN) {
        EXPECT_EQ(0, tz.DaylightDate.wMonth);
    }
    LONG bias = tz.Bias + (id == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias : tz.StandardBias);

    SYSTEMTIME utc{}, local{};
    GetSystemTime(&utc);
    GetLocalTime(&local);
    FILETIME utcFt{}, localFt{};
    ASSERT_TRUE(SystemTimeToFileTime(&utc, &utcFt));
    ASSERT_TRUE(SystemTimeToFileTime(&local, &localFt));
    long long minutes = (static_cast<long long>(Value(localFt)) - static_cast<long long>(Value(utcFt))) / 600000000;
    // Local = UTC - bias, within the minute the two reads may straddle.
    EXPECT_LE(std::llabs(minutes + bias), 1) << minutes << " " << bias;
}

// Enables or disables SeSystemtimePrivilege: the call's result and last error.
std::pair<BOOL, DWORD> AdjustTimePrivilege(HANDLE token, bool enable)
{
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    EXPECT_TRUE(LookupPrivilegeValueW(nullptr, L"SeSystemtimePrivilege", &privileges.Privileges[0].Luid));
    SetLastError(0xBEEF);
    BOOL ok = AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr);
    return {ok, GetLastError()};
}

TEST_F(SysTimeTest, TimePrivilegeLookupAndAdjust)
{
    LUID luid{};
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, L"SeSystemtimePrivilege", &luid));
    EXPECT_EQ(12u, luid.LowPart);
    EXPECT_EQ(0, luid.HighPart);
    EXPECT_FALSE(LookupPrivilegeValueW(nullptr, L"SeNoSuchPrivilege", &luid));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE), GetLastError());

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    // Success either way; whether the process holds the right shows in the last error only.
    auto enabled = AdjustTimePrivilege(token, true);
    EXPECT_TRUE(enabled.first);
    EXPECT_TRUE(enabled.second == ERROR_SUCCESS || enabled.second == ERROR_NOT_ALL_ASSIGNED) << enabled.second;
    auto disabled = AdjustTimePrivilege(token, false);
    EXPECT_TRUE(disabled.first);
    EXPECT_EQ(enabled.second, disabled.second);
    EXPECT_TRUE(CloseHandle(token));

    // A token opened for query only may not be adjusted.
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    auto refused = AdjustTimePrivilege(token, true);
    EXPECT_FALSE(refused.first);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), refused.second);
    EXPECT_TRUE(CloseHandle(token));
}

} // namespace
