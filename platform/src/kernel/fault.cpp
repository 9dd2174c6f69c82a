// Test-only fault injection: chosen platform calls fail on demand. Every
// fault point sits on a path the product runs, so a check with nothing armed
// costs one relaxed load and nothing else.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "internal.h"
#include "locks.h"
#include "vz/fault.h"

namespace {

struct Fault {
    DWORD error = 0;
    DWORD count = 0;
    DWORD skip = 0;
};

struct Faults {
    vz::Mutex pointsLock;
    Fault points[VZ_FAULT_COUNT] VZ_GUARDED_BY(pointsLock);
};

// How many points have a fault to give. Relaxed: a test arms a point before
// it starts what should fail, and that start (a thread, a process, a call on
// the same thread) already orders the two.
std::atomic<int> g_armedPoints{0};

Faults& TheFaults()
{
    static auto* faults = new Faults;
    return *faults;
}

const char* const kPointNames[VZ_FAULT_COUNT] = {"thread",     "event",       "mutex",    "regwrite",
                                                 "port",       "setupcomm",   "timepriv", "pipe",
                                                 "commconfig", "connectpipe", "revert",   "lookupsid"};

bool ParseNumber(const std::string& text, DWORD& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (*end != '\0')
        return false;
    value = static_cast<DWORD>(v);
    return true;
}

// Changes one point and keeps the count of armed points.
void SetPointLocked(Faults& faults, int point, const Fault& fault) VZ_REQUIRES(faults.pointsLock)
{
    bool was = faults.points[point].count > 0;
    bool is = fault.count > 0;
    faults.points[point] = fault;
    if (was != is)
        g_armedPoints.fetch_add(is ? 1 : -1, std::memory_order_relaxed);
}

// "point:error[:count[:skip]],..." with COUNT 1 and SKIP 0 when left out.
// Entries that do not parse are ignored.
void ArmFromEnvironment(Faults& faults)
{
    vz::MutexLock guard(faults.pointsLock);
    const char* setting = std::getenv("VYRZIDI_FAULTS");
    if (!setting)
        return;
    std::string text(setting);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        std::string entry = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? text.size() + 1 : comma + 1;
        std::string fields[4];
        int n = 0;
        for (std::size_t pos = 0; n < 4;) {
            std::size_t colon = entry.find(':', pos);
            fields[n++] = entry.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
            if (colon == std::string::npos)
                break;
            pos = colon + 1;
        }
        int point = -1;
        for (int i = 0; i < VZ_FAULT_COUNT; ++i) {
            if (fields[0] == kPointNames[i])
                point = i;
        }
        Fault fault;
        fault.count = 1;
        if (point < 0 || n < 2 || !ParseNumber(fields[1], fault.error))
            continue;
        if (n >= 3 && !ParseNumber(fields[2], fault.count))
            continue;
        if (n >= 4 && !ParseNumber(fields[3], fault.skip))
            continue;
        SetPointLocked(faults, point, fault);
    }
}

// Armed as the layer loads, before a program's own code runs, so that the
// check itself never needs to ask whether this has happened.
__attribute__((constructor)) void ArmAtLoad()
{
    ArmFromEnvironment(TheFaults());
}

} // namespace

extern "C" void VzInjectFault(VzFaultPoint point, DWORD error, DWORD count, DWORD skip)
{
    if (point < 0 || point >= VZ_FAULT_COUNT)
        return;
    auto& faults = TheFaults();
    vz::MutexLock guard(faults.pointsLock);
    SetPointLocked(faults, point, count ? Fault{error, count, skip} : Fault{});
}

namespace vz {

bool FaultHit(VzFaultPoint point, DWORD* error)
{
    if (g_armedPoints.load(std::memory_order_relaxed) == 0)
        return false;
    if (point < 0 || point >= VZ_FAULT_COUNT)
        return false;
    auto& faults = TheFaults();
    vz::MutexLock guard(faults.pointsLock);
    Fault fault = faults.points[point];
    if (fault.count == 0)
        return false;
    if (fault.skip > 0) {
        --faults.points[point].skip;
        return false;
    }
    --fault.count;
    SetPointLocked(faults, point, fault);
    *error = fault.error;
    return true;
}

} // namespace vz

extern "C" BOOL VzFaultHit(VzFaultPoint point)
{
    DWORD error = ERROR_SUCCESS;
    if (!vz::FaultHit(point, &error))
        return FALSE;
    SetLastError(error);
    return TRUE;
}
