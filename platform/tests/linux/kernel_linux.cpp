// The kernel area's Linux side: machine roots, files behind named objects
// and their permissions, fault injection, shared blocks, module mapping,
// debug output, priority as nice values.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../kernel_helpers.h"
#include "vz/fault.h"

namespace {

// Checks kernel calls where their Linux footing shows: the files behind named objects, exported
// symbols, standard error and nice values. A typical test makes a Win32 call and then looks at its
// trace through ObjectFile, Exists or Mode. What needs a second process, or could not be undone in
// this one, runs in the kernel_child program, which answers one-line commands sent with Ask. Armed
// faults and environment variables outlast a single call, so the tests use them up or clear them
// before they end.
class KernelLinuxTest : public kt::KernelTest {
protected:
    // Puts NAME in the path unchanged, so it suits plain names such as those from Unique, not ones
    // with slashes or dots.
    std::string ObjectFile(const std::string& name) const { return root.Path() + "/run/vyrzidi/obj/" + name; }
    static bool Exists(const std::string& path)
    {
        struct stat st {};
        return stat(path.c_str(), &st) == 0;
    }
    static unsigned Mode(const std::string& path)
    {
        struct stat st {};
        // The mask keeps the sticky bit along with the permissions. A missing file gives 0, which
        // matches no expected mode.
        return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    static std::string ChildPath() { return vzt::ProgramPath("kernel_child"); }
};

TEST_F(KernelLinuxTest, NamedObjectsBelongToTheirMachineRoot)
{
    std::string name = root.Unique("Mutex");
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kt::Wide(name).c_str());
    ASSERT_NE(nullptr, mutex);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, kt::Wide(name + "E").c_str());
    ASSERT_NE(nullptr, event);
    EXPECT_TRUE(Exists(ObjectFile(name)));
    {
        vzt::TempRoot other; // switches VYRZIDI_ROOT
        EXPECT_EQ(nullptr, OpenMutexW(SYNCHRONIZE, FALSE, kt::Wide(name).c_str()));
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
        EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, kt::Wide(name + "E").c_str()));
        HANDLE mine = CreateMutexW(nullptr, TRUE, kt::Wide(name).c_str());
        ASSERT_NE(nullptr, mine);
        // Success rather than ERROR_ALREADY_EXISTS shows that the same name made a new object in
        // the other root.
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
        // A different object: taking one does not take the other.
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
        ReleaseMutex(mutex);
        ReleaseMutex(mine);
        CloseHandle(mine);
    }
    CloseHandle(event);
    CloseHandle(mutex);
    // The last holder tidies up.
    EXPECT_FALSE(Exists(ObjectFile(name)));
}

TEST_F(KernelLinuxTest, AccessListsBecomeFileModes)
{
    struct Case {
        const wchar_t* sddl; // null: no security attributes
        unsigned mode;
    };
    const Case cases[] = {
        {nullptr, 0600},
        {L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100001;;;AU)", 0666},
        {L"D:(A;;GA;;;SY)(A;;GA;;;BA)", 0600},
        {L"D:NO_ACCESS_CONTROL", 0666},
        {L"D:(A;;GR;;;WD)", 0666},
        {L"D:(A;;GA;;;BU)", 0666},
        {L"D:(D;;GA;;;WD)(A;;GA;;;WD)", 0600},
        {L"O:SY", 0600}, // no access list in the descriptor: the default
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i);
        std::string name = root.Unique("Mode" + std::to_string(i++));
        PSECURITY_DESCRIPTOR sd = nullptr;
        SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, FALSE};
        if (c.sddl) {
            ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr));
            sa.lpSecurityDescriptor = sd;
        }
        HANDLE mutex = CreateMutexW(c.sddl ? &sa : nullptr, FALSE, kt::Wide(name).c_str());
        ASSERT_NE(nullptr, mutex);
        EXPECT_EQ(c.mode, Mode(ObjectFile(name)));
        CloseHandle(mutex);
        LocalFree(sd);
    }
    // The folder is the service account's alone, whatever the objects allow.
    EXPECT_EQ(0700u, Mode(root.Path() + "/run/vyrzidi/obj"));
}

// The named objects and the shared block of a machine root are out of reach
// of other accounts: they can neither make nor open them (so no user keeps
// the library's block, nor its magic, alive across a restart of the
// service), nor take the folder's guard; an object's own access list does
// not open the folder.
TEST_F(KernelLinuxTest, OtherAccountsCannotReachNamedObjects)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another account";
    // Traversable, as a machine root is; its run folder is root's.
    chmod(root.Path().c_str(), 0755);
    std::string block = root.Unique("Block");
    auto* mine = static_cast<volatile DWORD*>(VzMapSharedBlock(block.c_str(), 120));
    ASSERT_NE(nullptr, mine);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100001;;;AU)",
                                                                     SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa = {sizeof(sa), sd, FALSE};
    std::string shared = root.Unique("Shared");
    HANDLE mutex = CreateMutexW(&sa, FALSE, kt::Wide(shared).c_str());
    ASSERT_NE(nullptr, mutex);
    std::string section = root.Unique("Section");
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 4096, kt::Wide(section).c_str());
    ASSERT_NE(nullptr, mapping);

    vzt::Child child(ChildPath(), {});
    ASSERT_EQ("ok", child.Ask("user 65534"));
    EXPECT_EQ("fail", child.Ask("block-map " + block + " 120")) << "the block of the service's account";
    EXPECT_EQ("fail", child.Ask("block-map " + root.Unique("Fresh") + " 120")) << "nor one of its own";
    EXPECT_EQ("fail 5", child.Ask("mutex-open " + shared));
    EXPECT_EQ("fail 5", child.Ask("mutex-create " + root.Unique("Squat") + " 0"));
    EXPECT_EQ("fail 5", child.Ask("map-open " + section));
    for (const char* kind : {"obj", "shm"}) {
        EXPECT_EQ(0700u, Mode(root.Path() + "/run/vyrzidi/" + kind)) << kind;
        EXPECT_EQ(0600u, Mode(root.Path() + "/run/vyrzidi/" + kind + "/.guard")) << kind;
    }
    EXPECT_EQ(0u, mine[0]) << "nobody else wrote it";

    CloseHandle(mapping);
    CloseHandle(mutex);
    LocalFree(sd);
    VzReleaseSharedBlock(const_cast<DWORD*>(mine));
}

// A folder of named objects that another account made first is not used:
// that account would own the names.
TEST_F(KernelLinuxTest, FolderMadeByAnotherAccountIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a folder of another account";
    std::string dir = root.Path() + "/run/vyrzidi/obj";
    ASSERT_EQ(0, system(("mkdir -p '" + dir + "'").c_str()));
    ASSERT_EQ(0, chmod(dir.c_str(), 01777));
    ASSERT_EQ(0, chown(dir.c_str(), 65534, 65534));
    SetLastError(0);
    EXPECT_EQ(nullptr, CreateMutexW(nullptr, FALSE, kt::Wide(root.Unique("M")).c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

// A holder that keeps the guard (a process of the service's own account
// stopped while it held it) delays the calls that need it, within a bound,
// and never holds them for ever.
TEST_F(KernelLinuxTest, HeldGuardIsWaitedForWithinABound)
{
    std::string name = root.Unique("Guarded");
    HANDLE first = CreateMutexW(nullptr, FALSE, kt::Wide(name).c_str());
    ASSERT_NE(nullptr, first);
    int guard = open((root.Path() + "/run/vyrzidi/obj/.guard").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(guard, 0);
    ASSERT_EQ(0, flock(guard, LOCK_EX));

    struct Call {
        std::wstring name;
        HANDLE result = nullptr;
        DWORD error = 0;
    } call{kt::Wide(root.Unique("Other"))};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* c = static_cast<Call*>(p);
            c->result = CreateMutexW(nullptr, FALSE, c->name.c_str());
            c->error = GetLastError();
            return 0;
        },
        &call, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    const DWORD waited = WaitForSingleObject(thread, 30000);
    close(guard); // lets a call that waits without a bound go on
    if (waited != WAIT_OBJECT_0)
        WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), waited) << "the call gave up on the guard";
    EXPECT_EQ(nullptr, call.result);
    EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), call.error);

    // Free again: the calls work.
    HANDLE later = CreateMutexW(nullptr, FALSE, call.name.c_str());
    EXPECT_NE(nullptr, later);
    CloseHandle(later);
    CloseHandle(first);
}

TEST_F(KernelLinuxTest, NamesMapToFilesInsideTheFolder)
{
    // Both prefixes name the one namespace here.
    std::string base = root.Unique("Pfx");
    HANDLE plain = CreateMutexW(nullptr, FALSE, kt::Wide(base).c_str());
    HANDLE global = CreateMutexW(nullptr, FALSE, kt::Wide("Global\\" + base).c_str());
    // The call succeeds and returns a handle; the last error alone tells that "Global\" led to the
    // existing mutex.
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    HANDLE local = OpenMutexW(SYNCHRONIZE, FALSE, kt::Wide("Local\\" + base).c_str());
    EXPECT_NE(nullptr, local);
    for (HANDLE h : {plain, global, local})
        CloseHandle(h);

    SetLastError(0);
    // A backslash is accepted only as part of a known prefix.
    EXPECT_EQ(nullptr, CreateMutexW(nullptr, FALSE, L"Some\\Folder"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());

    // Slashes, dots and long names stay inside the object folder.
    const std::wstring odd[] = {L"../../escape", L"a/b/c", L".hidden", std::wstring(250, L'x') + L"\u00e9\u4e2d",
                                std::wstring(250, L'x') + L"\u00e8"};
    // All five stay open together, so two names falling on one file would show as
    // ERROR_ALREADY_EXISTS. The two long names share their first 250 characters; simply cutting
    // them short would make them the same.
    HANDLE handles[5];
    for (int i = 0; i < 5; ++i) {
        handles[i] = CreateMutexW(nullptr, FALSE, odd[i].c_str());
        ASSERT_NE(nullptr, handles[i]) << i;
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError()) << i; // the long ones differ
    }
    // Taken literally, "../../escape" would lead from run/vyrzidi/obj up to run/escape.
    EXPECT_FALSE(Exists(root.Path() + "/run/escape"));
    for (HANDLE h : handles)
        CloseHandle(h);
}

TEST_F(KernelLinuxTest, InjectedFaultsFailTheChosenCalls)
{
    struct Case {
        VzFaultPoint point;
        std::function<bool()> call;
    };
    // Each of these lambdas makes one object, cleans it up and tells whether creation worked, so
    // the calls can be repeated freely.
    auto thread = [] {
        HANDLE t = CreateThread(
            nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
        if (t) {
            WaitForSingleObject(t, INFINITE);
            CloseHandle(t);
        }
        return t != nullptr;
    };
    auto event = [] {
        HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (e)
            CloseHandle(e);
        return e != nullptr;
    };
    auto mutex = [] {
        HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
        if (m)
            CloseHandle(m);
        return m != nullptr;
    };
    const Case cases[] = {
        {VZ_FAULT_CREATE_THREAD, thread}, {VZ_FAULT_CREATE_EVENT, event}, {VZ_FAULT_CREATE_MUTEX, mutex}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        // One call passes, then two fail with the chosen error, then all pass.
        VzInjectFault(c.point, ERROR_NOT_ENOUGH_MEMORY, 2, 1);
        EXPECT_TRUE(c.call());
        SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), GetLastError());
        EXPECT_FALSE(c.call());
        EXPECT_TRUE(c.call());
        // Cleared before it fires.
        VzInjectFault(c.point, ERROR_ACCESS_DENIED, 1, 0);
        // Error 0 disarms the point, so nothing is left armed for the next row.
        VzInjectFault(c.point, 0, 0, 0);
        EXPECT_TRUE(c.call());
    }
}

TEST_F(KernelLinuxTest, FaultsArmedFromTheEnvironmentOfAChild)
{
    // The error may be decimal or hex, with an optional count after it: thread:0x8:2 fails two
    // calls with error 8. The unknown point and the value that is no number must not spoil the
    // good entries.
    vzt::Child child(ChildPath(), {}, {"VYRZIDI_FAULTS=event:5,thread:0x8:2,bogus:1,mutex:x"});
    ASSERT_TRUE(child.Started());
    EXPECT_EQ("fail 8", child.Ask("thread"));
    EXPECT_EQ("fail 8", child.Ask("thread"));
    EXPECT_EQ("ok", child.Ask("thread"));
    EXPECT_EQ("ok 0", child.Ask("mutex-create " + root.Unique("M") + " 0")); // a bad entry arms nothing
}

TEST_F(KernelLinuxTest, SharedBlockIsSharedAndFreshAfterTheLastRelease)
{
    std::string name = root.Unique("Block");
    // volatile, because the child changes the block behind the compiler's back.
    auto* block = static_cast<volatile DWORD*>(VzMapSharedBlock(name.c_str(), 120));
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(0u, block[6]);
    block[6] = 2;

    vzt::Child child(ChildPath(), {});
    ASSERT_EQ("ok", child.Ask("block-map " + name + " 120"));
    // The child counts in bytes: offset 24 is element 6 of 4-byte DWORDs.
    EXPECT_EQ("2", child.Ask("block-read 24"));
    ASSERT_EQ("ok", child.Ask("block-write 24 3"));
    EXPECT_EQ(3u, block[6]);

    // Released here, held by the child: mapping again finds the same block.
    VzReleaseSharedBlock(const_cast<DWORD*>(block));
    EXPECT_EQ(3u, block[6]); // still mapped for threads that run on
    auto* again = static_cast<volatile DWORD*>(VzMapSharedBlock(name.c_str(), 120));
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(3u, again[6]);
    VzReleaseSharedBlock(const_cast<DWORD*>(again));

    ASSERT_EQ("ok", child.Ask("block-release"));
    auto* fresh = static_cast<volatile DWORD*>(VzMapSharedBlock(name.c_str(), 120));
    ASSERT_NE(nullptr, fresh);
    // With both holders gone, the old value 3 must not come back: a new block starts zeroed.
    EXPECT_EQ(0u, fresh[6]);
    VzReleaseSharedBlock(const_cast<DWORD*>(fresh));
}

TEST_F(KernelLinuxTest, ModulesByAddressAndOwnExportsOnly)
{
    HMODULE platform = LoadLibraryW(L"libvzplatform.dll");
    ASSERT_NE(nullptr, platform);
    EXPECT_EQ(platform, VzModuleFromAddress(reinterpret_cast<const void*>(&CreateEventW)));
    // The .dll and .so spellings must lead to the same module.
    EXPECT_EQ(platform, GetModuleHandleW(L"libvzplatform.so"));
    static int inTheExecutable;
    // A static variable lives in the executable's own image, so its address must give the main
    // module.
    EXPECT_EQ(GetModuleHandleW(nullptr), VzModuleFromAddress(&inTheExecutable));
    // What the module only uses from elsewhere is not its export.
    SetLastError(0);
    // A plain dlsym on the handle also searches the library's dependencies and would find malloc
    // in the C library.
    EXPECT_EQ(nullptr, GetProcAddress(platform, "malloc"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
    EXPECT_NE(nullptr, GetProcAddress(platform, "VzMapSharedBlock"));
    EXPECT_TRUE(FreeLibrary(platform));

    std::string bad = root.Path() + "/bad.dll";
    std::ofstream(root.Path() + "/bad.so") << "not a shared object";
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryA(bad.c_str()));
    // The file on disk is bad.so while bad.dll was asked for. A format error instead of "not
    // found" shows that the name was translated and the file reached.
    EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_EXE_FORMAT), GetLastError());
}

TEST_F(KernelLinuxTest, SuspendedThreadsAreNotOffered)
{
    SetLastError(0);
    // Refused outright: a thread that ran at once would overtake a caller still preparing things
    // for it.
    EXPECT_EQ(nullptr, CreateThread(
                           nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
}

TEST_F(KernelLinuxTest, DebugOutputGoesToStandardErrorOnlyWhenAskedFor)
{
    auto capture = [](const char* text) {
        // Pushes out text buffered earlier, so it does not end up in the pipe.
        std::fflush(stderr);
        int pipes[2];
        EXPECT_EQ(0, pipe(pipes));
        int saved = dup(2);
        dup2(pipes[1], 2);
        OutputDebugStringA(text);
        OutputDebugStringW(L"-wide\u00e9");
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        // With descriptor 2 restored, this was the last write end. Left open, it would make the
        // read below block forever when nothing was printed.
        close(pipes[1]);
        char buffer[256];
        ssize_t n = read(pipes[0], buffer, sizeof(buffer));
        close(pipes[0]);
        return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    };
    unsetenv("VYRZIDI_DEBUG_OUTPUT");
    EXPECT_EQ("", capture("quiet"));
    // The variable changes while the process runs, so it must be looked at again after the first
    // capture.
    setenv("VYRZIDI_DEBUG_OUTPUT", "1", 1);
    EXPECT_EQ("loud-wide\xc3\xa9", capture("loud"));
    unsetenv("VYRZIDI_DEBUG_OUTPUT");
}

TEST_F(KernelLinuxTest, PriorityClassesBecomeNiceValues)
{
    // In a child: lowering the nice value again may need a privilege.
    struct Case {
        const char* priorityClass;
        const char* answer;
    };
    // The answer holds the resulting nice value, or the error: 87 is ERROR_INVALID_PARAMETER, for
    // a number that is no priority class.
    const Case cases[] = {{"4000", "ok 10"}, {"40", "ok 19"}, {"12345", "fail 87"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.priorityClass);
        // A new child per row, so one row's nice value does not carry over to the next.
        vzt::Child child(ChildPath(), {});
        EXPECT_EQ(c.answer, child.Ask(std::string("prio ") + c.priorityClass));
    }
}

TEST_F(KernelLinuxTest, PriorityClassRefusedWithoutTheRightToRaiseIt)
{
    // Raising the priority needs a right the child has given up: the call
    // fails as on Windows and the class stays what it was.
    vzt::Child child(ChildPath(), {});
    ASSERT_EQ("ok", child.Ask("no-nice-right"));
    // 5 is ERROR_ACCESS_DENIED.
    EXPECT_EQ("fail 5", child.Ask("prio 80"));
    EXPECT_EQ("fail 5", child.Ask("prio 100"));
    // Lowering stays allowed.
    EXPECT_EQ("ok 10", child.Ask("prio 4000"));
}

} // namespace
