// The pipe server, in-process: one service object (bound to the stand-in
// library beside this test) serves the pipe from its service thread; the
// test's clients are raw pipe handles, and a child process plays another
// user. The cases that deliver time records (on a simulated clock), read
// the event log or change the user run on Linux only; the others also run
// under Wine, against its pipes.
#include <atomic>
#include <mutex>
#include <thread>

#include "ServiceHost.h"
#include "Watchdog.h"
#include "pipe_client.h"
#include "stublib.h"
#include "vzt.h"

#ifdef _WIN32
#include <gtest/gtest.h>

#include "VyrService.h"
#else
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "service_fixture.h"
#include "vz/fault.h"
#endif

namespace {

using namespace svct;

#ifndef _WIN32
// A service object of its own, for the cases that its pipe's failures would
// take from the shared one; each ends it again, so the name is free for the
// next. They run before the shared service is made.
class PipeStartUp : public ::testing::Test {
protected:
    void SetUp() override
    {
        chmod(root.Path().c_str(), 0755);
        ProvisionClock(UtcNs(2026, 5, 1, 12, 0, 0, 400), 0);
        VyrCreateEventSource();
    }
    void TearDown() override { VzInjectFault(VZ_FAULT_CREATE_PIPE, 0, 0, 0); }

    static CVyrService* Start()
    {
        CVyrService* pService = new CVyrService(nullptr);
        EXPECT_EQ(pService->OnInit(), 1) << "the start-up goes on without the pipe";
        return pService;
    }
    // As the start-up thread ends it at a stop.
    static int End(CVyrService* pService)
    {
        for (DWORD dwEvent : {VYR_CB_TOP_OF_SECOND, VYR_CB_LOCK_GAINED, VYR_CB_LOCK_LOST})
            VYR_ApiDisableCallbackDynamic(hVyrDllInstanceLib, dwEvent);
        return VyrEndServiceObject(pService);
    }
    static size_t CreationFailures(size_t mark)
    {
        size_t n = 0;
        for (const vz::EventRecord& e : ServiceEvents(mark, 1003))
            n += e.strings.size() == 2 && e.strings[1] == "Creation of named pipe instance failed";
        return n;
    }

    vzt::TempRoot root;
};

// A pipe that cannot be made at start (another process holds the name, say)
// does not keep the clock from being set: the start-up goes on, the failure
// is logged once, and the pipe is made as soon as it can be.
TEST_F(PipeStartUp, GoesOnWithoutThePipeAndMakesItLater)
{
    const size_t mark = EventMark();
    // The ten creations at start and the next retries fail.
    VzInjectFault(VZ_FAULT_CREATE_PIPE, ERROR_ACCESS_DENIED, 25, 0);
    CVyrService* pService = Start();
    DWORD dwOpen = ERROR_FILE_NOT_FOUND;
    for (int i = 0; i < 100 && dwOpen == ERROR_FILE_NOT_FOUND; ++i) {
        PipeClient probe;
        dwOpen = probe.Open();
        if (dwOpen == ERROR_FILE_NOT_FOUND)
            Sleep(100);
    }
    EXPECT_EQ(dwOpen, 0u);
    {
        PipeClient clients[VYR_PIPE_INSTANCES];
        for (int i = 0; i < VYR_PIPE_INSTANCES; ++i) {
            ASSERT_EQ(clients[i].Open(), 0u) << "client " << i;
            EXPECT_EQ(clients[i].Ask(24).size(), 8u) << "client " << i;
        }
    }
    EXPECT_EQ(CreationFailures(mark), 1u) << "logged once, not at each retry";
    EXPECT_EQ(End(pService), 1);
}

// A stop while the pipe is missing and being retried ends every thread.
TEST_F(PipeStartUp, StopsWhileThePipeIsMissing)
{
    const size_t mark = EventMark();
    VzInjectFault(VZ_FAULT_CREATE_PIPE, ERROR_ACCESS_DENIED, 1000000, 0);
    CVyrService* pService = Start();
    Sleep(1200);
    EXPECT_EQ(CreationFailures(mark), 1u);
    EXPECT_EQ(End(pService), 1) << "the service and watchdog threads ended";
}

// A thread that cannot stop acting as a pipe client runs nothing more: the
// service thread ends before it calls the library as the client. In a
// process of its own, as it ends that process's pipe service.
TEST(PipeServerDeathTest, AFailedRevertEndsTheServiceThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        vzt::TempRoot root;
        chmod(root.Path().c_str(), 0755);
        ProvisionClock(UtcNs(2026, 5, 1, 12, 0, 0, 400), 0);
        VyrCreateEventSource();
        CVyrService* pService = new CVyrService(nullptr);
        if (pService->OnInit() != 1)
            _exit(2);
        auto underAToken = reinterpret_cast<PFN_VzStubCallsUnderAToken>(
            reinterpret_cast<void*>(GetProcAddress(hVyrDllInstanceLib, "VzStubCallsUnderAToken")));
        if (!underAToken)
            _exit(3);
        VzInjectFault(VZ_FAULT_REVERT_TO_SELF, ERROR_ACCESS_DENIED, 1000000, 0);
        PipeClient client;
        if (client.Open() != 0)
            _exit(4);
        client.SendHeader(25, 0);
        client.SendHeader(28, 0);
        if (WaitForSingleObject(pService->hServiceThread, 20000) != WAIT_OBJECT_0)
            _exit(5);
        _exit(underAToken() == 0 ? 0 : 6);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// What the service prints on its standard output meanwhile.
class StdoutCapture {
public:
    StdoutCapture() : file_(std::tmpfile())
    {
        std::fflush(stdout);
        saved_ = dup(1);
        dup2(fileno(file_), 1);
    }
    ~StdoutCapture() { Stop(); }
    std::string Stop()
    {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, 1);
            close(saved_);
            saved_ = -1;
            std::rewind(file_);
            char buffer[512];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
                text_.append(buffer, n);
            std::fclose(file_);
        }
        return text_;
    }

private:
    FILE* file_;
    int saved_ = -1;
    std::string text_;
};
#endif

#ifndef _WIN32
// A name that someone else made first is not served on: the service makes
// none of its instances beside the other's, and makes them once the name is
// free. (Wine's pipes take no notice of FILE_FLAG_FIRST_PIPE_INSTANCE.)
TEST(PipeSquatter, TheNameMadeFirstByAnotherIsNotServedOn)
{
    vzt::TempRoot root;
#ifndef _WIN32
    ProvisionClock(UtcNs(2026, 5, 1, 12, 0, 0, 400), 0);
#endif
    VyrCreateEventSource();
    HANDLE hOther = CreateNamedPipeW(PipeName(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                     VYR_PIPE_INSTANCES, 1024, 1024, 5000, nullptr);
    ASSERT_NE(hOther, INVALID_HANDLE_VALUE);
    CVyrService* pService = new CVyrService(nullptr);
    ASSERT_EQ(pService->OnInit(), 1);
    // Only the service thread touches the instances: it is ended first.
    SetEvent(pService->hWaitEvents[VYR_EVENT_SERVICE_EXIT]);
    ASSERT_EQ(WaitForSingleObject(pService->hServiceThread, 10000), WAIT_OBJECT_0);
    for (int i = 0; i < VYR_PIPE_INSTANCES; ++i)
        EXPECT_EQ(pService->pipeInstances[i].hPipeInst, nullptr) << "instance " << i;
    CloseHandle(hOther);
    // The name free, the retry makes the service's own.
    ResetEvent(pService->hWaitEvents[VYR_EVENT_SERVICE_EXIT]);
    pService->hServiceThread = CreateThread(nullptr, 0, RunVyrServiceThread, pService, 0, nullptr);
    DWORD dwOpen = ERROR_FILE_NOT_FOUND;
    for (int i = 0; i < 100 && dwOpen != 0; ++i) {
        PipeClient probe;
        dwOpen = probe.Open();
        if (dwOpen == 0)
            EXPECT_EQ(probe.Ask(24).size(), 8u);
        else
            Sleep(100);
    }
    EXPECT_EQ(dwOpen, 0u);
    for (DWORD dwEvent : {VYR_CB_TOP_OF_SECOND, VYR_CB_LOCK_GAINED, VYR_CB_LOCK_LOST})
        VYR_ApiDisableCallbackDynamic(hVyrDllInstanceLib, dwEvent);
    EXPECT_EQ(VyrEndServiceObject(pService), 1);
}
#endif

class PipeServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root = new vzt::TempRoot();
#ifndef _WIN32
        // Other users' clients must reach the pipe's socket.
        chmod(root->Path().c_str(), 0755);
        // 2026-05-01 12:00:00.400 UTC, held.
        ProvisionClock(UtcNs(2026, 5, 1, 12, 0, 0, 400), 0);
#endif
        VyrCreateEventSource();
        service = new CVyrService(nullptr);
        initResult = service->OnInit();
    }
    // The service object and its threads live to the process's end, as in
    // the service.

    void SetUp() override
    {
        ASSERT_NE(service, nullptr);
        ASSERT_EQ(initResult, 1);
        service->pCVyrTime->localZone = _WCA_TIME_ZONE_INFORMATION{};
        Stub<PFN_VzStubSetLockStatus>("VzStubSetLockStatus")(3);
        wdVyrIntWarn = 0;
    }

    template <typename Fn> static Fn Stub(const char* name)
    {
        Fn fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(hVyrDllInstanceLib, name)));
        EXPECT_NE(fn, nullptr) << name;
        return fn;
    }

    static DWORD Recalibrations() { return Stub<PFN_VzStubRecalibrations>("VzStubRecalibrations")(); }
    static DWORD SetTimeCalls(SYSTEMTIME* pLast = nullptr)
    {
        return Stub<PFN_VzStubSetTimeCalls>("VzStubSetTimeCalls")(pLast);
    }

    // Every instance serves: ten clients at once each get an answer.
    static void ExpectTenServed()
    {
        PipeClient clients[VYR_PIPE_INSTANCES];
        for (int i = 0; i < VYR_PIPE_INSTANCES; ++i) {
            ASSERT_EQ(clients[i].Open(), 0u) << "client " << i;
            const auto reply = clients[i].Ask(24);
            ASSERT_EQ(reply.size(), 8u) << "client " << i;
            EXPECT_EQ(U32(reply, 0), 24u);
        }
    }

    static vzt::TempRoot* root;
    static CVyrService* service;
    static int initResult;
};

vzt::TempRoot* PipeServer::root = nullptr;
CVyrService* PipeServer::service = nullptr;
int PipeServer::initResult = 0;

std::vector<BYTE> Bytes(const void* p, size_t n)
{
    const BYTE* b = static_cast<const BYTE*>(p);
    return std::vector<BYTE>(b, b + n);
}

TEST_F(PipeServer, FixedReplies)
{
    PipeClient client;
    ASSERT_EQ(client.Open(), 0u);
    struct Case {
        DWORD command;
        std::vector<DWORD> words; // the whole reply, as 32-bit words
    } cases[] = {
        {20, {20, 8, 1, 2}},
        {24, {24, 0}},
        {27, {27, 12, 7, 8, 9}},
        // Header alone for a command that asks for nothing.
        {0, {0, 0}},
        {19, {19, 0}},
        {29, {29, 0}},
        {0xFFFFFFFF, {0xFFFFFFFF, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("command " + std::to_string(c.command));
        const auto reply = client.Ask(c.command);
        EXPECT_EQ(reply, Bytes(c.words.data(), c.words.size() * 4));
    }

    // The lock status just read from the library.
    Stub<PFN_VzStubSetLockStatus>("VzStubSetLockStatus")(4);
    const BYTE lock[18] = {28, 0, 0, 0, 10, 0, 0, 0, 4, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(client.Ask(28), Bytes(lock, sizeof lock));
}

#ifndef _WIN32
// The statistics and the history as the service holds them, whole.
TEST_F(PipeServer, StatisticsAndHistory)
{
    DeliverTopOfSecond(TrueRecord());
    DeliverTopOfSecond(TrueRecord());
    PipeClient client;
    ASSERT_EQ(client.Open(), 0u);

    const auto stats = client.Ask(23);
    ASSERT_EQ(stats.size(), 8u + 68u);
    EXPECT_EQ(U32(stats, 0), 23u);
    EXPECT_EQ(U32(stats, 4), 68u);
    ZIDI_STATISTICS expected;
    service->CopyStatistics(&expected);
    EXPECT_EQ(std::vector<BYTE>(stats.begin() + 8, stats.end()), Bytes(&expected, sizeof expected));
    EXPECT_GE(U32(stats, 8 + 16), 2u) << "time-set count";
    EXPECT_EQ(U32(stats, 8 + 32), 3u) << "timeCodeType of the last record";
    EXPECT_EQ(stats[8 + 36], 0x12) << "its digits";
    EXPECT_EQ(U16(stats, 8 + 0), 2026) << "built in 2026";

    const auto history = client.Ask(21);
    ASSERT_EQ(history.size(), 8u + 524u);
    EXPECT_EQ(U32(history, 0), 21u);
    EXPECT_EQ(U32(history, 4), 524u);
    TIMESET_HISTORY h;
    service->CopyHistory(&h);
    EXPECT_EQ(std::vector<BYTE>(history.begin() + 8, history.end()), Bytes(&h, sizeof h));
    EXPECT_GE(U32(history, 8), 2u);
    EXPECT_EQ(U16(history, 8 + 4), 2026) << "source time entry 0, year";
    EXPECT_EQ(U16(history, 8 + 184 + 4), 1) << "set time entry 0, day of week";
}

// Command 22 right after a record: no whole second yet, and the estimate
// is the received time with the milliseconds since its top of second.
TEST_F(PipeServer, CurrentTimeWithinTheFirstSecond)
{
    const _VYR_TIME_REV_A rec = TrueRecord();
    DeliverTopOfSecond(rec);
    PipeClient client;
    ASSERT_EQ(client.Open(), 0u);
    const auto reply = client.Ask(22);
    ASSERT_EQ(reply.size(), 8u + 68u);
    EXPECT_EQ(U32(reply, 0), 22u);
    EXPECT_EQ(U32(reply, 4), 68u);
    const size_t d = 8;
    EXPECT_EQ(reply[d + 2], 0);
    EXPECT_EQ(reply[d + 3], 0);
    EXPECT_EQ(U32(reply, d + 4), 0u) << "whole seconds";
    const WORD received[9] = {rec.year, rec.month, 0, rec.day, rec.hours, rec.minutes, rec.seconds, 0, 0};
    EXPECT_EQ(std::vector<BYTE>(reply.begin() + d + 8, reply.begin() + d + 26), Bytes(received, sizeof received));
    // The estimate: a copy of the received time but for its milliseconds.
    for (size_t w = 0; w < 9; ++w) {
        if (w != 7) {
            EXPECT_EQ(U16(reply, d + 26 + 2 * w), received[w]) << "word " << w;
        }
    }
    EXPECT_LT(U16(reply, d + 26 + 14), 1000);
    EXPECT_GE(U16(reply, d + 26 + 14), 400) << "the record's second began 400 ms before it came";
    for (size_t b = d + 60; b < d + 68; ++b)
        EXPECT_EQ(reply[b], 0) << "reserved byte " << b - d;
}

// Seconds after the record the estimate moves on by them, with the day of
// the week computed, and the local time follows (a zone of UTC here).
TEST_F(PipeServer, CurrentTimeSecondsLater)
{
    // 2026-05-01 12:00:00.400 held: the record of 11:59:58, stamped 2.4 s
    // ago.
    DeliverTopOfSecond(TrueRecord(2));
    PipeClient client;
    ASSERT_EQ(client.Open(), 0u);
    const auto reply = client.Ask(22);
    ASSERT_EQ(reply.size(), 8u + 68u);
    const size_t d = 8;
    EXPECT_EQ(U32(reply, d + 4), 2u);
    const WORD received[9] = {2026, 5, 0, 1, 11, 59, 58, 0, 0};
    EXPECT_EQ(std::vector<BYTE>(reply.begin() + d + 8, reply.begin() + d + 26), Bytes(received, sizeof received));
    const WORD estimated[8] = {2026, 5, 5 /* Friday */, 1, 12, 0, 0};
    for (size_t w = 0; w < 7; ++w) {
        EXPECT_EQ(U16(reply, d + 26 + 2 * w), estimated[w]) << "UTC word " << w;
        EXPECT_EQ(U16(reply, d + 44 + 2 * w), estimated[w]) << "local word " << w;
    }
    EXPECT_EQ(U16(reply, d + 26 + 14), U16(reply, d + 44 + 14)) << "milliseconds";
    EXPECT_EQ(U16(reply, d + 26 + 16), 0) << "reserved word";
}

#endif

TEST_F(PipeServer, CurrentTimeStateAndReason)
{
    PipeClient client;
    ASSERT_EQ(client.Open(), 0u);
    struct Case {
        DWORD timeSetCount;
        DWORD alarm;
        DWORD timeValid;
        BYTE lock;
        BYTE state;
        BYTE reason;
    } cases[] = {
        {0, 1, 0, 0, 2, 5}, // not set since start, whatever else holds
        {0, 0, 1, 3, 2, 5},
        {1, 1, 1, 3, 1, 2}, // the alarm, whatever timeValid says
        {1, 1, 0, 3, 1, 2},
        {1, 0, 0, 3, 1, 1},
        {1, 0, 1, 3, 0, 0},
        {1, 0, 1, 4, 0, 0},
        {1, 0, 1, 0, 1, 1},
        {1, 0, 1, 5, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.timeSetCount) + " alarm " + std::to_string(c.alarm) +
                     " timeValid " + std::to_string(c.timeValid) + " lock " + std::to_string(c.lock));
        {
            std::lock_guard<std::mutex> lock(service->recordsLock);
            service->zidiStatistics.timeSetCount = c.timeSetCount;
        }
        wdVyrIntWarn = c.alarm;
        service->pCVyrTime->timeValid = c.timeValid;
        Stub<PFN_VzStubSetLockStatus>("VzStubSetLockStatus")(c.lock);
        const auto reply = client.Ask(22);
        ASSERT_EQ(reply.size(), 8u + 68u);
        EXPECT_EQ(reply[8], c.state);
        EXPECT_EQ(reply[9], c.reason);
    }
    wdVyrIntWarn = 0;
}

// Recalibration and the card's time from an administrator (root): the
// library is asked, the reply is the header alone, and the connection goes
// on.
TEST_F(PipeServer, AdministratorChangesTheCard)
{
    PipeClient client;
    ASSERT_EQ(client.Open(), 0u);
    const DWORD recalibrations = Recalibrations();
    const DWORD header25[2] = {25, 0};
    EXPECT_EQ(client.Ask(25), Bytes(header25, 8));
    EXPECT_EQ(Recalibrations(), recalibrations + 1);

    const DWORD calls = SetTimeCalls();
    std::vector<BYTE> setTime(28, 0);
    const WORD when[8] = {2027, 3, 0, 4, 5, 6, 7, 89};
    std::memcpy(setTime.data(), when, sizeof when);
    const DWORD header26[2] = {26, 0};
    EXPECT_EQ(client.Ask(26, setTime), Bytes(header26, 8));
    SYSTEMTIME last{};
    EXPECT_EQ(SetTimeCalls(&last), calls + 1);
    EXPECT_EQ(Bytes(&last, sizeof last), Bytes(when, sizeof when));

    // Too short to hold a date and time, or none at all: not passed on;
    // exactly the date and time is.
    const struct {
        DWORD bytes;
        DWORD calls;
    } lengths[] = {{0, calls + 1}, {1, calls + 1}, {15, calls + 1}, {16, calls + 2}};
    for (const auto& c : lengths) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
        EXPECT_EQ(client.Ask(26, std::vector<BYTE>(setTime.begin(), setTime.begin() + c.bytes)), Bytes(header26, 8));
        EXPECT_EQ(SetTimeCalls(), c.calls);
    }
    const DWORD header20[4] = {20, 8, 1, 2};
    EXPECT_EQ(client.Ask(20), Bytes(header20, 16)) << "still in step";

    // The service thread acted as the client only to learn who it is: the
    // library's calls for these requests and the next came from the
    // service's own identity.
    EXPECT_EQ(client.Ask(28).size(), 18u);
    EXPECT_EQ(Stub<PFN_VzStubCallsUnderAToken>("VzStubCallsUnderAToken")(), 0u);
}

#ifndef _WIN32
// Another user may ask but not change the card: refused with the header
// alone, the card untouched, one entry per user per minute.
TEST_F(PipeServer, OtherUsersMayNotChangeTheCard)
{
    const DWORD recalibrations = Recalibrations();
    const DWORD calls = SetTimeCalls();
    const size_t mark = EventMark();

    auto run = [](long uid, DWORD command, DWORD length) {
        const vzt::Outcome o = vzt::RunProgram(
            "pipe_client_child", {std::to_string(uid), std::to_string(command), std::to_string(length)});
        return o.lines.empty() ? std::string("(no output)") : o.lines[0];
    };
    EXPECT_EQ(run(65534, 20, 0), "reply 20 8 16") << "queries are served";
    EXPECT_EQ(run(65534, 22, 0), "reply 22 68 76");
    EXPECT_EQ(run(65534, 25, 0), "reply 25 0 8");
    // A refusal that is not logged costs no account lookup, which can be
    // slow (a domain's) and would hold up every client: the lookup's fault
    // armed here is still there afterwards.
    const DWORD kLookupFault = 0x1234;
    VzInjectFault(VZ_FAULT_LOOKUP_ACCOUNT, kLookupFault, 1, 0);
    EXPECT_EQ(run(65534, 26, 28), "reply 26 0 8");
    {
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        PSID pSystem = nullptr;
        ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &pSystem));
        WCHAR name[64];
        WCHAR domain[64];
        DWORD nameLen = 64;
        DWORD domainLen = 64;
        SID_NAME_USE use;
        const BOOL bFound = LookupAccountSidW(nullptr, pSystem, name, &nameLen, domain, &domainLen, &use);
        const DWORD dwError = GetLastError();
        FreeSid(pSystem);
        VzInjectFault(VZ_FAULT_LOOKUP_ACCOUNT, 0, 0, 0);
        EXPECT_FALSE(bFound);
        EXPECT_EQ(dwError, kLookupFault) << "the unlogged refusal looked the account up";
    }
    EXPECT_EQ(Recalibrations(), recalibrations);
    EXPECT_EQ(SetTimeCalls(), calls);

    auto refusals = [&] {
        std::vector<std::string> texts;
        for (const vz::EventRecord& e : ServiceEvents(mark, 1003))
            if (e.strings.size() == 2 && e.strings[1].find("refused") != std::string::npos) {
                EXPECT_EQ(e.type, "warning");
                EXPECT_EQ(e.strings[0], "!!!SYSTEM ERROR=");
                texts.push_back(e.strings[1]);
            }
        return texts;
    };
    auto texts = refusals();
    ASSERT_EQ(texts.size(), 1u) << "the second refusal within the minute is not logged";
    EXPECT_NE(texts[0].find("Pipe command 25 refused to "), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("nobody"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find(": only administrators may change the card."), std::string::npos) << texts[0];

    // Another user has an entry of its own.
    EXPECT_EQ(run(54321, 25, 0), "reply 25 0 8");
    texts = refusals();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1].find("nobody"), std::string::npos) << texts[1];
    EXPECT_EQ(Recalibrations(), recalibrations);

    // Root in a process of its own is an administrator.
    EXPECT_EQ(run(-1, 25, 0), "reply 25 0 8");
    EXPECT_EQ(Recalibrations(), recalibrations + 1);
}

#endif

// Ten clients at once are served, each on its own instance; an eleventh
// waits and is served when one leaves, or times out when none does.
TEST_F(PipeServer, TenAtOnceAndAnEleventh)
{
    PipeClient clients[VYR_PIPE_INSTANCES];
    for (int i = 0; i < VYR_PIPE_INSTANCES; ++i) {
        ASSERT_EQ(clients[i].Open(), 0u) << "client " << i;
        ASSERT_EQ(clients[i].Ask(24).size(), 8u) << "client " << i;
    }
    // All ten still connected and served.
    for (int i = 0; i < VYR_PIPE_INSTANCES; ++i)
        EXPECT_EQ(U32(clients[i].Ask(20), 12), 2u) << "client " << i;

    PipeClient late;
    EXPECT_NE(late.Open(300), 0u) << "no instance frees up";

    std::atomic<DWORD> openResult{0xFFFFFFFF};
    std::vector<BYTE> reply;
    std::thread eleventh([&] {
        PipeClient c;
        openResult = c.Open(VYR_PIPE_TIMEOUT_MS);
        if (openResult == 0)
            reply = c.Ask(24);
    });
    Sleep(300);
    clients[3].Close();
    eleventh.join();
    EXPECT_EQ(openResult, 0u);
    EXPECT_EQ(reply.size(), 8u);
}

// Requests that break the protocol cost their client the connection, and
// nothing else: afterwards every instance serves again.
TEST_F(PipeServer, MalformedRequestsLeaveEveryInstanceServing)
{
    struct Case {
        const char* name;
        std::vector<std::vector<BYTE>> messages; // each dropping the client
    };
    auto header = [](DWORD command, DWORD length) {
        const DWORD h[2] = {command, length};
        return Bytes(h, 8);
    };
    std::vector<BYTE> nine = header(24, 0);
    nine.push_back(0);
    const Case cases[] = {
        {"4-byte header", {std::vector<BYTE>(4, 24)}},
        {"9-byte header", {nine}},
        {"data over 2048 bytes", {header(26, 3000), std::vector<BYTE>(3000, 1)}},
        {"message over 2048 bytes as a header", {std::vector<BYTE>(2100, 0)}},
#ifdef _WIN32
        // The Linux layer's pipes carry no empty message.
        {"empty data message", {header(26, 28), {}}},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipeClient client;
        ASSERT_EQ(client.Open(), 0u);
        for (const auto& m : c.messages)
            client.Send(m.data(), static_cast<DWORD>(m.size()));
        std::vector<BYTE> reply;
        DWORD dwError = 0;
        EXPECT_FALSE(client.Receive(reply, &dwError)) << "a reply of " << reply.size() << " bytes";
        EXPECT_NE(dwError, static_cast<DWORD>(WAIT_TIMEOUT)) << "the client is dropped, not left waiting";
    }

    {
        // Writes and vanishes.
        PipeClient client;
        ASSERT_EQ(client.Open(), 0u);
        client.SendHeader(21, 0);
        client.Close();
    }
    {
        // Asks and never reads: the replies back up until it goes.
        PipeClient client;
        ASSERT_EQ(client.Open(), 0u);
        for (int i = 0; i < 4; ++i)
            client.SendHeader(21, 0);
        Sleep(200);
        client.Close();
    }
    Sleep(200);
    ExpectTenServed();
}

// A client with requests queued back to back gets no more than its turn:
// another client that is waiting is served before the queue is through.
TEST_F(PipeServer, BusyClientDoesNotStarveOthers)
{
    auto lockStatusCalls = Stub<PFN_VzStubLockStatusCalls>("VzStubLockStatusCalls");
    PipeClient busy;
    ASSERT_EQ(busy.Open(), 0u);
    ASSERT_EQ(busy.Ask(24).size(), 8u);
    PipeClient other;
    ASSERT_EQ(other.Open(), 0u);
    ASSERT_EQ(other.Ask(24).size(), 8u);

    const int kQueued = 40;
    const DWORD before = lockStatusCalls();
    std::atomic<int> sent{0};
    std::thread writer;
    {
        // The service thread stops at the statistics of the first request
        // while the rest of the queue (as much as the pipe holds) and the
        // other's request come in.
        std::lock_guard<std::mutex> hold(service->recordsLock);
        ASSERT_TRUE(busy.SendHeader(23, 0));
        writer = std::thread([&] {
            for (int i = 0; i < kQueued && busy.SendHeader(28, 0); ++i)
                ++sent;
        });
        ASSERT_TRUE(other.SendHeader(20, 0));
        Sleep(200);
    }
    std::vector<BYTE> reply;
    EXPECT_TRUE(other.Receive(reply));
    EXPECT_EQ(reply.size(), 16u);
    EXPECT_LT(lockStatusCalls() - before, static_cast<DWORD>(kQueued)) << "served before the busy queue was through";

    for (int i = 0; i <= kQueued; ++i)
        ASSERT_TRUE(busy.Receive(reply)) << "reply " << i;
    writer.join();
    EXPECT_EQ(sent, kQueued);
    EXPECT_EQ(lockStatusCalls() - before, static_cast<DWORD>(kQueued));
}

// Clients that connect and then neither ask nor read lose their instance
// after about ten seconds, so that ten of them cannot keep every other
// client out; a client that keeps asking keeps its own.
TEST_F(PipeServer, IdleClientsLoseTheirInstances)
{
    PipeClient idle[VYR_PIPE_INSTANCES - 1];
    for (PipeClient& c : idle)
        ASSERT_EQ(c.Open(), 0u);
    PipeClient busy;
    ASSERT_EQ(busy.Open(), 0u);
    PipeClient late;
    EXPECT_NE(late.Open(300), 0u) << "every instance is taken";

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread asker([&] {
        while (!stop) {
            if (busy.Ask(24).size() != 8)
                ++failures;
            Sleep(500);
        }
    });
    // Well past the idle time; the first wait also covers the others'.
    DWORD guard = kPipeGuardMs;
    for (PipeClient& c : idle) {
        std::vector<BYTE> reply;
        DWORD dwError = 0;
        EXPECT_FALSE(c.Receive(reply, &dwError, guard));
        EXPECT_NE(dwError, static_cast<DWORD>(WAIT_TIMEOUT)) << "disconnected, not left waiting";
        guard = 2000;
    }
    stop = true;
    asker.join();
    EXPECT_EQ(failures, 0) << "the asking client kept its instance";
    EXPECT_EQ(late.Open(), 0u) << "the next client gets an instance";
    EXPECT_EQ(late.Ask(24).size(), 8u);
}

#ifndef _WIN32
// An instance whose connect fails at once is offered again at a pace and
// serves again once its connect works; the failure is printed once, not at
// every retry.
TEST_F(PipeServer, AFailedConnectIsRetriedAndPrintedOnce)
{
    StdoutCapture out;
    // The instance's next connect and its first two retries fail.
    VzInjectFault(VZ_FAULT_CONNECT_PIPE, ERROR_NOT_ENOUGH_MEMORY, 3, 0);
    {
        // A short header costs the client its connection: the instance is
        // offered anew.
        PipeClient client;
        ASSERT_EQ(client.Open(), 0u);
        const BYTE shortHeader[4] = {24, 0, 0, 0};
        client.Send(shortHeader, sizeof shortHeader);
        std::vector<BYTE> reply;
        EXPECT_FALSE(client.Receive(reply));
    }
    Sleep(1000);
    ExpectTenServed();
    VzInjectFault(VZ_FAULT_CONNECT_PIPE, 0, 0, 0);
    const std::string printed = out.Stop();
    size_t lines = 0;
    for (size_t at = printed.find("ConnectNamedPipe failed with"); at != std::string::npos;
         at = printed.find("ConnectNamedPipe failed with", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << printed;
}
#endif

// Last, as it leaves one instance dead: an instance whose connect fails at
// once (its handle is gone) is offered anew at a pace, not in a loop that
// fills the event log, and the other nine go on serving.
TEST_F(PipeServer, DeadInstanceIsRetriedAtAPace)
{
#ifndef _WIN32
    const size_t mark = EventMark();
#endif
    // An idle instance: every client has gone, so none holds instance 9.
    CloseHandle(service->pipeInstances[9].hPipeInst);
    Sleep(2000);
    PipeClient clients[VYR_PIPE_INSTANCES - 1];
    for (PipeClient& c : clients) {
        ASSERT_EQ(c.Open(), 0u);
        EXPECT_EQ(c.Ask(24).size(), 8u);
    }
#ifndef _WIN32
    size_t failedDisconnects = 0;
    for (const vz::EventRecord& e : ServiceEvents(mark, 1003))
        if (e.strings.size() == 2 && e.strings[1] == "Failed to disconnect pipe instance.")
            ++failedDisconnects;
    EXPECT_LE(failedDisconnects, 1u) << "the retries are quiet and paced";
#endif
}

} // namespace
