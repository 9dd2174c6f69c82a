// Wake-up latency of the kernel layer's waits: SetEvent on one thread to the
// return of WaitForMultipleObjects (three handles, the set one last) on
// another, against a std::condition_variable hand-off measured the same way
// in the same run.
//
// Each hand-off: the waiter is blocked (the setter gives it a moment after
// the previous round), the setter stamps the counter and wakes it, the waiter
// stamps the counter on return. Reported per benchmark: median and 99th
// percentile in microseconds; after both, the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "vyr_platform.h"

namespace {

constexpr int kHandOffs = 20000;

LONGLONG Now()
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

double Microseconds(LONGLONG ticks)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(ticks) * 1e6 / static_cast<double>(frequency.QuadPart);
}

// Lets the waiter reach its blocked state before the next wake-up.
void Settle()
{
    LONGLONG until = Now() + static_cast<LONGLONG>(50e-6 * 1e7);
    while (Now() < until) {
    }
}

struct Percentiles {
    double median = 0;
    double p99 = 0;
};

Percentiles Report(benchmark::State& state, std::vector<double>& latencies)
{
    Percentiles p;
    if (latencies.empty())
        return p;
    std::sort(latencies.begin(), latencies.end());
    p.median = latencies[latencies.size() / 2];
    p.p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    state.counters["median_us"] = p.median;
    state.counters["p99_us"] = p.p99;
    return p;
}

Percentiles g_kernel;
Percentiles g_condition;

struct KernelHandOff {
    HANDLE objects[3]; // stop, never set, the hand-off
    HANDLE ack;
    std::atomic<LONGLONG> setAt{0};
    std::vector<double>* latencies;
};

DWORD WINAPI KernelWaiter(LPVOID parameter)
{
    auto* h = static_cast<KernelHandOff*>(parameter);
    for (;;) {
        DWORD r = WaitForMultipleObjects(3, h->objects, FALSE, INFINITE);
        LONGLONG woke = Now();
        if (r != WAIT_OBJECT_0 + 2)
            return 0;
        h->latencies->push_back(Microseconds(woke - h->setAt.load()));
        SetEvent(h->ack);
    }
}

void BM_SetEventToWaitForMultipleObjects(benchmark::State& state)
{
    std::vector<double> latencies;
    latencies.reserve(kHandOffs);
    KernelHandOff h;
    h.objects[0] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    h.objects[1] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    h.objects[2] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    h.ack = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    h.latencies = &latencies;
    HANDLE waiter = CreateThread(nullptr, 0, KernelWaiter, &h, 0, nullptr);
    for (auto _ : state) {
        Settle();
        h.setAt.store(Now());
        SetEvent(h.objects[2]);
        WaitForSingleObject(h.ack, INFINITE);
        state.SetIterationTime(latencies.back() * 1e-6);
    }
    SetEvent(h.objects[0]);
    WaitForSingleObject(waiter, INFINITE);
    CloseHandle(waiter);
    for (HANDLE e : {h.objects[0], h.objects[1], h.objects[2], h.ack})
        CloseHandle(e);
    g_kernel = Report(state, latencies);
}

void BM_ConditionVariable(benchmark::State& state)
{
    std::vector<double> latencies;
    latencies.reserve(kHandOffs);
    std::mutex lock;
    std::condition_variable wake, ack;
    bool signalled = false, acked = false, stop = false;
    std::atomic<LONGLONG> setAt{0};
    std::thread waiter([&] {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            wake.wait(guard, [&] { return signalled || stop; });
            LONGLONG woke = Now();
            if (stop)
                return;
            signalled = false;
            latencies.push_back(Microseconds(woke - setAt.load()));
            acked = true;
            ack.notify_one();
        }
    });
    for (auto _ : state) {
        Settle();
        {
            std::lock_guard<std::mutex> guard(lock);
            setAt.store(Now());
            signalled = true;
        }
        wake.notify_one();
        std::unique_lock<std::mutex> guard(lock);
        ack.wait(guard, [&] { return acked; });
        acked = false;
        state.SetIterationTime(latencies.back() * 1e-6);
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
    }
    wake.notify_one();
    waiter.join();
    g_condition = Report(state, latencies);
}

BENCHMARK(BM_SetEventToWaitForMultipleObjects)->Iterations(kHandOffs)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConditionVariable)->Iterations(kHandOffs)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_kernel.median > 0 && g_condition.median > 0) {
        std::printf("wake-up latency, WaitForMultipleObjects / condition_variable: median %.2fx (%.1f / %.1f us), "
                    "p99 %.2fx (%.1f / %.1f us)\n",
                    g_kernel.median / g_condition.median, g_kernel.median, g_condition.median,
                    g_kernel.p99 / g_condition.p99, g_kernel.p99, g_condition.p99);
    }
    return 0;
}
