// vzrefclock: the card as a reference clock of chrony. It runs instead of the
// time synchronization service (one process owns the card), loads the card
// access library as the service does, and at each top of second that the
// service would trust sends chronyd one sample on its SOCK socket: the
// system time of the second mark and the card's time of it. It never sets
// the clock; chronyd weighs the card with its other sources and steers it.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "refclock.h"
#include "vz_cardlibrary.h"
#include "vz_cli.h"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<unsigned> g_marks{0};

struct Feeder {
    int fd = -1;
    sockaddr_un address{};
    PFN_VYR_ApiGetLockStatus lockStatus = nullptr;
    bool verbose = false;
    // What the last second did, so that a change is told once.
    std::string lastState;
};

Feeder g_feeder;
std::mutex g_outputLock;

void Tell(const std::string& state)
{
    std::lock_guard<std::mutex> lock(g_outputLock);
    if (state == g_feeder.lastState)
        return;
    g_feeder.lastState = state;
    std::printf("vzrefclock: %s\n", state.c_str());
    std::fflush(stdout);
}

DWORD WINAPI OnEvent(DWORD dwStatus, void* data, DWORD dataLen)
{
    if (dwStatus == VYR_CB_LINK_DOWN) {
        Tell("the card's link is down: no samples");
        return 0;
    }
    if (dwStatus != VYR_CB_TOP_OF_SECOND || dataLen != sizeof(_VYR_TIME_REV_A))
        return 0;
    // The stamps first: the record's reference count is the second mark's
    // counter reading, and every microsecond here is one of the offset.
    LARGE_INTEGER counter{}, frequency{};
    FILETIME now{};
    QueryPerformanceCounter(&counter);
    GetSystemTimeAsFileTime(&now);
    QueryPerformanceFrequency(&frequency);
    ++g_marks;

    _VYR_TIME_REV_A record;
    std::memcpy(&record, data, sizeof record);
    API_LAST_LOCK_STATUS lock{};
    g_feeder.lockStatus(&lock);
    if (!vzrefclock::Trusted(record, lock.status[0])) {
        Tell(record.timeCodeType == 0 ? "no time code frame from the card: no samples"
                                      : "time code not locked or not valid: no samples");
        return 0;
    }
    const uint64_t fileTime = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    const vzrefclock::SockSample sample =
        vzrefclock::MakeSample(record, counter.QuadPart, frequency.QuadPart, fileTime);
    const ssize_t n = sendto(g_feeder.fd, &sample, sizeof sample, 0,
                             reinterpret_cast<const sockaddr*>(&g_feeder.address), sizeof g_feeder.address);
    if (n != static_cast<ssize_t>(sizeof sample)) {
        // chronyd not (yet) running, or restarting: the next second tries again.
        Tell(std::string("cannot reach chronyd at ") + g_feeder.address.sun_path + ": " + std::strerror(errno));
        return 0;
    }
    Tell(std::string("sending samples to ") + g_feeder.address.sun_path);
    if (g_feeder.verbose) {
        std::lock_guard<std::mutex> guard(g_outputLock);
        std::printf("%04u-%02u-%02u %02u:%02u:%02u  offset %+.6f s\n", record.year, record.month, record.day,
                    record.hours, record.minutes, record.seconds, sample.offset);
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Feeds the time code card's seconds to chronyd as a reference clock.\n"
                 "\n"
                 "Loads the card access library VyrZidi_x64 from beside this program, as the\n"
                 "time synchronization service does, and runs instead of it (one process owns\n"
                 "the card). At each top of second with a valid time code frame and the card\n"
                 "locked it sends one sample to chronyd's SOCK socket: the system time of the\n"
                 "second mark and the card's time of that mark (leap status normal). Nothing is\n"
                 "sent while the card is unlocked, its time code invalid or its link down. In\n"
                 "chrony.conf:  refclock SOCK /run/chrony/vyrzidi.sock refid VYR poll 0\n"
                 "On Linux the machine root comes from VYRZIDI_ROOT (default /).",
                 "vzrefclock"};
    std::string socketPath = "/run/chrony/vyrzidi.sock";
    unsigned nSeconds = 0;
    app.add_option("--socket", socketPath, "chronyd's SOCK socket (default /run/chrony/vyrzidi.sock)");
    app.add_option("--seconds", nSeconds, "stop after N tops of second (default: run until stopped)");
    app.add_flag("--verbose", g_feeder.verbose, "a line for every sample sent");
    if (const int code = vztool::ParseCommandLine(app, argc, argv); code >= 0)
        return code;
    if (socketPath.empty() || socketPath.size() >= sizeof g_feeder.address.sun_path) {
        std::fprintf(stderr, "vzrefclock: the socket path must be 1 to %zu bytes\n",
                     sizeof g_feeder.address.sun_path - 1);
        return 2;
    }
    g_feeder.address.sun_family = AF_UNIX;
    std::memcpy(g_feeder.address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    g_feeder.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g_feeder.fd < 0) {
        std::perror("vzrefclock: socket");
        return 1;
    }

    vztool::CardLibrary library;
    if (!vztool::LoadCardLibrary("vzrefclock", library))
        return 1;
    g_feeder.lockStatus = library.lockStatus;
    // Registrations belong to this thread, which stays alive.
    library.enable(VYR_CB_TOP_OF_SECOND, OnEvent);
    std::signal(SIGINT, [](int) { g_stop = true; });
    std::signal(SIGTERM, [](int) { g_stop = true; });
    while (!g_stop && (nSeconds == 0 || g_marks < nSeconds))
        Sleep(100);
    std::fflush(stdout);
    // The library's threads run until the process ends: leave without
    // running the unload hooks under them.
    std::_Exit(0);
}
