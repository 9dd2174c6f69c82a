// Critical sections and interlocked operations.
#include <vector>

#include "kernel_helpers.h"

namespace {

using SyncTest = kt::KernelTest;

// Tests that a critical section counts its owner's entries and keeps other threads out, and that
// interlocked operations return the right values and lose no update under contention. The threads'
// lambdas capture the test's locals by reference, so those threads must end before the test
// returns.
TEST_F(SyncTest, CriticalSectionIsRecursiveAndExcludesOtherThreads)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs)); // the owner again
    // The attempt needs a thread of its own, because the owner would always get in. Exit code 1
    // means it entered, 0 that it was refused; after entering it leaves again, so the count ends
    // as it was.
    auto tryFromOther = [&cs] {
        HANDLE t = kt::Start([&cs]() -> DWORD {
            if (!TryEnterCriticalSection(&cs))
                return 0;
            LeaveCriticalSection(&cs);
            return 1;
        });
        return kt::ExitCodeOf(t);
    };
    EXPECT_EQ(0u, tryFromOther());
    LeaveCriticalSection(&cs);
    EXPECT_EQ(0u, tryFromOther()); // still held once
    LeaveCriticalSection(&cs);
    EXPECT_EQ(1u, tryFromOther());
    DeleteCriticalSection(&cs);
}

TEST_F(SyncTest, EnterBlocksUntilTheOwnerLeaves)
{
    CRITICAL_SECTION cs;
    // The spin count only sets how long a contended entry may spin before it blocks, not who gets
    // in.
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 4000));
    EnterCriticalSection(&cs);
    volatile LONG inside = 0;
    HANDLE t = kt::Start([&] {
        EnterCriticalSection(&cs);
        InterlockedExchange(&inside, 1);
        LeaveCriticalSection(&cs);
        return 0u;
    });
    // The thread cannot finish while this one owns the section, so the wait must run out and the
    // flag must stay 0.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(t, 50));
    EXPECT_EQ(0, inside);
    LeaveCriticalSection(&cs);
    kt::Join(t);
    EXPECT_EQ(1, inside);
    DeleteCriticalSection(&cs);
}

TEST_F(SyncTest, InterlockedResults)
{
    volatile LONG value = 5;
    EXPECT_EQ(6, InterlockedIncrement(&value));             // the new value
    EXPECT_EQ(5, InterlockedDecrement(&value));             // the new value
    EXPECT_EQ(5, InterlockedExchange(&value, 9));           // the old value
    // The value to store comes before the value to compare: 8 is compared with 9, so the 1 is not
    // stored.
    EXPECT_EQ(9, InterlockedCompareExchange(&value, 1, 8)); // no match: unchanged
    EXPECT_EQ(9, value);
    EXPECT_EQ(9, InterlockedCompareExchange(&value, 1, 9)); // match: swapped
    EXPECT_EQ(1, value);
    value = 0x7FFFFFFF;
    EXPECT_EQ(static_cast<LONG>(0x80000000u), InterlockedIncrement(&value)); // wraps
}

TEST_F(SyncTest, InterlockedCountsFromManyThreadsAddUp)
{
    volatile LONG counter = 0;
    volatile LONG flag = 0;
    // Plain variables on purpose: only the spin lock protects them, so a second thread inside
    // could push the count to 2.
    LONG inside = 0;
    bool overlapped = false;
    std::vector<HANDLE> threads;
    for (int i = 0; i < 4; ++i) {
        threads.push_back(kt::Start([&] {
            for (int n = 0; n < 20000; ++n) {
                InterlockedIncrement(&counter);
                // A spin lock made of exchange: never two inside.
                while (InterlockedCompareExchange(&flag, 1, 0) != 0) {
                }
                if (++inside != 1)
                    overlapped = true;
                --inside;
                // The exchange is also a full memory barrier, so the writes made under the lock
                // are visible before another thread can take it.
                InterlockedExchange(&flag, 0);
                // This pair cancels out, leaving a net gain of one per pass: 4 threads * 20000
                // passes = 80000. A lost update in either direction would shift that total.
                InterlockedDecrement(&counter);
                InterlockedIncrement(&counter);
            }
            return 0u;
        }));
    }
    for (HANDLE t : threads)
        kt::Join(t);
    EXPECT_EQ(80000, counter);
    EXPECT_FALSE(overlapped);
}

} // namespace
