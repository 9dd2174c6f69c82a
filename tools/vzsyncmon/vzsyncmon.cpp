// vzsyncmon: how well the service keeps a machine root's simulated clock, for
// people. Once a second (half a true second after each true top of second)
// it shows the clock's error against true time, whether the clock was
// stepped or is being slewed and by how much, the adjustment in force, and
// the card's lock and the service's link state; at the end a summary: the
// time to synchronise and the error once synchronised (median, p99).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "vz/eventlog.h"
#include "vz/simclock.h"
#include "vz_cli.h"

namespace {

// Each pass of the loop in main sleeps to the half second, takes one reading of the simulated
// clock and works out the error, step, slew and correction from it and the reading before. It then
// asks the card's socket and the event log for their state, prints a line and appends a Sample.
// When the loop ends, by count, by signal or because the clock can't be read, the summary is
// computed from the collected samples, and Plot hands the same list to gnuplot. The chosen root
// has to be in the environment before the first clock or event log call.
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;
// A change of the error between two samples beyond what drift and slew
// explain, by more than this, was a step.
constexpr double kStepThresholdMs = 20.0;
// Within this the clock counts as synchronised: one tick of Windows' clock.
constexpr double kSyncThresholdMs = 15.625;

std::atomic<bool> g_stop{false};

// The handler does no more than raise the flag, which SleepToHalfSecond and the main loop poll. A
// signal therefore ends the watching but not the program: the summary and the picture still follow
// for the samples taken so far.
void OnSignal(int)
{
    g_stop = true;
}

const char kDescription[] = "Watches the simulated system clock of the machine root DIR (default:\n"
                            "$VYRZIDI_ROOT) while the time synchronization service keeps it on the\n"
                            "simulated card's time. Once a second it shows:\n"
                            "  error    the clock's reading at its last tick minus true time (ms)\n"
                            "  action   \"step -2500.0 ms\" when the clock was set since the last line,\n"
                            "           \"slew +512 ppm\" while an adjustment is in force, \"-\" otherwise\n"
                            "  adj      the adjustment in force (100-ns units per tick) or \"nominal\"\n"
                            "  (also) the time from the second mark to the service's correction of the\n"
                            "           clock in the JSON lines and the summary, against the wire time\n"
                            "           of one second's exchange with the card\n"
                            "  lock     the card's time code lock, asked of the simulated card (vzcard\n"
                            "           --control PATH) with --card-control PATH; \"?\" without it\n"
                            "  link     the service's card link, from its last link entry in the event log\n"
                            "At the end, or on Ctrl-C: the time to synchronise (the first second from\n"
                            "which the error stays within the threshold), and the median and p99 of\n"
                            "the error's magnitude after that; with --plot, a picture of the run.";

// What the simulated card says on its control socket ("status"): the time
// code status it reports (its lock) and the bytes of one second's exchange.
struct CardState {
    // Stays false unless a well-formed answer with an integer tc_status came back, so that "?" (no
    // answer) can be told from a card that answers without a lock.
    bool known = false;
    long tcStatus = 0;
    // 0 when the card did not report it; main then keeps the last size it had.
    long exchangeBytes = 0;
    std::string Lock() const
    {
        // Status 3 and 4 count as locked; another value is shown with its number, so 2 gives "no
        // lock (2)".
        if (!known)
            return "?";
        return (tcStatus == 3 || tcStatus == 4) ? "locked" : "no lock (" + std::to_string(tcStatus) + ")";
    }
};

// Opens a fresh connection for every call, sends one "status" line and parses the first line of
// the reply. Whatever fails on the way, the caller gets a state with known false and no error, so
// a missing card costs the run its lock column and nothing else.
CardState AskCard(const std::string& path)
{
    CardState state;
    if (path.empty())
        return state;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return state;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    // Bounds each read to one second, because the caller is the sampling loop: a card that accepts
    // the connection but stays silent would otherwise hold the run for good.
    timeval timeout{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && write(fd, "status\n", 7) == 7) {
        char buf[4096];
        ssize_t n;
        // A stream socket may deliver the reply in pieces, so reading goes on until the closing
        // "ok" line has begun. End of stream, an error or the timeout ends it too, and what has
        // arrived is still parsed.
        while (reply.find("\nok") == std::string::npos && (n = read(fd, buf, sizeof(buf))) > 0)
            reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // Its data line (JSON), then "ok".
    const std::string line = reply.substr(0, reply.find('\n'));
    // With false as the last argument the parser throws nothing; an empty or broken line gives a
    // discarded value, which fails the is_object test below and leaves the state unknown.
    const auto status = nlohmann::json::parse(line, nullptr, false);
    if (status.is_object() && status.contains("tc_status") && status["tc_status"].is_number_integer()) {
        state.known = true;
        state.tcStatus = status["tc_status"].get<long>();
        if (status.contains("exchange_bytes") && status["exchange_bytes"].is_number_integer())
            state.exchangeBytes = status["exchange_bytes"].get<long>();
    }
    return state;
}

// Reads the event log anew on each call and judges by the last entry with id 1008: type
// "information" means up, another type down. Without such an entry the link is "?".
std::string LinkState()
{
    vz::EventFilter filter;
    filter.id = 1008;
    auto entries = vz::ReadEvents(filter);
    if (entries.empty())
        return "?";
    return entries.back().type == "information" ? "up" : "down";
}

// One line of the run, kept in time order. The summary searches this list for the moment of
// synchronisation and Plot writes it out as its data file. The first sample has seconds 0 and
// never a step, since nothing precedes it.
struct Sample {
    double seconds = 0; // since the start of the run
    double errorMs = 0;
    double stepMs = 0;  // the step found since the last sample, or 0
    double slewPpm = 0; // the adjustment in force, as a rate
};

// Doubles in the JSON lines with the precision the text shows.
double Round(double v, double scale)
{
    // The scale sets the decimals kept: with 1000, 1.23456 becomes 1234.56, is rounded to 1235 and
    // comes back as 1.235.
    return std::round(v * scale) / scale;
}

// The run as a PNG by gnuplot: the clock's error against true time with the
// step and the slews marked (the whole run, and close up), and the
// adjustment in force. Returns false with a sentence on standard error.
bool Plot(const std::string& png, const std::vector<Sample>& samples, double syncMs)
{
    // The data and the script are written beside the picture, under its name with ".dat" and ".gp"
    // added, and removed again once gnuplot has run.
    const std::string data = png + ".dat";
    {
        // The inner block closes the stream at its end, so the data is on disk before gnuplot
        // opens the file. The script below is written in a block of its own for the same reason.
        std::ofstream f(data);
        f << "# seconds error_ms step_ms slew_ppm\n";
        // One is added to the time so that the first sample stands at second 1, as in the printed
        // lines.
        for (const Sample& s : samples)
            f << s.seconds + 1 << ' ' << s.errorMs << ' ' << s.stepMs << ' ' << s.slewPpm << '\n';
        if (!f) {
            std::fprintf(stderr, "vzsyncmon: cannot write %s\n", data.c_str());
            return false;
        }
    }
    // Close up: the settled error, a few thresholds wide.
    double settled = syncMs;
    // Steps and errors of ten thresholds or more are left out, or the offset at the start would
    // flatten the close-up. With a threshold of 15.625 ms and errors of 2500, 20 and 3 ms, 2500 is
    // skipped (the limit is 156.25), settled becomes 20 and the axis runs from -24 to 24. Starting
    // from the threshold keeps its two lines in view even when the errors are tiny.
    for (const Sample& s : samples)
        if (s.stepMs == 0 && std::fabs(s.errorMs) < 10 * syncMs)
            settled = std::max(settled, std::fabs(s.errorMs));
    const std::string script = png + ".gp";
    {
        std::ofstream f(script);
        // In gnuplot 1/0 is an undefined value and draws no point, which is how the step and slew
        // markers appear only on their own samples; '' means the data file named before it. The y
        // range set for the close-up would carry over to the third plot, so that one sets its own,
        // which covers at least -10 to 10 ppm.
        f << "set terminal pngcairo size 1000,900 font 'sans,10'\n"
          << "set output '" << png << "'\n"
          << "set multiplot layout 3,1 title 'The clock kept on the card (simulated clock against true time)'\n"
          << "set grid\nset key top right\nset xlabel 'second of the run'\n"
          << "set ylabel 'error (ms)'\nset title 'The whole run'\n"
          << "plot '" << data << "' using 1:2 with linespoints pt 7 ps 0.5 title 'error', \\\n"
          << "     '' using 1:($3 != 0 ? $2 : 1/0) with points pt 9 ps 2.5 lc rgb 'red' title 'step', \\\n"
          << "     '' using 1:($3 != 0 ? $2 : 1/0):(sprintf('step %+.1f ms', $3)) with labels offset 0,1.5 "
             "notitle\n"
          << "set title 'Close up'\nset yrange [" << -1.2 * settled << ":" << 1.2 * settled << "]\n"
          << "plot '" << data << "' using 1:2 with linespoints pt 7 ps 0.5 title 'error', \\\n"
          << "     '' using 1:($4 > 0 ? $2 : 1/0) with points pt 9 ps 1.5 lc rgb 'dark-green' title 'slew faster', "
             "\\\n"
          << "     '' using 1:($4 < 0 ? $2 : 1/0) with points pt 11 ps 1.5 lc rgb 'blue' title 'slew slower', \\\n"
          << "     " << syncMs << " with lines dt 2 lc rgb 'gray' title 'synchronised', " << -syncMs
          << " with lines dt 2 lc rgb 'gray' notitle\n"
          << "set title 'The adjustment in force'\nset yrange [*<-10:10<*]\nset ylabel 'rate (ppm)'\n"
          << "plot '" << data << "' using 1:4 with steps lw 2 title 'adjustment'\n"
          << "unset multiplot\n";
    }
    const std::string command = "gnuplot '" + script + "'";
    // A non-zero status covers both a gnuplot that fails and a shell that can't find it. It is
    // tested after the two removals, so the working files go in either case.
    const int status = std::system(command.c_str());
    std::remove(script.c_str());
    std::remove(data.c_str());
    if (status != 0) {
        std::fprintf(stderr, "vzsyncmon: gnuplot could not draw %s (is gnuplot-nox installed?)\n", png.c_str());
        return false;
    }
    return true;
}

// Takes the value at rank ceil(p * n) of the sorted list, without interpolating. For 30 values the
// median is the 15th (index 14), and p99 gives ceil(29.7) = 30, the largest; with fewer than 100
// values p99 is the maximum. The list is passed by value, so sorting leaves the caller's order
// alone. An empty list gives 0.
double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

// Sleeps until half a true second after the next true top of second.
bool SleepToHalfSecond()
{
    vz::simclock::Reading r;
    if (!vz::simclock::Read(r))
        return false;
    // The remainder of a negative number is negative in C++; adding a second and reducing again
    // brings the fraction into 0 to 999999999 in either case.
    int64_t frac = ((r.trueNs % kNsPerSecond) + kNsPerSecond) % kNsPerSecond;
    // At 0.2 s into the second the wait is 0.3 s. At 0.7 s it comes to -0.2 s and is moved on to
    // 0.8 s. Exactly on the half it becomes a full second, so the same half second is not sampled
    // twice.
    int64_t wait = kNsPerSecond / 2 - frac;
    if (wait <= 0)
        wait += kNsPerSecond;
    // Sleep in slices so that Ctrl-C ends the run at once.
    while (wait > 0 && !g_stop) {
        int64_t slice = std::min<int64_t>(wait, 100 * kNsPerMs);
        std::this_thread::sleep_for(std::chrono::nanoseconds(slice));
        wait -= slice;
    }
    // Also reached when a signal cut the wait short; the caller has to look at g_stop before it
    // takes a sample.
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{kDescription, "vzsyncmon"};
    app.footer("Exit status: 0 done, 1 no simulated clock in the root (or the picture failed), 2 bad usage.");
    long seconds = 30;
    double syncMs = kSyncThresholdMs;
    bool json = false, summaryOnly = false;
    std::string root, cardControl, plot;
    app.add_option("--root", root, "the machine root (default: $VYRZIDI_ROOT)")->option_text("DIR");
    app.add_option("--seconds", seconds, "how many seconds to watch (default 30; 0: until Ctrl-C)")
        ->option_text("N")
        ->check(CLI::Range(0L, 31536000L));
    app.add_option("--sync-ms", syncMs, "the synchronised threshold (default 15.625, one tick)")
        ->option_text("X")
        ->check(CLI::Range(0.001, 1000000.0));
    app.add_option("--card-control", cardControl, "the simulated card's control socket, for the lock")
        ->option_text("PATH");
    app.add_option("--plot", plot, "at the end, a picture of the run (gnuplot) to FILE.png")->option_text("FILE.png");
    app.add_flag("--json", json, "one JSON object per second, and one for the summary");
    app.add_flag("--summary-only", summaryOnly, "print the summary only");
    if (const int code = vztool::ParseCommandLine(app, argc, argv); code >= 0)
        return code;
    // --root overrides the variable by replacing it in this process, so this must come before
    // Present, the first call that needs the root.
    if (!root.empty())
        setenv("VYRZIDI_ROOT", root.c_str(), 1);
    if (!vz::simclock::Present()) {
        std::fprintf(stderr, "vzsyncmon: the machine root has no simulated clock (vzclock --provision makes one)\n");
        return 1;
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    std::vector<Sample> samples;
    std::vector<double> corrections; // ms from the second mark to the clock's correction
    // The last size the card reported, kept when a later query fails; 0 means never reported. The
    // summary turns it into time: 96 bytes are 960 bits, or 8.333 ms.
    long exchangeBytes = 0;
    vz::simclock::Reading first{}, previous{};
    bool havePrevious = false;
    if (!summaryOnly && !json)
        std::printf("%5s  %-12s  %10s  %-18s  %-10s  %-9s  %s\n", "sec", "true time", "error ms", "action", "adj",
                    "lock", "link");
    for (long n = 0; (seconds == 0 || n < seconds) && !g_stop; ++n) {
        if (!SleepToHalfSecond() || g_stop)
            break;
        vz::simclock::Reading r;
        // A clock that can't be read in mid-run ends the watching, not the program; the samples so
        // far are still summed up.
        if (!vz::simclock::Read(r))
            break;
        if (!havePrevious)
            first = r;
        // The clock is compared with true time at its last tick, not at the moment of reading.
        // Between ticks it stands still, so using trueNs would add a lag of up to one tick to the
        // error. A positive result means the clock is ahead.
        const double errorMs = static_cast<double>(r.clockNs - r.tickTrueNs) / kNsPerMs;
        // What drift and the adjustment in force would have changed the
        // error by since the last sample; more than that was a step.
        std::string action = "-";
        double stepMs = 0;
        if (havePrevious) {
            const double prevErrorMs = static_cast<double>(previous.clockNs - previous.tickTrueNs) / kNsPerMs;
            // The real distance between the two readings is used rather than one second, since a
            // slow answer from the card can make the loop miss a half second.
            const double dtS = static_cast<double>(r.trueNs - previous.trueNs) / kNsPerSecond;
            // The previous reading's adjustment is the one taken to have acted over the interval.
            // With an increment of 156250, an adjustment of 156330 is 80 / 156250, or +512 ppm.
            // Converting to double first lets a smaller adjustment give a negative rate.
            const double ratePpm = previous.disabled ? 0
                                                     : (static_cast<double>(previous.adjustment) - previous.increment) /
                                                           previous.increment * 1e6;
            // One ppm over one second is a microsecond, hence the division by 1000 to get ms: 512
            // ppm over 1 s is 0.512 ms.
            const double expected = (previous.driftPpm + ratePpm) * dtS / 1000.0;
            // An error going from 2500.0 to 0.4 ms with 0.1 ms expected leaves -2499.7 ms,
            // reported as the step. Smaller remainders count as no step, and stepMs stays 0.
            if (std::fabs(errorMs - prevErrorMs - expected) > kStepThresholdMs)
                stepMs = errorMs - prevErrorMs - expected;
        }
        const double slewPpm = r.disabled ? 0 : (static_cast<double>(r.adjustment) - r.increment) / r.increment * 1e6;
        char buf[64];
        // A step takes precedence in the text when an adjustment is in force as well; the JSON
        // line carries both values.
        if (stepMs != 0) {
            std::snprintf(buf, sizeof(buf), "step %+.1f ms", stepMs);
            action = buf;
        } else if (slewPpm != 0) {
            std::snprintf(buf, sizeof(buf), "slew %+.0f ppm", slewPpm);
            action = buf;
        }
        std::string adj = r.disabled || r.adjustment == r.increment ? "nominal" : std::to_string(r.adjustment);
        const CardState card = AskCard(cardControl);
        const std::string lockState = card.Lock();
        if (card.exchangeBytes > 0)
            exchangeBytes = card.exchangeBytes;
        // The card marks each true second; a correction within the last
        // second counts from that mark.
        double correctionMs = -1;
        // A last-set time of 0 is passed over. A clock set at 12.180 s and read at 12.500 s was
        // set 320 ms ago and counts as 180 ms after the mark. Without the one-second limit an old
        // correction would be counted again with each sample. The -1 that remains otherwise goes
        // into the JSON line but not into the list.
        if (r.lastSetTrueNs > 0 && r.trueNs - r.lastSetTrueNs < kNsPerSecond) {
            correctionMs = static_cast<double>(r.lastSetTrueNs % kNsPerSecond) / kNsPerMs;
            corrections.push_back(correctionMs);
        }
        const std::string link = LinkState();
        const double at = static_cast<double>(r.trueNs - first.trueNs) / kNsPerSecond;
        samples.push_back({at, errorMs, stepMs, slewPpm});

        const time_t trueS = static_cast<time_t>(r.trueNs / kNsPerSecond);
        tm parts{};
        gmtime_r(&trueS, &parts);
        char clock[16];
        std::strftime(clock, sizeof(clock), "%H:%M:%S", &parts);
        if (json) {
            const nlohmann::ordered_json line = {{"sec", n + 1},
                                                 {"true", std::string(clock) + "Z"},
                                                 {"errorMs", Round(errorMs, 1000)},
                                                 {"stepMs", Round(stepMs, 1000)},
                                                 {"slewPpm", Round(slewPpm, 10)},
                                                 {"adjustment", r.adjustment},
                                                 {"increment", r.increment},
                                                 {"disabled", static_cast<bool>(r.disabled)},
                                                 {"correctionMs", Round(correctionMs, 1000)},
                                                 {"lock", lockState},
                                                 {"link", link}};
            std::printf("%s\n", line.dump().c_str());
        } else if (!summaryOnly) {
            std::printf("%5ld  %-12s  %+10.3f  %-18s  %-10s  %-9s  %s\n", n + 1, clock, errorMs, action.c_str(),
                        adj.c_str(), lockState.c_str(), link.c_str());
        }
        std::fflush(stdout);
        // Replaced last, because the step test above needs the older reading.
        previous = r;
        havePrevious = true;
    }

    // Synchronised from the first sample after which every error stays
    // within the threshold.
    size_t syncIndex = samples.size();
    // Walks back from the end to the last sample outside the threshold. Errors of 2500, 3, 40, 2
    // and 1 ms with a threshold of 15.625 stop at the 40, so synchronisation starts at index 3;
    // the earlier 3 ms does not count, since the error left the band again. If the final sample is
    // outside, syncIndex stays at the size and the run counts as not synchronised.
    for (size_t i = samples.size(); i-- > 0;) {
        if (std::fabs(samples[i].errorMs) > syncMs)
            break;
        syncIndex = i;
    }
    std::vector<double> after;
    for (size_t i = syncIndex; i < samples.size(); ++i)
        after.push_back(std::fabs(samples[i].errorMs));
    const bool synced = syncIndex < samples.size();
    const double median = Percentile(after, 0.5), p99 = Percentile(after, 0.99);
    const double corrMedian = Percentile(corrections, 0.5), corrP99 = Percentile(corrections, 0.99);
    // One second's exchange on the wire: 10 bits a byte at 115200 baud.
    const double wireMs = static_cast<double>(exchangeBytes) * 10.0 / 115200.0 * 1000.0;
    if (json) {
        // timeToSyncS is -1 for a run that did not synchronise, and the median and p99 are then 0
        // for want of samples. It counts elapsed seconds from the first sample, while the text
        // below counts from 1: 3.0 here is "second 4" there.
        const nlohmann::ordered_json summary = {{"summary", true},
                                                {"samples", samples.size()},
                                                {"synchronised", synced},
                                                {"timeToSyncS", Round(synced ? samples[syncIndex].seconds : -1.0, 10)},
                                                {"medianMs", Round(median, 1000)},
                                                {"p99Ms", Round(p99, 1000)},
                                                {"thresholdMs", Round(syncMs, 1000)},
                                                {"corrections", corrections.size()},
                                                {"correctionMedianMs", Round(corrMedian, 1000)},
                                                {"correctionP99Ms", Round(corrP99, 1000)},
                                                {"wireMs", Round(wireMs, 1000)}};
        std::printf("%s\n", summary.dump().c_str());
    } else {
        std::printf("\nsummary: %zu seconds watched\n", samples.size());
        if (synced)
            std::printf("  synchronised (|error| <= %.3f ms) from second %.0f on\n"
                        "  error once synchronised: median %.3f ms, p99 %.3f ms\n",
                        syncMs, samples[syncIndex].seconds + 1, median, p99);
        else
            std::printf("  not synchronised (|error| <= %.3f ms) by the end of the run\n", syncMs);
        if (!corrections.empty()) {
            std::printf("  second mark to clock correction: median %.3f ms, p99 %.3f ms", corrMedian, corrP99);
            if (wireMs > 0)
                std::printf(" (the exchange on the wire: %.3f ms, ratio %.2f)", wireMs, corrMedian / wireMs);
            std::printf("\n");
        }
    }
    std::fflush(stdout);
    // Drawn after the summary has been printed and flushed, so a failing gnuplot changes the exit
    // status but loses no results.
    if (!plot.empty()) {
        if (!Plot(plot, samples, syncMs))
            return 1;
        // Kept out of JSON mode, where standard output carries nothing but objects.
        if (!json)
            std::printf("  the run's picture: %s\n", plot.c_str());
    }
    return 0;
}
