// The pipe area's epoll thread: accepts clients and completes overlapped
// operations for every pipe socket of the process, and runs its few timed
// tasks (clients that never ask, a pause when descriptors run out).
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "pipes.h"

namespace vz::pipe {

namespace {
// The wake descriptor's id; registrations count from 1.
constexpr std::uint64_t kWakeId = 0;
} // namespace

// Ties each registered descriptor to a callback through a numeric id that epoll carries in its
// event data. Add stores the callback and registers the descriptor, Arm requests one report, and
// the detached thread in Run looks up the id and makes the call outside the lock.
Reactor& Reactor::Get()
{
    // Never destroyed: the thread runs until the process ends.
    static auto* reactor = new Reactor;
    return *reactor;
}

Reactor::Reactor() : epoll_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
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
    // Nothing asked for: disarmed (a hang-up is reported whatever is asked).
    ev.events = events ? events | EPOLLRDHUP | EPOLLONESHOT : EPOLLONESHOT;
    ev.data.u64 = id;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
}

void Reactor::Follow(std::uint64_t id, int fd, std::uint32_t events)
{
    epoll_event ev{};
    ev.events = events | EPOLLRDHUP | EPOLLET;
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

void Reactor::After(int ms, std::function<void()> task)
{
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool first;
    {
        std::lock_guard<std::mutex> guard(lock_);
        first = tasks_.empty() || due < tasks_.begin()->first;
        tasks_.emplace(due, std::move(task));
    }
    if (first) {
        std::uint64_t one = 1;
        ssize_t n = write(wake_, &one, sizeof one);
        (void)n;
    }
}

int Reactor::RunDueTasks()
{
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (tasks_.empty())
                return -1;
            auto now = std::chrono::steady_clock::now();
            auto first = tasks_.begin();
            if (first->first > now) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first->first - now).count();
                return static_cast<int>(left) + 1;
            }
            task = std::move(first->second);
            tasks_.erase(first);
        }
        task();
    }
}

void Reactor::Run()
{
    epoll_event events[32];
    for (;;) {
        int timeout = RunDueTasks();
        int n = epoll_wait(epoll_, events, 32, timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeId) {
                std::uint64_t count;
                ssize_t got = read(wake_, &count, sizeof count);
                (void)got;
                continue;
            }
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
