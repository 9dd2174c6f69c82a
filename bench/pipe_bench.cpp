// Round trips of the current-time command (22: an 8-byte request, a 76-byte
// reply) over the named pipe, with 1 and with 10 clients at once, against a
// server that serves the pipe as the service does: ten message-mode
// instances with overlapped I/O, all driven by one thread through one wait.
// Measured in the same run: a raw SOCK_SEQPACKET ping-pong of the same sizes
// against one poll() thread, the floor under the pipe layer (which maps
// \\.\pipe\NAME onto such a socket). Reported: round trips per second, the
// median and p99 latency, and the pipe's ratios against the raw sockets.
// With --growth, a table of both for 1 to 10 clients instead
// (scripts/bench-growth-pipe.sh draws it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "vyr_platform.h"

namespace {

// Sets the number of pipe instances, the size of the server's wait (these events plus the stop
// event) and the highest client count of the growth table, so the three stay in step.
constexpr int kInstances = 10;
constexpr DWORD kRequestBytes = 8;
constexpr DWORD kReplyBytes = 76;
// Divided by the client count with integer division: 10 clients make 2000 each, while 3 clients
// make 6666 each, 19998 in all.
constexpr int kRoundTrips = 20000; // per measurement, shared by the clients
const wchar_t kPipePath[] = L"\\\\.\\pipe\\VZBENCH_PIPE";

using Clock = std::chrono::steady_clock;

struct Figures {
    double perSecond = 0;
    double medianUs = 0;
    double p99Us = 0;
};

// Keyed by transport and client count. Report writes under "pipe" and "raw", and main looks up the
// same strings, so a label changed in one place only would drop its row from the closing table.
std::map<std::pair<std::string, int>, Figures> g_figures;

// The reply to a current-time request: header (22, 68) and zero data.
void BuildReply(BYTE* buffer)
{
    // The pipe server passes the buffer that has just received the request, so the whole reply
    // length is cleared before the header goes in.
    std::memset(buffer, 0, kReplyBytes);
    const DWORD header[2] = {22, kReplyBytes - 8};
    std::memcpy(buffer, header, sizeof header);
}

// The service's way: per instance an OVERLAPPED whose event is one entry of
// the wait; a connect, then request and reply in turn. Operations that
// complete at once are chained without going back to the wait; after each
// instance it served, the thread serves the others whose events are set,
// starting with the next one, so that no instance waits behind a busy one.
class PipeServer {
public:
    // Every instance has its connect issued before the thread starts, so clients may open the pipe
    // as soon as the constructor returns.
    PipeServer()
    {
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        for (Instance& in : instances_) {
            // Manual-reset, so a successful wait does not use up the signal. Nothing in this class
            // resets it: that is left to the overlapped call that starts the instance's next
            // operation.
            in.ov.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
            in.pipe = CreateNamedPipeW(kPipePath,
                                       PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,             // duplex, overlapped
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, // messages
                                       kInstances,                                            // instances
                                       1024, 1024,                                            // out, in buffers
                                       5000,                                                  // default wait
                                       nullptr);
            if (in.pipe == INVALID_HANDLE_VALUE) {
                std::fprintf(stderr, "pipe_bench: CreateNamedPipeW failed (%u)\n", unsigned(GetLastError()));
                std::exit(1);
            }
            Connect(in);
        }
        thread_ = std::thread([this] { Serve(); });
    }

    // The thread must have ended before any handle is closed, as it waits on the events and works
    // on the pipes until it sees the stop event.
    ~PipeServer()
    {
        SetEvent(stop_);
        thread_.join();
        for (Instance& in : instances_) {
            DisconnectNamedPipe(in.pipe);
            CloseHandle(in.pipe);
            CloseHandle(in.ov.hEvent);
        }
        CloseHandle(stop_);
    }

private:
    enum State { kConnecting, kReading, kWriting };
    // An outstanding operation keeps using ov and buffer, so an instance must not move or be
    // copied while one runs; the fixed array in the server ensures that. The state names the
    // operation under way or next to issue, and pending says whether its result is still to be
    // collected.
    struct Instance {
        HANDLE pipe = INVALID_HANDLE_VALUE;
        OVERLAPPED ov{};
        BYTE buffer[2048];
        State state = kConnecting;
        bool pending = false;
    };

    // Starts waiting for a client. An overlapped connect normally returns FALSE, and the error
    // code tells whether it is under way or a client is already there; a TRUE return is treated as
    // a connection to drop and offer again.
    void Connect(Instance& in)
    {
        in.ov.Offset = in.ov.OffsetHigh = 0;
        if (ConnectNamedPipe(in.pipe, &in.ov)) {
            Reconnect(in);
            return;
        }
        switch (GetLastError()) {
        case ERROR_IO_PENDING:
            in.pending = true;
            in.state = kConnecting;
            break;
        // The client opened the pipe before the connect was issued, so no operation is running
        // that would signal the event. Setting it by hand brings the thread to Step, which finds
        // nothing pending and goes straight to the first read.
        case ERROR_PIPE_CONNECTED:
            in.pending = false;
            in.state = kReading;
            SetEvent(in.ov.hEvent);
            break;
        default:
            in.pending = false;
            in.state = kConnecting;
            break;
        }
    }

    // The common end of a conversation: client gone, failed transfer or unexpected length. An
    // instance has to be disconnected from its old client before it can accept another.
    void Reconnect(Instance& in)
    {
        DisconnectNamedPipe(in.pipe);
        Connect(in);
    }

    // Takes one instance as far as it can go without blocking. For example, a pending read
    // finishes with 8 bytes, the reply is built and written, the 76 bytes go out at once, and the
    // next read returns ERROR_IO_PENDING, which sets pending and leaves.
    void Step(Instance& in)
    {
        DWORD n = 0;
        if (!in.pending && in.state == kConnecting)
            return; // a connect that failed; not offered again here
        if (in.pending) {
            in.pending = false;
            // The last argument FALSE means do not wait: this thread serves all ten instances, and
            // blocking on one would stall the others.
            const BOOL ok = GetOverlappedResult(in.pipe, &in.ov, &n, FALSE);
            if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) {
                in.pending = true; // signalled early; the operation still runs
                return;
            }
            switch (in.state) {
            case kConnecting:
                if (!ok)
                    return Reconnect(in);
                in.state = kReading;
                break;
            case kReading:
                // Only the length of a request is checked, not its contents; an 8-byte message of
                // any kind gets the current-time reply.
                if (!ok || n != kRequestBytes)
                    return Reconnect(in);
                BuildReply(in.buffer);
                in.state = kWriting;
                break;
            case kWriting:
                if (!ok || n != kReplyBytes)
                    return Reconnect(in);
                in.state = kReading;
                break;
            }
        }
        for (;;) {
            BOOL ok;
            if (in.state == kReading) {
                ok = ReadFile(in.pipe, in.buffer, sizeof in.buffer, &n, &in.ov);
                // A transfer that finished at once is accounted for here, with pending left false,
                // so its result is not collected a second time on the next call.
                if (ok && n == kRequestBytes) {
                    BuildReply(in.buffer);
                    in.state = kWriting;
                    continue;
                }
            } else if (in.state == kWriting) {
                ok = WriteFile(in.pipe, in.buffer, kReplyBytes, &n, &in.ov);
                if (ok && n == kReplyBytes) {
                    in.state = kReading;
                    continue;
                }
            } else {
                return Reconnect(in);
            }
            if (!ok && GetLastError() == ERROR_IO_PENDING) {
                in.pending = true;
                return;
            }
            // Reached by a transfer that failed outright, as when the client has closed its end,
            // and also by one that succeeded with a length other than 8 or 76.
            return Reconnect(in);
        }
    }

    void Serve()
    {
        // An event's position equals its instance's index, so the wait result maps directly to an
        // instance. The stop event comes last, at index 10.
        HANDLE handles[kInstances + 1];
        for (int i = 0; i < kInstances; ++i)
            handles[i] = instances_[i].ov.hEvent;
        handles[kInstances] = stop_;
        for (;;) {
            const DWORD w = WaitForMultipleObjects(kInstances + 1, handles, FALSE, INFINITE);
            // Besides the stop event this catches WAIT_FAILED, whose value is far above 10, so a
            // broken wait ends the thread instead of indexing past the array.
            if (w >= WAIT_OBJECT_0 + kInstances)
                return;
            const DWORD first = w - WAIT_OBJECT_0;
            Step(instances_[first]);
            // The wait reports the lowest signalled index, so without this round a busy instance 0
            // could keep the later ones waiting. If the wait returned 7, the order is 8, 9, 0 and
            // so on up to 6.
            for (DWORD k = 1; k < kInstances; ++k) {
                const DWORD i = (first + k) % kInstances;
                if (WaitForSingleObject(handles[i], 0) == WAIT_OBJECT_0)
                    Step(instances_[i]);
            }
        }
    }

    Instance instances_[kInstances];
    HANDLE stop_ = nullptr;
    std::thread thread_;
};

// The floor: one poll() thread answering every SOCK_SEQPACKET connection.
class RawServer {
public:
    // The socket is listening before the thread starts, so early clients queue in the backlog of
    // 16, which is more than the 10 used here. SOCK_SEQPACKET keeps message boundaries, so one
    // recv yields one request, as on a message-mode pipe.
    explicit RawServer(std::string path) : path_(std::move(path))
    {
        listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
        // Binding to a path that already exists fails, so a socket file left there is removed
        // first.
        unlink(path_.c_str());
        // Each call returns 0 on success, so the chain stops at the first failure and errno still
        // belongs to that call when perror prints it.
        if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(listen_, 16) || pipe(wake_)) {
            std::perror("pipe_bench: raw server");
            std::exit(1);
        }
        thread_ = std::thread([this] { Serve(); });
    }

    ~RawServer()
    {
        // The thread's poll has no timeout; a byte in the wake pipe is what gets it to return and
        // leave its loop. The descriptors are closed only after the join, because the thread polls
        // them until then.
        const char c = 0;
        if (write(wake_[1], &c, 1) != 1)
            std::perror("pipe_bench: wake");
        thread_.join();
        close(listen_);
        close(wake_[0]);
        close(wake_[1]);
        unlink(path_.c_str());
    }

    const std::string& Path() const { return path_; }

private:
    void Serve()
    {
        // Slots 0 and 1 stay fixed as the wake pipe and the listening socket; client connections
        // start at slot 2.
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
        unsigned char buffer[2048];
        unsigned char reply[kReplyBytes];
        BuildReply(reply);
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents)
                break;
            if (fds[1].revents & POLLIN) {
                // One connection is accepted per pass. If more are queued, poll reports the
                // listening socket again at once. The new entry starts with empty revents, so it
                // is first read on a later pass.
                const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    fds.push_back({c, POLLIN, 0});
            }
            for (size_t i = 2; i < fds.size();) {
                bool drop = fds[i].revents & (POLLHUP | POLLERR);
                if (!drop && (fds[i].revents & POLLIN)) {
                    const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
                    // The send is attempted only after a full 8-byte request. A recv of 0, meaning
                    // that the peer closed, fails the length test and drops the connection too.
                    drop = n != static_cast<ssize_t>(kRequestBytes) ||
                           send(fds[i].fd, reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(kReplyBytes);
                }
                if (drop) {
                    close(fds[i].fd);
                    // Erasing shifts the next connection into slot i, so i advances only when
                    // nothing was removed; otherwise that connection would be skipped in this
                    // pass.
                    fds.erase(fds.begin() + static_cast<long>(i));
                } else {
                    ++i;
                }
            }
        }
        for (size_t i = 2; i < fds.size(); ++i)
            close(fds[i].fd);
    }

    std::string path_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// One client's connection: a request out, its reply in.
class Connection {
public:
    virtual ~Connection() = default;
    // Returns false on any failure, including a connection that was never made: the constructors
    // report nothing themselves, so a failed connect shows up at the first round trip.
    virtual bool RoundTrip() = 0;
};

class PipeConnection : public Connection {
public:
    PipeConnection()
    {
        // Only ERROR_PIPE_BUSY is worth another try. The result of the wait is not needed, because
        // another client may take the freed instance first and the next open decides anyway.
        for (int tries = 0; tries < 100; ++tries) {
            pipe_ = CreateFileW(kPipePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (pipe_ != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY)
                break;
            WaitNamedPipeW(kPipePath, 5000);
        }
        // A client handle starts in byte-read mode. Message mode makes each ReadFile end at a
        // message boundary, so that n can be compared with the size of a whole reply.
        DWORD mode = PIPE_READMODE_MESSAGE;
        if (pipe_ != INVALID_HANDLE_VALUE)
            SetNamedPipeHandleState(pipe_, &mode, nullptr, nullptr);
    }
    ~PipeConnection() override
    {
        if (pipe_ != INVALID_HANDLE_VALUE)
            CloseHandle(pipe_);
    }
    bool RoundTrip() override
    {
        // Two 4-byte words make the 8 bytes the server insists on. The handle was opened without
        // the overlapped flag, so both calls block; n finally holds the count from the read.
        const DWORD header[2] = {22, 0};
        BYTE reply[2048];
        DWORD n = 0;
        return pipe_ != INVALID_HANDLE_VALUE && WriteFile(pipe_, header, sizeof header, &n, nullptr) &&
               ReadFile(pipe_, reply, sizeof reply, &n, nullptr) && n == kReplyBytes;
    }

private:
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

class RawConnection : public Connection {
public:
    explicit RawConnection(const std::string& path)
    {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        // On failure the descriptor goes back to -1, which RoundTrip and the destructor both test.
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a)) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawConnection() override
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool RoundTrip() override
    {
        const uint32_t header[2] = {22, 0};
        unsigned char reply[2048];
        return fd_ >= 0 && send(fd_, header, sizeof header, MSG_NOSIGNAL) == sizeof header &&
               recv(fd_, reply, sizeof reply, 0) == static_cast<ssize_t>(kReplyBytes);
    }

private:
    int fd_ = -1;
};

struct Run {
    // Wall time from the common start until the last client has finished, not the sum of the
    // latencies.
    double seconds = 0;
    std::vector<double> latenciesUs;
    bool ok = true;
};

// CLIENTS threads, connected first, then all start together; each makes its
// share of the round trips, each timed.
template <class MakeConnection> Run Measure(int clients, MakeConnection make)
{
    // Connecting happens on the calling thread, outside the timed part. The connections close when
    // this function returns, which frees the server's instances for the next measurement.
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < clients; ++i)
        connections.push_back(make());
    const int each = kRoundTrips / clients;
    std::vector<std::vector<double>> latencies(clients);
    std::atomic<bool> go{false};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        // Each thread appends only to its own vector, so no lock is needed, and the reserved space
        // keeps reallocation out of the loop.
        latencies[i].reserve(each);
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            for (int k = 0; k < each; ++k) {
                const auto t0 = Clock::now();
                if (!connections[i]->RoundTrip()) {
                    // Only this client stops; the others finish their share and the joins below
                    // still complete. The callers then discard the run, since ok becomes false.
                    failed = true;
                    return;
                }
                latencies[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    }
    // Read before the flag is set, so no round trip can begin ahead of the clock.
    const auto start = Clock::now();
    go = true;
    for (auto& t : threads)
        t.join();
    Run run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.ok = !failed;
    for (auto& l : latencies)
        run.latenciesUs.insert(run.latenciesUs.end(), l.begin(), l.end());
    return run;
}

// Sorts the caller's vector in place. With 60000 samples the median is element 30000 and the 99th
// percentile element 59400; the latter index is below the size for any non-empty vector.
Figures Summarise(std::vector<double>& latenciesUs, double seconds)
{
    Figures f;
    if (latenciesUs.empty() || seconds <= 0)
        return f;
    std::sort(latenciesUs.begin(), latenciesUs.end());
    f.perSecond = static_cast<double>(latenciesUs.size()) / seconds;
    f.medianUs = latenciesUs[latenciesUs.size() / 2];
    f.p99Us = latenciesUs[latenciesUs.size() * 99 / 100];
    return f;
}

// Pools the latencies and wall times of all iterations before summarising. A failed round trip
// returns early without storing figures, so main leaves that row out.
template <class MakeConnection> void Report(benchmark::State& state, const char* transport, MakeConnection make)
{
    const int clients = static_cast<int>(state.range(0));
    std::vector<double> all;
    double seconds = 0;
    for (auto _ : state) {
        Run run = Measure(clients, make);
        if (!run.ok) {
            state.SkipWithError("a round trip failed");
            return;
        }
        // The manual time is that of a whole run of round trips, not of a single one; the per-trip
        // values go into the counters.
        state.SetIterationTime(run.seconds);
        seconds += run.seconds;
        all.insert(all.end(), run.latenciesUs.begin(), run.latenciesUs.end());
    }
    if (all.empty())
        return;
    const Figures f = Summarise(all, seconds);
    state.counters["round_trips_per_s"] = f.perSecond;
    state.counters["median_us"] = f.medianUs;
    state.counters["p99_us"] = f.p99Us;
    g_figures[{transport, clients}] = f;
}

std::string RawPath()
{
    // Needs VYRZIDI_ROOT to be set, as a string cannot be built from a null pointer; main sets it
    // before anything calls this.
    return std::string(std::getenv("VYRZIDI_ROOT")) + "/raw.sock";
}

void BM_PipeCurrentTime(benchmark::State& state)
{
    // Lives around the whole measurement, so creating and tearing down the instances does not
    // count towards the manual time.
    PipeServer server;
    Report(state, "pipe", [] { return std::make_unique<PipeConnection>(); });
}

void BM_RawSeqpacket(benchmark::State& state)
{
    RawServer server(RawPath());
    const std::string path = server.Path();
    Report(state, "raw", [&] { return std::make_unique<RawConnection>(path); });
}

// The growth of the round trip with the number of clients: for 1 to 10,
// the pipe and the raw socket alternately, each ROUNDS times, all of each
// pooled. One line a count, columns as the header says (gnuplot reads it).
int Growth(int rounds)
{
    std::printf("# command 22 round trips, named pipe against raw SOCK_SEQPACKET, %d x %d round trips each\n", rounds,
                kRoundTrips);
    std::printf("# %-5s %12s %10s %10s %12s %10s %10s %10s %10s\n", "clients", "pipe_per_s", "pipe_med", "pipe_p99",
                "raw_per_s", "raw_med", "raw_p99", "rate_ratio", "p99_ratio");
    // Both servers stay up for the whole table; the one not being measured sits blocked in its
    // wait or poll.
    PipeServer pipeServer;
    RawServer rawServer(RawPath());
    // Each client holds an instance for the whole of a measurement, so the count must not exceed
    // kInstances: one more would find every instance busy and wait in its constructor.
    for (int clients = 1; clients <= kInstances; ++clients) {
        std::vector<double> pipeLatencies, rawLatencies;
        double pipeSeconds = 0, rawSeconds = 0;
        for (int round = 0; round < rounds; ++round) {
            // Taking the two transports in turn lets a slow change in the machine's load fall on
            // both rather than on one.
            Run pipe = Measure(clients, [] { return std::make_unique<PipeConnection>(); });
            Run raw = Measure(clients, [&] { return std::make_unique<RawConnection>(rawServer.Path()); });
            if (!pipe.ok || !raw.ok) {
                std::fprintf(stderr, "pipe_bench: a round trip failed at %d clients\n", clients);
                return 1;
            }
            pipeSeconds += pipe.seconds;
            rawSeconds += raw.seconds;
            pipeLatencies.insert(pipeLatencies.end(), pipe.latenciesUs.begin(), pipe.latenciesUs.end());
            rawLatencies.insert(rawLatencies.end(), raw.latenciesUs.begin(), raw.latenciesUs.end());
        }
        const Figures p = Summarise(pipeLatencies, pipeSeconds);
        const Figures r = Summarise(rawLatencies, rawSeconds);
        // A rate ratio below 1 and a p99 ratio above 1 both mean that the pipe is the slower of
        // the two.
        std::printf("%7d %12.0f %10.1f %10.1f %12.0f %10.1f %10.1f %10.2f %10.2f\n", clients, p.perSecond, p.medianUs,
                    p.p99Us, r.perSecond, r.medianUs, r.p99Us, p.perSecond / r.perSecond, p.p99Us / r.p99Us);
        std::fflush(stdout);
    }
    return 0;
}

// Three iterations at 10 clients pool 60000 round trips. UseManualTime relies on the
// SetIterationTime call in Report.
BENCHMARK(BM_PipeCurrentTime)->Arg(1)->Arg(10)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSeqpacket)->Arg(1)->Arg(10)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a string literal.
    char templ[] = "/tmp/vzbench.XXXXXX";
    const std::string root = mkdtemp(templ);
    setenv("VYRZIDI_ROOT", root.c_str(), 1);
    // --growth[=ROUNDS]: the table of 1 to 10 clients instead of the benchmarks.
    for (int i = 1; i < argc; ++i) {
        // Testing the character after the eight matched ones accepts --growth and --growth=5 but
        // not a longer word that begins the same way. This is handled before the benchmark library
        // parses the arguments, which would report the flag as unrecognized.
        if (std::strncmp(argv[i], "--growth", 8) == 0 && (argv[i][8] == 0 || argv[i][8] == '=')) {
            // atoi gives 0 for text that is not a number, and max turns that or a negative count
            // into one round.
            const int rounds = argv[i][8] == '=' ? std::max(1, std::atoi(argv[i] + 9)) : 3;
            const int status = Growth(rounds);
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
            return status;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\ncommand 22 round trips (8-byte request, 76-byte reply), the last run of each:\n");
    std::printf("%-22s %7s %14s %11s %9s\n", "transport", "clients", "round trips/s", "median us", "p99 us");
    for (int clients : {1, 10}) {
        // A benchmark filter on the command line can leave either entry absent, hence the checks
        // against end() before each row and before the ratio.
        const auto pipe = g_figures.find({"pipe", clients});
        const auto raw = g_figures.find({"raw", clients});
        for (const auto& [it, label] : {std::pair{pipe, "named pipe"}, std::pair{raw, "raw SOCK_SEQPACKET"}})
            if (it != g_figures.end())
                std::printf("%-22s %7d %14.0f %11.1f %9.1f\n", label, clients, it->second.perSecond,
                            it->second.medianUs, it->second.p99Us);
        if (pipe != g_figures.end() && raw != g_figures.end())
            std::printf("%-22s %7d %13.2fx %10.2fx %8.2fx\n", "pipe / raw", clients,
                        pipe->second.perSecond / raw->second.perSecond, pipe->second.medianUs / raw->second.medianUs,
                        pipe->second.p99Us / raw->second.p99Us);
    }
    // With an error code passed in, a failed removal does not throw, so it cannot change the exit
    // status.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
