// Sleep, the performance counter, tick counts and the system time.
#include "kernel_helpers.h"

namespace {

using TimeTest = kt::KernelTest;

ULONGLONG FileTimeValue(const FILETIME& ft)
{
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Days from 1601-01-01 to Y-M-D (proleptic Gregorian).
long long DaysSince1601(int y, int m, int d)
{
    y -= m <= 2;
    long long era = y / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    long long daysFrom0 = era * 146097 + doe; // from 0000-03-01
    return daysFrom0 - 584694;                // 1601-01-01 is day 584694 from 0000-03-01
}

TEST_F(TimeTest, PerformanceCounterRunsAtTenMegahertz)
{
    LARGE_INTEGER frequency{};
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(10000000, frequency.QuadPart);

    LARGE_INTEGER before{}, after{};
    ASSERT_TRUE(QueryPerformanceCounter(&before));
    ULONGLONG ticksBefore = GetTickCount64();
    Sleep(100);
    ASSERT_TRUE(QueryPerformanceCounter(&after));
    ULONGLONG ticksAfter = GetTickCount64();
    // At least the time slept, on both clocks (a tick of slack for the latter).
    EXPECT_GE(after.QuadPart - before.QuadPart, 100 * 10000 - kt::kTickSlackMs * 10000);
    EXPECT_GE(ticksAfter - ticksBefore, 100u - kt::kTickSlackMs);
    // The 32-bit count is the low part of the 64-bit one.
    DWORD ticks32 = GetTickCount();
    EXPECT_LE(static_cast<DWORD>(GetTickCount64()) - ticks32, 1000u);
}

TEST_F(TimeTest, CounterNeverGoesBack)
{
    LARGE_INTEGER previous{};
    QueryPerformanceCounter(&previous);
    for (int i = 0; i < 100000; ++i) {
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        ASSERT_GE(now.QuadPart, previous.QuadPart);
        previous = now;
    }
}

TEST_F(TimeTest, SleepZeroReturns)
{
    for (int i = 0; i < 1000; ++i)
        Sleep(0);
    SUCCEED();
}

TEST_F(TimeTest, SystemTimeAndFileTimeAgree)
{
    FILETIME before{}, after{};
    SYSTEMTIME st{};
    GetSystemTimeAsFileTime(&before);
    GetSystemTime(&st);
    GetSystemTimeAsFileTime(&after);

    EXPECT_GE(st.wYear, 2024);
    EXPECT_GE(st.wMonth, 1);
    EXPECT_LE(st.wMonth, 12);
    EXPECT_LE(st.wHour, 23);
    EXPECT_LE(st.wMilliseconds, 999);
    long long days = DaysSince1601(st.wYear, st.wMonth, st.wDay);
    // 1601-01-01 was a Monday.
    EXPECT_EQ((days + 1) % 7, st.wDayOfWeek);
    ULONGLONG value = ((((static_cast<ULONGLONG>(days) * 24 + st.wHour) * 60 + st.wMinute) * 60 + st.wSecond) * 1000 +
                       st.wMilliseconds) *
                      10000;
    // Milliseconds only in SYSTEMTIME: it may lag FILETIME by under 1 ms.
    EXPECT_GE(value + 10000, FileTimeValue(before));
    EXPECT_LE(value, FileTimeValue(after));
}

TEST_F(TimeTest, DaysHelperKnowsTheEpochs)
{
    // The Unix epoch in FILETIME days, so the check above is sound.
    EXPECT_EQ(134774, DaysSince1601(1970, 1, 1));
    EXPECT_EQ(0, DaysSince1601(1601, 1, 1));
}

} // namespace
