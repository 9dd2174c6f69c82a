// The simulated system clock of a machine root, for tests and tools.
//
// When the root has one (<root>/run/vyrzidi/simclock), every process of the
// root reads and sets it through the ordinary system time calls instead of
// the host clock. It is modelled as Windows keeps time: the clock advances in
// ticks, one every granularity of true time (scaled by the drift), and each
// tick adds the adjustment in force. True time is the host's clock, or, while
// held, a time that only Advance moves (the performance counter follows it).
#pragma once

#include <cstdint>
#include <string>

namespace vz::simclock {

struct Settings {
    int64_t offsetNs = 0;          // the clock starts at true time + offset
    double driftPpm = 0;           // +50: the clock runs 50 ppm fast
    uint32_t granularity = 156250; // tick length in 100-ns units
    // The nominal adjustment (100-ns units), which the time adjustment calls
    // report and against which an adjustment sets the rate; 0: the
    // granularity, as on Windows. A fine granularity with the increment of
    // 156250 keeps Windows' adjustment units while the reading moves often.
    uint32_t increment = 0;
    bool held = false;             // true time held (moved by Advance only)
    int64_t startTrueNs = 0;       // held true time to start from; 0: now
};

struct Reading {
    int64_t trueNs = 0;      // true time, ns since 1970 (UTC)
    int64_t clockNs = 0;     // what the system time calls read, ns since 1970
    int64_t errorNs = 0;     // clockNs - trueNs
    // The true time of the clock's last tick: clockNs - tickTrueNs is the
    // clock's own error, without the part that its granularity adds.
    int64_t tickTrueNs = 0;
    // The true time at which a program last set the clock or put an
    // adjustment in force through the system time calls (0: never; handing
    // the rate back is not counted): how long after the second mark the clock
    // is corrected.
    int64_t lastSetTrueNs = 0;
    uint32_t adjustment = 0; // 100-ns units added per tick
    uint32_t increment = 0;  // the tick length (the nominal adjustment)
    bool disabled = true;    // the nominal rate (no adjustment in force)
    double driftPpm = 0;
    bool held = false;
};

// The record's and the zone file's paths in the current root.
std::string RecordPath();
std::string ZonePath();

// Makes (or replaces) the root's simulated clock. False, with ERROR, when
// the record cannot be written or a setting is out of range (granularity 1
// to 10000000, |drift| below 100000 ppm).
bool Provision(const Settings& settings, std::string* error = nullptr);
// Whether the current root has a simulated clock.
bool Present();
// False when the root has none.
bool Read(Reading& reading);

// Each false when the root has no simulated clock (or cannot be written).
bool SetOffset(int64_t ns); // steps the clock to true time + NS
bool SetDrift(double ppm);  // re-anchored: nothing jumps
bool Hold(bool held);       // holding keeps true time where it is now
bool Advance(int64_t ns);   // moves held true time (NS >= 0); false unless held

// The root's time zone: a Windows zone key name ("W. Europe Standard Time",
// "UTC") from the root's registry time zone database. An empty name removes
// the file, so that the host's zone applies again.
bool SetZone(const std::string& keyName, std::string* error = nullptr);

} // namespace vz::simclock
