// Inside the time area: the clock that the system time calls read and set,
// chosen per machine root at each call. The host's clock, or the root's
// simulated clock when the root provisions one; both behind one interface,
// so that the API functions never ask which one they have.
#pragma once

#include <cstdint>
#include <memory>

#include "kobject.h"
#include "win32/systime.h"

namespace vz::systime {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr ULONGLONG kEpochDifference = 116444736000000000ull;
// What Windows reports as the clock interrupt period: 15.625 ms in 100-ns units.
constexpr DWORD kNominalIncrement = 156250;

inline ULONGLONG FileTimeFromUnixNs(int64_t ns)
{
    // Floor division, so that times before 1970 still step in 100-ns units.
    int64_t units = ns / 100 - (ns % 100 < 0 ? 1 : 0);
    return static_cast<ULONGLONG>(units + static_cast<int64_t>(kEpochDifference));
}

inline int64_t UnixNsFromFileTime(ULONGLONG ft)
{
    return (static_cast<int64_t>(ft) - static_cast<int64_t>(kEpochDifference)) * 100;
}

// Every operation returns a Win32 error code (ERROR_SUCCESS when done).
class Clock {
public:
    virtual ~Clock() = default;
    // The clock's reading, nanoseconds since 1970.
    virtual int64_t NowNs() = 0;
    virtual DWORD Step(int64_t ns) = 0;
    virtual DWORD GetAdjustment(DWORD& adjustment, DWORD& increment, BOOL& disabled) = 0;
    virtual DWORD SetAdjustment(DWORD adjustment, BOOL disabled) = 0;
    // Could this process set the clock if it enabled the time privilege?
    virtual bool MaySet() = 0;
    // The performance counter in 100-ns units, when this clock drives it
    // (the simulated clock while its true time is held or was advanced).
    virtual bool Counter(int64_t& counter) = 0;
};

// The clock of the current machine root.
std::shared_ptr<Clock> CurrentClock();
// The root's simulated clock only; null when the root has none.
std::shared_ptr<Clock> SimulatedClock();
// The host clock backend.
Clock& HostClock();

// Whether this process has enabled SeSystemtimePrivilege (process-wide, as
// the primary token is).
bool TimePrivilegeEnabled();

// UTC (nanoseconds since 1970) to local time by the machine root's zone.
int64_t LocalFromUtcNs(int64_t utcNs);

} // namespace vz::systime
