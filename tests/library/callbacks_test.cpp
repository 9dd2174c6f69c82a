// Callback registrations and their delivery, in-process against the static
// core: the registering threads are the test's own, and the test thread
// plays the delivery thread by calling DeliverCallbacks itself.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "VyrLink.h"
#include "VyrShared.h"
#include "vzt.h"
#include "counter_clock.h"

// Lets a test make the next nothrow allocation of one thread fail. Every
// other allocation goes to the usual operator new, so that its delete pairs.
namespace {
thread_local bool t_failNextNothrowNew = false;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (t_failNextNothrowNew) {
        t_failNextNothrowNew = false;
        return nullptr;
    }
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

// ---- Callbacks that write what they receive ------------------------------

struct Received {
    char who;
    DWORD status;
    const void* data;
    DWORD dataLen;
    _VYR_TIME_REV_A copy;
};

std::mutex g_receivedMutex;
std::vector<Received> g_received;
// Run inside the callback of each function, on the delivering thread.
std::function<void(DWORD)> g_actions[4];

template <int N>
DWORD WINAPI Recorder(DWORD dwStatus, void* data, DWORD dataLen)
{
    Received r{static_cast<char>('A' + N), dwStatus, data, dataLen, {}};
    if (data && dataLen == sizeof(_VYR_TIME_REV_A))
        std::memcpy(&r.copy, data, sizeof(r.copy));
    {
        std::lock_guard<std::mutex> guard(g_receivedMutex);
        g_received.push_back(r);
    }
    if (g_actions[N])
        g_actions[N](dwStatus);
    return 0;
}

const VYR_CALLBACK fA = Recorder<0>;
const VYR_CALLBACK fB = Recorder<1>;
const VYR_CALLBACK fC = Recorder<2>;
const VYR_CALLBACK fD = Recorder<3>;

// Runs an action once, at the first call with the status WHEN.
std::function<void(DWORD)> Once(DWORD dwWhen, std::function<void()> action)
{
    auto done = std::make_shared<bool>(false);
    return [=](DWORD dwStatus) {
        if (dwStatus == dwWhen && !*done) {
            *done = true;
            action();
        }
    };
}

// "A20/44 A80": who, status in hex, and /44 for a call with the time record.
// A call with data must bring 44 bytes, one without data a null pointer and 0.
std::string Log()
{
    std::lock_guard<std::mutex> guard(g_receivedMutex);
    std::string out;
    for (const Received& r : g_received) {
        char text[16];
        std::snprintf(text, sizeof(text), "%c%02X", r.who, static_cast<unsigned>(r.status));
        if (!out.empty())
            out += ' ';
        out += text;
        if (r.data && r.dataLen == sizeof(_VYR_TIME_REV_A))
            out += "/44";
        else if (r.data || r.dataLen)
            out += "/bad";
    }
    return out;
}

std::string TakeLog()
{
    std::string out = Log();
    std::lock_guard<std::mutex> guard(g_receivedMutex);
    g_received.clear();
    return out;
}

// ---- A registering thread that runs what it is given ---------------------

class Worker {
public:
    Worker() : thread_([this] { Loop(); }) {}
    ~Worker() { Stop(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    DWORD Run(std::function<DWORD()> job)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = std::move(job);
        done_ = false;
        wake_.notify_all();
        wake_.wait(lock, [this] { return done_; });
        return result_;
    }
    DWORD Enable(DWORD bits, VYR_CALLBACK fn)
    {
        return Run([=] { return VYR_ApiEnableCallback(bits, fn); });
    }
    DWORD Disable(DWORD bits)
    {
        return Run([=] { return VYR_ApiDisableCallback(bits); });
    }
    DWORD Id() { return Run([] { return GetCurrentThreadId(); }); }
    // Ends the thread; its registrations stay.
    void Stop()
    {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            wake_.notify_all();
        }
        thread_.join();
    }

private:
    void Loop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || job_; });
            if (stop_)
                return;
            result_ = job_();
            job_ = nullptr;
            done_ = true;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<DWORD()> job_;
    DWORD result_ = 0;
    bool done_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// ---- The process state a loaded library would have ----------------------

class CallbackEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        root_ = std::make_unique<vzt::TempRoot>();
        InitializeCriticalSection(&g_vyrState.registrationLock);
        g_vyrState.registrationLockReady = TRUE;
        g_vyrState.hCallbackCountMutex = CreateMutexW(nullptr, FALSE, nullptr);
        ASSERT_NE(g_vyrState.hCallbackCountMutex, nullptr);
    }
    void TearDown() override
    {
        RemoveAllRegistrations();
        CloseHandle(g_vyrState.hCallbackCountMutex);
        g_vyrState.hCallbackCountMutex = nullptr;
        root_.reset();
    }

private:
    std::unique_ptr<vzt::TempRoot> root_;
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new CallbackEnvironment);

// The callbackCount words in the block's order: 0x20, 0x10, 0x08, 0x01, 0x02, 0x04.
using Counts = std::array<LONG, 6>;

Counts ReadCounts()
{
    Counts c;
    for (int i = 0; i < 6; ++i)
        c[i] = VyrSharedState()->callbackCount[i];
    return c;
}

const CALLBACK_REGISTRATION* RegistrationOf(DWORD dwThreadId)
{
    for (const CALLBACK_REGISTRATION* p = g_vyrState.registrations; p; p = p->next) {
        if (p->threadId == dwThreadId)
            return p;
    }
    return nullptr;
}

using vzc::CountsPerMs;
using vzc::Now;

class Callbacks : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }

    static void Reset()
    {
        for (auto& action : g_actions)
            action = nullptr;
        RemoveAllRegistrations();
        for (auto& word : VyrSharedState()->callbackCount)
            word = 0;
        g_vyrState.linkState = 0;
        g_vyrState.lastReportedLinkState = 0;
        TakeLog();
    }

    // A delivery as the delivery threads make one, with a record that refers
    // to the present moment unless told otherwise.
    static void Deliver(DWORD dwEventBits)
    {
        _VYR_TIME_REV_A record{};
        record.referenceCount = Now();
        DeliverCallbacks(dwEventBits, &record);
    }
};

// ---- Registration operations ---------------------------------------------

TEST_F(Callbacks, RegistrationSequencesGiveTheirResults)
{
    constexpr DWORD NR = VYR_CB_NOT_REGISTERED;
    struct Step {
        char op; // e enable, d disable, c clear enhanced
        DWORD bits;
        VYR_CALLBACK fn;
        DWORD result;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool registered; // afterwards
        DWORD bits;
        VYR_CALLBACK fn;
    };
    const Case cases[] = {
        {"a clash changes nothing, the first function stays",
         {{'e', 0x20, fA, 0x20}, {'e', 0x02, fB, 0x22}, {'e', 0x20, fA, 0}, {'e', 0x21, fA, 0}},
         true, 0x22, fA},
        {"disable bit by bit until the registration goes",
         {{'e', 0x20, fA, 0x20}, {'e', 0x02, fA, 0x22}, {'d', 0x01, nullptr, NR}, {'d', 0x02, nullptr, 0x20},
          {'d', 0x20, nullptr, 0}, {'d', 0x20, nullptr, NR}},
         false, 0, nullptr},
        {"several bits at once",
         {{'e', 0x01, fA, 0x01}, {'e', 0x06, fA, 0x07}, {'d', 0x05, nullptr, 0x02}, {'d', 0x0A, nullptr, 0}},
         false, 0, nullptr},
        {"a thread that never registered", {{'d', 0x20, nullptr, NR}, {'c', 0, nullptr, 1}}, false, 0, nullptr},
        {"bits 0 registers without bits, and the registration stays",
         {{'e', 0, fA, 0}, {'e', 0, fB, 0}, {'d', 0x3F, nullptr, NR}}, true, 0, fB},
        {"the function is taken while no bit is enabled",
         {{'e', 0, fA, 0}, {'e', 0x04, fC, 0x04}, {'e', 0x08, fA, 0x0C}}, true, 0x0C, fC},
        {"a new registration after the last bit went takes the new function",
         {{'e', 0x08, fA, 0x08}, {'d', 0x08, nullptr, 0}, {'e', 0x10, fB, 0x10}}, true, 0x10, fB},
        {"link bits cannot be enabled",
         {{'e', 0x60, fA, 0x20}, {'e', 0x80, fA, 0x20}, {'d', 0x40, nullptr, NR}}, true, 0x20, fA},
        {"clear enhanced leaves the other bits",
         {{'e', 0x3F, fA, 0x3F}, {'c', 0, nullptr, 1}}, true, 0x07, fA},
        {"clear enhanced removes a registration left without bits",
         {{'e', 0x28, fA, 0x28}, {'c', 0, nullptr, 1}, {'d', 0x08, nullptr, NR}}, false, 0, nullptr},
        {"clear enhanced without enhanced bits", {{'e', 0x01, fA, 0x01}, {'c', 0, nullptr, 1}}, true, 0x01, fA},
        // A null function is never stored.
        {"a null function registers nothing", {{'e', 0x20, nullptr, 0}, {'e', 0, nullptr, 0}}, false, 0, nullptr},
        {"a null function beside enabled bits is ignored",
         {{'e', 0x20, fA, 0x20}, {'e', 0x02, nullptr, 0x22}}, true, 0x22, fA},
        {"a null function cannot become the function of a registration without bits",
         {{'e', 0, fA, 0}, {'e', 0x20, nullptr, 0}}, true, 0, fA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Worker thread;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            DWORD result = 0;
            if (s.op == 'e')
                result = thread.Enable(s.bits, s.fn);
            else if (s.op == 'd')
                result = thread.Disable(s.bits);
            else
                result = thread.Run([] { return VYR_ApiClearEnhanced(); });
            EXPECT_EQ(result, s.result) << "step " << i;
        }
        const CALLBACK_REGISTRATION* reg = RegistrationOf(thread.Id());
        ASSERT_EQ(reg != nullptr, c.registered);
        if (reg) {
            EXPECT_EQ(reg->enabledBits, c.bits);
            EXPECT_EQ(reg->function, c.fn);
        }
        RemoveAllRegistrations();
    }
}

TEST_F(Callbacks, RegistrationsAreKeptInTheOrderOfCreationAndHoldTheirThread)
{
    Worker first, second;
    ASSERT_EQ(second.Enable(0x20, fB), 0x20u);
    ASSERT_EQ(first.Enable(0x20, fA), 0x20u);
    // A later call of the first-registered thread does not move it.
    ASSERT_EQ(second.Enable(0x01, fB), 0x21u);
    const CALLBACK_REGISTRATION* head = g_vyrState.registrations;
    ASSERT_NE(head, nullptr);
    ASSERT_NE(head->next, nullptr);
    EXPECT_EQ(head->threadId, second.Id());
    EXPECT_EQ(head->next->threadId, first.Id());
    EXPECT_EQ(head->next->previous, head);
    EXPECT_EQ(head->previous, nullptr);
    EXPECT_EQ(head->next->next, nullptr);

    // The handle is the registering thread's: it is signalled when that
    // thread ends, not before.
    HANDLE hThread = head->hThread;
    ASSERT_NE(hThread, nullptr);
    EXPECT_EQ(WaitForSingleObject(hThread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    second.Stop();
    EXPECT_EQ(WaitForSingleObject(hThread, 10000), WAIT_OBJECT_0);
}

TEST_F(Callbacks, AFailedAllocationRegistersNothing)
{
    Worker thread;
    EXPECT_EQ(thread.Run([] {
        t_failNextNothrowNew = true;
        return VYR_ApiEnableCallback(0x20, fA);
    }),
              0u);
    EXPECT_EQ(RegistrationOf(thread.Id()), nullptr);
    EXPECT_EQ(ReadCounts(), (Counts{0, 0, 0, 0, 0, 0}));
    Deliver(0x20);
    EXPECT_EQ(TakeLog(), "");
    // Nothing is left half made: the next try registers normally.
    EXPECT_EQ(thread.Enable(0x20, fA), 0x20u);
    EXPECT_EQ(ReadCounts(), (Counts{1, 0, 0, 0, 0, 0}));
}

// ---- The shared registration counts ---------------------------------------

TEST_F(Callbacks, CountWordsRiseAndFallWithTheRegistrations)
{
    Worker t1, t2;
    struct Step {
        Worker* thread; // null: the process detaches
        char op;
        DWORD bits;
        DWORD result;
        Counts counts; // 0x20, 0x10, 0x08, 0x01, 0x02, 0x04
    };
    const Step steps[] = {
        {&t1, 'e', 0x20, 0x20, {1, 0, 0, 0, 0, 0}},
        {&t2, 'e', 0x20, 0x20, {2, 0, 0, 0, 0, 0}},
        {&t2, 'e', 0x01, 0x21, {2, 0, 0, 1, 0, 0}},
        {&t2, 'e', 0x08, 0x29, {2, 0, 1, 1, 0, 0}},
        // Only a request of exactly one bit is counted.
        {&t1, 'e', 0x12, 0x32, {2, 0, 1, 1, 0, 0}},
        // A disable counts down every bit it names, never below 0.
        {&t1, 'd', 0x12, 0x20, {2, 0, 1, 1, 0, 0}},
        {&t1, 'd', 0x04, VYR_CB_NOT_REGISTERED, {2, 0, 1, 1, 0, 0}},
        // Clear enhanced counts down only what it finds enabled.
        {&t2, 'c', 0, 1, {1, 0, 0, 1, 0, 0}},
        // A disable also counts down named bits that were not enabled.
        {&t2, 'd', 0x21, 0, {0, 0, 0, 0, 0, 0}},
        {&t1, 'e', 0x04, 0x24, {0, 0, 0, 0, 0, 1}},
        {&t2, 'e', 0x02, 0x02, {0, 0, 0, 0, 1, 1}},
        // Detach counts down each registration's enabled bits.
        {nullptr, 'x', 0, 0, {0, 0, 0, 0, 0, 0}},
    };
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(i++);
        if (!s.thread) {
            RemoveAllRegistrations();
            EXPECT_EQ(g_vyrState.registrations, nullptr);
        } else if (s.op == 'e') {
            EXPECT_EQ(s.thread->Enable(s.bits, fA), s.result);
        } else if (s.op == 'd') {
            EXPECT_EQ(s.thread->Disable(s.bits), s.result);
        } else {
            EXPECT_EQ(s.thread->Run([] { return VYR_ApiClearEnhanced(); }), s.result);
        }
        EXPECT_EQ(ReadCounts(), s.counts);
    }
}

TEST_F(Callbacks, DetachCountsDownEveryRegistrationOnce)
{
    Worker t1, t2;
    ASSERT_EQ(t1.Enable(0x20, fA), 0x20u);
    ASSERT_EQ(t1.Enable(0x01, fA), 0x21u);
    ASSERT_EQ(t2.Enable(0x20, fB), 0x20u);
    // Another process's registration of 0x20 keeps its share.
    VyrSharedState()->callbackCount[0] = VyrSharedState()->callbackCount[0] + 1;
    ASSERT_EQ(ReadCounts(), (Counts{3, 0, 0, 1, 0, 0}));
    RemoveAllRegistrations();
    EXPECT_EQ(ReadCounts(), (Counts{1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(t1.Disable(0x20), VYR_CB_NOT_REGISTERED);
    Deliver(0x21);
    EXPECT_EQ(TakeLog(), "");
}

TEST_F(Callbacks, CountsStayWhenTheirMutexIsNotHadWithinItsWait)
{
    // Another thread holds "Mutex_VQ_CBCount" throughout.
    Worker holder;
    ASSERT_EQ(holder.Run([] { return WaitForSingleObject(g_vyrState.hCallbackCountMutex, 0); }), WAIT_OBJECT_0);
    VyrSharedState()->callbackCount[3] = 5;

    Worker client;
    // The operations go on after their wait; only the counts stay.
    EXPECT_EQ(client.Enable(0x20, fA), 0x20u);
    EXPECT_EQ(client.Enable(0x01, fA), 0x21u);
    EXPECT_EQ(client.Disable(0x01), 0x20u);
    EXPECT_EQ(ReadCounts(), (Counts{0, 0, 0, 5, 0, 0}));

    ASSERT_EQ(holder.Run([] { return static_cast<DWORD>(ReleaseMutex(g_vyrState.hCallbackCountMutex)); }), 1u);
    EXPECT_EQ(client.Enable(0x01, fA), 0x21u);
    EXPECT_EQ(ReadCounts(), (Counts{0, 0, 0, 6, 0, 0}));
}

// ---- Delivery ---------------------------------------------------------------

TEST_F(Callbacks, EachRegistrationGetsItsEventsInTheirFixedOrder)
{
    struct Case {
        DWORD enabled;
        DWORD events;
        DWORD link;
        DWORD lastReported;
        const char* expected;
        DWORD lastReportedAfter;
    };
    const Case cases[] = {
        // Everything at once shows the order.
        {0x3F, 0x3F, VYR_LINK_UP, 0, "A20/44 A80 A01/44 A10/44 A08/44 A04 A02", VYR_LINK_UP},
        // A top of second at second 30.
        {0x21, 0x21, 0, 0, "A20/44 A01/44", 0},
        {0x21, 0x20, 0, 0, "A20/44", 0},
        {0x01, 0x21, 0, 0, "A01/44", 0},
        // A frame alarm.
        {0x18, 0x18, 0, 0, "A10/44 A08/44", 0},
        {0x08, 0x18, 0, 0, "A08/44", 0},
        {0x38, 0x18, 0, 0, "A10/44 A08/44", 0},
        // Lock lost and gained in one second come lost first.
        {0x06, 0x26, 0, 0, "A04 A02", 0},
        {0x02, 0x06, 0, 0, "A02", 0},
        {0x3F, 0x00, VYR_LINK_UP, 0, "", 0},
        // The link state is reported right after a top of second call only.
        {0x20, 0x20, VYR_LINK_UP, 0, "A20/44 A80", VYR_LINK_UP},
        {0x20, 0x20, VYR_LINK_FAILED, VYR_LINK_UP, "A20/44 A40", VYR_LINK_FAILED},
        {0x20, 0x20, VYR_LINK_UP, VYR_LINK_UP, "A20/44", VYR_LINK_UP},
        {0x01, 0x21, VYR_LINK_UP, 0, "A01/44", 0},
        {0x38, 0x18, VYR_LINK_UP, 0, "A10/44 A08/44", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        Worker thread;
        ASSERT_EQ(thread.Enable(c.enabled, fA), c.enabled);
        g_vyrState.linkState = c.link;
        g_vyrState.lastReportedLinkState = c.lastReported;
        Deliver(c.events);
        EXPECT_EQ(TakeLog(), c.expected) << std::hex << c.enabled << " " << c.events;
        EXPECT_EQ(g_vyrState.lastReportedLinkState, c.lastReportedAfter);
        RemoveAllRegistrations();
    }
}

TEST_F(Callbacks, ALinkDropSinceTheLastReportIsToldDownThenUpEvenWhenTheLinkIsBack)
{
    Worker a;
    ASSERT_EQ(a.Enable(0x20, fA), 0x20u);
    SetLinkUp();
    Deliver(0x20);
    EXPECT_EQ(TakeLog(), "A20/44 A80");

    // Lost and restored between two seconds: linkState is 128 again.
    SetLinkLost();
    SetLinkUp();
    Deliver(0x20);
    EXPECT_EQ(TakeLog(), "A20/44 A40 A80");
    Deliver(0x20);
    EXPECT_EQ(TakeLog(), "A20/44");

    // A drop already told while the link was down is not told twice.
    SetLinkLost();
    DeliverCallbacks(0, nullptr);
    EXPECT_EQ(TakeLog(), "A40");
    SetLinkUp();
    Deliver(0x20);
    EXPECT_EQ(TakeLog(), "A20/44 A80");
}

TEST_F(Callbacks, OnlyTheFirstTopOfSecondRegistrationHearsOfTheLink)
{
    Worker a, b, c;
    ASSERT_EQ(a.Enable(0x01, fA), 0x01u);
    ASSERT_EQ(b.Enable(0x20, fB), 0x20u);
    ASSERT_EQ(c.Enable(0x20, fC), 0x20u);
    g_vyrState.linkState = VYR_LINK_UP;

    Deliver(0x20);
    EXPECT_EQ(TakeLog(), "B20/44 B80 C20/44");
    Deliver(0x20);
    EXPECT_EQ(TakeLog(), "B20/44 C20/44");
    g_vyrState.linkState = VYR_LINK_FAILED;
    Deliver(0x21);
    EXPECT_EQ(TakeLog(), "A01/44 B20/44 B40 C20/44");
    Deliver(0x20);
    EXPECT_EQ(TakeLog(), "B20/44 C20/44");

    // With the first one gone, the next change goes to the next one.
    ASSERT_EQ(b.Disable(0x20), 0u);
    g_vyrState.linkState = VYR_LINK_UP;
    Deliver(0x20);
    EXPECT_EQ(TakeLog(), "C20/44 C80");
}

TEST_F(Callbacks, EachRegistrationGetsItsOwnCopyOfTheRecord)
{
    Worker a, b;
    ASSERT_EQ(a.Enable(0x20, fA), 0x20u);
    ASSERT_EQ(b.Enable(0x21, fB), 0x21u);

    _VYR_TIME_REV_A record{};
    record.timeCodeType = 2;
    for (int i = 0; i < 16; ++i)
        record.digits[i] = static_cast<BYTE>(i + 1);
    record.referenceCount = Now();
    record.hours = 13;
    record.minutes = 59;
    record.seconds = 30;
    record.month = 12;
    record.day = 31;
    record.year = 2030;
    record.valid = 1;
    record.reserved = 0x5A;
    const _VYR_TIME_REV_A sent = record;
    DeliverCallbacks(0x21, &record);

    const CALLBACK_REGISTRATION* regA = RegistrationOf(a.Id());
    const CALLBACK_REGISTRATION* regB = RegistrationOf(b.Id());
    ASSERT_EQ(g_received.size(), 3u);
    EXPECT_EQ(g_received[0].data, &regA->deliveryBuffer);
    EXPECT_EQ(g_received[1].data, &regB->deliveryBuffer);
    EXPECT_EQ(g_received[2].data, &regB->deliveryBuffer);
    for (const Received& r : g_received) {
        _VYR_TIME_REV_A expected = sent;
        expected.milliseconds = r.copy.milliseconds;
        EXPECT_EQ(std::memcmp(&r.copy, &expected, sizeof(expected)), 0) << r.who << std::hex << r.status;
    }
    // The copy stays as it was handed over until the next delivery, and the
    // caller's record carries the last stamp.
    EXPECT_EQ(std::memcmp(&regA->deliveryBuffer, &g_received[0].copy, sizeof(sent)), 0);
    EXPECT_EQ(record.milliseconds, g_received[2].copy.milliseconds);
}

TEST_F(Callbacks, MillisecondsAreCountedFromTheReferenceModuloAThousand)
{
    const LONGLONG perMs = CountsPerMs();
    ASSERT_GT(perMs, 0);
    struct Case {
        LONGLONG msBefore; // the reference moment, this long before now
        unsigned expected; // plus the time the delivery takes
    };
    const Case cases[] = {
        {0, 0},
        {250, 250},
        {5250, 5250 % 1000},
        {3600 * 1000 + 400, 400},
        // A reference after now: the negative count is taken as an unsigned
        // 32-bit value before the modulo (-10500 becomes 4294956796).
        {-10500, 796},
        // Only the low 32 bits of the milliseconds take part.
        {4294967296LL + 123, 123},
    };
    Worker thread;
    ASSERT_EQ(thread.Enable(0x20, fA), 0x20u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msBefore);
        _VYR_TIME_REV_A record{};
        record.referenceCount = Now() - c.msBefore * perMs;
        DeliverCallbacks(0x20, &record);
        ASSERT_EQ(g_received.size(), 1u);
        const unsigned got = g_received[0].copy.milliseconds;
        // Generous room for a slow, shared machine; the cases are apart by more.
        EXPECT_GE(got, c.expected);
        EXPECT_LT(got, c.expected + 200);
        // Packed fields: compared by value, not bound by reference.
        const LONGLONG llGot = g_received[0].copy.referenceCount, llSent = record.referenceCount;
        EXPECT_EQ(llGot, llSent);
        TakeLog();
    }
}

TEST_F(Callbacks, MillisecondsAreStampedRightBeforeEachCall)
{
    Worker thread;
    ASSERT_EQ(thread.Enable(0x21, fA), 0x21u);
    // The top of second call is slow; the half-minute call after it sees
    // the time that went by.
    g_actions[0] = Once(0x20, [] { Sleep(300); });
    Deliver(0x21);
    ASSERT_EQ(Log(), "A20/44 A01/44");
    const unsigned first = g_received[0].copy.milliseconds;
    const unsigned second = g_received[1].copy.milliseconds;
    EXPECT_LT(first, 300u);
    EXPECT_GE(second, first + 300);
}

// ---- Registration calls made from inside a delivery ------------------------

// Registrations A and B belong to client threads; D, when there is one,
// belongs to the delivery thread (here the test thread), so a registration
// call made inside a callback acts on D. Run under AddressSanitizer, a walk
// that meets a freed registration fails here.
TEST_F(Callbacks, RegistrationCallsInsideADeliveryKeepTheWalkSound)
{
    struct Case {
        const char* name;
        DWORD dBits;       // D's bits before the delivery, 0 for no D
        DWORD events;
        int actor;         // whose callback acts: 0 A, 3 D
        DWORD actAt;       // at its call with this status
        std::function<void()> action;
        const char* first; // the delivery in which it acts
        const char* next;  // the one after it
    };
    auto expectEq = [](DWORD got, DWORD want) { EXPECT_EQ(got, want); };
    const Case cases[] = {
        {"D removes itself", 0x21, 0x21, 3, 0x20, [&] { expectEq(VYR_ApiDisableCallback(0x21), 0); },
         "A20/44 A01/44 D20/44 B20/44 B01/44", "A20/44 A01/44 B20/44 B01/44"},
        {"D disables a bit still to come", 0x21, 0x21, 3, 0x20,
         [&] { expectEq(VYR_ApiDisableCallback(0x01), 0x20); }, "A20/44 A01/44 D20/44 B20/44 B01/44",
         "A20/44 A01/44 D20/44 B20/44 B01/44"},
        {"D removes itself and registers again", 0x20, 0x21, 3, 0x20,
         [&] {
             expectEq(VYR_ApiDisableCallback(0x20), 0);
             expectEq(VYR_ApiEnableCallback(0x21, fD), 0x21);
         },
         "A20/44 A01/44 D20/44 B20/44 B01/44", "A20/44 A01/44 B20/44 B01/44 D20/44 D01/44"},
        {"D churns its registration", 0x20, 0x21, 3, 0x20,
         [&] {
             expectEq(VYR_ApiDisableCallback(0x20), 0);
             expectEq(VYR_ApiEnableCallback(0x20, fD), 0x20);
             expectEq(VYR_ApiDisableCallback(0x20), 0);
             expectEq(VYR_ApiEnableCallback(0x01, fD), 0x01);
             expectEq(VYR_ApiEnableCallback(0x20, fC), 0x21);
         },
         "A20/44 A01/44 D20/44 B20/44 B01/44", "A20/44 A01/44 B20/44 B01/44 D20/44 D01/44"},
        {"D clears enhanced in its frame alarm call", 0x38, 0x38, 3, 0x10,
         [&] { expectEq(VYR_ApiClearEnhanced(), 1); }, "A20/44 D20/44 D10/44 B20/44", "A20/44 B20/44"},
        {"A registers the delivery thread", 0, 0x21, 0, 0x20, [&] { expectEq(VYR_ApiEnableCallback(0x20, fD), 0x20); },
         "A20/44 A01/44 B20/44 B01/44", "A20/44 A01/44 B20/44 B01/44 D20/44"},
        {"A registers the delivery thread, which goes again", 0, 0x21, 0, 0x01,
         [&] {
             expectEq(VYR_ApiEnableCallback(0x20, fD), 0x20);
             expectEq(VYR_ApiDisableCallback(0x20), 0);
         },
         "A20/44 A01/44 B20/44 B01/44", "A20/44 A01/44 B20/44 B01/44"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Worker a, b;
        ASSERT_EQ(a.Enable(0x21, fA), 0x21u);
        if (c.dBits) {
            ASSERT_EQ(VYR_ApiEnableCallback(c.dBits, fD), c.dBits);
        }
        ASSERT_EQ(b.Enable(0x21, fB), 0x21u);
        g_actions[c.actor] = Once(c.actAt, c.action);

        Deliver(c.events);
        EXPECT_EQ(TakeLog(), c.first);
        g_actions[c.actor] = nullptr;
        Deliver(c.events);
        EXPECT_EQ(TakeLog(), c.next);
        // Whatever was removed during the delivery is off the list now.
        for (const CALLBACK_REGISTRATION* p = g_vyrState.registrations; p; p = p->next)
            EXPECT_NE(p->function, nullptr);
        Reset();
    }
}

TEST_F(Callbacks, AClientRegistrationCallWaitsForTheDeliveryToEnd)
{
    Worker a;
    ASSERT_EQ(a.Enable(0x20, fA), 0x20u);
    std::mutex orderMutex;
    std::vector<std::string> order;
    auto note = [&](const char* what) {
        std::lock_guard<std::mutex> guard(orderMutex);
        order.push_back(what);
    };
    HANDLE hInside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(hInside, nullptr);
    g_actions[0] = Once(0x20, [&] {
        SetEvent(hInside);
        Sleep(300);
        note("callback returns");
    });
    std::thread client([&] {
        WaitForSingleObject(hInside, INFINITE);
        EXPECT_EQ(VYR_ApiEnableCallback(0x02, fB), 0x02u);
        note("enable returns");
    });
    Deliver(0x20);
    client.join();
    CloseHandle(hInside);
    EXPECT_EQ(order, (std::vector<std::string>{"callback returns", "enable returns"}));
}

// ---- The registering thread's end -----------------------------------------

TEST_F(Callbacks, ARegistrationOutlivesItsThread)
{
    Worker gone;
    ASSERT_EQ(gone.Enable(0x20, fA), 0x20u);
    ASSERT_EQ(gone.Enable(0x01, fA), 0x21u);
    const DWORD dwGoneId = gone.Id();
    gone.Stop();
    Deliver(0x21);
    EXPECT_EQ(TakeLog(), "A20/44 A01/44");
    EXPECT_EQ(ReadCounts(), (Counts{1, 0, 0, 1, 0, 0}));

    // No later thread is taken for its owner.
    Worker later;
    EXPECT_NE(later.Id(), dwGoneId);
    EXPECT_EQ(later.Disable(0x21), VYR_CB_NOT_REGISTERED);
    EXPECT_EQ(later.Enable(0x20, fB), 0x20u);
    Deliver(0x20);
    EXPECT_EQ(TakeLog(), "A20/44 B20/44");
    // It goes at detach, with its counts.
    RemoveAllRegistrations();
    EXPECT_EQ(ReadCounts(), (Counts{0, 0, 0, 0, 0, 0}));
}

// ---- The link state written by another thread ----------------------------

// The serial event thread and the frame requests change linkState while a
// delivery reads it. Under ThreadSanitizer a plain read here is reported.
TEST_F(Callbacks, LinkStateChangingDuringDeliveriesIsReportedAsChanges)
{
    Worker a;
    ASSERT_EQ(a.Enable(0x20, fA), 0x20u);
    std::atomic<bool> stop{false};
    std::atomic<unsigned> writes{0};
    std::thread writer([&] {
        auto* word = reinterpret_cast<volatile LONG*>(&g_vyrState.linkState);
        for (unsigned i = 0; !stop.load(); ++i) {
            InterlockedExchange(word, static_cast<LONG>(i % 2 ? VYR_LINK_UP : VYR_LINK_FAILED));
            writes.store(i + 1);
        }
    });
    // The deliveries start once the writer is under way, and keep going
    // while it writes.
    while (writes.load() == 0)
        Sleep(1);
    for (int i = 0; i < 300 || writes.load() < 1000; ++i)
        Deliver(0x20);
    stop = true;
    writer.join();

    // Each report names a change from the one before it.
    DWORD last = 0;
    int reports = 0;
    for (const Received& r : g_received) {
        if (r.status == VYR_CB_TOP_OF_SECOND)
            continue;
        ASSERT_TRUE(r.status == VYR_CB_LINK_UP || r.status == VYR_CB_LINK_DOWN) << r.status;
        const DWORD state = r.status == VYR_CB_LINK_UP ? VYR_LINK_UP : VYR_LINK_FAILED;
        EXPECT_NE(state, last);
        last = state;
        ++reports;
    }
    EXPECT_GE(reports, 1);
    EXPECT_EQ(g_vyrState.lastReportedLinkState, last);
}

} // namespace
