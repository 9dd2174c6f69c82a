/*
 * Turns Sleep into a handshake between enrolled threads and a test, through one mutex-guarded
 * record. A sleeper takes a ticket, announces it and blocks; WaitBegun sees the announcement, and
 * Step or Reset releases the sleeper. Both sides wait on the same condition variable, hence
 * notify_all.
 */
#include "sleep_steps.h"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "vyr_platform.h"

namespace {

struct Steps {
    std::mutex lock;
    std::condition_variable changed;
    int begun = 0;
    int allowed = 0;
    int generation = 0; // a Reset lets every sleep of an earlier one end
    std::vector<unsigned> lengths;
};

Steps& TheSteps()
{
    // Never deleted, so a thread still waiting at process exit keeps a live mutex.
    static auto* steps = new Steps;
    return *steps;
}

thread_local bool t_enrolled = false;

} // namespace

extern "C" void WINAPI Sleep(DWORD dwMilliseconds)
{
    if (!t_enrolled) {
        using SleepFn = void(WINAPI*)(DWORD);
        // RTLD_NEXT skips this definition, which would otherwise call itself.
        static const SleepFn real = reinterpret_cast<SleepFn>(dlsym(RTLD_NEXT, "Sleep"));
        real(dwMilliseconds);
        return;
    }
    Steps& s = TheSteps();
    std::unique_lock<std::mutex> guard(s.lock);
    // Tickets start at 1: after two steps, tickets 1 and 2 pass and 3 waits.
    const int mine = ++s.begun;
    s.lengths.push_back(dwMilliseconds);
    const int generation = s.generation;
    s.changed.notify_all();
    s.changed.wait(guard, [&] { return s.generation != generation || s.allowed >= mine; });
}

namespace vzt {

void SteppedSleeps::Enroll() { t_enrolled = true; }

int SteppedSleeps::Begun()
{
    Steps& s = TheSteps();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.begun;
}

std::vector<unsigned> SteppedSleeps::Lengths()
{
    Steps& s = TheSteps();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.lengths;
}

bool SteppedSleeps::WaitBegun(int count, unsigned timeoutMs)
{
    Steps& s = TheSteps();
    std::unique_lock<std::mutex> guard(s.lock);
    return s.changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return s.begun >= count; });
}

void SteppedSleeps::Step()
{
    Steps& s = TheSteps();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.allowed;
    s.changed.notify_all();
}

void SteppedSleeps::Reset()
{
    Steps& s = TheSteps();
    std::lock_guard<std::mutex> guard(s.lock);
    // Frees current waiters although allowed drops to 0; a later sleep takes ticket 1 and waits
    // for a new Step.
    ++s.generation;
    s.begun = 0;
    s.allowed = 0;
    s.lengths.clear();
    s.changed.notify_all();
}

} // namespace vzt
