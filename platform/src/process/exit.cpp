// ExitProcess as Windows does it: the other threads end first, then the
// modules' detach work runs (told that the process is terminating), then the
// process ends.
//
// Linux cannot end single threads of a process from outside them, so the
// others are parked instead: each gets a signal whose handler acknowledges
// and then sleeps for good with every signal blocked. Once they are parked,
// exit() runs the static destructors and the libraries' unload hooks with
// nothing else running, and the process's end takes the parked threads
// with it. As on Windows, a thread parked while it held a lock leaves that
// lock held, so detach work that needs it cannot finish; Windows then ends
// the process at once rather than hang, and so does this: the exit work has
// a generous while, after which the process ends with its exit code.
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <pthread.h>

#include "kobject.h"
#include "vz/module.h"
#include "win32/process.h"

namespace {

std::atomic<bool> g_terminating{false};
std::atomic<int> g_parked{0};

int ParkSignal()
{
    return SIGRTMIN + 3;
}

void Park(int)
{
    g_parked.fetch_add(1, std::memory_order_release);
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;)
        pause();
}

// Signals every other thread once; the count of threads newly signalled.
int SignalOthers(pid_t self, std::vector<pid_t>& signalled)
{
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return 0;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || tid <= 0 || tid == self)
            continue;
        bool seen = false;
        for (pid_t t : signalled)
            seen = seen || t == tid;
        if (seen)
            continue;
        if (syscall(SYS_tgkill, getpid(), tid, ParkSignal()) == 0) {
            signalled.push_back(static_cast<pid_t>(tid));
            ++count;
        }
    }
    closedir(dir);
    return count;
}

void ParkOtherThreads()
{
    struct sigaction sa{};
    sa.sa_handler = Park;
    sigfillset(&sa.sa_mask);
    sigaction(ParkSignal(), &sa, nullptr);
    sigset_t mine;
    sigemptyset(&mine);
    sigaddset(&mine, ParkSignal());
    pthread_sigmask(SIG_BLOCK, &mine, nullptr);

    pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    std::vector<pid_t> signalled;
    // A thread may start another while this runs: look until a pass finds
    // no new thread, then give the signalled ones a while to park (a thread
    // that blocks the signal never does; it is not waited for past that).
    for (int pass = 0; pass < 20 && SignalOthers(self, signalled) > 0; ++pass) {
    }
    const int expected = static_cast<int>(signalled.size());
    for (int i = 0; i < 2000 && g_parked.load(std::memory_order_acquire) < expected; ++i) {
        timespec tick{0, 1000000L};
        nanosleep(&tick, nullptr);
    }
}

// Exit work that has not finished by then waits on a parked thread.
constexpr time_t kExitWorkSeconds = 10;

void* ExitWatchdog(void* code)
{
    timespec left{kExitWorkSeconds, 0};
    while (nanosleep(&left, &left) != 0) {
    }
    _exit(static_cast<int>(reinterpret_cast<std::uintptr_t>(code)));
}

void StartExitWatchdog(UINT code)
{
    // Started after the others are parked, with every signal blocked, so
    // nothing parks or interrupts it.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    pthread_create(&thread, &attr, ExitWatchdog, reinterpret_cast<void*>(static_cast<std::uintptr_t>(code)));
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

} // namespace

extern "C" {

BOOL VzProcessIsTerminating(void)
{
    return g_terminating.load(std::memory_order_acquire) ? TRUE : FALSE;
}

void WINAPI ExitProcess(UINT uExitCode)
{
    bool first = !g_terminating.exchange(true, std::memory_order_acq_rel);
    if (!first) {
        // Another thread is already leaving: this one stops here.
        Park(0);
    }
    ParkOtherThreads();
    StartExitWatchdog(uExitCode);
    std::exit(static_cast<int>(uExitCode));
}

} // extern "C"
