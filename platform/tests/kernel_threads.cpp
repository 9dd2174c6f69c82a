// Threads: start, ids, exit codes, handles to threads, priority class.
#include <set>
#include <vector>

#include "kernel_helpers.h"

namespace {

using ThreadTest = kt::KernelTest;

// Tests threads through their start, their end and the handles that refer to them, and also the
// priority class of the process. This struct lives on the creating test's stack and carries back
// what the routine saw, so the test waits for the thread before reading it. Where a thread must
// still be alive during a check, it is parked on a manual-reset event that the test sets
// afterwards; those waits have a limit of 20000 ms.
struct Shared {
    DWORD seenId = 0;
    LPVOID seenParameter = nullptr;
};

DWORD WINAPI Record(LPVOID parameter)
{
    auto* shared = static_cast<Shared*>(parameter);
    shared->seenId = GetCurrentThreadId();
    // Keeps the raw pointer too, so the test can compare it with the address it passed to
    // CreateThread.
    shared->seenParameter = parameter;
    return 0xC0DE;
}

TEST_F(ThreadTest, RunsTheRoutineWithItsParameterAndReportsItsExitCode)
{
    Shared shared;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, Record, &shared, 0, &id);
    ASSERT_NE(nullptr, thread);
    // Once this wait succeeds the routine has returned, so its writes are complete and its exit
    // code is final.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 20000));
    EXPECT_NE(0u, id);
    EXPECT_EQ(id, shared.seenId);
    EXPECT_EQ(&shared, shared.seenParameter);
    EXPECT_NE(GetCurrentThreadId(), id);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(0xC0DEu, code);
    CloseHandle(thread);
}

TEST_F(ThreadTest, StillActiveWhileRunningThenExitThreadsCode)
{
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = kt::Start([go]() -> DWORD {
        WaitForSingleObject(go, 20000);
        // ExitThread does not return, so the lambda needs no return statement although it declares
        // a DWORD result.
        ExitThread(42);
    });
    ASSERT_NE(nullptr, thread);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    // STILL_ACTIVE is an ordinary number, 259, reported in place of an exit code. The event is not
    // set yet, so the thread cannot have ended.
    EXPECT_EQ(static_cast<DWORD>(STILL_ACTIVE), code);
    SetEvent(go);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 20000));
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(42u, code);
    CloseHandle(thread);
    CloseHandle(go);
}

TEST_F(ThreadTest, IdsAreUniqueAndNeverZero)
{
    std::vector<HANDLE> threads;
    // Sized once, up front: the address of each element is handed to a thread start, and growing
    // the vector would move the elements.
    std::vector<DWORD> ids(8);
    // Manual reset, so the single SetEvent below releases all eight threads.
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (auto& id : ids) {
        // All alive at once: ids of live threads never repeat.
        threads.push_back(kt::Start([go] { return WaitForSingleObject(go, 20000); }, &id));
        ASSERT_NE(nullptr, threads.back());
    }
    std::set<DWORD> unique(ids.begin(), ids.end());
    unique.insert(GetCurrentThreadId());
    // Eight new ids and this thread's own make nine; a repeated id would collapse in the set and
    // lower the count.
    EXPECT_EQ(ids.size() + 1, unique.size());
    EXPECT_EQ(0u, unique.count(0));
    SetEvent(go);
    for (HANDLE t : threads)
        kt::Join(t);
    CloseHandle(go);
}

TEST_F(ThreadTest, ClosingTheHandleLeavesTheThreadRunning)
{
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The sleep gives the test time to close the only handle while the thread is still running.
    HANDLE thread = kt::Start([done] {
        Sleep(30);
        SetEvent(done);
        return 0u;
    });
    ASSERT_NE(nullptr, thread);
    CloseHandle(thread);
    // With the thread's handle gone, this event is the only proof that the thread ran on. Waiting
    // for it also keeps the event open until the thread has set it.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(done, 20000));
    CloseHandle(done);
}

TEST_F(ThreadTest, PseudoHandles)
{
    // Both are fixed values, not entries in the handle table, so there is nothing to release.
    EXPECT_EQ(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)), GetCurrentProcess());
    EXPECT_EQ(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)), GetCurrentThread());
    EXPECT_TRUE(CloseHandle(GetCurrentThread())); // closing one does nothing
    DWORD code = 0;
    // Asked after the close above, so it also shows that the pseudo handle still works.
    ASSERT_TRUE(GetExitCodeThread(GetCurrentThread(), &code));
    EXPECT_EQ(static_cast<DWORD>(STILL_ACTIVE), code);
    EXPECT_NE(0u, GetCurrentProcessId());
}

TEST_F(ThreadTest, DuplicatedCurrentThreadHandleNamesThatThread)
{
    HANDLE handle = nullptr;
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = kt::Start([&]() -> DWORD {
        // The pseudo handle means "the calling thread"; the duplicate is a
        // real handle that means this thread wherever it is used.
        if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &handle, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            return 1;
        // Set only after the duplicate is stored, so the test can read the handle as soon as its
        // wait succeeds.
        SetEvent(ready);
        WaitForSingleObject(go, 20000);
        return 5;
    });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready, 20000));
    ASSERT_NE(nullptr, handle);
    EXPECT_NE(GetCurrentThread(), handle);
    // The thread is still parked on its event, so its handle is not signalled yet.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(handle, 0));
    SetEvent(go);
    // If the copy still meant the calling thread, the test would be waiting for itself here and
    // would time out.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(handle, 20000));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(handle, &code));
    EXPECT_EQ(5u, code);
    CloseHandle(handle);
    kt::Join(thread);
    CloseHandle(ready);
    CloseHandle(go);
}

TEST_F(ThreadTest, DuplicateHandleSharesTheObjectAndCanCloseTheSource)
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE copy = nullptr;
    // DUPLICATE_CLOSE_SOURCE closes the original handle as part of the call, so the cleanup below
    // closes only the copies.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    ASSERT_NE(nullptr, copy);
    // Closed by the duplication (Windows may give its value to the copy).
    if (copy != event) {
        SetLastError(0);
        EXPECT_FALSE(SetEvent(event));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    }
    HANDLE second = nullptr;
    ASSERT_TRUE(
        DuplicateHandle(GetCurrentProcess(), copy, GetCurrentProcess(), &second, 0, FALSE, DUPLICATE_SAME_ACCESS));
    // Set through one handle and seen through the other, which shows that both refer to one event.
    EXPECT_TRUE(SetEvent(second));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(copy, 0));
    CloseHandle(second);
    CloseHandle(copy);
}

TEST_F(ThreadTest, PriorityClassIsRememberedAndCheckedHere)
{
    DWORD original = GetPriorityClass(GetCurrentProcess());
    // Relies on the process starting at normal priority, and on any earlier change having been
    // undone.
    EXPECT_EQ(static_cast<DWORD>(NORMAL_PRIORITY_CLASS), original);
    // Raising needs no privilege on Windows for these; lowering the nice
    // value back does need one on Linux, so only upwards from normal here.
    ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), ABOVE_NORMAL_PRIORITY_CLASS));
    EXPECT_EQ(static_cast<DWORD>(ABOVE_NORMAL_PRIORITY_CLASS), GetPriorityClass(GetCurrentProcess()));
    SetLastError(0);
    // This is not one of the priority classes; the refusal must also leave the class set above in
    // place, as the later check confirms.
    EXPECT_FALSE(SetPriorityClass(GetCurrentProcess(), 0x12345));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(static_cast<DWORD>(ABOVE_NORMAL_PRIORITY_CLASS), GetPriorityClass(GetCurrentProcess()));
    // The class belongs to the whole process and would outlast this test, so it is put back.
    ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS));
    EXPECT_EQ(static_cast<DWORD>(NORMAL_PRIORITY_CLASS), GetPriorityClass(GetCurrentProcess()));
}

TEST_F(ThreadTest, AGivenStackSizeIsUsable)
{
    // The lambda captures nothing, which lets it convert to the plain function pointer that
    // CreateThread takes.
    HANDLE thread = CreateThread(
        nullptr, 256 * 1024,
        [](LPVOID) -> DWORD {
            // 131072 of the 262144 bytes asked for, leaving the other half for the thread's
            // remaining stack use. Being volatile, the buffer is really written and read.
            volatile char buffer[128 * 1024];
            buffer[0] = 1;
            buffer[sizeof(buffer) - 1] = 2;
            // The first and last bytes hold 1 and 2, so exit code 3 shows that both ends of the
            // buffer were usable.
            return static_cast<DWORD>(buffer[0] + buffer[sizeof(buffer) - 1]);
        },
        nullptr, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 20000));
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(3u, code);
    CloseHandle(thread);
}

} // namespace
