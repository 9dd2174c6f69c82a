// The generic names in a narrow (non-UNICODE) translation unit, as the
// configuration program is built: each must reach an A function that exists
// and names the same object its W form does.
#ifdef UNICODE
#undef UNICODE
#endif
#ifdef _UNICODE
#undef _UNICODE
#endif

#include "kernel_helpers.h"

namespace {

using NarrowNamesTest = kt::KernelTest;

// One named object kind: its narrow create and open (the generic names) and
// its wide open, to check that both spellings name one object.
struct NamedKind {
    // Used for the trace message and as part of the object's name.
    const char* what;
    // Wrapped in lambdas because the generic names are macros: they expand in this file, where
    // UNICODE is undefined, and so reach the A functions.
    std::function<HANDLE(const char*)> create;
    std::function<HANDLE(const char*)> open;
    std::function<HANDLE(const wchar_t*)> openWide;
};

TEST_F(NarrowNamesTest, GenericNamesCreateAndOpenOneObject)
{
    // The mapping uses INVALID_HANDLE_VALUE, which means memory backed by the paging file and not
    // by a file on disk. Each open asks for rights that suit its own kind of object.
    const NamedKind kinds[] = {
        {"event", [](const char* name) { return CreateEvent(nullptr, TRUE, FALSE, name); },
         [](const char* name) { return OpenEvent(EVENT_ALL_ACCESS, FALSE, name); },
         [](const wchar_t* name) { return OpenEventW(EVENT_ALL_ACCESS, FALSE, name); }},
        {"mutex", [](const char* name) { return CreateMutex(nullptr, FALSE, name); },
         [](const char* name) { return OpenMutex(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name); },
         [](const wchar_t* name) { return OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name); }},
        {"mapping",
         [](const char* name) { return CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name); },
         [](const char* name) { return OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, name); },
         [](const wchar_t* name) { return OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name); }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.what);
        // Each kind gets a name of its own, since different kinds of object share one set of names
        // and would collide.
        std::string name = root.Unique(std::string("vz_narrow_") + kind.what);

        SetLastError(0);
        // Nothing has this name yet, so a generic open must fail and not create the object.
        EXPECT_EQ(nullptr, kind.open(name.c_str()));
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

        // A non-zero value on purpose, so that ERROR_SUCCESS below shows that the create cleared
        // it.
        SetLastError(ERROR_INVALID_FUNCTION);
        HANDLE first = kind.create(name.c_str());
        ASSERT_NE(nullptr, first);
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
        // Creating again is no failure: it returns a second handle to the same object and tells so
        // only through the last error.
        HANDLE again = kind.create(name.c_str());
        ASSERT_NE(nullptr, again);
        EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());

        HANDLE opened = kind.open(name.c_str());
        HANDLE wide = kind.openWide(kt::Wide(name).c_str());
        EXPECT_NE(nullptr, opened);
        EXPECT_NE(nullptr, wide);
        // The two opens were checked without stopping the test, so either may be null here; the
        // others are still closed.
        for (HANDLE h : {first, again, opened, wide}) {
            if (h)
                CloseHandle(h);
        }
    }
}

TEST_F(NarrowNamesTest, NarrowEventIsTheWideEvent)
{
    // State set through one spelling's handle is seen through the other's.
    std::string name = root.Unique("vz_narrow_state");
    // Manual-reset and initially unset, so waiting does not change the state and only SetEvent
    // can.
    HANDLE narrow = CreateEvent(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(nullptr, narrow);
    HANDLE wide = OpenEventW(EVENT_ALL_ACCESS, FALSE, kt::Wide(name).c_str());
    ASSERT_NE(nullptr, wide);
    // Shows that the event starts unset, so that the success after SetEvent can only come from the
    // narrow handle.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(wide, 0));
    EXPECT_TRUE(SetEvent(narrow));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(wide, 0));
    CloseHandle(wide);
    CloseHandle(narrow);
}

TEST_F(NarrowNamesTest, UnnamedObjectsThroughTheGenericNames)
{
    // Auto-reset and initially set: the first wait below succeeds and clears it, the second times
    // out.
    HANDLE event = CreateEvent(nullptr, FALSE, TRUE, nullptr);
    // Created as owned by this thread, which is why it can be released below without a wait.
    HANDLE mutex = CreateMutex(nullptr, TRUE, nullptr);
    HANDLE mapping = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    ASSERT_NE(nullptr, event);
    ASSERT_NE(nullptr, mutex);
    ASSERT_NE(nullptr, mapping);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(event, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 0)); // auto-reset
    EXPECT_TRUE(ReleaseMutex(mutex));
    for (HANDLE h : {event, mutex, mapping})
        CloseHandle(h);
}

TEST_F(NarrowNamesTest, ModuleHandleByNarrowName)
{
    // A null name means the executable in both spellings, so the handles must be equal.
    EXPECT_EQ(GetModuleHandleW(nullptr), GetModuleHandle(nullptr));
    SetLastError(0);
    EXPECT_EQ(nullptr, GetModuleHandle("vz_no_such_module.dll"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
}

} // namespace
