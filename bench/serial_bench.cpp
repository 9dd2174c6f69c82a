// The virtual null-modem's timing against the wire it stands in for, and
// against a pseudo-terminal measured in the same run:
//  - pacing: 1,000 bytes at 115200 baud 8N1 from WriteFile until the far end
//    has them all, as a ratio of their nominal wire time (86.8 ms);
//  - DSR latency: from the far end sending a DTR change to the completion of
//    an overlapped WaitCommEvent at the computer end (median, 99th percentile);
//  - pty round trip: a byte written on a pseudo-terminal's master, read by an
//    overlapped ReadFile on the COM port, written back, read on the master.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "vyr_platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// A machine root of the benchmark's own.
struct Root {
    std::string path;
    Root()
    {
        char templ[] = "/tmp/vzbench.XXXXXX";
        path = mkdtemp(templ);
        setenv("VYRZIDI_ROOT", path.c_str(), 1);
        mkdir((path + "/dev").c_str(), 0755);
    }
    ~Root()
    {
        std::string command = "rm -rf '" + path + "'";
        if (std::system(command.c_str()) != 0) {
        }
    }
};

// The card end: one connection, greeted with DTR down.
struct CardEnd {
    int listener = -1;
    int conn = -1;
    std::string socketPath;
    explicit CardEnd(const Root& root, unsigned port)
    {
        socketPath = root.path + "/card.sock";
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
        if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener, 4) != 0)
            std::abort();
        std::string link = root.path + "/dev/com" + std::to_string(port);
        if (symlink(socketPath.c_str(), link.c_str()) != 0)
            std::abort();
    }
    ~CardEnd()
    {
        if (conn >= 0)
            close(conn);
        close(listener);
    }
    // Accepts while OPEN runs (the open waits for the greeting).
    HANDLE Open(const wchar_t* name)
    {
        std::thread accepter([this] {
            conn = accept(listener, nullptr, nullptr);
            unsigned char greeting[] = {0x02, 1, 0, 0};
            if (send(conn, greeting, sizeof(greeting), MSG_NOSIGNAL) != 4)
                std::abort();
        });
        HANDLE port =
            CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        accepter.join();
        return port;
    }
    void SendLines(unsigned char lines)
    {
        unsigned char frame[] = {0x02, 1, 0, lines};
        if (send(conn, frame, sizeof(frame), MSG_NOSIGNAL) != 4)
            std::abort();
    }
    // Reads frames until COUNT data bytes have come; returns when the last did.
    Clock::time_point ReceiveData(std::size_t count)
    {
        std::vector<unsigned char> pending;
        std::size_t data = 0;
        while (data < count) {
            unsigned char buf[4096];
            ssize_t n = recv(conn, buf, sizeof(buf), 0);
            if (n <= 0)
                std::abort();
            pending.insert(pending.end(), buf, buf + n);
            std::size_t at = 0;
            while (pending.size() - at >= 3) {
                std::size_t length = pending[at + 1] | (static_cast<std::size_t>(pending[at + 2]) << 8);
                if (pending.size() - at < 3 + length)
                    break;
                if (pending[at] == 0x01)
                    data += length;
                at += 3 + length;
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
        }
        return Clock::now();
    }
};

double Micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

void Percentiles(benchmark::State& state, std::vector<double>& samples)
{
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
    state.counters["max_us"] = samples.back();
    state.counters["samples"] = static_cast<double>(samples.size());
}

// One sample of a latency benchmark: kept for the percentiles and given as
// the iteration's time.
void Sample(benchmark::State& state, std::vector<double>& samples, Clock::time_point start, Clock::time_point end)
{
    samples.push_back(Micros(end - start));
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
}

// COM5 opened on a fresh card end, with an OVERLAPPED event for its I/O.
struct CardPort {
    Root root;
    CardEnd card{root, 5};
    HANDLE port = card.Open(L"\\\\.\\COM5");
    OVERLAPPED ov{};

    CardPort() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~CardPort()
    {
        CloseHandle(ov.hEvent);
        if (port != INVALID_HANDLE_VALUE)
            CloseHandle(port);
    }
    // False, with the benchmark skipped, when the port did not open.
    bool Opened(benchmark::State& state)
    {
        if (port == INVALID_HANDLE_VALUE)
            state.SkipWithError("COM5 did not open");
        return port != INVALID_HANDLE_VALUE;
    }
};

void BM_NullModemPacing(benchmark::State& state)
{
    CardPort com;
    if (!com.Opened(state))
        return;
    HANDLE port = com.port;
    DCB dcb{};
    GetCommState(port, &dcb);
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    SetCommState(port, &dcb);
    constexpr std::size_t kBytes = 1000;
    const double nominal = kBytes * 10.0 / 115200.0; // start + 8 data + stop bits
    std::vector<char> data(kBytes, 'U');
    OVERLAPPED& ov = com.ov;
    double ratios = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        DWORD written = 0;
        if (!WriteFile(port, data.data(), kBytes, &written, &ov) && GetLastError() != ERROR_IO_PENDING)
            std::abort();
        auto end = com.card.ReceiveData(kBytes);
        GetOverlappedResult(port, &ov, &written, TRUE);
        double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        ratios += seconds / nominal;
    }
    state.counters["nominal_ms"] = nominal * 1000;
    state.counters["wire_ratio"] = ratios / static_cast<double>(state.iterations());
}
BENCHMARK(BM_NullModemPacing)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_NullModemDsrToWaitCommEvent(benchmark::State& state)
{
    CardPort com;
    if (!com.Opened(state))
        return;
    HANDLE port = com.port;
    OVERLAPPED& ov = com.ov;
    SetCommMask(port, EV_DSR);
    std::vector<double> samples;
    unsigned char lines = 0;
    for (auto _ : state) {
        DWORD events = 0;
        if (WaitCommEvent(port, &events, &ov) || GetLastError() != ERROR_IO_PENDING)
            std::abort();
        lines ^= 1;
        auto start = Clock::now();
        com.card.SendLines(lines);
        WaitForSingleObject(ov.hEvent, INFINITE);
        auto end = Clock::now();
        Sample(state, samples, start, end);
    }
    Percentiles(state, samples);
}
BENCHMARK(BM_NullModemDsrToWaitCommEvent)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_PtyByteRoundTrip(benchmark::State& state)
{
    Root root;
    int master = -1, slave = -1;
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    close(slave);
    termios tio{};
    tcgetattr(master, &tio);
    cfmakeraw(&tio);
    tcsetattr(master, TCSANOW, &tio);
    if (symlink(name, (root.path + "/dev/com7").c_str()) != 0)
        std::abort();
    HANDLE port = CreateFileW(L"\\\\.\\COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        state.SkipWithError("COM7 did not open");
        return;
    }
    COMMTIMEOUTS t{0, 0, 0, 0, 0}; // a read waits for its byte
    SetCommTimeouts(port, &t);
    OVERLAPPED rd{}, wr{};
    rd.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    wr.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<double> samples;
    for (auto _ : state) {
        char byte = 0;
        DWORD n = 0;
        if (!ReadFile(port, &byte, 1, &n, &rd) && GetLastError() != ERROR_IO_PENDING)
            std::abort();
        auto start = Clock::now();
        if (write(master, "x", 1) != 1)
            std::abort();
        GetOverlappedResult(port, &rd, &n, TRUE);
        if (!WriteFile(port, &byte, 1, &n, &wr))
            GetOverlappedResult(port, &wr, &n, TRUE);
        char back = 0;
        pollfd p{master, POLLIN, 0};
        poll(&p, 1, 5000);
        if (read(master, &back, 1) != 1)
            std::abort();
        auto end = Clock::now();
        Sample(state, samples, start, end);
    }
    Percentiles(state, samples);
    CloseHandle(rd.hEvent);
    CloseHandle(wr.hEvent);
    CloseHandle(port);
    close(master);
}
BENCHMARK(BM_PtyByteRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
