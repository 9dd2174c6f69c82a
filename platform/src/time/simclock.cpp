// The machine root's simulated clock: a record mapped from
// <root>/run/vyrzidi/simclock that every process of the root shares, and the
// clock model built on it (see vz/simclock.h).
//
// The record is a seqlock: writers (any process allowed to write the file)
// take flock on it and bump the sequence to odd while they write, back to
// even when done; readers retry while it is odd or changed under them. The
// flock goes with a writer that dies, and the next writer (or a reader that
// has waited long) finds the odd sequence and ends it.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>

#include "clock.h"
#include "kernel/internal.h"
#include "locks.h"
#include "vz/simclock.h"

namespace vz::systime {
namespace {

constexpr uint32_t kMagic = 0x4B4C4353; // "SCLK"
constexpr uint32_t kVersion = 1;
constexpr int64_t kPpbScale = 1000000000;

// The shared record. Every field is a lock-free atomic, so that the layout is
// plain memory that another process maps too.
struct Record {
    std::atomic<uint32_t> magic;
    std::atomic<uint32_t> version;
    std::atomic<uint32_t> sequence;
    std::atomic<uint32_t> replaced;   // nonzero once another record took this one's place
    std::atomic<int64_t> granularity; // tick length, 100-ns units
    std::atomic<int64_t> adjustment;  // 100-ns units added per tick
    std::atomic<int64_t> disabled;    // nominal rate (adjustment == granularity)
    std::atomic<int64_t> driftPpb;    // ticks come this much faster (parts per 1e9)
    std::atomic<int64_t> held;        // true time is heldTrueNs
    std::atomic<int64_t> heldTrueNs;
    std::atomic<int64_t> anchorTrueNs;   // the true time of a tick ...
    std::atomic<int64_t> anchorClockNs;  // ... and the clock's reading from that tick on
    std::atomic<int64_t> counterShiftNs; // counter = (held ? heldTrueNs : monotonic) + shift
    std::atomic<int64_t> lastSetTrueNs;  // when a program last set the clock or an adjustment (0: never)
    std::atomic<int64_t> increment;      // the nominal adjustment (100-ns units); 0: the granularity
};
static_assert(std::atomic<int64_t>::is_always_lock_free);
constexpr size_t kRecordSize = 4096;
static_assert(sizeof(Record) <= kRecordSize);

// A consistent copy of the record's parameters.
struct Params {
    int64_t granularity = kNominalIncrement;
    int64_t adjustment = kNominalIncrement;
    int64_t disabled = 1;
    int64_t driftPpb = 0;
    int64_t held = 0;
    int64_t heldTrueNs = 0;
    int64_t anchorTrueNs = 0;
    int64_t anchorClockNs = 0;
    int64_t counterShiftNs = 0;
    int64_t lastSetTrueNs = 0;
    int64_t increment = kNominalIncrement;
};

int64_t RealtimeNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t MonotonicNs()
{
    timespec now = MonotonicNow();
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

__int128 FloorDiv(__int128 a, __int128 b)
{
    __int128 q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

__int128 CeilDiv(__int128 a, __int128 b)
{
    return -FloorDiv(-a, b);
}

// ---- the model ---------------------------------------------------------------
// Ticks come every granularity x 100 ns of clock time, which the drift maps
// to true time: a tick period of granularity x 100 / (1 + drift) true ns.
// Each tick adds granularity x 100 ns scaled by adjustment / increment, so
// the adjustment sets the rate and the granularity only how often the
// reading moves (with the two equal, as on Windows, a tick adds the
// adjustment itself).

int64_t TrueNow(const Params& p)
{
    return p.held ? p.heldTrueNs : RealtimeNs();
}

// Whole ticks in DT true ns after the anchor (negative when the host clock
// went back past it).
int64_t TicksIn(const Params& p, int64_t dt)
{
    return static_cast<int64_t>(FloorDiv(static_cast<__int128>(dt) * (kPpbScale + p.driftPpb),
                                         static_cast<__int128>(p.granularity) * 100 * kPpbScale));
}

// What TICKS ticks add to the reading, in ns.
int64_t Gain(const Params& p, int64_t ticks)
{
    return static_cast<int64_t>(
        FloorDiv(static_cast<__int128>(ticks) * p.granularity * 100 * p.adjustment, p.increment));
}

int64_t ClockAt(const Params& p, int64_t trueNs)
{
    return p.anchorClockNs + Gain(p, TicksIn(p, trueNs - p.anchorTrueNs));
}

// Moves the anchor to the last tick at or before TRUENS, so that parameters
// changed now take effect from there on and the reading does not jump.
void Reanchor(Params& p, int64_t trueNs)
{
    int64_t ticks = TicksIn(p, trueNs - p.anchorTrueNs);
    p.anchorClockNs += Gain(p, ticks);
    p.anchorTrueNs += static_cast<int64_t>(
        CeilDiv(static_cast<__int128>(ticks) * p.granularity * 100 * kPpbScale, kPpbScale + p.driftPpb));
}

// ---- the mapping ---------------------------------------------------------------

class Mapping {
public:
    Mapping(int fd, Record* record, bool writable, const struct stat& st, std::string path)
        : fd_(fd), record_(record), writable_(writable), dev_(st.st_dev), ino_(st.st_ino), path_(std::move(path))
    {
    }
    ~Mapping()
    {
        munmap(record_, kRecordSize);
        close(fd_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    bool Same(const std::string& path, const struct stat& st) const
    {
        return path == path_ && st.st_dev == dev_ && st.st_ino == ino_;
    }
    bool Writable() const { return writable_; }
    const std::string& Path() const { return path_; }
    bool Replaced() const { return record_->replaced.load(std::memory_order_acquire) != 0; }

    Params Read() const
    {
        for (int spins = 0;; ++spins) {
            uint32_t before = record_->sequence.load(std::memory_order_acquire);
            if (before & 1u) {
                if (spins > 100000)
                    EndDeadWrite();
                sched_yield();
                continue;
            }
            Params p = Load();
            if (record_->sequence.load(std::memory_order_relaxed) == before)
                return p;
        }
    }

    // Runs CHANGE on the current parameters under the writers' lock and
    // publishes the result. False (ERROR_ACCESS_DENIED) when this process
    // may not write the record.
    template <class F> DWORD Update(F change)
    {
        if (!writable_)
            return ERROR_ACCESS_DENIED;
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR)
                return ErrorFromErrno(errno);
        }
        Params p = Load();
        DWORD error = change(p);
        if (error == ERROR_SUCCESS) {
            uint32_t seq = record_->sequence.load(std::memory_order_relaxed);
            // An odd sequence here is a writer that died mid-write: this write ends it.
            uint32_t odd = seq | 1u;
            record_->sequence.store(odd, std::memory_order_relaxed);
            Store(p);
            record_->sequence.store(odd + 1, std::memory_order_release);
        }
        flock(fd_, LOCK_UN);
        return error;
    }

private:
    // Acquire loads and release stores keep the parameters between the two
    // sequence counts of a seqlock without fences, which ThreadSanitizer
    // cannot follow: no parameter load moves past the second count's load,
    // and no store moves before the odd count's store.
    Params Load() const
    {
        Params p;
        p.granularity = record_->granularity.load(std::memory_order_acquire);
        p.adjustment = record_->adjustment.load(std::memory_order_acquire);
        p.disabled = record_->disabled.load(std::memory_order_acquire);
        p.driftPpb = record_->driftPpb.load(std::memory_order_acquire);
        p.held = record_->held.load(std::memory_order_acquire);
        p.heldTrueNs = record_->heldTrueNs.load(std::memory_order_acquire);
        p.anchorTrueNs = record_->anchorTrueNs.load(std::memory_order_acquire);
        p.anchorClockNs = record_->anchorClockNs.load(std::memory_order_acquire);
        p.counterShiftNs = record_->counterShiftNs.load(std::memory_order_acquire);
        p.lastSetTrueNs = record_->lastSetTrueNs.load(std::memory_order_acquire);
        p.increment = record_->increment.load(std::memory_order_acquire);
        if (p.granularity <= 0)
            p.granularity = kNominalIncrement;
        if (p.increment <= 0)
            p.increment = p.granularity;
        return p;
    }

    void Store(const Params& p)
    {
        record_->granularity.store(p.granularity, std::memory_order_release);
        record_->adjustment.store(p.adjustment, std::memory_order_release);
        record_->disabled.store(p.disabled, std::memory_order_release);
        record_->driftPpb.store(p.driftPpb, std::memory_order_release);
        record_->held.store(p.held, std::memory_order_release);
        record_->heldTrueNs.store(p.heldTrueNs, std::memory_order_release);
        record_->anchorTrueNs.store(p.anchorTrueNs, std::memory_order_release);
        record_->anchorClockNs.store(p.anchorClockNs, std::memory_order_release);
        record_->counterShiftNs.store(p.counterShiftNs, std::memory_order_release);
        record_->lastSetTrueNs.store(p.lastSetTrueNs, std::memory_order_release);
    }

    // A reader that has seen an odd sequence for long: once the writers' lock
    // is free, nobody is writing, and the odd count is a dead writer's.
    void EndDeadWrite() const
    {
        if (!writable_ || flock(fd_, LOCK_EX) != 0)
            return;
        uint32_t seq = record_->sequence.load(std::memory_order_relaxed);
        if (seq & 1u)
            record_->sequence.store(seq + 1, std::memory_order_release);
        flock(fd_, LOCK_UN);
    }

    int fd_;
    Record* record_;
    bool writable_;
    dev_t dev_;
    ino_t ino_;
    std::string path_;
};

std::shared_ptr<Mapping> MapRecord(const std::string& path, const struct stat& st)
{
    bool writable = true;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        writable = false;
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0)
        return nullptr;
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || opened.st_size < static_cast<off_t>(kRecordSize) || opened.st_ino != st.st_ino) {
        close(fd);
        return nullptr;
    }
    void* at = mmap(nullptr, kRecordSize, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    auto* record = static_cast<Record*>(at);
    if (record->magic.load(std::memory_order_acquire) != kMagic ||
        record->version.load(std::memory_order_relaxed) != kVersion) {
        munmap(at, kRecordSize);
        close(fd);
        return nullptr;
    }
    return std::make_shared<Mapping>(fd, record, writable, opened, path);
}

// ---- the backend ----------------------------------------------------------------

class SimClock final : public Clock {
public:
    explicit SimClock(std::shared_ptr<Mapping> mapping) : mapping_(std::move(mapping)) {}

    Mapping& Map() { return *mapping_; }

    int64_t NowNs() override
    {
        Params p = mapping_->Read();
        return ClockAt(p, TrueNow(p));
    }

    DWORD Step(int64_t ns) override
    {
        return mapping_->Update([&](Params& p) {
            // The tick schedule goes on; only the reading moves.
            p.lastSetTrueNs = TrueNow(p);
            Reanchor(p, p.lastSetTrueNs);
            p.anchorClockNs = ns;
            return static_cast<DWORD>(ERROR_SUCCESS);
        });
    }

    DWORD GetAdjustment(DWORD& adjustment, DWORD& increment, BOOL& disabled) override
    {
        Params p = mapping_->Read();
        adjustment = static_cast<DWORD>(p.adjustment);
        increment = static_cast<DWORD>(p.increment);
        disabled = p.disabled ? TRUE : FALSE;
        return ERROR_SUCCESS;
    }

    DWORD SetAdjustment(DWORD adjustment, BOOL disabled) override
    {
        return mapping_->Update([&](Params& p) {
            const int64_t now = TrueNow(p);
            Reanchor(p, now);
            // Handing the rate back is no correction.
            if (!disabled)
                p.lastSetTrueNs = now;
            p.disabled = disabled ? 1 : 0;
            p.adjustment = disabled ? p.increment : static_cast<int64_t>(adjustment);
            return static_cast<DWORD>(ERROR_SUCCESS);
        });
    }

    bool MaySet() override { return mapping_->Writable() && access(mapping_->Path().c_str(), W_OK) == 0; }

    bool Counter(int64_t& counter) override
    {
        Params p = mapping_->Read();
        int64_t base = p.held ? p.heldTrueNs : MonotonicNs();
        counter = static_cast<int64_t>(FloorDiv(static_cast<__int128>(base) + p.counterShiftNs, 100));
        return true;
    }

private:
    std::shared_ptr<Mapping> mapping_;
};

// The last root's clock, kept while its record stays the same file. The
// system time is read in tight loops (the wait for the next tick), so a read
// costs no system call: a record replaced through Provision says so in its
// mapping, and the path is looked at again only when the root changes or
// kRecheckNs has passed (for a record removed or replaced by other means).
constexpr int64_t kRecheckNs = 250000000;

struct Cache {
    Mutex cacheLock;
    std::shared_ptr<SimClock> clock VZ_GUARDED_BY(cacheLock);
    std::string path VZ_GUARDED_BY(cacheLock);
    int64_t checkedNs VZ_GUARDED_BY(cacheLock) = 0;
};

Cache& TheCache()
{
    static auto* cache = new Cache;
    return *cache;
}

int64_t CoarseNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::shared_ptr<SimClock> RootSimClock()
{
    std::string path = RootPath("run/vyrzidi/simclock");
    auto& cache = TheCache();
    MutexLock guard(cache.cacheLock);
    const int64_t now = CoarseNs();
    if (cache.clock && cache.path == path && !cache.clock->Map().Replaced() && now - cache.checkedNs < kRecheckNs)
        return cache.clock;
    cache.path = path;
    cache.checkedNs = now;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        cache.clock.reset();
        return nullptr;
    }
    if (cache.clock && cache.clock->Map().Same(path, st))
        return cache.clock;
    auto mapping = MapRecord(path, st);
    cache.clock = mapping ? std::make_shared<SimClock>(std::move(mapping)) : nullptr;
    return cache.clock;
}

} // namespace

std::shared_ptr<Clock> SimulatedClock()
{
    return RootSimClock();
}

std::shared_ptr<Clock> CurrentClock()
{
    if (auto sim = RootSimClock())
        return sim;
    static auto* host = new std::shared_ptr<Clock>(&HostClock(), [](Clock*) {});
    return *host;
}

// ---- the helpers for tests and tools ------------------------------------------------

namespace {

bool Change(const std::function<DWORD(Params&)>& change)
{
    auto clock = RootSimClock();
    return clock && clock->Map().Update(change) == ERROR_SUCCESS;
}

bool SetError(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace
} // namespace vz::systime

namespace vz::simclock {

using systime::Params;

std::string RecordPath()
{
    return RootPath("run/vyrzidi/simclock");
}

std::string ZonePath()
{
    return RootPath("etc/vyrzidi/timezone");
}

bool Provision(const Settings& settings, std::string* error)
{
    if (settings.granularity < 1 || settings.granularity > 10000000)
        return systime::SetError(error, "granularity out of range (1 to 10000000 x 100 ns)");
    if (settings.increment > 10000000)
        return systime::SetError(error, "increment out of range (1 to 10000000 x 100 ns)");
    if (!(std::fabs(settings.driftPpm) < 100000.0))
        return systime::SetError(error, "drift out of range (below 100000 ppm)");
    std::string path = RecordPath();
    if (!CreateRootDirs(path))
        return systime::SetError(error, "cannot create the folder of " + path + ": " + std::strerror(errno));
    // Written whole under a temporary name and renamed into place, so that no
    // process maps a record half made; processes holding the old one notice
    // the new file at their next call.
    std::string temp = path + ".new." + std::to_string(getpid());
    int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return systime::SetError(error, "cannot create " + temp + ": " + std::strerror(errno));
    if (ftruncate(fd, static_cast<off_t>(systime::kRecordSize)) != 0) {
        int err = errno;
        close(fd);
        unlink(temp.c_str());
        return systime::SetError(error, "cannot size " + temp + ": " + std::strerror(err));
    }
    void* at = mmap(nullptr, systime::kRecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) {
        int err = errno;
        close(fd);
        unlink(temp.c_str());
        return systime::SetError(error, "cannot map " + temp + ": " + std::strerror(err));
    }
    auto* record = new (at) systime::Record{};
    int64_t realtime = systime::RealtimeNs();
    int64_t start = settings.held && settings.startTrueNs != 0 ? settings.startTrueNs : realtime;
    Params p;
    p.granularity = settings.granularity;
    p.increment = settings.increment ? settings.increment : settings.granularity;
    p.adjustment = p.increment;
    p.disabled = 1;
    p.driftPpb = std::llround(settings.driftPpm * 1000.0);
    p.held = settings.held ? 1 : 0;
    p.heldTrueNs = start;
    p.anchorTrueNs = start;
    p.anchorClockNs = start + settings.offsetNs;
    // The counter starts where the monotonic clock is, held or not.
    p.counterShiftNs = settings.held ? systime::MonotonicNs() - start : 0;
    record->granularity.store(p.granularity);
    record->adjustment.store(p.adjustment);
    record->disabled.store(p.disabled);
    record->driftPpb.store(p.driftPpb);
    record->held.store(p.held);
    record->heldTrueNs.store(p.heldTrueNs);
    record->anchorTrueNs.store(p.anchorTrueNs);
    record->anchorClockNs.store(p.anchorClockNs);
    record->counterShiftNs.store(p.counterShiftNs);
    record->lastSetTrueNs.store(0);
    record->increment.store(p.increment);
    record->sequence.store(0);
    record->version.store(systime::kVersion);
    record->magic.store(systime::kMagic, std::memory_order_release);
    munmap(at, systime::kRecordSize);
    close(fd);
    // The record being replaced, held open across the rename so that its
    // readers can be told (they do not look at the path on every read).
    int oldFd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(temp.c_str());
        if (oldFd >= 0)
            close(oldFd);
        return systime::SetError(error, "cannot install " + path + ": " + std::strerror(err));
    }
    if (oldFd >= 0) {
        struct stat old {};
        if (fstat(oldFd, &old) == 0 && old.st_size >= static_cast<off_t>(systime::kRecordSize)) {
            void* oldAt = mmap(nullptr, systime::kRecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, oldFd, 0);
            if (oldAt != MAP_FAILED) {
                static_cast<systime::Record*>(oldAt)->replaced.store(1, std::memory_order_release);
                munmap(oldAt, systime::kRecordSize);
            }
        }
        close(oldFd);
    }
    return true;
}

bool Present()
{
    return systime::RootSimClock() != nullptr;
}

bool Read(Reading& reading)
{
    auto clock = systime::RootSimClock();
    if (!clock)
        return false;
    Params p = clock->Map().Read();
    reading.trueNs = systime::TrueNow(p);
    reading.clockNs = systime::ClockAt(p, reading.trueNs);
    reading.errorNs = reading.clockNs - reading.trueNs;
    systime::Params atTick = p;
    systime::Reanchor(atTick, reading.trueNs);
    reading.tickTrueNs = atTick.anchorTrueNs;
    reading.lastSetTrueNs = p.lastSetTrueNs;
    reading.adjustment = static_cast<uint32_t>(p.adjustment);
    reading.increment = static_cast<uint32_t>(p.increment);
    reading.disabled = p.disabled != 0;
    reading.driftPpm = static_cast<double>(p.driftPpb) / 1000.0;
    reading.held = p.held != 0;
    return true;
}

bool SetOffset(int64_t ns)
{
    return systime::Change([&](Params& p) {
        int64_t now = systime::TrueNow(p);
        systime::Reanchor(p, now);
        // The reading at NOW becomes true + NS: the anchor tick is at or
        // before NOW, and no tick falls between.
        p.anchorClockNs = now + ns;
        return static_cast<DWORD>(ERROR_SUCCESS);
    });
}

bool SetDrift(double ppm)
{
    if (!(std::fabs(ppm) < 100000.0))
        return false;
    return systime::Change([&](Params& p) {
        systime::Reanchor(p, systime::TrueNow(p));
        p.driftPpb = std::llround(ppm * 1000.0);
        return static_cast<DWORD>(ERROR_SUCCESS);
    });
}

bool Hold(bool held)
{
    return systime::Change([&](Params& p) {
        if ((p.held != 0) == held)
            return static_cast<DWORD>(ERROR_SUCCESS);
        int64_t mono = systime::MonotonicNs();
        int64_t realtime = systime::RealtimeNs();
        int64_t trueNow = p.held ? p.heldTrueNs : realtime;
        systime::Reanchor(p, trueNow);
        if (held) {
            // True time stays where the host clock is: nothing moves.
            p.heldTrueNs = realtime;
            p.counterShiftNs = mono + p.counterShiftNs - realtime;
        } else {
            // True time jumps from the held time to the host's; the anchor
            // moves with it, so the reading and the tick phase carry on, and
            // the counter goes on from where the held time left it.
            p.anchorTrueNs += realtime - p.heldTrueNs;
            p.counterShiftNs = p.heldTrueNs + p.counterShiftNs - mono;
        }
        p.held = held ? 1 : 0;
        return static_cast<DWORD>(ERROR_SUCCESS);
    });
}

bool Advance(int64_t ns)
{
    if (ns < 0)
        return false;
    return systime::Change([&](Params& p) {
        if (!p.held)
            return static_cast<DWORD>(ERROR_INVALID_FUNCTION);
        p.heldTrueNs += ns;
        return static_cast<DWORD>(ERROR_SUCCESS);
    });
}

bool SetZone(const std::string& keyName, std::string* error)
{
    std::string path = ZonePath();
    if (keyName.empty()) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            return systime::SetError(error, "cannot remove " + path + ": " + std::strerror(errno));
        return true;
    }
    if (keyName.find('\n') != std::string::npos || keyName.find('\\') != std::string::npos)
        return systime::SetError(error, "not a time zone key name: " + keyName);
    if (!CreateRootDirs(path))
        return systime::SetError(error, "cannot create the folder of " + path + ": " + std::strerror(errno));
    std::ofstream out(path, std::ios::trunc);
    out << keyName << "\n";
    out.close();
    if (!out)
        return systime::SetError(error, "cannot write " + path);
    return true;
}

} // namespace vz::simclock
