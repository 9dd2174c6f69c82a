// The event log file read back: parsing, filtering, following a growing file.
#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "eventlog/jsonl.h"
#include "kobject.h"
#include "vz/eventlog.h"

namespace vz {

namespace {

// Reads the event file back into records, once in full or step by step as it grows. ReadFrom
// fetches the bytes from an offset on, TakeLines cuts them into complete lines, ParseEventLine
// turns each into a record and the filter decides which are kept. EventLogFollower adds only a
// path and an offset, which moves on by what TakeLines used up. The time functions let a caller
// give a limit in the same milliseconds that records carry.
bool SameText(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Splits the complete lines of TEXT into records; returns the length used.
std::size_t TakeLines(const std::string& text, const EventFilter& filter, std::vector<EventRecord>& out)
{
    // "A\nB" uses 2 bytes and leaves B, a line perhaps still being written, for a later call.
    // Lines that do not parse or do not match count as used, so they are not read again.
    std::size_t start = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        EventRecord record;
        if (ParseEventLine(text.substr(start, nl - start), record) && filter.Matches(record))
            out.push_back(std::move(record));
        start = nl + 1;
    }
    return start;
}

std::string ReadFrom(const std::string& path, std::uint64_t offset)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened, such as one not yet created, reads as empty, not as an error.
    if (fd < 0)
        return text;
    char buffer[65536];
    for (;;) {
        // The position follows from what was read so far, so a file growing meanwhile is read on
        // to its current end.
        ssize_t n = pread(fd, buffer, sizeof(buffer), static_cast<off_t>(offset + text.size()));
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

} // namespace

bool EventFilter::Matches(const EventRecord& record) const
{
    // An empty text or unset number places no condition; those that are set must all hold. Texts
    // compare without regard to ASCII case, and an event exactly at sinceMs is kept.
    if (!log.empty() && !SameText(log, record.log))
        return false;
    if (!source.empty() && !SameText(source, record.source))
        return false;
    if (!type.empty() && !SameText(type, record.type))
        return false;
    if (id && *id != record.id)
        return false;
    if (sinceMs && record.timeMs < *sinceMs)
        return false;
    return true;
}

bool ParseEventLine(const std::string& line, EventRecord& record)
{
    const json::Json v = json::ParseText(line);
    if (!v.is_object())
        return false;
    // Clears what an earlier line left in RECORD. Only the time is required; other members fall
    // back to empty or 0, while a line without a valid time is refused.
    record = EventRecord{};
    record.time = json::String(v, "time");
    if (!json::ParseTime(record.time, record.timeMs))
        return false;
    record.log = json::String(v, "log");
    record.source = json::String(v, "source");
    record.type = json::String(v, "type");
    record.id = static_cast<unsigned>(json::Integer(v, "id"));
    record.qualifiers = static_cast<unsigned>(json::Integer(v, "qualifiers"));
    record.category = static_cast<unsigned>(json::Integer(v, "category"));
    if (const auto strings = v.find("strings"); strings != v.end() && strings->is_array())
        for (const auto& s : *strings)
            record.strings.push_back(s.is_string() ? s.get<std::string>() : std::string());
    record.computer = json::String(v, "computer");
    record.pid = static_cast<long>(json::Integer(v, "pid"));
    record.line = line;
    return true;
}

std::vector<EventRecord> ReadEvents(const EventFilter& filter, const std::string& path)
{
    std::vector<EventRecord> out;
    TakeLines(ReadFrom(path.empty() ? EventLogPath() : path, 0), filter, out);
    return out;
}

EventLogFollower::EventLogFollower(std::string path, bool fromEnd)
    : path_(path.empty() ? EventLogPath() : std::move(path))
{
    // Starting at the present size skips the events already there.
    struct stat st {};
    if (fromEnd && stat(path_.c_str(), &st) == 0)
        offset_ = static_cast<std::uint64_t>(st.st_size);
}

std::vector<EventRecord> EventLogFollower::ReadNew(const EventFilter& filter)
{
    std::vector<EventRecord> out;
    struct stat st {};
    // A file that shrank was replaced or emptied: start again at its top.
    if (stat(path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) < offset_)
        offset_ = 0;
    // Only complete lines move the offset. If 100 new bytes end in 20 of an unfinished line, it
    // grows by 80 and the next call reads those 20 again with their rest.
    offset_ += TakeLines(ReadFrom(path_, offset_), filter, out);
    return out;
}

bool ParseEventTime(const std::string& text, std::int64_t nowMs, std::int64_t& ms)
{
    // A leading minus means a time before NOWMS: "-90m" has the digits "90" and the unit m, so it
    // gives nowMs - 5400000. Anything else is read as a full time stamp.
    if (text.size() >= 3 && text.front() == '-') {
        char unit = text.back();
        std::string digits = text.substr(1, text.size() - 2);
        // Nine digits at most keep stoll from throwing and the product in range: even 999999999
        // days in milliseconds fit in 64 bits.
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9)
            return false;
        long long n = std::stoll(digits);
        long long scale = unit == 's' ? 1000 : unit == 'm' ? 60000 : unit == 'h' ? 3600000 : unit == 'd' ? 86400000 : 0;
        if (!scale)
            return false;
        ms = nowMs - n * scale;
        return true;
    }
    return json::ParseTime(text, ms);
}

// The clock that stamps the records, so limits reckoned from it compare directly with their times.
std::int64_t EventClockMs()
{
    return json::NowMs();
}

std::string FormatEventTime(std::int64_t ms)
{
    return json::FormatTime(ms);
}

} // namespace vz
