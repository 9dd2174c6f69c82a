// Inside the layer: the mutex its objects guard their state with, annotated
// for Clang's thread-safety analysis (-Wthread-safety, on whenever the
// compiler is Clang), so that "which lock guards this" is checked rather
// than only written down. Other compilers see plain std::mutex.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VZ_THREAD_ANNOTATION(x)
#endif

#define VZ_CAPABILITY(name) VZ_THREAD_ANNOTATION(capability(name))
#define VZ_SCOPED_CAPABILITY VZ_THREAD_ANNOTATION(scoped_lockable)
#define VZ_GUARDED_BY(lock) VZ_THREAD_ANNOTATION(guarded_by(lock))
#define VZ_REQUIRES(...) VZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VZ_ACQUIRE(...) VZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VZ_RELEASE(...) VZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VZ_EXCLUDES(...) VZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VZ_RETURN_CAPABILITY(lock) VZ_THREAD_ANNOTATION(lock_returned(lock))

namespace vz {

class VZ_CAPABILITY("mutex") Mutex {
public:
    void Lock() VZ_ACQUIRE() { mutex_.lock(); }
    void Unlock() VZ_RELEASE() { mutex_.unlock(); }

private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex for a scope; may let go and take it again inside it, and
// lends itself to a std::condition_variable (whose wait lets go and takes
// the mutex again before it returns, so the analysis's view stays true).
class VZ_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) VZ_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() VZ_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() VZ_RELEASE() { lock_.unlock(); }
    void Lock() VZ_ACQUIRE() { lock_.lock(); }
    std::unique_lock<std::mutex>& ForWait() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

} // namespace vz
