// Mutexes within one process: ownership, recursion, abandonment, names.
#include "kernel_helpers.h"

namespace {

using MutexTest = kt::KernelTest;

// Unnamed and named mutexes must behave alike within a process.
class MutexKinds : public kt::KernelTest, public ::testing::WithParamInterface<bool> {
protected:
    // Makes a new object on each call. The parameter true gives it a name built from "Mutex0",
    // "Mutex1" and so on, false gives a null name. The temporary string behind c_str() lives until
    // the whole expression ends, so the pointer is still valid during the call.
    HANDLE Make(BOOL owned)
    {
        return CreateMutexW(nullptr, owned, GetParam() ? Name("Mutex" + std::to_string(count_++)).c_str() : nullptr);
    }
    // Numbers the names, so that two calls in one test do not open the same mutex.
    int count_ = 0;
};

// Runs FN on another thread and returns its result.
DWORD OnOtherThread(std::function<DWORD()> fn)
{
    // The thread is waited for before this returns, up to the 20 second bound in ExitCodeOf, which
    // is why callers may capture locals by reference. FN's result travels back as the thread's
    // exit code.
    HANDLE thread = kt::Start(std::move(fn));
    EXPECT_NE(nullptr, thread);
    return kt::ExitCodeOf(thread);
}

TEST_P(MutexKinds, RecursionNeedsAsManyReleases)
{
    HANDLE mutex = Make(FALSE);
    ASSERT_NE(nullptr, mutex);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
    // Even an endless wait returns at once here, because the thread already owns the mutex; it
    // only raises the count to three.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, INFINITE));
    // The other thread tries before each release, with the count at 3, 2 and 1, and must time out
    // each time. Only the third release frees the mutex.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), OnOtherThread([mutex] { return WaitForSingleObject(mutex, 0); }));
        EXPECT_TRUE(ReleaseMutex(mutex));
    }
    // A fourth release has nothing left to give back and must fail.
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), GetLastError());
    EXPECT_EQ(WAIT_OBJECT_0, OnOtherThread([mutex] {
                  // The result is kept while the mutex is released, since a thread that ended
                  // owning it would leave it abandoned.
                  DWORD r = WaitForSingleObject(mutex, 0);
                  ReleaseMutex(mutex);
                  return r;
              }));
    CloseHandle(mutex);
}

TEST_P(MutexKinds, OnlyTheOwnerReleases)
{
    HANDLE mutex = Make(TRUE);
    ASSERT_NE(nullptr, mutex);
    // The last error belongs to each thread, so it has to be read on the thread that failed and
    // carried out as its exit code. 0 would mean that the release wrongly succeeded.
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), OnOtherThread([mutex] {
                  SetLastError(0);
                  return ReleaseMutex(mutex) ? 0u : GetLastError();
              }));
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

TEST_P(MutexKinds, AWaiterGetsItWhenTheOwnerReleases)
{
    HANDLE mutex = Make(TRUE);
    ASSERT_NE(nullptr, mutex);
    HANDLE waiter = kt::Start([mutex] {
        DWORD r = WaitForSingleObject(mutex, 20000);
        ReleaseMutex(mutex);
        return r;
    });
    // A thread handle is signaled once the thread ends, so a timeout here shows that the waiter is
    // still blocked on the mutex.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(waiter, 50));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WAIT_OBJECT_0, kt::ExitCodeOf(waiter));
    CloseHandle(mutex);
}

TEST_P(MutexKinds, AThreadThatEndsOwningItAbandonsIt)
{
    HANDLE mutex = Make(FALSE);
    ASSERT_NE(nullptr, mutex);
    // Taken twice and never released.
    EXPECT_EQ(WAIT_OBJECT_0, OnOtherThread([mutex] {
                  // The second wait is a recursive one, so the thread ends with a count of two.
                  WaitForSingleObject(mutex, 0);
                  return WaitForSingleObject(mutex, 0);
              }));
    EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(mutex, 0));
    // The abandoned wait made this thread the owner, once.
    EXPECT_TRUE(ReleaseMutex(mutex));
    // One release was enough although the ended thread held it twice: its count is not inherited.
    EXPECT_FALSE(ReleaseMutex(mutex));
    // The abandoned state is reported to one wait only; the next one is an ordinary success.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

TEST_P(MutexKinds, AbandonmentWakesABlockedWaiter)
{
    HANDLE mutex = Make(FALSE);
    ASSERT_NE(nullptr, mutex);
    // Tells this thread that the owner has the mutex. Without it the wait below could get there
    // first and return WAIT_OBJECT_0 instead of WAIT_ABANDONED.
    HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE owner = kt::Start([&] {
        WaitForSingleObject(mutex, 0);
        SetEvent(taken);
        // Gives the main thread time to block on the mutex, so that the abandonment has to wake a
        // waiter and is not just found afterwards.
        Sleep(50);
        return 0u; // ends owning it
    });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(taken, 20000));
    EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(mutex, 20000));
    EXPECT_TRUE(ReleaseMutex(mutex));
    kt::Join(owner);
    CloseHandle(taken);
    CloseHandle(mutex);
}

TEST_P(MutexKinds, ExitThreadAbandonsToo)
{
    HANDLE mutex = Make(FALSE);
    ASSERT_NE(nullptr, mutex);
    // The return type is spelled out because the body has no return statement from which to deduce
    // it: ExitThread does not come back.
    EXPECT_EQ(77u, OnOtherThread([mutex]() -> DWORD {
                  WaitForSingleObject(mutex, 0);
                  ExitThread(77);
              }));
    EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(mutex, 0));
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

// Runs each TEST_P above twice, with false as "Unnamed" and true as "Named".
INSTANTIATE_TEST_SUITE_P(Kernel, MutexKinds, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Named" : "Unnamed"; });

TEST_F(MutexTest, NamedMutexIsOneObjectPerName)
{
    std::wstring name = Name("Mutex");
    // A junk value, so that ERROR_SUCCESS below proves that creating a new object resets the last
    // error.
    SetLastError(12345);
    HANDLE first = CreateMutexW(nullptr, TRUE, name.c_str());
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
    HANDLE opened = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
    ASSERT_NE(nullptr, opened);

    // Another thread's create finds it, and does not become its owner.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), OnOtherThread([&name] {
                  // Asking for ownership has no effect when the name exists already, so the wait
                  // below must time out. A failed setup returns WAIT_FAILED, which cannot be
                  // mistaken for that timeout.
                  HANDLE second = CreateMutexW(nullptr, TRUE, name.c_str());
                  if (!second || GetLastError() != ERROR_ALREADY_EXISTS)
                      return WAIT_FAILED;
                  DWORD r = WaitForSingleObject(second, 0);
                  CloseHandle(second);
                  return r;
              }));
    // Owned through one handle is owned through every handle.
    EXPECT_TRUE(ReleaseMutex(opened));
    EXPECT_EQ(WAIT_OBJECT_0, OnOtherThread([&name] {
                  HANDLE second = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
                  DWORD r = WaitForSingleObject(second, 0);
                  ReleaseMutex(second);
                  CloseHandle(second);
                  return r;
              }));
    CloseHandle(opened);
    CloseHandle(first);
}

TEST_F(MutexTest, OpenNeedsALiveMutex)
{
    std::wstring name = Name("Mutex");
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(nullptr, mutex);
    // This is the only handle, so closing it destroys the mutex and frees the name for the checks
    // that follow.
    CloseHandle(mutex);
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

    // Events and mutexes share one set of names. A name taken by the wrong kind gives
    // ERROR_INVALID_HANDLE, for open and create alike, and not ERROR_FILE_NOT_FOUND.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(nullptr, event);
    EXPECT_EQ(nullptr, OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_EQ(nullptr, CreateMutexW(nullptr, FALSE, name.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    CloseHandle(event);
}

TEST_F(MutexTest, WithTheLibrarysAccessList)
{
    // The list gives full access to the system and administrators. Authenticated users get
    // 0x00100001, which is SYNCHRONIZE (0x00100000) with MUTEX_MODIFY_STATE (0x00000001), the same
    // two rights that the open below asks for.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100001;;;AU)",
                                                                     SDDL_REVISION_1, &descriptor, nullptr));
    SECURITY_ATTRIBUTES sa = {sizeof(sa), descriptor, FALSE};
    std::wstring name = Name("Mutex_VQ_CBCount");
    HANDLE mutex = CreateMutexW(&sa, FALSE, name.c_str());
    ASSERT_NE(nullptr, mutex);
    HANDLE opened = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
    ASSERT_NE(nullptr, opened);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(opened, 1000));
    EXPECT_TRUE(ReleaseMutex(opened));
    CloseHandle(opened);
    CloseHandle(mutex);
    // The conversion allocates the descriptor and leaves it to the caller, who frees it with
    // LocalFree.
    LocalFree(descriptor);
}

TEST_F(MutexTest, NamedMutexAmongOtherObjectsInOneWait)
{
    // The order matters: a wait for any returns WAIT_OBJECT_0 plus the index, so 0 means the mutex
    // and 1 the event.
    HANDLE objects[2] = {CreateMutexW(nullptr, FALSE, Name("Mutex").c_str()),
                         CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Holds the mutex until told to let go, so the first wait below can end through the event
    // alone.
    HANDLE holder = kt::Start([&] {
        WaitForSingleObject(objects[0], 0);
        SetEvent(taken);
        WaitForSingleObject(release, 20000);
        ReleaseMutex(objects[0]);
        return 0u;
    });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(taken, 20000));
    // Held elsewhere: the event decides.
    HANDLE setter = kt::Start([&] {
        Sleep(30);
        SetEvent(objects[1]);
        return 0u;
    });
    // The event is auto-reset, so this wait also clears it and the next one depends on the mutex
    // alone.
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, objects, FALSE, 20000));
    kt::Join(setter);
    // Released elsewhere while we wait: the mutex decides.
    SetEvent(release);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, objects, FALSE, 20000));
    EXPECT_TRUE(ReleaseMutex(objects[0]));
    // Wait for all: both.
    SetEvent(objects[1]);
    // Waiting for all takes both at once: this thread owns the mutex and the event is reset, as
    // the timeout below confirms.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, objects, TRUE, 20000));
    EXPECT_TRUE(ReleaseMutex(objects[0]));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(objects[1], 0));
    kt::Join(holder);
    for (HANDLE h : {objects[0], objects[1], taken, release})
        CloseHandle(h);
}

} // namespace
