// The receive framing's cost per received byte, fed a realistic second of
// the card's traffic one message a pass (as the comm events hand them over):
// the time, status and frame reports of the second, a frame alarm with its
// frame report, and three relayed NMEA sentences.
//  - framing alone: handlers that do nothing;
//  - framing and the library's report parsers (no card port, so the
//    acknowledgements are formatted nowhere).
// Google Benchmark reports time and bytes per second. For an instruction
// count, run one pass of N seconds under callgrind:
//   valgrind --tool=callgrind --toggle-collect='FeedReceivedBytes*'
//            framing_bench --seconds=1000 [--parsers]
// and divide the collected instructions by the bytes it prints.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "VyrFraming.h"
#include "VyrLink.h"
#include "VyrMessages.h"

namespace {

const std::vector<std::string>& OneSecond()
{
    static const std::vector<std::string> messages = {
        "b<7,4,2026,13,5,9,120>",
        "e<3,0,0,0,0,0,0,0,0,0,0,1,2,3,0,0,0,0>",
        "k<129,0,25,2,52,53,88,4,50,97,0,0,0,0,0>",
        "g",
        "k<129,0,25,2,52,53,88,4,50,97,0,0,0,0,0>",
        "h<$GPZDA,130509.00,04,07,2026,00,00*4B>",
        "h<$GPGGA,130509.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47>",
        "h<$GPRMC,130509.00,A,4807.038,N,01131.000,E,022.4,084.4,040726,003.1,W*6A>",
    };
    return messages;
}

std::size_t BytesPerSecond()
{
    std::size_t n = 0;
    for (const auto& m : OneSecond())
        n += m.size();
    return n;
}

bool g_sink;
bool Ignore(const char* p)
{
    g_sink = p[0] != 0;
    return g_sink;
}

const FRAMING_HANDLERS kIdleHandlers = {
    [] {}, Ignore, Ignore, Ignore, [](const char* p) { Ignore(p); }, [] {}, [] {}, [](char, bool) {},
};

// The library's parsers, without what needs a card link (the answer to 'a',
// the frame alarm's and second mark's priority changes and events).
const FRAMING_HANDLERS kParserHandlers = {
    [] {}, ParseTimeReport, ParseStatusReport, ParseFrameReport, RelayNmeaSentence, [] {}, [] {}, [](char, bool) {},
};

void FeedSeconds(long seconds)
{
    const auto& messages = OneSecond();
    for (long s = 0; s < seconds; ++s)
        for (const auto& m : messages)
            FeedReceivedBytes(m.data(), static_cast<DWORD>(m.size()));
}

void BM_Framing(benchmark::State& state, const FRAMING_HANDLERS* handlers)
{
    g_vyrState.ports = nullptr;
    g_pFramingHandlers = handlers;
    ResetFraming();
    for (auto _ : state)
        FeedSeconds(1);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BytesPerSecond()));
    g_pFramingHandlers = &g_libraryFramingHandlers;
}
BENCHMARK_CAPTURE(BM_Framing, alone, &kIdleHandlers);
BENCHMARK_CAPTURE(BM_Framing, with_parsers, &kParserHandlers);

} // namespace

int main(int argc, char** argv)
{
    long seconds = 0;
    bool parsers = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0)
            seconds = std::atol(argv[i] + 10);
        else if (std::strcmp(argv[i], "--parsers") == 0)
            parsers = true;
    }
    if (seconds > 0) {
        g_vyrState.ports = nullptr;
        g_pFramingHandlers = parsers ? &kParserHandlers : &kIdleHandlers;
        ResetFraming();
        FeedSeconds(seconds);
        std::printf("%ld seconds, %zu bytes fed\n", seconds, static_cast<std::size_t>(seconds) * BytesPerSecond());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
