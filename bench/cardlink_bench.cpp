// From the card's second mark to the return of the client's top-of-second
// callback, through the real library loaded in this process and the
// simulated card on a virtual null-modem at 115200 baud, against the wire
// time of that second's exchange (a/b, d/e, j/k and the three
// acknowledgements, at the card's actual message lengths) computed in the
// same run. Reported: median and 99th percentile of the latency, the wire
// time, and their ratio. VZ_BENCH_SECONDS sets the seconds measured (20).
//
// BM_DeliveryAgainstRegistrations/N: the same second delivered to N
// registrations (one per thread, as the library keys them): mark -> return
// of the first and of the last top-of-second callback, the spread between
// them, and the CPU per second of the delivering thread and of the whole
// process (the simulated card included).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "VyrZidi.h"
#include "vyr_platform.h"
#include "vz/card/clock.h"
#include "vz/card/simcard.h"

namespace {

std::mutex g_lock;
std::vector<int64_t> g_returns; // MonoNs() as each top-of-second call returns

// The growth mode's calls: when each returned, and the delivering
// thread's CPU time then.
struct GrowthCall {
    int64_t mono;
    int64_t threadCpuNs;
};
std::vector<GrowthCall> g_growthCalls;

int64_t CpuNs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

DWORD WINAPI OnGrowthCallback(DWORD dwStatus, void*, DWORD)
{
    if (dwStatus == VYR_CB_TOP_OF_SECOND) {
        const int64_t cpu = CpuNs(CLOCK_THREAD_CPUTIME_ID);
        std::lock_guard<std::mutex> lock(g_lock);
        g_growthCalls.push_back({vz::card::MonoNs(), cpu});
    }
    return 0;
}

DWORD WINAPI OnCallback(DWORD dwStatus, void*, DWORD)
{
    if (dwStatus == VYR_CB_TOP_OF_SECOND) {
        const int64_t cpu = CpuNs(CLOCK_THREAD_CPUTIME_ID);
        std::lock_guard<std::mutex> lock(g_lock);
        const int64_t now = vz::card::MonoNs();
        g_returns.push_back(now);
        g_growthCalls.push_back({now, cpu});
    }
    return 0;
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// The card and the library, set up once per process: the library stays
// loaded until the process ends, as in the service.
vz::card::SimCard* Setup(std::string& error)
{
    static std::unique_ptr<vz::card::SimCard> card;
    static std::string setupError;
    static bool done = false;
    if (done) {
        error = setupError;
        return card.get();
    }
    done = true;
    char templ[] = "/tmp/vzbench.XXXXXX";
    const std::string root = mkdtemp(templ);
    setenv("VYRZIDI_ROOT", root.c_str(), 1);
    HKEY hKey = nullptr;
    DWORD dwPort = 5;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vantrel\\VyrZidiConfiguration\\Parameters", 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &hKey, nullptr);
    RegSetValueExW(hKey, L"PCI COM Port Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwPort), sizeof(dwPort));
    RegCloseKey(hKey);

    vz::card::Config config;
    config.commandPort = 5;
    config.nmeaPort = 6;
    config.frame.type = vz::card::FrameType::IrigB4;
    card = std::make_unique<vz::card::SimCard>(config);
    if (!card->Start(&setupError)) {
        error = setupError;
        return nullptr;
    }
    HMODULE hLibrary = LoadLibraryW(L"VyrZidi_x64.dll");
    auto enable = hLibrary ? reinterpret_cast<DWORD(WINAPI*)(DWORD, VYR_CALLBACK)>(
                                 reinterpret_cast<void*>(GetProcAddress(hLibrary, "VYR_ApiEnableCallback")))
                           : nullptr;
    if (!enable || enable(VYR_CB_TOP_OF_SECOND, OnCallback) != VYR_CB_TOP_OF_SECOND)
        setupError = "the library or its export is missing";
    error = setupError;
    return card.get();
}

void BM_MarkToTopOfSecondCallback(benchmark::State& state)
{
    std::string error;
    vz::card::SimCard* pCard = Setup(error);
    if (!pCard || !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    vz::card::SimCard& card = *pCard;
    const char* pszSeconds = std::getenv("VZ_BENCH_SECONDS");
    const int nSeconds = pszSeconds ? std::atoi(pszSeconds) : 20;

    for (auto _ : state) {
        // Let the link come up and settle, then measure.
        std::this_thread::sleep_for(std::chrono::seconds(4));
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_returns.clear();
        }
        const int64_t start = vz::card::MonoNs();
        std::this_thread::sleep_for(std::chrono::seconds(nSeconds));
        std::vector<int64_t> returns;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            returns = g_returns;
        }
        std::vector<double> latenciesMs;
        auto marks = card.Marks();
        for (int64_t r : returns) {
            int64_t mark = -1;
            for (const auto& m : marks)
                if (m.mono <= r && m.mono >= start - vz::card::kNsPerSecond)
                    mark = m.mono;
            if (mark >= 0)
                latenciesMs.push_back(static_cast<double>(r - mark) / 1e6);
        }
        // Where the time goes: the card's arrival times of a, d and j after
        // each mark, as medians.
        std::vector<double> toA, toD, toJ;
        for (const auto& m : marks) {
            if (m.mono < start)
                continue;
            int64_t a = -1, d = -1, j = -1;
            for (const auto& r : card.Records()) {
                if (r.mono < m.mono || r.mono > m.mono + vz::card::kNsPerSecond / 2)
                    continue;
                if (r.letter == 'a' && a < 0)
                    a = r.mono;
                else if (r.letter == 'd' && a >= 0 && d < 0)
                    d = r.mono;
                else if (r.letter == 'j' && d >= 0 && j < 0)
                    j = r.mono;
            }
            if (j >= 0) {
                toA.push_back(static_cast<double>(a - m.mono) / 1e6);
                toD.push_back(static_cast<double>(d - m.mono) / 1e6);
                toJ.push_back(static_cast<double>(j - m.mono) / 1e6);
            }
        }
        state.counters["mark_to_a_ms"] = Percentile(toA, 0.5);
        state.counters["mark_to_d_ms"] = Percentile(toD, 0.5);
        state.counters["mark_to_j_ms"] = Percentile(toJ, 0.5);
        // The exchange on the wire, 10 bits a byte at 115200 baud.
        const size_t bytes = 3 /* a d j */ + 3 /* Y Y Y */ + card.TimeAnswer().size() + card.StatusAnswer().size() +
                             card.FrameAnswer().size();
        const double wireMs = static_cast<double>(bytes) * 10.0 / 115200.0 * 1000.0;
        const double median = Percentile(latenciesMs, 0.5);
        state.SetIterationTime(median / 1000.0);
        state.counters["samples"] = static_cast<double>(latenciesMs.size());
        state.counters["median_ms"] = median;
        state.counters["p99_ms"] = Percentile(latenciesMs, 0.99);
        state.counters["wire_ms"] = wireMs;
        state.counters["wire_bytes"] = static_cast<double>(bytes);
        state.counters["median_ratio"] = wireMs > 0 ? median / wireMs : 0;
    }
}

BENCHMARK(BM_MarkToTopOfSecondCallback)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Threads that each hold one registration for the rest of the process;
// what they wait on is never destroyed, as they still wait at exit.
struct Hold {
    std::mutex lock;
    std::condition_variable cv;
    int registered = 0;
};
Hold& TheHold()
{
    static auto* hold = new Hold;
    return *hold;
}

void AddRegistrations(int count)
{
    Hold& hold = TheHold();
    int target = 0;
    {
        std::lock_guard<std::mutex> lock(hold.lock);
        target = hold.registered + count;
    }
    for (int i = 0; i < count; ++i) {
        std::thread([] {
            HMODULE hLibrary = GetModuleHandleW(L"VyrZidi_x64.dll");
            if (!hLibrary)
                hLibrary = LoadLibraryW(L"VyrZidi_x64.dll");
            auto enable = hLibrary ? reinterpret_cast<DWORD(WINAPI*)(DWORD, VYR_CALLBACK)>(
                                         reinterpret_cast<void*>(GetProcAddress(hLibrary, "VYR_ApiEnableCallback")))
                                   : nullptr;
            if (enable)
                enable(VYR_CB_TOP_OF_SECOND, OnGrowthCallback);
            Hold& mine = TheHold();
            std::unique_lock<std::mutex> lock(mine.lock);
            ++mine.registered;
            mine.cv.notify_all();
            mine.cv.wait(lock, [] { return false; });
        }).detach();
    }
    std::unique_lock<std::mutex> lock(hold.lock);
    hold.cv.wait(lock, [&] { return hold.registered >= target; });
}

void BM_DeliveryAgainstRegistrations(benchmark::State& state)
{
    std::string error;
    vz::card::SimCard* pCard = Setup(error);
    if (!pCard || !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    const int nWanted = static_cast<int>(state.range(0));
    // The process's first registration (the main thread's, from the setup)
    // counts as one of them; the others are added up to N and kept.
    int nHave = 0;
    {
        std::lock_guard<std::mutex> lock(TheHold().lock);
        nHave = 1 + TheHold().registered;
    }
    if (nWanted > nHave)
        AddRegistrations(nWanted - nHave);
    const char* pszSeconds = std::getenv("VZ_BENCH_SECONDS");
    const int nSeconds = pszSeconds ? std::atoi(pszSeconds) : 20;

    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_returns.clear();
            g_growthCalls.clear();
        }
        const int64_t start = vz::card::MonoNs();
        const int64_t cpuStart = CpuNs(CLOCK_PROCESS_CPUTIME_ID);
        std::this_thread::sleep_for(std::chrono::seconds(nSeconds));
        const int64_t cpuEnd = CpuNs(CLOCK_PROCESS_CPUTIME_ID);
        const int64_t end = vz::card::MonoNs();
        std::vector<int64_t> mainReturns;
        std::vector<GrowthCall> calls;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            mainReturns = g_returns;
            calls = g_growthCalls;
        }
        // Per second: the first and the last return after its mark.
        std::vector<double> firstMs, lastMs, spreadUs;
        int64_t cpuFirst = -1, cpuLast = -1, monoFirst = 0, monoLast = 0;
        for (const auto& m : pCard->Marks()) {
            if (m.mono < start)
                continue;
            const int64_t until = m.mono + vz::card::kNsPerSecond / 2;
            int64_t first = -1, last = -1;
            auto take = [&](int64_t r) {
                if (r < m.mono || r > until)
                    return;
                first = first < 0 ? r : std::min(first, r);
                last = std::max(last, r);
            };
            for (int64_t r : mainReturns)
                take(r);
            for (const auto& c : calls) {
                take(c.mono);
                if (c.mono >= m.mono && c.mono <= until) {
                    if (cpuFirst < 0) {
                        cpuFirst = c.threadCpuNs;
                        monoFirst = c.mono;
                    }
                    cpuLast = c.threadCpuNs;
                    monoLast = c.mono;
                }
            }
            if (first >= 0) {
                firstMs.push_back(static_cast<double>(first - m.mono) / 1e6);
                lastMs.push_back(static_cast<double>(last - m.mono) / 1e6);
                spreadUs.push_back(static_cast<double>(last - first) / 1e3);
            }
        }
        const double lastMedian = Percentile(lastMs, 0.5);
        state.SetIterationTime(lastMedian / 1000.0);
        state.counters["registrations"] = nWanted;
        state.counters["samples"] = static_cast<double>(lastMs.size());
        state.counters["first_ms"] = Percentile(firstMs, 0.5);
        state.counters["last_ms"] = lastMedian;
        state.counters["last_p99_ms"] = Percentile(lastMs, 0.99);
        state.counters["spread_us"] = Percentile(spreadUs, 0.5);
        // The delivering thread's CPU between its first and last call of the
        // window (the whole card exchange of each second, and the calls).
        state.counters["delivery_cpu_ms_per_s"] =
            cpuFirst >= 0 && monoLast > monoFirst
                ? static_cast<double>(cpuLast - cpuFirst) / 1e6 / (static_cast<double>(monoLast - monoFirst) / 1e9)
                : 0;
        state.counters["process_cpu_ms_per_s"] =
            static_cast<double>(cpuEnd - cpuStart) / 1e6 / (static_cast<double>(end - start) / 1e9);
    }
}

BENCHMARK(BM_DeliveryAgainstRegistrations)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
