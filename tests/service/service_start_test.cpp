// The service's start-up checks and its shutdown, in-process, with the
// stand-in library beside this test answering the start-up status the test
// chooses.
#include "service_fixture.h"

#include <atomic>

#include "ServiceHost.h"
#include "stublib.h"
#include "vz/fault.h"
#include "vzt.h"

namespace {

using namespace svct;

class ServiceStart : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root = new vzt::TempRoot();
        ProvisionClock(UtcNs(2026, 5, 1, 12, 0, 0, 400), 0);
        VyrCreateEventSource();
    }

    // A fresh service object, as the start-up thread builds it.
    static CVyrService* NewService()
    {
        CVyrService* service = new CVyrService(nullptr);
        pCVyrService = service;
        return service;
    }

    // Ends a service whose OnInit this thread ran, as the start-up thread's
    // shutdown does: its registrations first, so that none is left in the
    // library for the next start to meet.
    static int EndStartedService(CVyrService* service)
    {
        for (DWORD dwEvent : {VYR_CB_TOP_OF_SECOND, VYR_CB_LOCK_GAINED, VYR_CB_LOCK_LOST})
            VYR_ApiDisableCallbackDynamic(hVyrDllInstanceLib, dwEvent);
        return VyrEndServiceObject(service);
    }

    template <typename Fn> static Fn Stub(const char* name)
    {
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(hVyrDllInstanceLib, name)));
    }

    static vzt::TempRoot* root;
};

vzt::TempRoot* ServiceStart::root = nullptr;

TEST_F(ServiceStart, LibraryStatusDecidesTheStart)
{
    struct Case {
        DWORD status;
        int result;
        const char* type;
        std::vector<std::string> strings;
    } cases[] = {
        {2, 1, "information", {"Lock lost status returned."}},
        {4, 1, "information", {"Calibration status returned."}},
        {255, 0, "error", {"!!!VYR DLL failed to initialize.", "Unknown status returned."}},
        {1, 0, "error", {"!!!VYR DLL failed to initialize.", "Invalid status returned."}},
        {3, 0, "error", {"!!!VYR DLL failed to initialize.", "Driver Fail status returned."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status));
        const size_t since = EventMark();
        CVyrService* service = NewService();
        ASSERT_NE(hVyrDllInstanceLib, nullptr);
        auto setStatus = Stub<PFN_VzStubSetInitStatus>("VzStubSetInitStatus");
        ASSERT_NE(setStatus, nullptr);
        setStatus(c.status);
        EXPECT_EQ(service->OnInit(), c.result);
        setStatus(0);
        EXPECT_TRUE(HasEntry(ServiceEvents(since, 1002), 1002, c.type, c.strings));
        // One pipe server at a time: a service that started ends as the
        // stop ends it.
        if (!c.result)
            delete service;
        else
            EXPECT_EQ(EndStartedService(service), 1);
    }
}

TEST_F(ServiceStart, NoRightToSetTheClock)
{
    const size_t since = EventMark();
    CVyrService* service = NewService();
    VzInjectFault(VZ_FAULT_TIME_PRIVILEGE, 0, 1, 0);
    EXPECT_EQ(service->OnInit(), 0);
    VzInjectFault(VZ_FAULT_TIME_PRIVILEGE, 0, 0, 0);
    EXPECT_TRUE(HasEntry(ServiceEvents(since, 1003), 1003, "error",
                         {"!!!SYSTEM ERROR=", "insufficient privileges to execute service"}));
    delete service;
}

// A wait that keeps failing is logged once a pass, and the passes are
// paced instead of spinning.
TEST_F(ServiceStart, FailingWaitIsPaced)
{
    CVyrService* service = NewService();
    ASSERT_EQ(service->OnInit(), 1);
    const size_t since = EventMark();
    // A closed handle in the wait table makes every wait fail.
    CloseHandle(service->hWaitEvents[5]);
    Sleep(4000);
    const auto entries = ServiceEvents(since, 1002);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].strings.size(), 2u);
    EXPECT_EQ(entries[0].strings[0], "!!!Asynchronous multiple event wait failed with the following error: ");
    EXPECT_FALSE(entries[0].strings[1].empty()) << "the system's text for the error";
    EXPECT_LE(entries.size(), 8u) << "about one entry a second";
    // The stop still reaches the service thread.
    EXPECT_EQ(EndStartedService(service), 1);
}

// The stop reaches the start-up thread, which disables the callbacks,
// ends the service thread, hands the clock's rate back and only then
// destroys the service object, while the library goes on delivering.
TEST_F(ServiceStart, StopShutsDownWhileDeliveriesRun)
{
    const size_t since = EventMark();
    dwShutdownIsCompleted = 0;
    // An earlier test's registrations left in the library would be this
    // start's (the stand-in keeps one callback for all threads).
    if (hVyrDllInstanceLib) {
        ASSERT_EQ(Stub<PFN_VzStubEnabledBits>("VzStubEnabledBits")(), 0u) << "registrations left behind";
    }
    HANDLE hStartup = CreateThread(nullptr, 0, CVyrServiceThreadStartup, nullptr, 0, nullptr);
    ASSERT_NE(hStartup, nullptr);
    // Up when the start-up result is logged.
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
        Sleep(100);
        up = !ServiceEvents(since, 1000).empty();
    }
    ASSERT_TRUE(up);
    EXPECT_TRUE(HasEntry(ServiceEvents(since, 1000), 1000, "information", {"VYR Service initialization successful"}));
    auto deliver = Stub<PFN_VzStubDeliver>("VzStubDeliver");
    auto enabledBits = Stub<PFN_VzStubEnabledBits>("VzStubEnabledBits");
    ASSERT_NE(deliver, nullptr);
    ASSERT_EQ(enabledBits(), VYR_CB_TOP_OF_SECOND | VYR_CB_LOCK_GAINED | VYR_CB_LOCK_LOST);

    // The library's delivery thread, delivering as fast as it can.
    struct Delivery {
        PFN_VzStubDeliver deliver;
        volatile LONG stop;
        LONG delivered;
    } delivery{deliver, 0, 0};
    HANDLE hDelivery = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* d = static_cast<Delivery*>(p);
            while (!InterlockedCompareExchange(&d->stop, 0, 0)) {
                _VYR_TIME_REV_A rec = TrueRecord();
                if (d->deliver(VYR_CB_TOP_OF_SECOND, &rec, sizeof rec))
                    InterlockedIncrement(&d->delivered);
            }
            return 0;
        },
        &delivery, 0, nullptr);
    ASSERT_NE(hDelivery, nullptr);
    Sleep(300);

    VyrRequestServiceStop();
    EXPECT_EQ(WaitForSingleObject(hStartup, 30000), WAIT_OBJECT_0) << "the start-up thread ends on the stop";
    EXPECT_EQ(dwShutdownIsCompleted, 1u);
    EXPECT_EQ(enabledBits(), 0u) << "callbacks disabled before the object went";
    EXPECT_EQ(pCVyrService, nullptr);
    EXPECT_TRUE(ReadClock().disabled) << "the clock's own rate back";
    EXPECT_GT(delivery.delivered, 0);
    InterlockedExchange(&delivery.stop, 1);
    EXPECT_EQ(WaitForSingleObject(hDelivery, 10000), WAIT_OBJECT_0);
    CloseHandle(hDelivery);
    CloseHandle(hStartup);
}

// What fails while the service object is being built (here the hand-back
// of the clock's rate, without the right to set the clock) is logged as a
// run like any other, and its end too; the hand-back counts with the other
// adjustment failures.
TEST_F(ServiceStart, FailureRunDuringConstructionIsLogged)
{
    const size_t since = EventMark();
    // As the start-up thread has it: no service object until this one is built.
    pCVyrService = nullptr;
    VzInjectFault(VZ_FAULT_TIME_PRIVILEGE, 0, 100000, 0);
    CVyrService* service = NewService();
    VzInjectFault(VZ_FAULT_TIME_PRIVILEGE, 0, 0, 0);
    service->pCVyrTime->RestoreNominalRate();
    delete service;

    auto starts = [](const vz::EventRecord& e, const std::string& type, const std::string& text) {
        const std::string& first = e.strings.empty() ? std::string() : e.strings.back();
        return e.type == type && first.rfind(text, 0) == 0;
    };
    const auto entries = ServiceEvents(since, 1003);
    for (const char* what : {"enabling the system time privilege", "handing the clock's rate back to the system"}) {
        SCOPED_TRACE(what);
        int failed = 0;
        int works = 0;
        for (const auto& e : entries) {
            failed += starts(e, "error", std::string("Clock setting failed: ") + what) ? 1 : 0;
            if (starts(e, "information", std::string("Clock setting works again: ") + what)) {
                EXPECT_EQ(failed, 1) << "the end comes after its start";
                ++works;
            }
        }
        EXPECT_EQ(failed, 1);
        EXPECT_EQ(works, 1);
    }
}

// A stop that comes before the service object has its events (here even
// before the start-up thread runs) is not lost: the start-up ends at once
// after its checks and shuts down; a later start in the same process starts
// afresh.
TEST_F(ServiceStart, StopBeforeTheEventsExist)
{
    const size_t since = EventMark();
    dwShutdownIsCompleted = 0;
    VyrRequestServiceStop();
    HANDLE hStartup = CreateThread(nullptr, 0, CVyrServiceThreadStartup, nullptr, 0, nullptr);
    ASSERT_NE(hStartup, nullptr);
    EXPECT_EQ(WaitForSingleObject(hStartup, 60000), WAIT_OBJECT_0) << "the start-up thread ends on the early stop";
    CloseHandle(hStartup);
    EXPECT_EQ(dwShutdownIsCompleted, 1u);
    EXPECT_EQ(pCVyrService, nullptr);
    EXPECT_EQ(Stub<PFN_VzStubEnabledBits>("VzStubEnabledBits")(), 0u);
    EXPECT_TRUE(HasEntry(ServiceEvents(since, 1000), 1000, "information", {"VYR Service initialization successful"}));

    // Served: the next start runs until its own stop.
    dwShutdownIsCompleted = 0;
    hStartup = CreateThread(nullptr, 0, CVyrServiceThreadStartup, nullptr, 0, nullptr);
    ASSERT_NE(hStartup, nullptr);
    EXPECT_EQ(WaitForSingleObject(hStartup, 8000), WAIT_TIMEOUT) << "still running";
    VyrRequestServiceStop();
    EXPECT_EQ(WaitForSingleObject(hStartup, 60000), WAIT_OBJECT_0);
    CloseHandle(hStartup);
    EXPECT_EQ(dwShutdownIsCompleted, 1u);
}

// A start-up that fails tells the host, after its entry and its shutdown,
// so that the service reports stopped.
TEST_F(ServiceStart, FailedStartUpIsReported)
{
    static std::atomic<DWORD> reported{0};
    static std::atomic<DWORD> shutdownDone{0};
    reported = 0;
    pfnVyrStartupFailed = [](DWORD dwSpecificExitCode) {
        shutdownDone = dwShutdownIsCompleted;
        reported = dwSpecificExitCode;
    };
    auto setStatus = Stub<PFN_VzStubSetInitStatus>("VzStubSetInitStatus");
    // Loaded by an earlier start: the library stays loaded for the process.
    if (!setStatus) {
        delete NewService();
        setStatus = Stub<PFN_VzStubSetInitStatus>("VzStubSetInitStatus");
    }
    ASSERT_NE(setStatus, nullptr);
    setStatus(3);
    const size_t since = EventMark();
    dwShutdownIsCompleted = 0;
    HANDLE hStartup = CreateThread(nullptr, 0, CVyrServiceThreadStartup, nullptr, 0, nullptr);
    ASSERT_NE(hStartup, nullptr);
    EXPECT_EQ(WaitForSingleObject(hStartup, 60000), WAIT_OBJECT_0) << "a failed start-up ends at once";
    CloseHandle(hStartup);
    setStatus(0);
    EXPECT_EQ(reported, VYR_EXIT_STARTUP_FAILED);
    EXPECT_EQ(shutdownDone, 1u) << "reported after the shutdown";
    EXPECT_TRUE(HasEntry(ServiceEvents(since, 1000), 1000, "error",
                         {"!!!Run VYR Service error. ", "VYR Service initialization failed!!!"}));
    pfnVyrStartupFailed = nullptr;
}

} // namespace
