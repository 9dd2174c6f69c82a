// Named objects between two real processes: mutex ownership and
// abandonment, shared memory contents, and fresh objects once every holder
// is gone.
#include <string>

#include "kernel_helpers.h"

namespace {

// The child is driven by text commands and answers in text, so each test decides the order of
// steps in both processes.
class ProcessTest : public kt::KernelTest {
protected:
    // Names stay narrow here because they go into the child's command text; kt::Wide converts them
    // for the W calls in this process.
    std::string Unique(const std::string& base) const { return root.Unique(base); }
    static std::string ChildPath() { return vzt::ProgramPath("kernel_child"); }
};

// How a child lets go of everything: by ending normally or by being killed.
enum class Ending { Exit, Kill };

// Both ways wait for the child, so it is gone when the caller looks at the objects it held. A
// normal exit must also return the 3 it was sent; a killed child's code is not checked.
void End(vzt::Child& child, Ending how)
{
    if (how == Ending::Exit) {
        child.Send("exit 3");
        EXPECT_EQ(3, child.Wait());
    } else {
        child.Kill();
        child.Wait();
    }
}

// Tests on this fixture run once for each way of ending, so cleanup may not depend on the child
// closing its handles.
class ProcessEndingTest : public ProcessTest, public ::testing::WithParamInterface<Ending> {};

TEST_F(ProcessTest, MutexOwnershipCrossesProcesses)
{
    std::string name = Unique("Mutex");
    vzt::Child child(ChildPath(), {});
    ASSERT_TRUE(child.Started());
    // The child has to come first, so that it is the owner. The number after "ok" is 0 for a new
    // object; an existing one gives 183, the value of ERROR_ALREADY_EXISTS, as in the shared
    // memory test below.
    ASSERT_EQ("ok 0", child.Ask("mutex-create " + name + " 1"));

    HANDLE mutex = CreateMutexW(nullptr, TRUE, kt::Wide(name).c_str());
    ASSERT_NE(nullptr, mutex);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    // Ownership was asked for in the create, but the name existed already, so this process holds
    // only a handle and has to wait.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(mutex, 0));
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), GetLastError());

    // Blocked here until the other process lets go.
    std::string released;
    // The request is sent from a second thread because this one is about to block. The string it
    // fills is read only after the join, so the two threads do not touch it together.
    HANDLE releaser = kt::Start([&] {
        Sleep(50);
        released = child.Ask("mutex-release " + name);
        return 0u;
    });
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 20000));
    kt::Join(releaser);
    EXPECT_EQ("ok", released);

    // This process owns the mutex now, so the child must time out. It answers with the wait result
    // in decimal.
    EXPECT_EQ(std::to_string(WAIT_TIMEOUT), child.Ask("mutex-wait " + name + " 0"));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ("0", child.Ask("mutex-wait " + name + " 0"));
    EXPECT_EQ("ok", child.Ask("mutex-release " + name));
    CloseHandle(mutex);
}

TEST_F(ProcessTest, AWaitForAnyOfAnEventAndAMutexSeesTheOtherProcessRelease)
{
    std::string name = Unique("Mutex");
    vzt::Child child(ChildPath(), {});
    ASSERT_EQ("ok 0", child.Ask("mutex-create " + name + " 1"));
    // The event is never set, so only the mutex, at index 1, can end the wait.
    HANDLE objects[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr),
                         OpenMutexW(SYNCHRONIZE, FALSE, kt::Wide(name).c_str())};
    ASSERT_NE(nullptr, objects[1]);
    // A short wait first, to show that neither object is signaled while the child owns the mutex.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(2, objects, FALSE, 20));
    HANDLE releaser = kt::Start([&] {
        Sleep(50);
        child.Ask("mutex-release " + name);
        return 0u;
    });
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, objects, FALSE, 20000));
    kt::Join(releaser);
    EXPECT_TRUE(ReleaseMutex(objects[1]));
    CloseHandle(objects[0]);
    CloseHandle(objects[1]);
}

TEST_P(ProcessEndingTest, AnOwnerProcessThatEndsAbandonsTheMutex)
{
    std::string name = Unique("Mutex");
    // This handle keeps the mutex alive after the child ends. Without it the object would vanish
    // together with its abandoned state.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kt::Wide(name).c_str());
    ASSERT_NE(nullptr, mutex);
    vzt::Child child(ChildPath(), {});
    ASSERT_EQ("ok", child.Ask("mutex-open " + name));
    ASSERT_EQ("0", child.Ask("mutex-wait " + name + " 0"));
    ASSERT_EQ("0", child.Ask("mutex-wait " + name + " 0")); // held twice
    End(child, GetParam());

    EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(mutex, 20000));
    EXPECT_TRUE(ReleaseMutex(mutex));
    // The abandonment was reported once and one release freed the mutex, although the child held
    // it twice.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

TEST_P(ProcessEndingTest, OnceEveryHolderIsGoneTheNextCreateMakesAFreshMutex)
{
    std::string name = Unique("Mutex");
    {
        vzt::Child child(ChildPath(), {});
        ASSERT_EQ("ok 0", child.Ask("mutex-create " + name + " 1"));
        // This process opened no handle of its own, so the child's end removes the last one and
        // the name with it.
        End(child, GetParam());
    }
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenMutexW(SYNCHRONIZE, FALSE, kt::Wide(name).c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    // A junk value, so that ERROR_SUCCESS shows a newly made object and not a leftover error code.
    SetLastError(12345);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kt::Wide(name).c_str());
    ASSERT_NE(nullptr, mutex);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
    // Not the old one: neither owned nor abandoned.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

TEST_P(ProcessEndingTest, OnceEveryHolderIsGoneTheNextSectionIsZero)
{
    std::string name = Unique("Section");
    {
        vzt::Child child(ChildPath(), {});
        ASSERT_EQ("ok 0", child.Ask("map-create " + name + " 4096"));
        // Leaves a non-zero value at byte 8, which would show up below if the old memory survived.
        ASSERT_EQ("ok", child.Ask("map-write " + name + " 8 77"));
        End(child, GetParam());
    }
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenFileMappingW(FILE_MAP_READ, FALSE, kt::Wide(name).c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    SetLastError(12345);
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, kt::Wide(name).c_str());
    ASSERT_NE(nullptr, section);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
    // A size of 0 maps the whole section.
    auto* view = static_cast<const DWORD*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(nullptr, view);
    // Index 2 of 4-byte values is byte 8, where the child wrote 77; a fresh section reads as zero.
    EXPECT_EQ(0u, view[2]);
    UnmapViewOfFile(view);
    CloseHandle(section);
}

INSTANTIATE_TEST_SUITE_P(Kernel, ProcessEndingTest, ::testing::Values(Ending::Exit, Ending::Kill),
                         [](const ::testing::TestParamInfo<Ending>& p) {
                             return p.param == Ending::Exit ? "Exit" : "Kill";
                         });

TEST_F(ProcessTest, SharedMemoryContentsAreSeenByTheOtherProcess)
{
    std::string name = Unique("Section");
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, kt::Wide(name).c_str());
    ASSERT_NE(nullptr, section);
    // Volatile because the child changes this memory, which the compiler cannot see; the later
    // read must really go to memory.
    auto* view = static_cast<volatile DWORD*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(nullptr, view);
    // The child counts in bytes, this view in 4-byte values: index 4 is byte 16 and index 2047 is
    // byte 8188, the last value in 8192 bytes.
    view[4] = 4660;
    view[2047] = 99;

    vzt::Child child(ChildPath(), {});
    ASSERT_EQ("ok 183", child.Ask("map-create " + name + " 8192"));
    EXPECT_EQ("4660", child.Ask("map-read " + name + " 16"));
    EXPECT_EQ("99", child.Ask("map-read " + name + " 8188"));
    ASSERT_EQ("ok", child.Ask("map-write " + name + " 32 51966"));
    // Byte 32 divided by 4 is index 8.
    EXPECT_EQ(51966u, view[8]);

    // The child's handle alone keeps it alive for a second opener.
    UnmapViewOfFile(const_cast<DWORD*>(view));
    CloseHandle(section);
    // The first child is still running and holds its handle, so it has to stay in scope until
    // these checks are done.
    vzt::Child third(ChildPath(), {});
    ASSERT_EQ("ok", third.Ask("map-open " + name));
    EXPECT_EQ("51966", third.Ask("map-read " + name + " 32"));
}

} // namespace
