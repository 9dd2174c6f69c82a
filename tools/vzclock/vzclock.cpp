// vzclock: shows and steers the simulated system clock of a machine root.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vz/simclock.h"

namespace {

// Runs one vzclock command in two phases. The main loop first turns the whole command line into
// settings and optional requests, touching no clock; then the requests run in a fixed order,
// whatever their order on the command line: provision, zone, hold or release, offset, drift,
// advance. The first failure ends the run with status 1 and leaves the earlier steps in place. A
// run that gets through them takes a fresh reading, which Show prints as text or JSON. The machine
// root travels in the environment variable VYRZIDI_ROOT, so it is set before the first simclock
// call.
const char* const kUsage = R"(Usage: vzclock [--root DIR] [options]

Shows the simulated system clock of the machine root DIR (default:
$VYRZIDI_ROOT, else /): its reading, the true time, the error between them,
the adjustment in force and the rate it means, and the drift. Every process
of that root reads and sets this clock through the system time calls.

  --json               the reading as one JSON object
  --provision          makes (or replaces) the root's simulated clock, with
    --offset-ms N        the clock's start offset from true time (default 0)
    --drift-ppm X        its drift, + runs fast (default 0)
    --granularity-us N   its tick length (default 15625 = 15.625 ms)
    --increment N        the nominal adjustment, 100-ns units per tick of
                         15.625 ms, that the adjustment calls report and
                         count in (default: the granularity; 156250 keeps
                         Windows' units with a fine granularity)
    --held               true time held, moved by --advance-ms only
  --set-offset-ms N    steps the clock to true time + N ms
  --set-drift-ppm X    changes the drift (nothing jumps)
  --hold, --release    holds true time where it is / gives it back to the host
  --advance-ms N       moves held true time on by N ms
  --zone KEYNAME       the root's time zone, a Windows zone key name from the
                       root's registry ("W. Europe Standard Time", "UTC");
                       "" returns to the host's zone

Exit status: 0 done, 1 no simulated clock or a change failed, 2 bad usage.
)";

// Takes TEXT only if strtod uses all of it: "2.5" passes, "2.5ms" stops at the m and fails.
bool ParseDouble(const std::string& text, double& value)
{
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // On empty text strtod leaves end on the terminator, so emptiness needs its own test; isfinite
    // turns away "inf" and "nan", which strtod accepts.
    return !text.empty() && *end == '\0' && std::isfinite(value);
}

std::string FormatTime(int64_t ns)
{
    // Division truncates toward zero, so a time before 1970 goes one second lower to keep the
    // fraction positive: -1 ns gives second -1 and fraction 999999999, shown as 23:59:59.999999999
    // on 1969-12-31.
    int64_t seconds = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
    int64_t fraction = ns - seconds * 1000000000;
    time_t t = static_cast<time_t>(seconds);
    tm parts{};
    gmtime_r(&t, &parts);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%09" PRId64 " UTC", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
    return buffer;
}

// The first line of the zone file, or "" when the file cannot be opened; Show prints the empty
// name as the host's zone.
std::string Zone()
{
    std::ifstream in(vz::simclock::ZonePath());
    std::string name;
    if (in)
        std::getline(in, name);
    return name;
}

// The rate the adjustment in force gives, in ppm against the nominal one.
double RatePpm(const vz::simclock::Reading& r)
{
    // The increment must not be 0. An adjustment of 156257 against an increment of 156250 gives 7
    // / 156250, or +44.8 ppm.
    return (static_cast<double>(r.adjustment) / static_cast<double>(r.increment) - 1.0) * 1e6;
}

void Show(const vz::simclock::Reading& r, bool json)
{
    std::string zone = Zone();
    if (json) {
        // The ordered type keeps the keys in the order written here; rates are rounded to three
        // decimals, as in the text form.
        const nlohmann::ordered_json j = {{"clock_ns", r.clockNs},
                                          {"true_ns", r.trueNs},
                                          {"error_ns", r.errorNs},
                                          {"adjustment", r.adjustment},
                                          {"increment", r.increment},
                                          {"disabled", static_cast<bool>(r.disabled)},
                                          {"rate_ppm", std::round(RatePpm(r) * 1000) / 1000},
                                          {"drift_ppm", std::round(r.driftPpm * 1000) / 1000},
                                          {"held", static_cast<bool>(r.held)},
                                          {"zone", zone}};
        // An indent of -1 keeps the object on one line for programs that read by line. The zone
        // comes from a file and may hold bytes that are not UTF-8; the replace handler substitutes
        // them where dump would otherwise throw.
        std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
        return;
    }
    std::printf("clock       %s\n", FormatTime(r.clockNs).c_str());
    std::printf("true        %s (%s)\n", FormatTime(r.trueNs).c_str(), r.held ? "held" : "host clock");
    std::printf("error       %+.6f ms\n", static_cast<double>(r.errorNs) / 1e6);
    std::printf("adjustment  %u per tick of %u x 100 ns (%s, %+.3f ppm)\n", r.adjustment, r.increment,
                r.disabled ? "nominal" : "in force", RatePpm(r));
    std::printf("drift       %+.3f ppm\n", r.driftPpm);
    std::printf("zone        %s\n", zone.empty() ? "(the host's)" : zone.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    bool json = false;
    bool provision = false;
    vz::simclock::Settings settings;
    // Optional, because 0 is a real request: --set-drift-ppm 0 stops the drift, while leaving the
    // option out changes nothing. Likewise an empty zone name differs from no --zone.
    std::optional<double> setOffsetMs, setDriftPpm, advanceMs;
    std::optional<bool> hold;
    std::optional<std::string> zone;

    // A usage error found here ends the run with 2 before anything has been changed, even if valid
    // options came earlier.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--json") {
            json = true;
            continue;
        }
        if (arg == "--provision") {
            provision = true;
            continue;
        }
        if (arg == "--held") {
            settings.held = true;
            continue;
        }
        // One variable serves both options, so the last one given wins.
        if (arg == "--hold" || arg == "--release") {
            hold = arg == "--hold";
            continue;
        }
        // Options without a value have been dealt with above; from here on the next argument is
        // the value, even if it starts with a dash, as in --set-offset-ms -4.
        if (i + 1 >= argc) {
            std::cerr << "vzclock: " << arg << " needs a value (see --help)\n";
            return 2;
        }
        std::string value = argv[++i];
        double number = 0;
        // Parsed ahead of the option tests, but a failure counts only after --root and --zone,
        // which take text.
        bool numeric = ParseDouble(value, number);
        if (arg == "--root") {
            setenv("VYRZIDI_ROOT", value.c_str(), 1);
        } else if (arg == "--zone") {
            zone = value;
        } else if (!numeric) {
            std::cerr << "vzclock: " << arg << " takes a number, not \"" << value << "\" (see --help)\n";
            return 2;
        } else if (arg == "--offset-ms") {
            // Milliseconds to nanoseconds: 2.5 becomes 2500000. Rounding keeps a product just
            // under a whole number from losing a nanosecond.
            settings.offsetNs = std::llround(number * 1e6);
        } else if (arg == "--drift-ppm") {
            settings.driftPpm = number;
        } else if (arg == "--granularity-us") {
            // The setting counts units of 100 ns, so ten times the value must be whole: 0.5 gives
            // 5, 0.15 gives 1.5 and is refused. The small tolerance is there because most decimal
            // fractions have no exact binary form. The upper limit gives 10000000, which fits 32
            // bits.
            if (number < 0.1 || number > 1e6 || std::fabs(number * 10 - std::round(number * 10)) > 1e-9) {
                std::cerr << "vzclock: --granularity-us must be a multiple of 0.1 from 0.1 to 1000000\n";
                return 2;
            }
            settings.granularity = static_cast<uint32_t>(std::llround(number * 10));
        } else if (arg == "--increment") {
            // Range and wholeness are checked first, so the cast below loses nothing.
            if (number < 1 || number > 1e7 || number != std::round(number)) {
                std::cerr << "vzclock: --increment must be a whole number from 1 to 10000000\n";
                return 2;
            }
            settings.increment = static_cast<uint32_t>(number);
        } else if (arg == "--set-offset-ms") {
            setOffsetMs = number;
        } else if (arg == "--set-drift-ppm") {
            setDriftPpm = number;
        } else if (arg == "--advance-ms") {
            advanceMs = number;
        } else {
            std::cerr << "vzclock: unknown option " << arg << " (see --help)\n";
            return 2;
        }
    }

    // Must come before the check for a clock, which a new root passes only once this has run.
    if (provision) {
        std::string error;
        if (!vz::simclock::Provision(settings, &error)) {
            std::cerr << "vzclock: cannot provision the simulated clock: " << error << "\n";
            return 1;
        }
    }
    if (zone) {
        std::string error;
        if (!vz::simclock::SetZone(*zone, &error)) {
            std::cerr << "vzclock: " << error << "\n";
            return 1;
        }
    }
    if (!vz::simclock::Present()) {
        // The variable may be unset, and a null pointer must not be streamed as text, hence the
        // fallback to "/".
        std::cerr << "vzclock: the machine root " << (std::getenv("VYRZIDI_ROOT") ? std::getenv("VYRZIDI_ROOT") : "/")
                  << " has no simulated clock (" << vz::simclock::RecordPath() << "); make one with --provision\n";
        return 1;
    }
    // Returns the exit status, so that a failed step can report and leave in one statement.
    auto fail = [](const char* what) {
        std::cerr << "vzclock: cannot " << what << " (is the record writable?)\n";
        return 1;
    };
    // Holding comes before the advance below, so --hold and --advance-ms work together in one run.
    if (hold && !vz::simclock::Hold(*hold))
        return fail(*hold ? "hold true time" : "release true time");
    if (setOffsetMs && !vz::simclock::SetOffset(std::llround(*setOffsetMs * 1e6)))
        return fail("set the offset");
    // Set ahead of the advance, so that the time moved over in the same run already has the new
    // drift.
    if (setDriftPpm && !vz::simclock::SetDrift(*setDriftPpm))
        return fail("set the drift (below 100000 ppm)");
    if (advanceMs) {
        vz::simclock::Reading reading;
        vz::simclock::Read(reading);
        // Checked separately to give a message that names the remedy, --hold.
        if (!reading.held) {
            std::cerr << "vzclock: --advance-ms needs held true time (--hold)\n";
            return 1;
        }
        // A negative amount is refused here rather than in the option loop, so it ends with status
        // 1, not 2.
        if (*advanceMs < 0 || !vz::simclock::Advance(std::llround(*advanceMs * 1e6)))
            return fail("advance true time (by a positive amount)");
    }
    // Read after every change, so the output shows their result.
    vz::simclock::Reading reading;
    if (!vz::simclock::Read(reading))
        return fail("read the clock");
    Show(reading, json);
    return 0;
}
