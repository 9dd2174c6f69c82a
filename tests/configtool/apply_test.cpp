// Apply: the record is stored, the service is restarted through the control
// manager, and the user hears of the two ways that can go wrong.
#include "ProgramTexts.h"
#include "configtool_fixture.h"

#ifndef _WIN32
#include <csignal>

#include "vz/fault.h"
#endif

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using vzafx::HeadlessDialog;

// The main dialog with its save or its restart made to fail.
class FailingDlg : public CVYRZidiConfigDlg {
public:
    // With both switches off the dialog behaves as the real one, so a test turns on just the
    // failure it is about.
    bool failSave = false;
    bool failRestart = false;
    // Counted before the outcome is decided, so a restart that failed can be told from one that
    // was never tried.
    int restarts = 0;

protected:
    BOOL SaveConfiguration() override { return failSave ? FALSE : CVYRZidiConfigDlg::SaveConfiguration(); }
    RestartResult RestartService() override
    {
        ++restarts;
        return failRestart ? RESTART_NOT_RUNNING : CVYRZidiConfigDlg::RestartService();
    }
};

// Loads through a new object, so the result comes from the store and not from the record that the
// dialog under test holds in memory.
DWORD StoredLossNotify()
{
    std::unique_ptr<CSoftwareConfig> config(new CSoftwareConfig);
    config->GetKeyDefaults(&config->srMyKeys);
    config->LoadConfigFromRegistry();
    return config->srMyKeys.timeCodeLossNotify;
}

TEST_F(ConfigToolTest, ApplyWithoutServiceStoresAndClosesSilently)
{
    CVYRZidiConfigDlg dlg;
    // Taken from the current value, so that the save has a real change to store whichever way the
    // setting stood.
    const DWORD flipped = dlg.m_pSoftwareConfig->srMyKeys.timeCodeLossNotify ? 0 : 1;
    dlg.m_pSoftwareConfig->srMyKeys.timeCodeLossNotify = flipped;
    // Queued before DoModal, which runs the script while the dialog is open and returns only once
    // the dialog has ended.
    backend.PushScript([](HeadlessDialog& main) { ASSERT_TRUE(main.PressEnter()); });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_TRUE(backend.MessageBoxes().empty());
    EXPECT_EQ(StoredLossNotify(), flipped);
}

TEST_F(ConfigToolTest, CancelStoresNothing)
{
    CVYRZidiConfigDlg dlg;
    const DWORD stored = dlg.m_pSoftwareConfig->srMyKeys.timeCodeLossNotify;
    // Changed in the dialog's record only; the check at the end shows that Cancel left the stored
    // value as it was.
    dlg.m_pSoftwareConfig->srMyKeys.timeCodeLossNotify = stored ? 0 : 1;
    backend.PushScript([](HeadlessDialog& main) { ASSERT_TRUE(main.Click(IDCANCEL)); });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(StoredLossNotify(), stored);
}

TEST_F(ConfigToolTest, RefusedSaveKeepsTheDialogOpenAndTheServiceAlone)
{
    FailingDlg dlg;
    dlg.failSave = true;
    backend.PushScript([](HeadlessDialog& main) {
        ASSERT_TRUE(main.Click(IDOK));
        EXPECT_FALSE(main.Ended());
        main.CloseBox();
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(dlg.restarts, 0);
    ASSERT_EQ(backend.MessageBoxes().size(), 1u);
    const auto& box = backend.MessageBoxes()[0];
    EXPECT_EQ(box.ownerTemplate, static_cast<UINT>(IDD_VYRZIDICONFIG_DIALOG));
    EXPECT_EQ(box.type, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_EQ(box.caption, "VYR Zidi Config");
    EXPECT_EQ(box.text, kSaveFailedText);
}

TEST_F(ConfigToolTest, ServiceNotRunningAfterRestartIsReported)
{
    FailingDlg dlg;
    dlg.failRestart = true;
    backend.PushScript([](HeadlessDialog& main) { ASSERT_TRUE(main.Click(IDOK)); });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.restarts, 1);
    ASSERT_EQ(backend.MessageBoxes().size(), 1u);
    EXPECT_EQ(backend.MessageBoxes()[0].text, kNotRunningText);
    EXPECT_EQ(backend.MessageBoxes()[0].type, static_cast<UINT>(MB_OK | MB_ICONWARNING));
}

#ifndef _WIN32
// The key opens, but the store refuses values: whichever write fails, the
// save has failed, the dialog stays open and the service is left alone.
TEST_F(ConfigToolTest, ASaveWhoseWritesFailKeepsTheDialogOpen)
{
    struct Case {
        const char* label;
        DWORD skip;  // writes that succeed before the failures
        DWORD count; // writes that fail
    };
    const Case cases[] = {
        {"the first value", 0, 1},
        {"a value in the middle", 5, 1},
        {"the last value", 16, 1},
        {"every value", 0, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        vzafx::HeadlessBackend caseBackend;
        vzafx::SetBackend(&caseBackend);
        FailingDlg dlg;
        caseBackend.PushScript([&c](HeadlessDialog& main) {
            VzInjectFault(VZ_FAULT_REG_WRITE, ERROR_GEN_FAILURE, c.count, c.skip);
            ASSERT_TRUE(main.Click(IDOK));
            VzInjectFault(VZ_FAULT_REG_WRITE, 0, 0, 0);
            EXPECT_FALSE(main.Ended());
            main.CloseBox();
        });
        EXPECT_EQ(dlg.DoModal(), IDCANCEL);
        EXPECT_EQ(dlg.restarts, 0);
        vzafx::SetBackend(&backend);
        ASSERT_EQ(caseBackend.MessageBoxes().size(), 1u);
        EXPECT_EQ(caseBackend.MessageBoxes()[0].text, kSaveFailedText);
    }
}

// The root's control manager with a service that cannot run: its program
// does not exist, so it stays stopped and every start fails.
class BrokenServiceTest : public ConfigToolTest, public ::testing::WithParamInterface<const wchar_t*> {};

// The main dialog with its waits recorded instead of slept.
class RecordingDlg : public CVYRZidiConfigDlg {
public:
    std::vector<DWORD> pauses;

protected:
    // Returns at once, so a test can go through all the polls in no time and then check how long
    // each wait would have been.
    void Pause(DWORD dwMilliseconds) override { pauses.push_back(dwMilliseconds); }
};

TEST_P(BrokenServiceTest, FoundServiceThatNeverRunsIsReported)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = CreateServiceW(manager, GetParam(), L"Test service", SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       L"/nonexistent/VyrZidiService", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    RecordingDlg dlg;
    backend.PushScript([](HeadlessDialog& main) { ASSERT_TRUE(main.Click(IDOK)); });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    ASSERT_EQ(backend.MessageBoxes().size(), 1u);
    EXPECT_EQ(backend.MessageBoxes()[0].text, kNotRunningText);
    // Already stopped: the first poll ends the stop wait; then the pause
    // before the start and all fifty polls for running.
    std::vector<DWORD> expected{100, 1000};
    expected.insert(expected.end(), 50, 100);
    EXPECT_EQ(dlg.pauses, expected);
}

// A service that runs: the program that the platform's own tests use, in
// the way MODE names.
class RunningServiceTest : public ConfigToolTest {
protected:
    explicit RunningServiceTest(const char* pszMode = "normal") : mode(pszMode) {}
    void SetUp() override
    {
        ConfigToolTest::SetUp();
        manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager, nullptr);
        const std::string program = "\"" + vzt::ProgramPath("service_child") + "\" " + mode;
        const std::wstring path(program.begin(), program.end());
        service = CreateServiceW(manager, L"VyrZidi_x64", L"Test service", SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(),
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(service, nullptr) << GetLastError();
    }
    void TearDown() override
    {
        if (service) {
            SERVICE_STATUS status{};
            ControlService(service, SERVICE_CONTROL_STOP, &status);
            for (int i = 0; i < 100 && State() != SERVICE_STOPPED; ++i)
                Sleep(50);
            // One that will not stop is ended.
            if (State() != SERVICE_STOPPED && ProcessId() != 0)
                kill(static_cast<pid_t>(ProcessId()), SIGKILL);
            for (int i = 0; i < 100 && State() != SERVICE_STOPPED; ++i)
                Sleep(50);
            CloseServiceHandle(service);
        }
        if (manager)
            CloseServiceHandle(manager);
        ConfigToolTest::TearDown();
    }
    DWORD State() const
    {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                             &needed);
        return status.dwCurrentState;
    }
    DWORD ProcessId() const
    {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                             &needed);
        return status.dwProcessId;
    }
    std::string mode;
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
};

TEST_F(RunningServiceTest, StoppedServiceIsStartedWithoutAMessage)
{
    // A new service is registered but not started; the pauses expected below hold only from this
    // state.
    ASSERT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
    RecordingDlg dlg;
    backend.PushScript([](HeadlessDialog& main) { ASSERT_TRUE(main.Click(IDOK)); });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_TRUE(backend.MessageBoxes().empty());
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
    // The first poll ends the stop wait; the start returns once it runs.
    EXPECT_EQ(dlg.pauses, (std::vector<DWORD>{100, 1000, 100}));
}

// Sleeps for real, so that the service has time to stop.
class SleepingRecordingDlg : public CVYRZidiConfigDlg {
public:
    std::vector<DWORD> pauses;

protected:
    void Pause(DWORD dwMilliseconds) override
    {
        pauses.push_back(dwMilliseconds);
        // The polls sleep for real, but the fixed one-second pause is only recorded, which saves
        // the test that second.
        Sleep(dwMilliseconds == 1000 ? 0 : dwMilliseconds);
    }
};

TEST_F(RunningServiceTest, RunningServiceIsStoppedAndStartedAgain)
{
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    // Keeps the process id from before Apply. The running state alone would not show a restart, as
    // the service was running already.
    SERVICE_STATUS_PROCESS before{};
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&before), sizeof before,
                                     &needed));
    SleepingRecordingDlg dlg;
    backend.PushScript([](HeadlessDialog& main) { ASSERT_TRUE(main.Click(IDOK)); });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_TRUE(backend.MessageBoxes().empty());
    SERVICE_STATUS_PROCESS after{};
    ASSERT_TRUE(
        QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&after), sizeof after, &needed));
    EXPECT_EQ(after.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_NE(after.dwProcessId, before.dwProcessId); // a new process: it was restarted
    // How many polls are needed depends on how fast the service stops, so only the minimum is
    // checked: one poll, the pause, one poll. The single 1000 shows that the restart was done
    // once.
    ASSERT_GE(dlg.pauses.size(), 3u);
    EXPECT_EQ(std::count(dlg.pauses.begin(), dlg.pauses.end(), 1000u), 1);
}

class StopIgnoringServiceTest : public RunningServiceTest {
protected:
    StopIgnoringServiceTest() : RunningServiceTest("ignorestop") {}
};

// The stop is accepted but never done: the service runs on with the old
// settings, however well the running poll goes afterwards.
TEST_F(StopIgnoringServiceTest, AServiceThatDoesNotStopIsReportedAsNotRestarted)
{
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    for (int i = 0; i < 100 && State() != SERVICE_RUNNING; ++i)
        Sleep(50);
    ASSERT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
    const DWORD before = ProcessId();
    RecordingDlg dlg;
    backend.PushScript([](HeadlessDialog& main) { ASSERT_TRUE(main.Click(IDOK)); });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    ASSERT_EQ(backend.MessageBoxes().size(), 1u);
    const auto& box = backend.MessageBoxes()[0];
    EXPECT_EQ(box.text, kNotRestartedText);
    EXPECT_EQ(box.caption, "VYR Zidi Config");
    EXPECT_EQ(box.type, static_cast<UINT>(MB_OK | MB_ICONWARNING));
    EXPECT_EQ(ProcessId(), before) << "the same process runs on";
    // The whole stop wait, the pause, and one poll that finds it running.
    std::vector<DWORD> expected(50, 100);
    expected.push_back(1000);
    expected.push_back(100);
    EXPECT_EQ(dlg.pauses, expected);
}

// Runs the test once for each name, so the dialog must find the service under either of them.
INSTANTIATE_TEST_SUITE_P(BothNames, BrokenServiceTest, ::testing::Values(L"VyrZidi_x64", L"VyrZidi_x86"));
#endif

} // namespace
