// The watchdog and its operator alert, in-process: one service object (bound
// to the stand-in library beside this test) whose watchdog runs on a short
// tick; the test plays the library's notifications and the operator.
#include "service_fixture.h"

#include "ServiceHost.h"
#include "Watchdog.h"
#include "vz/fault.h"
#include "vz/operator.h"
#include "vzt.h"

namespace {

using namespace svct;

const char kAlarmText[] = "!!!Time synchronization failure (time code lost or hardware failure).";
const char kDismissedText[] = "!!!Time synchronization failure warning dialog box dismissed by console operator.";
const char kRegainText[] = "!!!Detected time code regain from lost state.";

class Watchdog : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root = new vzt::TempRoot();
        root->KeepOperatorMessagesInside();
        ProvisionClock(UtcNs(2026, 5, 1, 12, 0, 0, 400), 0);
        VyrCreateEventSource();
        // Only what the watchdog uses: the configuration copy and its exit
        // event; the pipe and the clock setting stay out of it.
        service = new CVyrService(nullptr);
        pCVyrService = service;
        service->hWaitEvents[VYR_EVENT_WATCHDOG_EXIT] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }

    static void TearDownTestSuite() { VyrSetWatchdogTickMs(0); }

    void SetUp() override
    {
        ASSERT_NE(service->hWaitEvents[VYR_EVENT_WATCHDOG_EXIT], nullptr);
        ResetEvent(service->hWaitEvents[VYR_EVENT_WATCHDOG_EXIT]);
        allThreadsTerminate = 0;
        // As the watchdog's start leaves them, before it has started.
        wdVyrInt = 0;
        wdVyrIntWarn = 0;
        {
            std::lock_guard<std::mutex> lock(service->recordsLock);
            service->zidiStatistics.watchdogAlarms = 0;
        }
        service->srMyKeys.timeCodeLossNotify = 1;
        mark = EventMark();
    }

    void TearDown() override
    {
        StopWatchdog();
        // Boxes a failing test left open.
        for (const vz::PendingBox& box : vz::ListPendingBoxes())
            vz::AnswerMessageBox(box.id, "ok");
        for (int i = 0; i < 100 && allThreadsCount != 0; ++i)
            Sleep(20);
    }

    void StartWatchdog(DWORD tickMs)
    {
        VyrSetWatchdogTickMs(tickMs);
        thread = CreateThread(nullptr, 0, WatchdogThread, service, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        // Its start clears the count and the flag.
        for (int i = 0; i < 100 && allThreadsCount == 0; ++i)
            Sleep(5);
    }

    void StopWatchdog()
    {
        if (!thread)
            return;
        SetEvent(service->hWaitEvents[VYR_EVENT_WATCHDOG_EXIT]);
        EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
        CloseHandle(thread);
        thread = nullptr;
    }

    static void Notify()
    {
        _VYR_TIME_REV_A rec = TrueRecord();
        DeliverTopOfSecond(rec);
    }

    template <typename Pred> static bool WaitFor(Pred pred, int timeoutMs = 5000)
    {
        for (int waited = 0; waited < timeoutMs; waited += 5) {
            if (pred())
                return true;
            Sleep(5);
        }
        return pred();
    }

    // The statistics' alarm count, read as the pipe server reads it.
    static DWORD Alarms()
    {
        ZIDI_STATISTICS stats;
        service->CopyStatistics(&stats);
        return stats.watchdogAlarms;
    }

    size_t Entries(const char* text) const
    {
        size_t n = 0;
        for (const vz::EventRecord& e : ServiceEvents(mark, 1004))
            if (!e.strings.empty() && e.strings[0] == text)
                ++n;
        return n;
    }

    static vzt::TempRoot* root;
    static CVyrService* service;
    HANDLE thread = nullptr;
    size_t mark = 0;
};

vzt::TempRoot* Watchdog::root = nullptr;
CVyrService* Watchdog::service = nullptr;

// The count runs on its own from the thread's start: the 181st silent tick
// raises the alarm, with its entry, its count and one box with the texts
// the operator must see.
TEST_F(Watchdog, SilenceRaisesOneAlarmWithItsBox)
{
    StartWatchdog(1);
    ASSERT_TRUE(WaitFor([] { return wdVyrIntWarn != 0; }));
    ASSERT_TRUE(WaitFor([] { return vz::ListPendingBoxes().size() == 1; }));
    const auto warnings = ServiceEvents(mark, 1004);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].type, "warning");
    EXPECT_EQ(warnings[0].strings, std::vector<std::string>{kAlarmText});
    EXPECT_EQ(Alarms(), 1u);

    const vz::PendingBox box = vz::ListPendingBoxes()[0];
    EXPECT_EQ(box.caption, "TIME SYNCHRONIZATION FAILURE");
    EXPECT_EQ(box.text, "VyrZidi has not received a time notification from time code reader card for more than "
                        "three minutes.\r\nA permanent time synchronization failure may have occured.\r\nConsult "
                        "the VyrZidi software manual troubleshooting section to address this problem.");
    EXPECT_EQ(box.type, static_cast<unsigned>(MB_OK | MB_ICONEXCLAMATION | MB_SERVICE_NOTIFICATION));

    // While the alarm stands the count restarts without a further alarm.
    Sleep(500);
    EXPECT_EQ(Entries(kAlarmText), 1u);
    EXPECT_EQ(vz::ListPendingBoxes().size(), 1u);

    // Dismissed only when the operator answers.
    EXPECT_EQ(Entries(kDismissedText), 0u);
    EXPECT_EQ(allThreadsCount, 2u) << "the watchdog and the box's thread";
    ASSERT_EQ(vz::AnswerMessageBox(box.id, "ok"), vz::AnswerStatus::Answered);
    ASSERT_TRUE(WaitFor([this] { return Entries(kDismissedText) == 1; }));
    const auto all = ServiceEvents(mark, 1004);
    EXPECT_TRUE(HasEntry(all, 1004, "information", {kDismissedText}));
    EXPECT_TRUE(WaitFor([] { return allThreadsCount == 1; }));
}

// The boundary: 180 silent ticks are no alarm, the 181st is, and not a
// later one.
TEST_F(Watchdog, AlarmComesOnThe181stTick)
{
    StartWatchdog(1);
    ASSERT_TRUE(WaitFor([] { return wdVyrIntWarn != 0; }));
    EXPECT_EQ(VyrWatchdogAlarmTick(), VYR_WATCHDOG_SILENT_TICKS + 1);
    EXPECT_EQ(Entries(kAlarmText), 1u);
    EXPECT_EQ(Alarms(), 1u);
}

// A stop that comes just as an alarm is raised finds the box's thread
// counted, before that thread has run a line, and keeps the object it will
// log through.
TEST_F(Watchdog, StopJustAfterTheAlarmKeepsTheObject)
{
    CVyrService* own = new CVyrService(nullptr);
    pCVyrService = own;
    own->hWaitEvents[VYR_EVENT_WATCHDOG_EXIT] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    own->srMyKeys.timeCodeLossNotify = 1;
    VyrSetWatchdogTickMs(300);
    own->hWatchdogThread = CreateThread(nullptr, 0, WatchdogThread, own, 0, nullptr);
    ASSERT_NE(own->hWatchdogThread, nullptr);
    ASSERT_TRUE(WaitFor([] { return allThreadsCount == 1; }));
    // The next tick raises the alarm, and the watchdog then ends at once,
    // leaving the box's thread just made.
    wdVyrInt = VYR_WATCHDOG_SILENT_TICKS;
    allThreadsTerminate = 1;
    ASSERT_EQ(WaitForSingleObject(own->hWatchdogThread, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(allThreadsCount, 1u) << "the box's thread, counted before it ran";
    EXPECT_EQ(VyrEndServiceObject(own), 0) << "kept for the box's thread";

    ASSERT_TRUE(WaitFor([] { return vz::ListPendingBoxes().size() == 1; }));
    ASSERT_EQ(vz::AnswerMessageBox(vz::ListPendingBoxes()[0].id, "ok"), vz::AnswerStatus::Answered);
    EXPECT_TRUE(WaitFor([this] { return Entries(kDismissedText) == 1; }));
    EXPECT_TRUE(WaitFor([] { return allThreadsCount == 0; }));
    EXPECT_EQ(VyrEndServiceObject(own), 1);
    pCVyrService = service;
}

// A box's thread that cannot be made is not counted: the stop does not
// wait for it.
TEST_F(Watchdog, AlertThreadThatCannotStartIsNotCounted)
{
    StartWatchdog(1);
    VzInjectFault(VZ_FAULT_CREATE_THREAD, ERROR_NOT_ENOUGH_MEMORY, 1, 0);
    ASSERT_TRUE(WaitFor([] { return wdVyrIntWarn != 0; }));
    VzInjectFault(VZ_FAULT_CREATE_THREAD, 0, 0, 0);
    EXPECT_EQ(allThreadsCount, 1u) << "the watchdog alone";
    EXPECT_EQ(Entries(kAlarmText), 1u);
    EXPECT_TRUE(vz::ListPendingBoxes().empty());
}

// A notification clears the alarm with the regain entry; a later silence
// raises a second alarm and a second box while the first is still open.
TEST_F(Watchdog, RegainThenSecondAlarm)
{
    StartWatchdog(1);
    ASSERT_TRUE(WaitFor([] { return wdVyrIntWarn != 0; }));
    Notify();
    EXPECT_EQ(wdVyrIntWarn, 0u);
    EXPECT_TRUE(HasEntry(ServiceEvents(mark, 1004), 1004, "information", {kRegainText}));
    // A notification with no alarm standing writes nothing.
    Notify();
    EXPECT_EQ(Entries(kRegainText), 1u);

    ASSERT_TRUE(WaitFor([] { return wdVyrIntWarn != 0; }));
    EXPECT_EQ(Entries(kAlarmText), 2u);
    EXPECT_EQ(Alarms(), 2u);
    ASSERT_TRUE(WaitFor([] { return vz::ListPendingBoxes().size() == 2; }));
    for (const vz::PendingBox& box : vz::ListPendingBoxes())
        EXPECT_EQ(vz::AnswerMessageBox(box.id, "ok"), vz::AnswerStatus::Answered);
    EXPECT_TRUE(WaitFor([this] { return Entries(kDismissedText) == 2; }));
}

// With "Time Code Loss Notify" 0 a silence of ten minutes leaves no trace.
TEST_F(Watchdog, NotifyOffMeansNothingAtAll)
{
    service->srMyKeys.timeCodeLossNotify = 0;
    StartWatchdog(1);
    // 600 ticks, and some.
    Sleep(1500);
    EXPECT_EQ(wdVyrIntWarn, 0u);
    EXPECT_TRUE(ServiceEvents(mark).empty());
    EXPECT_EQ(Alarms(), 0u);
    EXPECT_TRUE(vz::ListPendingBoxes().empty());
}

// The exit event ends the watchdog at once and marks every thread to end.
TEST_F(Watchdog, ExitEventEndsIt)
{
    StartWatchdog(60000);
    SetEvent(service->hWaitEvents[VYR_EVENT_WATCHDOG_EXIT]);
    EXPECT_EQ(WaitForSingleObject(thread, 2000), WAIT_OBJECT_0);
    EXPECT_EQ(allThreadsTerminate, 1u);
    EXPECT_EQ(allThreadsCount, 0u);
}

// The stop ends the watchdog, and keeps the object while an alert box is
// open, since the box's thread writes to it when the operator answers.
TEST_F(Watchdog, StopKeepsTheObjectForAnOpenBox)
{
    CVyrService* own = new CVyrService(nullptr);
    pCVyrService = own;
    own->hWaitEvents[VYR_EVENT_WATCHDOG_EXIT] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    own->srMyKeys.timeCodeLossNotify = 1;
    VyrSetWatchdogTickMs(1);
    own->hWatchdogThread = CreateThread(nullptr, 0, WatchdogThread, own, 0, nullptr);
    ASSERT_NE(own->hWatchdogThread, nullptr);
    ASSERT_TRUE(WaitFor([] { return vz::ListPendingBoxes().size() == 1; }));

    EXPECT_EQ(VyrEndServiceObject(own), 0) << "kept for the box's thread";
    EXPECT_EQ(WaitForSingleObject(own->hWatchdogThread, 0), WAIT_OBJECT_0) << "the watchdog has ended";
    EXPECT_EQ(allThreadsCount, 1u) << "the box's thread";

    ASSERT_EQ(vz::AnswerMessageBox(vz::ListPendingBoxes()[0].id, "ok"), vz::AnswerStatus::Answered);
    EXPECT_TRUE(WaitFor([this] { return Entries(kDismissedText) == 1; }));
    EXPECT_TRUE(WaitFor([] { return allThreadsCount == 0; }));
    EXPECT_EQ(VyrEndServiceObject(own), 1);
    pCVyrService = service;
}

} // namespace
