// Events: reset modes, initial state, names within the process.
#include "kernel_helpers.h"

namespace {

using EventTest = kt::KernelTest;

// One row: how the event is made, and what two waits with a zero timeout must return one after the
// other.
struct EventCase {
    BOOL manual;
    BOOL initial;
    DWORD first;  // the first wait
    DWORD second; // a second wait, nothing set in between
};

TEST_F(EventTest, ResetModesAndInitialState)
{
    // The third row shows the difference: an auto-reset event made set lets the first wait
    // through, which resets it, so the second times out. In the first row the manual-reset event
    // passes both.
    const EventCase cases[] = {
        {TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "manual " << c.manual << " initial " << c.initial);
        HANDLE event = CreateEventW(nullptr, c.manual, c.initial, nullptr);
        ASSERT_NE(nullptr, event);
        EXPECT_EQ(c.first, WaitForSingleObject(event, 0));
        EXPECT_EQ(c.second, WaitForSingleObject(event, 0));
        // Set, then reset: nothing lets a wait through any more.
        ASSERT_TRUE(SetEvent(event));
        ASSERT_TRUE(ResetEvent(event));
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
        CloseHandle(event);
    }
}

TEST_F(EventTest, SetWakesAThreadBlockedWithoutTimeout)
{
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    // The wait's result becomes the thread's exit code, which is how the test reads it back below.
    HANDLE waiter = kt::Start([event] { return WaitForSingleObject(event, INFINITE); });
    ASSERT_NE(nullptr, waiter);
    // Still blocked a while later.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(waiter, 50));
    ASSERT_TRUE(SetEvent(event));
    // The waiter itself has no timeout, so this wait is bounded: a lost wake-up fails the test
    // after 20 seconds instead of hanging it.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waiter, 20000));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(waiter, &code));
    EXPECT_EQ(WAIT_OBJECT_0, code);
    // The waiter consumed the auto-reset event.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    CloseHandle(waiter);
    CloseHandle(event);
}

TEST_F(EventTest, AutoResetReleasesOneWaiterPerSet)
{
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    // Shared with both threads by reference, so they must end before this function returns.
    volatile LONG woken = 0;
    auto body = [&] {
        DWORD r = WaitForSingleObject(event, 20000);
        // Counted before the thread ends, so once a wait on the thread succeeds its count is
        // already in.
        InterlockedIncrement(&woken);
        return r;
    };
    HANDLE threads[2] = {kt::Start(body), kt::Start(body)};
    ASSERT_NE(nullptr, threads[0]);
    ASSERT_NE(nullptr, threads[1]);
    Sleep(50); // both waiting
    ASSERT_TRUE(SetEvent(event));
    // Exactly one ends; the other keeps waiting.
    DWORD first = WaitForMultipleObjects(2, threads, FALSE, 20000);
    // WAIT_OBJECT_0 is 0, so the result is the index of the thread that ended, and 1 - first is
    // the other one. The check also keeps a timeout or a failure from being used as an index.
    ASSERT_LT(first, WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(threads[1 - first], 100));
    EXPECT_EQ(1, woken);
    // The first set was used up by one thread, so the other needs a set of its own.
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(threads[1 - first], 20000));
    EXPECT_EQ(2, woken);
    for (HANDLE t : threads)
        EXPECT_EQ(WAIT_OBJECT_0, kt::ExitCodeOf(t));
    CloseHandle(event);
}

TEST_F(EventTest, ManualResetReleasesEveryWaiter)
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    HANDLE threads[3];
    for (auto& t : threads) {
        t = kt::Start([event] { return WaitForSingleObject(event, 20000); });
        ASSERT_NE(nullptr, t);
    }
    // Gives the threads time to block. One that comes late still passes, since the event stays
    // set.
    Sleep(50);
    ASSERT_TRUE(SetEvent(event));
    // TRUE waits for all three threads, so a single set must have released every one.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(3, threads, TRUE, 20000));
    for (HANDLE t : threads)
        EXPECT_EQ(WAIT_OBJECT_0, kt::ExitCodeOf(t));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0)); // still set
    CloseHandle(event);
}

TEST_F(EventTest, SecondCreateOfANameGivesTheSameEvent)
{
    std::wstring name = Name("Event");
    // A marker value: creating a new name must replace it with ERROR_SUCCESS, since callers tell a
    // new event from an existing one by the last error.
    SetLastError(12345);
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());

    // The second create's own settings (auto-reset, set) do not apply.
    HANDLE second = CreateEventW(nullptr, FALSE, TRUE, name.c_str());
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    // Two handles to one event, each of which needs its own CloseHandle.
    EXPECT_NE(first, second);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(second, 0));

    ASSERT_TRUE(SetEvent(second));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first, 0)); // manual reset, as first made

    // EVENT_MODIFY_STATE is the right that ResetEvent below needs.
    HANDLE opened = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(nullptr, opened);
    ASSERT_TRUE(ResetEvent(opened));
    // Reset through one handle and seen through another: the state belongs to the event, not to
    // the handle.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(first, 0));
    CloseHandle(opened);
    CloseHandle(second);
    CloseHandle(first);
}

TEST_F(EventTest, NameLivesOnlyWhileAHandleDoes)
{
    std::wstring name = Name("Event");
    EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

    // Made set on purpose. If the event outlived its last handle, the unset one created below
    // would still let a wait through.
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, name.c_str());
    ASSERT_NE(nullptr, event);
    CloseHandle(event);
    EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

    // A new event of the name: fresh, with its own initial state.
    SetLastError(12345);
    event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(nullptr, event);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    CloseHandle(event);
}

// Named objects of different types share one set of names, so a mutex blocks an event of its name.
// The error is ERROR_INVALID_HANDLE, not ERROR_ALREADY_EXISTS, and no handle is returned.
TEST_F(EventTest, ANameTakenByAnotherTypeIsRefused)
{
    std::wstring name = Name("Shared");
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(nullptr, mutex);
    EXPECT_EQ(nullptr, CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    CloseHandle(mutex);
}

TEST_F(EventTest, BadHandlesFail)
{
    // The mutex first: Windows may give a closed handle's value to the next object.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
    ASSERT_NE(nullptr, mutex);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    ASSERT_TRUE(CloseHandle(event));
    // Three ways to be wrong: a closed handle, a null one, and a live handle to an object of
    // another type.
    for (HANDLE bad : {event, static_cast<HANDLE>(nullptr), mutex}) {
        SetLastError(0);
        EXPECT_FALSE(SetEvent(bad));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
        SetLastError(0);
        EXPECT_FALSE(ResetEvent(bad));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    }
    // The test makes no object between the first close and this one; a new object could take over
    // the value, and this call would then close it.
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    CloseHandle(mutex);
}

} // namespace
