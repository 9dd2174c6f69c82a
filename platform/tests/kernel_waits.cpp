// WaitForSingleObject / WaitForMultipleObjects: which object ends a wait,
// what it consumes, timeouts, and refused arguments.
#include <atomic>
#include <vector>

#include "kernel_helpers.h"

namespace {

using WaitTest = kt::KernelTest;

// Auto-reset events, set or not.
std::vector<HANDLE> Events(std::initializer_list<BOOL> set)
{
    std::vector<HANDLE> events;
    for (BOOL s : set)
        events.push_back(CreateEventW(nullptr, FALSE, s, nullptr));
    return events;
}

void CloseAll(const std::vector<HANDLE>& handles)
{
    for (HANDLE h : handles)
        CloseHandle(h);
}

TEST_F(WaitTest, AnyTakesTheLowestSignalledIndexAndOnlyThatOne)
{
    auto events = Events({FALSE, TRUE, FALSE, TRUE});
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(4, events.data(), FALSE, 0));
    // Index 3 was not consumed by that wait.
    EXPECT_EQ(WAIT_OBJECT_0 + 3, WaitForMultipleObjects(4, events.data(), FALSE, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(4, events.data(), FALSE, 0));
    CloseAll(events);
}

TEST_F(WaitTest, AllTakesEverythingAtOnceOrNothing)
{
    auto events = Events({TRUE, FALSE, TRUE});
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(3, events.data(), TRUE, 0));
    // The failed wait consumed none of the set ones.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(events[0], 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(events[2], 0));

    for (HANDLE e : events)
        SetEvent(e);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(3, events.data(), TRUE, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(3, events.data(), FALSE, 0));
    CloseAll(events);
}

TEST_F(WaitTest, AllWakesWhenTheLastObjectIsSetByAnotherThread)
{
    auto events = Events({TRUE, FALSE});
    HANDLE setter = kt::Start([&] {
        Sleep(50);
        SetEvent(events[1]);
        return 0u;
    });
    ASSERT_NE(nullptr, setter);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, events.data(), TRUE, 20000));
    kt::Join(setter);
    CloseAll(events);
}

// Two threads hand two auto-reset events back and forth. One side's waits
// never time out in practice, so a lost wake-up fails its round; the other
// side retries short timed waits, so sets also land while a wait is running
// out, and must be neither lost nor taken twice.
TEST_F(WaitTest, HandOffsBackAndForthLoseNoWakeUp)
{
    constexpr int kRounds = 3000;
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto events = Events({FALSE, FALSE}); // there, back
    std::atomic<int> backFailures{0};
    HANDLE other = kt::Start([&] {
        HANDLE there[2] = {stop, events[0]};
        for (int i = 0; i < kRounds; ++i) {
            DWORD r;
            while ((r = WaitForMultipleObjects(2, there, FALSE, static_cast<DWORD>(i % 3))) == WAIT_TIMEOUT) {
            }
            if (r != WAIT_OBJECT_0 + 1) {
                if (r != WAIT_OBJECT_0)
                    ++backFailures;
                return 0u;
            }
            SetEvent(events[1]);
        }
        return 0u;
    });
    ASSERT_NE(nullptr, other);
    HANDLE back[2] = {stop, events[1]};
    for (int i = 0; i < kRounds; ++i) {
        SetEvent(events[0]);
        DWORD r = WaitForMultipleObjects(2, back, FALSE, 20000);
        if (r != WAIT_OBJECT_0 + 1) {
            ADD_FAILURE() << "round " << i << " ended with " << r;
            SetEvent(stop);
            break;
        }
    }
    kt::Join(other);
    EXPECT_EQ(0, backFailures.load());
    // Each set was taken exactly once: nothing is left over.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(2, events.data(), FALSE, 0));
    CloseAll(events);
    CloseHandle(stop);
}

TEST_F(WaitTest, AllWithAMutexHeldElsewhereTakesNeitherObject)
{
    HANDLE objects[2] = {CreateEventW(nullptr, FALSE, TRUE, nullptr), CreateMutexW(nullptr, FALSE, nullptr)};
    HANDLE owned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE holder = kt::Start([&] {
        WaitForSingleObject(objects[1], INFINITE);
        SetEvent(owned);
        WaitForSingleObject(done, 20000);
        ReleaseMutex(objects[1]);
        return 0u;
    });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(owned, 20000));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(2, objects, TRUE, 30));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(objects[0], 0)); // the event is still set
    SetEvent(objects[0]);
    SetEvent(done);
    // Both come free: the mutex released, the event set.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, objects, TRUE, 20000));
    EXPECT_TRUE(ReleaseMutex(objects[1]));
    kt::Join(holder);
    for (HANDLE h : {objects[0], objects[1], owned, done})
        CloseHandle(h);
}

TEST_F(WaitTest, TimeoutsWaitAtLeastTheirTimeAndPollingDoesNotWait)
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE both[2] = {event, CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    for (DWORD ms : {0u, 30u, 120u}) {
        SCOPED_TRACE(ms);
        long long start = kt::NowMs();
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, ms));
        EXPECT_GE(kt::NowMs() - start, static_cast<long long>(ms) - kt::kTickSlackMs);
        start = kt::NowMs();
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(2, both, FALSE, ms));
        EXPECT_GE(kt::NowMs() - start, static_cast<long long>(ms) - kt::kTickSlackMs);
    }
    CloseHandle(both[1]);
    CloseHandle(event);
}

TEST_F(WaitTest, RefusedArguments)
{
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    CloseHandle(closed);
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, event);
    struct Case {
        const char* what;
        DWORD count;
        const HANDLE* handles;
        BOOL all;
        DWORD error;
    };
    HANDLE withClosed[2] = {event, closed};
    HANDLE twice[2] = {event, event};
    const Case cases[] = {
        {"no handles", 0, many.data(), FALSE, ERROR_INVALID_PARAMETER},
        {"65 handles", MAXIMUM_WAIT_OBJECTS + 1, many.data(), FALSE, ERROR_INVALID_PARAMETER},
        {"a closed handle", 2, withClosed, FALSE, ERROR_INVALID_HANDLE},
        {"a closed handle, all", 2, withClosed, TRUE, ERROR_INVALID_HANDLE},
        {"one object twice, all", 2, twice, TRUE, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Wine 8 takes one object twice in a wait for all; Windows refuses it
        // (the documentation says the array may not hold copies).
        if (c.all && c.handles == twice && kt::UnderWine())
            continue;
        SetLastError(0);
        EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(c.count, c.handles, c.all, 0));
        EXPECT_EQ(c.error, GetLastError());
    }
    // A value that never was a handle (a closed one may be reused by Windows).
    SetLastError(0);
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(0x7FFFFF0)), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    // Sixty-four is allowed, and one object twice is fine when any will do.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, twice, FALSE, 0));
    CloseHandle(event);
}

TEST_F(WaitTest, AbandonedMutexReportsItsIndex)
{
    HANDLE objects[3] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateMutexW(nullptr, FALSE, nullptr),
                         CreateEventW(nullptr, FALSE, TRUE, nullptr)};
    HANDLE owner = kt::Start([&] { return WaitForSingleObject(objects[1], 0); }); // ends holding it
    kt::Join(owner);
    EXPECT_EQ(WAIT_ABANDONED_0 + 1, WaitForMultipleObjects(3, objects, FALSE, 0));
    // Now owned by this thread, and no longer abandoned.
    EXPECT_TRUE(ReleaseMutex(objects[1]));
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(3, objects, FALSE, 0));
    EXPECT_TRUE(ReleaseMutex(objects[1]));
    for (HANDLE h : objects)
        CloseHandle(h);
}

TEST_F(WaitTest, ThreadHandlesAreSignalledWhenTheThreadEnds)
{
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[2] = {kt::Start([go] { return WaitForSingleObject(go, 20000); }),
                         kt::Start([go] { return WaitForSingleObject(go, 20000); })};
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(2, threads, FALSE, 20));
    SetEvent(go);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, threads, TRUE, 20000));
    // A thread's end is no auto-reset: it stays signalled.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(threads[0], 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(threads[1], 0));
    for (HANDLE t : threads)
        CloseHandle(t);
    CloseHandle(go);
}

TEST_F(WaitTest, CurrentThreadAndProcessPseudoHandlesNeverSignal)
{
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(GetCurrentThread(), 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(GetCurrentProcess(), 10));
}

} // namespace
