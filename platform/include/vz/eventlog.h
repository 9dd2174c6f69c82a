// Reading the event log file of a machine root (Linux build): for tests and
// the vzevents tool. The writer is ReportEventW/A (win32/eventlog.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vz {

// One entry of <root>/var/log/vyrzidi/events.jsonl.
struct EventRecord {
    std::string time;        // as written: "2026-12-14T19:27:15.123Z" (UTC)
    std::int64_t timeMs = 0; // the same, in milliseconds since 1970-01-01
    std::string log;         // "Application", "VYRPCI Log - Vantrel", ...
    std::string source;
    std::string type; // "error", "warning", "information", "success", "audit success", "audit failure"
    unsigned id = 0;  // the event ID's low 16 bits
    unsigned qualifiers = 0; // its high 16 bits
    unsigned category = 0;
    std::vector<std::string> strings; // insertion strings, UTF-8
    std::string computer;
    long pid = 0;
    std::string line; // the JSON line itself, without its newline
};

// Which entries to take; an empty or absent criterion takes every entry.
// Names and types compare without regard to case.
struct EventFilter {
    std::string log;
    std::string source;
    std::string type;
    std::optional<unsigned> id;
    std::optional<std::int64_t> sinceMs; // entries at or after this time
    bool Matches(const EventRecord& record) const;
};

// The events file of the current root (VYRZIDI_ROOT).
std::string EventLogPath();

// One JSON line into RECORD; false when it is not an entry.
bool ParseEventLine(const std::string& line, EventRecord& record);

// Every entry of PATH (default: EventLogPath()) that FILTER takes, oldest
// first. Lines that are not entries are skipped; a missing file has none.
std::vector<EventRecord> ReadEvents(const EventFilter& filter = {}, const std::string& path = "");

// Reads a file that grows: each call returns the whole lines appended since
// the last call (a line still being written waits for the next call).
class EventLogFollower {
public:
    explicit EventLogFollower(std::string path = "", bool fromEnd = false);
    std::vector<EventRecord> ReadNew(const EventFilter& filter = {});

private:
    std::string path_;
    std::uint64_t offset_ = 0;
};

// A time for a filter: ISO 8601 ("2026-12-14T19:27:15Z", "2026-12-14 19:27",
// "+hh:mm" offsets; no zone is UTC) or an age back from NOWMS ("-30s", "-5m",
// "-1h", "-2d"). False when TEXT is neither.
bool ParseEventTime(const std::string& text, std::int64_t nowMs, std::int64_t& ms);

// The system time in milliseconds since 1970-01-01 (the clock entries are
// stamped with), and a time in the file's format.
std::int64_t EventClockMs();
std::string FormatEventTime(std::int64_t ms);

} // namespace vz
