// Inside the pipe area: the reactor that serves every pipe socket of the
// process, and the identity of a pipe's client as the token calls see it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "kobject.h"
#include "win32/pipe.h"

namespace vz::pipe {

// One epoll thread per process. A registration is one-shot (the callback
// runs once per Arm) or edge triggered (Follow: once per change), so that a
// socket whose peer hung up (which epoll reports whatever was asked) cannot
// keep the thread spinning.
class Reactor {
public:
    using Callback = std::function<void(std::uint32_t events)>;
    static Reactor& Get();
    // Registers FD (not yet armed); the id names it from then on.
    std::uint64_t Add(int fd, Callback callback);
    // Arms FD for EVENTS (EPOLLIN, EPOLLOUT) once.
    void Arm(std::uint64_t id, int fd, std::uint32_t events);
    // Reports FD's EVENTS from now on, each time they come anew (edge
    // triggered: a hang-up, say, is reported once), with no arming between.
    void Follow(std::uint64_t id, int fd, std::uint32_t events);
    // After Remove the callback is not called again, except by a run that
    // had already started; callbacks hold weak references for that reason.
    void Remove(std::uint64_t id, int fd);
    // Runs TASK on the reactor's thread once, about MS milliseconds from
    // now. Tasks hold weak references: what they serve may be gone.
    void After(int ms, std::function<void()> task);

private:
    Reactor();
    void Run();
    // Runs the tasks that are due; the milliseconds until the next, or -1.
    int RunDueTasks();

    int epoll_ = -1;
    // Wakes the thread when a task comes that is due before its wait ends.
    int wake_ = -1;
    std::mutex lock_;
    std::uint64_t next_ = 1;
    std::unordered_map<std::uint64_t, std::shared_ptr<Callback>> callbacks_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> tasks_;
};

// Who a pipe's client is, from the socket's peer credentials.
struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
};

// The process's own identity.
Identity SelfIdentity();
// The calling thread's impersonation, set by ImpersonateNamedPipeClient.
void Impersonate(const Identity& who);

} // namespace vz::pipe

namespace vz::pipe {
// The client of the server instance PIPE; false with *ERROR set when PIPE is
// no server instance or has no client.
bool ClientOf(HANDLE pipe, Identity* who, DWORD* error);
} // namespace vz::pipe
