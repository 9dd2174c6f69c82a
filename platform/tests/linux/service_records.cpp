// The service control manager on a machine root's records, with a real
// service program: start, status, controls, signals, time-out and crash;
// and ExitProcess with a thread still running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vyr_platform.h"
#include "vzt.h"

namespace {

namespace fs = std::filesystem;

// Each byte becomes one wide character with no decoding, so the input has to be ASCII; a
// multi-byte UTF-8 character would come out as several wrong ones.
std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// gtest builds a new fixture for each test, so no service record or process is shared between
// tests. The root member exists before SetUp opens the manager and is destroyed only after
// TearDown has killed the services that live on it.
class ServiceRecordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(nullptr, manager);
    }
    void TearDown() override
    {
        // Nothing started here outlives the test.
        for (SC_HANDLE service : services) {
            SERVICE_STATUS_PROCESS s{};
            DWORD needed = 0;
            // The process id check has to stay: a stopped service reports 0, and kill(0, SIGKILL)
            // would hit the test runner's own process group. SIGKILL is used rather than a stop
            // control because a service still in START_PENDING refuses controls.
            if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s), sizeof s,
                                     &needed) &&
                s.dwProcessId)
                kill(static_cast<pid_t>(s.dwProcessId), SIGKILL);
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager);
    }

    // The service program. Its first argument selects the behaviour: normal, linger, crash or
    // hang.
    static std::string Child() { return vzt::ProgramPath("service_child"); }

    // Creates a demand-start service, so nothing runs until StartServiceW. binPath is a whole
    // command line, not just a path, which is why callers put the program in quotes. The handle
    // belongs to the fixture, and tests must not close it.
    SC_HANDLE Create(const std::string& name, const std::string& binPath)
    {
        SC_HANDLE service = CreateServiceW(manager, Wide(name).c_str(), L"Test service", SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                           Wide(binPath).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        // ASSERT_NE cannot be used in a function that returns a value, so a failure is only
        // recorded here and callers assert on the null handle themselves.
        EXPECT_NE(nullptr, service) << GetLastError();
        if (service)
            services.push_back(service);
        return service;
    }

    // If the query fails, the zeroed structure is returned. Its state 0 equals none of the
    // SERVICE_ states (SERVICE_STOPPED is 1), so a failed query cannot pass for a stopped service.
    static SERVICE_STATUS_PROCESS Status(SC_HANDLE service)
    {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                         sizeof status, &needed));
        return status;
    }

    // Polls, as the configuration program does, until STATE (bounded).
    static bool WaitForState(SC_HANDLE service, DWORD state, SERVICE_STATUS_PROCESS* last = nullptr)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        SERVICE_STATUS_PROCESS s{};
        // The state is checked before the first sleep, so a service already in the wanted state
        // costs no delay.
        do {
            s = Status(service);
            if (s.dwCurrentState == state)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < until);
        // The snapshot is handed over on a time-out too. On success its exit code and process id
        // come from the same query that showed the state, so callers need no second, possibly
        // different, reading.
        if (last)
            *last = s;
        return s.dwCurrentState == state;
    }

    std::string Log(const std::string& name) const
    {
        // The file is opened anew on each call, so output added since the last poll is seen. A log
        // that does not exist yet reads as empty text.
        std::ifstream in(root.Path() + "/var/lib/vyrzidi/services/" + name + "/output.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Waits (bounded) until the service's log holds LINE.
    bool LogHas(const std::string& name, const std::string& line) const
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            // Matches whole lines only. The newline put in front lets the first line match as
            // well: a log of "main 3 a\n" is searched as "\nmain 3 a\n". A line still without its
            // newline does not count yet.
            if (("\n" + Log(name)).find("\n" + line + "\n") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    vzt::TempRoot root;
    SC_HANDLE manager = nullptr;
    // What TearDown kills and closes; Create adds only valid handles.
    std::vector<SC_HANDLE> services;
};

TEST_F(ServiceRecordTest, StartsRunsAndStopsWithItsExitCode)
{
    // The trailing 1066 is the exit code the child is to report; it comes back in dwWin32ExitCode
    // after the stop.
    SC_HANDLE service = Create("VzSvc", "\"" + Child() + "\" normal 1066");
    ASSERT_NE(nullptr, service);
    SERVICE_STATUS_PROCESS s = Status(service);
    EXPECT_EQ(SERVICE_STOPPED, s.dwCurrentState);
    // A service that has not run yet also reads STOPPED; this error code tells it from one that
    // ran and ended with 0.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NEVER_STARTED), s.dwWin32ExitCode);

    LPCWSTR args[] = {L"first", L"second"};
    ASSERT_TRUE(StartServiceW(service, 2, args)) << GetLastError();
    s = Status(service);
    // Read without polling, because StartServiceW is expected to return only once the service has
    // reported that it runs.
    EXPECT_EQ(SERVICE_RUNNING, s.dwCurrentState);
    ASSERT_NE(0u, s.dwProcessId);
    EXPECT_NE(static_cast<DWORD>(getpid()), s.dwProcessId);
    // Signal 0 delivers nothing and only checks that the process exists. The assertion on a
    // nonzero id must come first, since kill(0, 0) would succeed on the test's own process group.
    EXPECT_EQ(0, kill(static_cast<pid_t>(s.dwProcessId), 0));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE), s.dwControlsAccepted);
    // The count is 3 because the service name comes first, ahead of the two start arguments.
    EXPECT_TRUE(LogHas("VzSvc", "main 3 VzTestService first second"));

    // Clearing the last error first makes sure that the code checked below was set by this call
    // and not left by an earlier one.
    SetLastError(0);
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING), GetLastError());

    SERVICE_STATUS plain{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &plain));
    // The control returns while the stop is still under way, so the final state has to be polled
    // for.
    EXPECT_EQ(SERVICE_STOP_PENDING, plain.dwCurrentState);
    ASSERT_TRUE(WaitForState(service, SERVICE_STOPPED, &s));
    EXPECT_EQ(1066u, s.dwWin32ExitCode);
    EXPECT_EQ(0u, s.dwProcessId);
    // The number is the control code: SERVICE_CONTROL_STOP is 1, PAUSE is 2 and CONTINUE is 3.
    EXPECT_TRUE(LogHas("VzSvc", "control 1 same"));
    EXPECT_TRUE(LogHas("VzSvc", "dispatcher-returned"));

    SetLastError(0);
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &plain));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE), GetLastError());
    // The refused control still fills in the current status.
    EXPECT_EQ(SERVICE_STOPPED, plain.dwCurrentState);

    // And again, as Apply restarts it.
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    EXPECT_EQ(SERVICE_RUNNING, Status(service).dwCurrentState);
}

// A process that reported STOPPED may still be ending (its libraries
// unloading); the next start waits for it, so two runs never overlap.
TEST_F(ServiceRecordTest, StartAfterStoppedWaitsForTheLastProcessToEnd)
{
    const std::string marker = root.Path() + "/runs";
    // The marker path is passed without quotes, so it must hold no blanks to arrive as one
    // argument.
    SC_HANDLE service = Create("VzSvc", "\"" + Child() + "\" linger " + marker);
    ASSERT_NE(nullptr, service);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    SERVICE_STATUS plain{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &plain));
    ASSERT_TRUE(WaitForState(service, SERVICE_STOPPED));
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();

    // Read once, without polling: the second run must have written its "start" by the time
    // StartServiceW returns.
    std::ifstream in(marker);
    std::vector<std::string> runs;
    for (std::string pid, what; in >> pid >> what;)
        runs.push_back(what);
    // The order is the proof. Overlapping runs would give start, start, exit. There is no second
    // "exit" because the second run is still going until TearDown kills it.
    EXPECT_EQ((std::vector<std::string>{"start", "exit", "start"}), runs);
}

// The parameter is the signal number to send.
class ServiceSignalTest : public ServiceRecordTest, public ::testing::WithParamInterface<int> {};

TEST_P(ServiceSignalTest, SignalArrivesAsStopOnTheDispatcherThread)
{
    SC_HANDLE service = Create("VzSig", "\"" + Child() + "\" normal");
    ASSERT_NE(nullptr, service);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    DWORD pid = Status(service).dwProcessId;
    // This has to be fatal: with id 0 the signal below would go to the test runner's own process
    // group.
    ASSERT_NE(0u, pid);
    // Sent straight to the process, past the manager, so the stop seen in the log can only come
    // from the signal being turned into a control.
    ASSERT_EQ(0, kill(static_cast<pid_t>(pid), GetParam()));
    SERVICE_STATUS_PROCESS s{};
    ASSERT_TRUE(WaitForState(service, SERVICE_STOPPED, &s));
    // Zero shows an orderly stop; a process that just died would read ERROR_PROCESS_ABORTED, as in
    // the crash test.
    EXPECT_EQ(0u, s.dwWin32ExitCode);
    EXPECT_TRUE(LogHas("VzSig", "control 1 same"));
    EXPECT_TRUE(LogHas("VzSig", "dispatcher-returned"));
}

INSTANTIATE_TEST_SUITE_P(StopSignals, ServiceSignalTest, ::testing::Values(SIGTERM, SIGINT));

TEST_F(ServiceRecordTest, PauseAndContinueArriveAsControls)
{
    SC_HANDLE service = Create("VzPause", "\"" + Child() + "\" normal");
    ASSERT_NE(nullptr, service);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    SERVICE_STATUS plain{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_PAUSE, &plain));
    EXPECT_TRUE(WaitForState(service, SERVICE_PAUSED));
    EXPECT_TRUE(LogHas("VzPause", "control 2 same"));
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_CONTINUE, &plain));
    EXPECT_TRUE(WaitForState(service, SERVICE_RUNNING));
    EXPECT_TRUE(LogHas("VzPause", "control 3 same"));
    // A control the service does not take.
    SetLastError(0);
    // The service is running again at this point, so the refusal is due to the control itself:
    // normal mode accepts only stop and pause/continue.
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_PARAMCHANGE, &plain));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL), GetLastError());
}

TEST_F(ServiceRecordTest, CrashedServiceReadsStopped)
{
    SC_HANDLE service = Create("VzCrash", "\"" + Child() + "\" crash");
    ASSERT_NE(nullptr, service);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    SERVICE_STATUS_PROCESS s{};
    // Nothing asked this service to stop, so the state has to follow from its process being gone.
    ASSERT_TRUE(WaitForState(service, SERVICE_STOPPED, &s));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROCESS_ABORTED), s.dwWin32ExitCode);
    EXPECT_EQ(0u, s.dwProcessId);
    // It can be started again.
    EXPECT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
}

TEST_F(ServiceRecordTest, ServiceThatNeverRunsTimesOut)
{
    SC_HANDLE service = Create("VzHang", "\"" + Child() + "\" hang");
    ASSERT_NE(nullptr, service);
    SetLastError(0);
    auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT), GetLastError());
    // Only a lower bound, so a slow machine cannot fail it. It also makes this test take about
    // half a minute.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::seconds(29));
    SERVICE_STATUS_PROCESS s = Status(service);
    // The time-out gives up waiting but does not end the process: it stays pending with its id,
    // and TearDown kills it.
    EXPECT_EQ(SERVICE_START_PENDING, s.dwCurrentState);
    EXPECT_NE(0u, s.dwProcessId);
    // Controls wait for it to run.
    SERVICE_STATUS plain{};
    SetLastError(0);
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &plain));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL), GetLastError());
}

TEST_F(ServiceRecordTest, BinaryPathWithBlanksAndQuotesRunsExactlyThat)
{
    fs::path dir = fs::path(root.Path()) / "dir with \"quotes\" and blanks";
    fs::create_directories(dir);
    fs::path program = dir / "svc child";
    // A link gives the child a path with blanks and quotes without copying the program.
    fs::create_symlink(Child(), program);
    // Quotes in the path itself are written \" inside the quoted path.
    std::string quotedPath = "\"" + root.Path() + "/dir with \\\"quotes\\\" and blanks/svc child\"";
    // Once the C++ escapes are removed, the arguments read: normal 0 "two words" "say \"hi\""
    // back\slash $HOME;id. With the program as 0, "two words" is argument 3.
    SC_HANDLE service = Create("VzPath", quotedPath + " normal 0 \"two words\" \"say \\\"hi\\\"\" back\\slash $HOME;id");
    ASSERT_NE(nullptr, service);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    // Argument 0 is the link's path as written in the record, not the program it points to.
    EXPECT_TRUE(LogHas("VzPath", "arg 0 " + program.string()));
    EXPECT_TRUE(LogHas("VzPath", "arg 3 two words"));
    EXPECT_TRUE(LogHas("VzPath", "arg 4 say \"hi\""));
    // A backslash that does not precede a quote is kept as it is.
    EXPECT_TRUE(LogHas("VzPath", "arg 5 back\\slash"));
    // Neither expanded nor split at the semicolon, which shows that no shell handles the command
    // line.
    EXPECT_TRUE(LogHas("VzPath", "arg 6 $HOME;id"));
}

TEST_F(ServiceRecordTest, ManagerErrors)
{
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenServiceW(manager, L"VzNone", SERVICE_QUERY_STATUS));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), GetLastError());

    SC_HANDLE service = Create("VzErr", "\"" + Child() + "\" normal");
    ASSERT_NE(nullptr, service);
    SetLastError(0);
    // Differs from VzErr only in case, which is enough to collide.
    EXPECT_EQ(nullptr, CreateServiceW(manager, L"vzerr", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"x", nullptr, nullptr, nullptr,
                                      nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_EXISTS), GetLastError());

    // Names are case-insensitive; a slash is no part of one.
    SC_HANDLE again = OpenServiceW(manager, L"VZERR", SERVICE_QUERY_STATUS);
    ASSERT_NE(nullptr, again);
    SetLastError(0);
    // Rights belong to the handle: this one was opened for queries only, so it cannot start the
    // service although the caller created it.
    EXPECT_FALSE(StartServiceW(again, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    CloseServiceHandle(again);
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenServiceW(manager, L"a/b", SERVICE_QUERY_STATUS));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError());

    DWORD needed = 0;
    SERVICE_STATUS_PROCESS s{};
    SetLastError(0);
    // Eight bytes are too few for the structure; the call must fail yet still report the full size
    // needed.
    EXPECT_FALSE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s), 8, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(sizeof(SERVICE_STATUS_PROCESS), needed);

    // Deleted while it runs: marked, then gone once it has stopped.
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(DeleteService(service));
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenServiceW(manager, L"VzErr", SERVICE_QUERY_STATUS));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE), GetLastError());
    SERVICE_STATUS plain{};
    // The handle opened before the deletion still works for controls and queries, although the
    // name can no longer be opened.
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &plain));
    ASSERT_TRUE(WaitForState(service, SERVICE_STOPPED));
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenServiceW(manager, L"VzErr", SERVICE_QUERY_STATUS));
    // The name is gone even though the service handle is still open until TearDown.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), GetLastError());
}

// Whoever is neither root nor the service's account (the record's owner)
// may read its status but not control it.
TEST_F(ServiceRecordTest, OtherAccountsMayQueryButNotControl)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another account";
    // The other account must be able to pass through the root directory to reach the records.
    fs::permissions(root.Path(), fs::perms(0755));
    SC_HANDLE service = Create("VzOwned", "\"" + Child() + "\" normal");
    ASSERT_NE(nullptr, service);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The forked child cannot report through gtest, so each failed check sets one bit of its exit
    // status: 6, for example, means that both the stop and the full-access open went wrong.
    if (pid == 0) {
        int failures = 0;
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Status 100 cannot be mistaken for a check, as the four bits add up to at most 15.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        // Opened after the switch, so that the calls below run as the other account and do not use
        // the parent's manager handle.
        SC_HANDLE other = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE query = OpenServiceW(other, L"VzOwned", SERVICE_QUERY_STATUS);
        SERVICE_STATUS status{};
        if (!query || !QueryServiceStatus(query, &status) || status.dwCurrentState != SERVICE_STOPPED)
            failures |= 1;
        // The last error is looked at only when the open returned null; a handle that opens is
        // already a failure.
        if (OpenServiceW(other, L"VzOwned", SERVICE_STOP) || GetLastError() != ERROR_ACCESS_DENIED)
            failures |= 2;
        if (OpenServiceW(other, L"VzOwned", SERVICE_ALL_ACCESS) || GetLastError() != ERROR_ACCESS_DENIED)
            failures |= 4;
        if (CreateServiceW(other, L"VzTheirs", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"/bin/true", nullptr, nullptr, nullptr,
                           nullptr, nullptr) ||
            GetLastError() != ERROR_ACCESS_DENIED)
            failures |= 8;
        // _exit skips exit handlers and the stdio buffers copied from the parent. Returning
        // instead would run the rest of the test and TearDown a second time.
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // Checked first because WEXITSTATUS means something only after a normal exit, not after death
    // by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(ExitProcessTest, OtherThreadsStopBeforeStaticDestructorsRun)
{
    vzt::TempRoot root;
    std::string marker = root.Path() + "/marker";
    vzt::Outcome outcome = vzt::RunProgram("wmain_exit_child", {marker});
    // The child's own exit code; getting it back shows that the process ended through its normal
    // exit.
    EXPECT_EQ(7, outcome.status);
    std::ifstream in(marker);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ("parked", text);
}

TEST(ExitProcessTest, LockHeldByAParkedThreadDoesNotHangTheExit)
{
    vzt::TempRoot root;
    // The extra argument selects the lock case. The marker path is still passed to keep its
    // position, but the file is not read here.
    vzt::Outcome outcome = vzt::RunProgram("wmain_exit_child", {root.Path() + "/marker", "lock"});
    // The status is the whole check: a process stuck in its exit would not return 7.
    EXPECT_EQ(7, outcome.status);
}

} // namespace
