// The pipe area's epoll thread: accepts clients and completes overlapped
// operations for every pipe socket of the process.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "pipes.h"

namespace vz::pipe {

// Ties each registered descriptor to a callback through a numeric id that epoll carries in its
// event data. Add stores the callback and registers the descriptor, Arm requests one report, and
// the detached thread in Run looks up the id and makes the call outside the lock.
Reactor& Reactor::Get()
{
    // Never destroyed: the thread runs until the process ends.
    static auto* reactor = new Reactor;
    return *reactor;
}

Reactor::Reactor() : epoll_(epoll_create1(EPOLL_CLOEXEC))
{
    std::thread([this] { Run(); }).detach();
}

std::uint64_t Reactor::Add(int fd, Callback callback)
{
    std::uint64_t id;
    {
        // Stored before epoll learns the id, so an early event already finds its callback.
        std::lock_guard<std::mutex> guard(lock_);
        id = next_++;
        callbacks_.emplace(id, std::make_shared<Callback>(std::move(callback)));
    }
    epoll_event ev{};
    ev.events = EPOLLONESHOT;
    ev.data.u64 = id;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    return id;
}

void Reactor::Arm(std::uint64_t id, int fd, std::uint32_t events)
{
    epoll_event ev{};
    ev.events = events | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
}

void Reactor::Remove(std::uint64_t id, int fd)
{
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    // Declared before the guard and so destroyed after the unlock: a callback's destructor may
    // then call the reactor without deadlocking on lock_.
    std::shared_ptr<Callback> gone;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = callbacks_.find(id);
    if (it != callbacks_.end()) {
        gone = std::move(it->second);
        callbacks_.erase(it);
    }
}

void Reactor::Run()
{
    epoll_event events[32];
    for (;;) {
        int n = epoll_wait(epoll_, events, 32, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            // This shared copy keeps the callback alive if Remove erases its entry during the
            // call.
            std::shared_ptr<Callback> callback;
            {
                std::lock_guard<std::mutex> guard(lock_);
                auto it = callbacks_.find(events[i].data.u64);
                if (it != callbacks_.end())
                    callback = it->second;
            }
            if (callback)
                (*callback)(events[i].events);
        }
    }
}

} // namespace vz::pipe
