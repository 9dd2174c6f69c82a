// vzevents: the event log of a machine root, as a table or as its JSON lines,
// filtered, and followed as it grows.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "vz/eventlog.h"

namespace {

// Builds one filter from the command line and prints the records a follower object returns for it,
// as table rows or as stored JSON lines. With --follow the same object is asked again about every
// 200 ms until SIGINT or SIGTERM sets a flag. Usage errors return 2 before the log is read.
const char* const kUsage = R"(Usage: vzevents [--root DIR] [FILTERS] [--json] [--follow]

Shows the event log of a machine root (default: $VYRZIDI_ROOT, else /), the
entries ReportEvent wrote to <root>/var/log/vyrzidi/events.jsonl, oldest
first: time (UTC), type, event ID, source and the insertion strings.

Filters (all must match; names without regard to case):
  --log LOG        entries of one log ("VYRPCI Log - Vantrel", "Application")
  --source SOURCE  entries of one source
  --type TYPE      error, warning, information, success, "audit success" or
                   "audit failure"
  --id N           one event ID (the number Event Viewer shows)
  --since TIME     entries at or after TIME: ISO 8601 ("2026-12-14T19:27:15Z",
                   no zone is UTC) or an age: -30s, -5m, -1h, -2d

  --json           print the entries' JSON lines as they are in the file
  --follow         after the entries there are, keep printing new ones as
                   they are appended, until interrupted (Ctrl-C)
  --help           this text

Exit status 0, or 2 for a usage error.
)";

// This is a type the language lets a signal handler write. OnSignal does nothing but set it; the
// follow loop in main sees it and ends.
volatile std::sig_atomic_t stopRequested = 0;

void OnSignal(int)
{
    stopRequested = 1;
}

// One table cell's worth of a string: control characters become blanks.
std::string Flat(const std::string& text)
{
    std::string out;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u == '\r')
            continue;
        // With the carriage return skipped above, "a\r\nb" becomes "a b" with a single blank. The
        // test uses the unsigned value so that bytes from 0x80 up, as in UTF-8 text, are kept.
        out += u < 0x20 || u == 0x7F ? ' ' : c;
    }
    return out;
}

void Print(const vz::EventRecord& record, bool json)
{
    if (json) {
        std::printf("%s\n", record.line.c_str());
        return;
    }
    std::string strings;
    for (std::size_t i = 0; i < record.strings.size(); ++i)
        strings += (i ? " | " : "") + Flat(record.strings[i]);
    // The widths are minimums: a longer source pushes the later columns to the right and is not
    // cut.
    std::printf("%-24s  %-13s  %5u  %-24s  %s\n", record.time.c_str(), record.type.c_str(), record.id,
                Flat(record.source).c_str(), strings.c_str());
}

int Usage(const char* message)
{
    std::fprintf(stderr, "vzevents: %s (see --help)\n", message);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    vz::EventFilter filter;
    bool json = false;
    bool follow = false;
    std::string since;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as the option's value. It captures i by reference, so the loop
        // then skips that argument; if there is none, it returns false and leaves i and out as
        // they were.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--follow" || arg == "-f") {
            follow = true;
        } else if (arg == "--root") {
            if (!value(text))
                return Usage("--root needs a folder");
            setenv("VYRZIDI_ROOT", text.c_str(), 1);
        } else if (arg == "--log") {
            if (!value(filter.log))
                return Usage("--log needs a name");
        } else if (arg == "--source") {
            if (!value(filter.source))
                return Usage("--source needs a name");
        } else if (arg == "--type") {
            if (!value(filter.type))
                return Usage("--type needs a type");
            if (filter.type == "info")
                filter.type = "information";
        } else if (arg == "--id") {
            char* end = nullptr;
            if (!value(text) || text.empty())
                return Usage("--id needs a number");
            // Base 0 also takes prefixed numbers: "0x3E8" is 1000 and "010" is 8. A value such as
            // "-1" wraps to a huge unsigned number and fails the range test.
            unsigned long id = std::strtoul(text.c_str(), &end, 0);
            if (*end || id > 0xFFFF)
                return Usage("--id needs a number from 0 to 65535");
            filter.id = static_cast<unsigned>(id);
        } else if (arg == "--since") {
            if (!value(since))
                return Usage("--since needs a time");
        } else {
            return Usage(("unknown argument " + arg).c_str());
        }
    }
    // Parsed once, after the loop, so an age such as -5m becomes a fixed start time that does not
    // move along while following.
    if (!since.empty()) {
        std::int64_t ms = 0;
        if (!vz::ParseEventTime(since, vz::EventClockMs(), ms))
            return Usage("--since takes an ISO 8601 time or an age such as -5m");
        filter.sinceMs = ms;
    }

    // One reader serves both the first pass and the follow loop, since ReadNew relies on what this
    // object has already returned; a new one in the loop would start over.
    vz::EventLogFollower reader;
    for (const auto& record : reader.ReadNew(filter))
        Print(record, json);
    std::fflush(stdout);
    if (!follow)
        return 0;

    // The handlers are set up only for following, so until then Ctrl-C ends the program in the
    // usual way. The flags stay zero, without SA_RESTART, so a signal cuts usleep short and the
    // loop ends promptly.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    while (!stopRequested) {
        for (const auto& record : reader.ReadNew(filter))
            Print(record, json);
        // Output to a pipe is buffered in blocks; without this flush a reader would wait for new
        // entries until the buffer filled.
        std::fflush(stdout);
        usleep(200 * 1000);
    }
    return 0;
}
