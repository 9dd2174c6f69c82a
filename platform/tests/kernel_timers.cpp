// Waitable timers: reset modes, periods, cancelling, and a new due time
// reaching a thread that already waits.
#include "kernel_helpers.h"

namespace {

using TimerTest = kt::KernelTest;

// InMs(30) gives -300000. The minus sign makes SetWaitableTimer count from the moment of the call;
// a positive value would be read as an absolute system time.
LARGE_INTEGER InMs(LONGLONG ms)
{
    LARGE_INTEGER due;
    due.QuadPart = -ms * 10000; // relative, 100-ns units
    return due;
}

// A failed creation is recorded here but null is still returned, so callers assert on the handle
// before using it. The caller closes it.
HANDLE NewTimer(DWORD flags)
{
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, flags, TIMER_ALL_ACCESS);
    EXPECT_NE(nullptr, timer) << GetLastError();
    return timer;
}

struct ResetCase {
    DWORD flags;
    DWORD second; // a second wait after the first has let one through
};

TEST_F(TimerTest, SignalledAtItsDueTimeAsItsResetModeSays)
{
    // Without the manual-reset flag, the wait that succeeds also resets the timer, so a second
    // poll times out. High resolution must not change either outcome.
    const ResetCase cases[] = {
        {CREATE_WAITABLE_TIMER_MANUAL_RESET, WAIT_OBJECT_0},
        {0, WAIT_TIMEOUT},
        {CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, WAIT_TIMEOUT},
        {CREATE_WAITABLE_TIMER_MANUAL_RESET | CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, WAIT_OBJECT_0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags);
        HANDLE timer = NewTimer(c.flags);
        ASSERT_NE(nullptr, timer);
        // Never set: never signalled.
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(timer, 0));
        const LARGE_INTEGER due = InMs(30);
        // Period 0 lets the timer expire once, so no later expiry can satisfy the second wait.
        ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
        // Read after the timer is set, so a delay in between shortens the measured span. The check
        // below accepts 14 ms or more.
        const ULONGLONG start = GetTickCount64();
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(timer, 10000));
        // Not before its time (the tick count's own granularity aside).
        EXPECT_GE(GetTickCount64() - start, 30u - 16u);
        EXPECT_EQ(c.second, WaitForSingleObject(timer, 0));
        CloseHandle(timer);
    }
}

TEST_F(TimerTest, APeriodicTimerComesBackAndCancellingStopsIt)
{
    HANDLE timer = NewTimer(0);
    ASSERT_NE(nullptr, timer);
    const LARGE_INTEGER due = InMs(5);
    // Expiries fall at about 5, 15 and 25 ms. Each successful wait resets the timer, so three in a
    // row need the period to work.
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 10, nullptr, nullptr, FALSE));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(timer, 10000)) << i;
    // Cancelling stops later expiries but leaves the signalled state as it was, hence the extra
    // poll.
    ASSERT_TRUE(CancelWaitableTimer(timer));
    // A period that had come just before the cancel may still be pending.
    WaitForSingleObject(timer, 0);
    // 100 ms spans ten periods, so a timer still running would end this wait.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(timer, 100));
    CloseHandle(timer);
}

TEST_F(TimerTest, SettingAgainMakesItUnsignalledAndMovesItsDueTime)
{
    HANDLE timer = NewTimer(CREATE_WAITABLE_TIMER_MANUAL_RESET);
    ASSERT_NE(nullptr, timer);
    const LARGE_INTEGER soon = InMs(1);
    ASSERT_TRUE(SetWaitableTimer(timer, &soon, 0, nullptr, nullptr, FALSE));
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(timer, 10000));
    const LARGE_INTEGER late = InMs(60000);
    // The manual-reset timer is still signalled from the wait above, so the time-out that follows
    // shows that setting it again cleared it.
    ASSERT_TRUE(SetWaitableTimer(timer, &late, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(timer, 0));

    // A thread asleep on the far due time wakes at the nearer one set later.
    HANDLE waiter = kt::Start([timer] { return WaitForSingleObject(timer, INFINITE); });
    ASSERT_NE(nullptr, waiter);
    // Gives the thread time to enter its wait; otherwise it might first look at the timer after
    // the nearer due time was set.
    Sleep(50);
    const LARGE_INTEGER sooner = InMs(10);
    ASSERT_TRUE(SetWaitableTimer(timer, &sooner, 0, nullptr, nullptr, FALSE));
    // The 10 s limit is well short of the 60 s due time, so waking on the old one would fail here.
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(waiter, 10000));
    // The signalled thread handle says just that the thread ended; the exit code shows how its own
    // wait went.
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(waiter, &code));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), code);
    CloseHandle(waiter);
    CloseHandle(timer);
}

TEST_F(TimerTest, AnAbsoluteDueTimeInThePastIsDueAtOnce)
{
    HANDLE timer = NewTimer(0);
    ASSERT_NE(nullptr, timer);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    LARGE_INTEGER due;
    // The halves are joined as 64 bits, widened before the shift. Taking off 10000000 units of 100
    // ns gives one second ago, still positive and so absolute.
    due.QuadPart =
        static_cast<LONGLONG>((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime) - 10000000;
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(timer, 5000));
    CloseHandle(timer);
}

TEST_F(TimerTest, RefusesHandlesOfOtherObjects)
{
    // A valid, open handle, so the refusals must come from the object's type.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    const LARGE_INTEGER due = InMs(1);
    EXPECT_FALSE(SetWaitableTimer(event, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_FALSE(CancelWaitableTimer(event));
    CloseHandle(event);
}

} // namespace
